#include "shell/instance_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_env.hpp"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

TEST(InstanceGuard, OneHolderAtATime) {
  const auto dir = velmora::testing::fresh_dir("guard");
  {
    auto first = InstanceGuard::acquire(dir);
    EXPECT_EQ(first.outcome(), InstanceGuard::Outcome::First);
    auto second = InstanceGuard::acquire(dir);  // a second open file description: refused
    EXPECT_EQ(second.outcome(), InstanceGuard::Outcome::SecondInstance);
  }
  EXPECT_EQ(InstanceGuard::acquire(dir).outcome(), InstanceGuard::Outcome::First);  // released
  EXPECT_EQ(InstanceGuard::acquire(dir / "missing").outcome(), InstanceGuard::Outcome::Unguarded);
  std::filesystem::remove_all(dir);
}

TEST(InstanceGuard, SecondStartSeesTheMainWindowOnlyWhenPublished) {
  const auto dir = velmora::testing::fresh_dir("guardwin");
  auto first = InstanceGuard::acquire(dir);
  EXPECT_FALSE(first_instance_has_main_window(dir, 3, 1ms));  // nothing published yet
  first.publish_main_window(true);
  EXPECT_TRUE(first_instance_has_main_window(dir, 1, 1ms));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ZelkSimulatorCompanion.window").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  first.publish_main_window(false);
  EXPECT_FALSE(first_instance_has_main_window(dir, 2, 1ms));
  std::filesystem::remove_all(dir);
}

TEST(RuntimeDir, PrefersXdgAndRefusesAForeignFallback) {
  const auto dir = velmora::testing::fresh_dir("rt");
  {
    velmora::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.string());
    EXPECT_EQ(runtime_dir().value(), dir);
  }
  velmora::testing::ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  velmora::testing::ScopedEnv tmp("TMPDIR", dir.string());
  const auto own = runtime_dir();
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(own->parent_path(), dir);
  ::chmod(own->c_str(), 0755);  // others could enter: not private any more
  EXPECT_FALSE(runtime_dir().has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
