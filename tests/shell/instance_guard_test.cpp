/*
 * Tests InstanceGuard, which lets one process per runtime folder run as the first instance. It
 * also tests how the first instance publishes its main window and address for a later start to
 * read, and how runtime_dir picks a private runtime folder. Each test works in a fresh folder set
 * to mode 0700 and removes it at the end. Cases that need another user's ownership are skipped,
 * with a line on stdout, when chown fails for the running user.
 */
#include "shell/instance_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>

#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch folder as the session manager makes the runtime folder: this user's, mode 0700.
fs::path private_dir(const std::string& tag) {
  const auto dir = velmora::testing::fresh_dir(tag);
  // Owner-only permissions are needed because runtime_dir refuses a folder that others may enter.
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

TEST(InstanceGuard, OneHolderAtATime) {
  const auto dir = private_dir("guard");
  {
    auto first = InstanceGuard::acquire(dir);
    EXPECT_EQ(first.outcome(), InstanceGuard::Outcome::First);
    // The refusal holds even within one process, because each acquire opens its own file
    // description.
    auto second = InstanceGuard::acquire(dir);  // a second open file description: refused
    EXPECT_EQ(second.outcome(), InstanceGuard::Outcome::SecondInstance);
  }
  // Both guards were destroyed at the end of the block, which released the lock.
  EXPECT_EQ(InstanceGuard::acquire(dir).outcome(), InstanceGuard::Outcome::First);  // released
  const auto missing = InstanceGuard::acquire(dir / "missing");
  // A missing folder leaves the process unguarded with a readable reason instead of stopping it.
  EXPECT_EQ(missing.outcome(), InstanceGuard::Outcome::Unguarded);
  EXPECT_NE(missing.problem().find("cannot be opened: No such file or directory"),
            std::string::npos)
      << missing.problem();
  fs::remove_all(dir);
}

// Whatever sits under the lock's name that is not our own lock file leaves the process unguarded
// with the reason, and is never written through or created.
TEST(InstanceGuard, APlantedLockFileIsAFailureToGuard) {
  const auto dir = private_dir("guardplant");
  const fs::path lock = dir / "ZelkSimulatorCompanionMutex";
  const fs::path victim = dir / "victim";
  struct Case {
    const char* what;
    std::function<bool()> plant;  // false: cannot be set up by this user
    const char* problem;
  } cases[] = {
      {"link to a missing file", [&] { return ::symlink(victim.c_str(), lock.c_str()) == 0; },
       "is a symbolic link"},
      {"link to a file",
       [&] {
         std::ofstream(victim) << "precious";
         return ::symlink(victim.c_str(), lock.c_str()) == 0;
       },
       "is a symbolic link"},
      {"another user's file",
       [&] {
         std::ofstream(lock) << "";
         ::chmod(lock.c_str(), 0666);  // even one we could open and lock
         // Giving a file to another uid usually needs privileges; when chown fails, the case is
         // skipped.
         return ::chown(lock.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user"},
      {"named pipe", [&] { return ::mkfifo(lock.c_str(), 0600) == 0; }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's plant. fs::remove deletes a symlink itself, not its target, so
    // victim survives into later cases.
    fs::remove(lock);
    if (!c.plant()) {
      std::cout << "[ skipped  ] " << c.what << ": cannot be planted by this user\n";
      continue;
    }
    const bool had_victim = fs::exists(victim);
    const auto guard = InstanceGuard::acquire(dir);
    EXPECT_EQ(guard.outcome(), InstanceGuard::Outcome::Unguarded);
    // The problem text has the exact form "the lock file <path> <reason>".
    EXPECT_EQ(guard.problem(), "the lock file " + lock.string() + " " + c.problem);
    // Following the link would have created victim or overwritten its contents; both outcomes are
    // checked.
    EXPECT_EQ(fs::exists(victim), had_victim) << "a link's target was created";
    if (had_victim) {
      std::ifstream in(victim);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "precious");
    }
  }
  fs::remove_all(dir);
}

TEST(InstanceGuard, SecondStartSeesTheMainWindowAndAddressOnlyWhenPublished) {
  const auto dir = private_dir("guardwin");
  auto first = InstanceGuard::acquire(dir);
  // Before anything is published, a second start sees no main window.
  EXPECT_FALSE(look_for_first_instance(dir, 3, 1ms).has_main_window);  // nothing published yet
  const std::string url = "http://127.0.0.1:41234/" + std::string(64, 'a') + "/ui/index.html";
  // Publishing writes the window record file in the runtime folder, and the second start reads it
  // back.
  first.publish_main_window(true, url);
  const FirstInstance seen = look_for_first_instance(dir, 1, 1ms);
  EXPECT_TRUE(seen.has_main_window);
  EXPECT_EQ(seen.workstation_url, url);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "ZelkSimulatorCompanion.window").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the address carries the bridge's token
  first.publish_main_window(true);
  // Publishing without an address clears the one published before.
  EXPECT_EQ(look_for_first_instance(dir, 1, 1ms).workstation_url, "");
  first.publish_main_window(false, url);
  // A false flag hides the window even when an address is given.
  EXPECT_FALSE(look_for_first_instance(dir, 2, 1ms).has_main_window);
  fs::remove_all(dir);
}

TEST(RuntimeDir, TakesOnlyAPrivateFolderOfThisUser) {
  const auto base = private_dir("rt");
  const fs::path tmp = base / "tmp";
  fs::create_directories(tmp);
  // Pointing TMPDIR at the scratch folder places the fallback at TMPDIR/velmora-<euid>, where the
  // test can inspect it.
  velmora::testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const fs::path fallback = tmp / ("velmora-" + std::to_string(::geteuid()));
  const fs::path good = base / "good";
  fs::create_directory(good);
  fs::permissions(good, fs::perms::owner_all);

  struct Case {
    const char* what;
    std::function<fs::path()> make;  // the XDG_RUNTIME_DIR value; empty path: cannot be set up
    bool taken;
  } cases[] = {
      {"private folder", [&] { return good; }, true},
      {"others may enter",
       [&] {
         fs::create_directory(base / "open");
         fs::permissions(base / "open",
                         fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
         return base / "open";
       },
       false},
      {"link to a private folder",
       [&] {
         fs::create_directory_symlink(good, base / "link");
         return base / "link";
       },
       false},
      {"another user's folder",
       [&] {
         fs::create_directory(base / "theirs");
         fs::permissions(base / "theirs", fs::perms::owner_all);
         return ::chown((base / "theirs").c_str(), 65534, 65534) == 0 ? base / "theirs"
                                                                      : fs::path();
       },
       false},
      {"missing", [&] { return base / "missing"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path xdg = c.make();
    if (xdg.empty()) {
      std::cout << "[ skipped  ] " << c.what << ": cannot be made by this user\n";
      continue;
    }
    velmora::testing::ScopedEnv env("XDG_RUNTIME_DIR", xdg.string());
    std::string refused;
    // runtime_dir fills refused with the reason it passed over XDG_RUNTIME_DIR and still returns a
    // usable folder.
    const auto dir = runtime_dir(&refused);
    ASSERT_TRUE(dir.has_value()) << dir.error();
    if (c.taken) {
      // Only a real, owner-only folder of this user is taken. Execute access for others, a
      // symlink, another owner or a missing folder all send runtime_dir to the fallback.
      EXPECT_EQ(*dir, xdg);
      EXPECT_EQ(refused, "");
    } else {
      EXPECT_EQ(*dir, fallback);  // the private fallback under the temporary folder
      EXPECT_TRUE(refused.starts_with("XDG_RUNTIME_DIR " + xdg.string())) << refused;
    }
  }

  // The fallback itself is refused once others may enter it, or when it is a planted link.
  velmora::testing::ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  // With XDG_RUNTIME_DIR unset, the fallback is used.
  ASSERT_TRUE(runtime_dir().has_value());
  ::chmod(fallback.c_str(), 0755);
  // Once the fallback is opened to others with mode 0755, runtime_dir returns an error instead of
  // a folder.
  EXPECT_FALSE(runtime_dir().has_value());
  fs::remove_all(fallback);
  fs::create_directory_symlink(good, fallback);
  // A symlink in the fallback's place is refused, even though its target is a private folder of
  // this user.
  EXPECT_FALSE(runtime_dir().has_value());
  fs::remove_all(base);
}

}  // namespace
}  // namespace velmora::shell
