/*
 * Exercises the file helpers in a fresh folder for each case. atomic_write_file must replace a
 * target whole, or leave it untouched with no stray temporary file, and must honour the mode asked
 * for. read_file must enforce its size bound even on files that report no size. open_own_file must
 * refuse every kind of planted name. A CRC-32 check closes the file.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include "common/crc32.hpp"
#include "support/temp_dir.hpp"

namespace velmora::common {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = velmora::testing::fresh_dir("files"); }
  // Permissions are restored first so remove_all can still enter anything a case left without
  // owner access.
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir_ / "state.json";
  { std::ofstream(target) << "old"; }
  ASSERT_TRUE(atomic_write_file(target, std::string_view("new content")).has_value());
  const auto read = read_file(target);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::string(read->begin(), read->end()), "new content");
  // A single entry in the folder means only the target remains, so no temporary file outlived the
  // rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A non-empty folder in the target's place makes the final rename fail.
  const fs::path target = dir_ / "keep";
  fs::create_directories(target);
  { std::ofstream(target / "inner.txt") << "precious"; }
  const auto res = atomic_write_file(target, std::string_view("x"));
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().find("os error"), std::string::npos) << res.error();
  const auto read = read_file(target / "inner.txt");
  EXPECT_EQ(std::string(read->begin(), read->end()), "precious");
  // The one entry is the folder itself, so neither the failed write nor its cleanup left a
  // temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AtomicWrite, MissingFolderIsAnError) {
  const auto res = atomic_write_file(dir_ / "no" / "such" / "file", std::string_view("x"));
  ASSERT_FALSE(res.has_value());
  // Error number 2 is the "no such file" error on Linux, so the message carries the system error
  // number.
  EXPECT_NE(res.error().find("(os error 2)"), std::string::npos) << res.error();
}

using ReadFile = TempDir;

TEST_F(ReadFile, BoundsWhatItAccepts) {
  const fs::path p = dir_ / "big";
  { std::ofstream(p) << std::string(1000, 'x'); }
  const auto whole = read_file(p, 1000);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->size(), 1000u);
  // A limit one byte below the size fails while a limit equal to it passes, so the bound is
  // inclusive.
  const auto over = read_file(p, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "file is larger than 999 bytes");
  EXPECT_FALSE(read_file(dir_ / "missing").has_value());
  // An empty file, and a file that states no size (the kernel's) yet has content.
  { std::ofstream(dir_ / "empty"); }
  const auto empty = read_file(dir_ / "empty", 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto status = read_file("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(std::string(status->begin(), status->begin() + 5), "Name:");
  // Four bytes is less than the status text, so the bound holds even for a file that reports no
  // size.
  EXPECT_FALSE(read_file("/proc/self/status", 4).has_value());
}

using OpenOwnFile = TempDir;

// What a planted name in a shared folder (the temporary folder) may be, and what opening it for
// appending must do: never write through a link, never create a link's target, never write to
// another user's file or to anything but a regular file.
TEST_F(OpenOwnFile, RefusesWhatOthersCanPlant) {
  const fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "precious"; }
  struct Case {
    const char* what;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
    int error;                                   // 0: opened
  } cases[] = {
      {"missing: created", [](const fs::path&) { return true; }, 0},
      {"own file", [](const fs::path& p) { return static_cast<bool>(std::ofstream(p) << "old\n"); },
       0},
      {"link to a file",
       [&](const fs::path& p) { return ::symlink(victim.c_str(), p.c_str()) == 0; }, ELOOP},
      {"dangling link",
       [&](const fs::path& p) { return ::symlink((dir_ / "made").c_str(), p.c_str()) == 0; },
       ELOOP},
      {"another user's file",
       [](const fs::path& p) {
         std::ofstream(p) << "theirs\n";
         return ::chown(p.c_str(), 65534, 65534) == 0;  // only root can give a file away
       },
       EPERM},
      {"folder", [](const fs::path& p) { return fs::create_directory(p); }, EISDIR},
      {"named pipe without a reader: no wait",
       [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, ENXIO},
  };
  // The counter gives each case its own file name, so one case's plant never meets another's.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path path = dir_ / ("log" + std::to_string(n++));
    // A case this user cannot set up is reported and skipped rather than failed, so the run still
    // passes without privileges.
    if (!c.plant(path)) {
      std::cout << "[ skipped  ] " << c.what << ": cannot be planted by this user\n";
      continue;
    }
    // errno is cleared so the check below sees only what open_own_file set.
    errno = 0;
    const int fd = open_own_file(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (c.error == 0) {
      ASSERT_GE(fd, 0) << std::strerror(errno);
      EXPECT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
      const auto text = read_file(path);
      ASSERT_TRUE(text.has_value());
      // ends_with allows the own file's earlier "old" line to remain, which shows the open appends
      // rather than truncates.
      EXPECT_TRUE(std::string(text->begin(), text->end()).ends_with("line\n"));
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
  }
  // After every case, the link target still holds its text and the dangling link's target was
  // never created.
  const auto kept = read_file(victim);
  EXPECT_EQ(std::string(kept->begin(), kept->end()), "precious");
  EXPECT_FALSE(fs::exists(dir_ / "made"));
}

TEST_F(AtomicWrite, CreatesTheFileWithTheModeAskedFor) {
  // A known umask of 022 makes the results exact: the asked-for 0600 stays 0600, and the default
  // mode, masked by 022, must come out 0644.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(atomic_write_file(dir_ / "private", std::string_view("token"), 0600).has_value());
  ASSERT_TRUE(atomic_write_file(dir_ / "shared", std::string_view("x")).has_value());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(Crc32, MatchesTheIsoHdlcCheckValue) {
  const std::string check = "123456789";
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(check.data()), check.size());
  EXPECT_EQ(crc32(bytes), 0xCBF43926u);
  // Splitting after four bytes and passing the first checksum to crc32_update must equal one pass
  // over all nine bytes, so an update can resume from a finished checksum.
  EXPECT_EQ(crc32_update(crc32(bytes.first(4)), bytes.subspan(4)), 0xCBF43926u);
  EXPECT_EQ(crc32({}), 0u);
}

}  // namespace
}  // namespace velmora::common
