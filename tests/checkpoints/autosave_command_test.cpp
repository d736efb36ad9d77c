/*
 * Tests the process-wide autosave switch through the real dispatcher. The switch starts on, and
 * set_autosave_enabled stores only a boolean, refusing a missing key, a string, an integer or null
 * with the exact failure text. The cases share the one switch and run in order.
 */
#include <gtest/gtest.h>

#include "checkpoints/autosave.hpp"
#include "shell/call_command.hpp"
#include "shell/checkpoint_commands.hpp"

namespace velmora::shell {
namespace {

TEST(AutosaveSwitch, IsOnAtStart) {
  EXPECT_TRUE(checkpoints::autosave_enabled());
}

TEST(AutosaveSwitch, CommandStoresABooleanAndRefusesAnythingElse) {
  // The spawner runs each command task on the calling thread.
  Dispatcher d([](std::function<void()> task) { task(); });
  register_checkpoint_commands(d);
  struct Case {
    Json args;
    bool ok;
    std::string body;
    bool after;  // the switch afterwards
  };
  // Each refused case expects the value the case before it left: the first two refusals keep the
  // false from the first call, and the null refusal keeps the true. A key besides enabled is
  // ignored.
  const Case cases[] = {
      {{{"enabled", false}}, true, "null", false},
      // Refused calls leave the switch as it was.
      {Json::object(), false, "command set_autosave_enabled missing required key enabled", false},
      {{{"enabled", "true"}},
       false,
       "invalid args `enabled` for command `set_autosave_enabled`: invalid type: string "
       "\"true\", expected a boolean",
       false},
      {{{"enabled", 1}},
       false,
       "invalid args `enabled` for command `set_autosave_enabled`: invalid type: integer `1`, "
       "expected a boolean",
       false},
      {{{"enabled", true}, {"other", 5}}, true, "null", true},
      {{{"enabled", nullptr}},
       false,
       "invalid args `enabled` for command `set_autosave_enabled`: invalid type: null, expected "
       "a boolean",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto r = velmora::testing::call_command(d, "set_autosave_enabled", c.args);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(checkpoints::autosave_enabled(), c.after);
  }
}

}  // namespace
}  // namespace velmora::shell
