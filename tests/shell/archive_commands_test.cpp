/*
 * Registers the archive commands on an inline dispatcher and calls each by name with JSON
 * arguments. An empty temporary directory gives an empty coverage list, missing or invalid
 * arguments give fixed failure texts, and download bounds for a symbol with no stored data report
 * a null end date.
 */
#include "shell/archive_commands.hpp"

#include <gtest/gtest.h>

#include "call_command.hpp"
#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

using Result = velmora::testing::CallResult;
constexpr auto run = velmora::testing::call_command;

TEST(ArchiveCommands, ReadTheirArgumentsAndAnswerJson) {
  Dispatcher d([](std::function<void()> t) { t(); });
  register_archive_commands(d);
  const auto dir = velmora::testing::fresh_dir("archcmd");
  // APPDATA points into the temporary directory, so whatever the commands read or write there
  // stays inside it.
  velmora::testing::ScopedEnv appdata("APPDATA", dir.string());

  EXPECT_EQ(Json::parse(run(d, "get_coverage_matrix", {{"dir", dir.string()}}).body),
            (Json{{"scanned_dir", dir.string()}, {"archives", Json::array()}}));
  EXPECT_EQ(run(d, "get_coverage_summary_matrix", {{"dir", nullptr}}).ok, true);  // null: "."
  EXPECT_EQ(run(d, "get_archive_populated_days", Json::object()).body,
            "command get_archive_populated_days missing required key filePath");
  EXPECT_FALSE(
      run(d, "get_archive_populated_days", {{"filePath", (dir / "none.zelk").string()}}).ok);

  const Result bounds =
      run(d, "get_download_bounds", {{"symbol", "EURUSD"}, {"years", 3}, {"source", "x"}});
  ASSERT_TRUE(bounds.ok) << bounds.body;
  const Json j = Json::parse(bounds.body);
  EXPECT_EQ(j["symbol"], "EURUSD");
  EXPECT_EQ(j["existing_end_date"], nullptr);
  // years is read as an unsigned 32-bit value, so -1 fails with the u32 text instead of being
  // wrapped around.
  EXPECT_EQ(run(d, "get_download_bounds", {{"symbol", "EURUSD"}, {"years", -1}}).body,
            "invalid args `years` for command `get_download_bounds`: invalid value: integer `-1`, "
            "expected u32");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
