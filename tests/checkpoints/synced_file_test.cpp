/*
 * Tests how a file is written through a temporary sibling and then renamed over its target.
 * synced_temp_path derives the temporary name from the target's file name and an extension
 * constant. write_file_synced is checked after a normal write, after a stale leftover at the
 * temporary name, and in four failure cases. Each failure case runs in its own scratch folder, so
 * the folder's entries before and after the call can be compared exactly.
 */
#include "checkpoints/synced_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/files.hpp"
#include "support/temp_dir.hpp"

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string because the stream simply
// fails.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Collects the bare entry names at one folder level, so a test can see whether a temporary file
// stayed beside the target.
std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

TEST(SyncedTempPath, ReplacesTheExtensionOfTheFileName) {
  struct Case {
    const char* target;
    std::string_view extension;
    const char* temp;
  };
  // Only the last extension of the file name is swapped, so "export.txt" becomes "export.csv.tmp".
  // A name with no extension, such as "README", gets the whole temporary extension appended.
  const Case cases[] = {
      {"/w/checkpoints/s17_3.json", kCheckpointTempExtension, "/w/checkpoints/s17_3.json.tmp"},
      {"/w/reports/report.html", kReportTempExtension, "/w/reports/report.html.tmp"},
      {"/w/reports/a.b.csv", kCsvTempExtension, "/w/reports/a.b.csv.tmp"},
      {"/w/reports/export.txt", kCsvTempExtension, "/w/reports/export.csv.tmp"},
      {"/w/README", kCsvTempExtension, "/w/README.csv.tmp"},
      {"/w/.hidden", kCheckpointTempExtension, "/w/.hidden.json.tmp"},  // a leading dot is no
      {"/w/trail.", kCheckpointTempExtension, "/w/trail.json.tmp"},     // extension; "" is one
      {"/w.d/plain", kCheckpointTempExtension, "/w.d/plain.json.tmp"},  // a folder's dot is not
      {"name.json", kCheckpointTempExtension, "name.json.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(synced_temp_path(c.target, c.extension), fs::path(c.temp)) << c.target;
  }
}

class SyncedWrite : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path(); }
  velmora::testing::TempDir dir_{"synced"};
};

TEST_F(SyncedWrite, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  const fs::path target = dir() / "s1.json";
  // The second, shorter text must leave no tail of the first, which shows the target is replaced
  // as a whole.
  ASSERT_TRUE(write_file_synced(target, std::string_view("first, the longer text"), "json.tmp"));
  ASSERT_TRUE(write_file_synced(target, std::string_view("second"), "json.tmp"));
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(folder_names(dir()), std::set<std::string>{"s1.json"});
}

TEST_F(SyncedWrite, TakesOverALeftoverTemporaryFile) {
  const fs::path target = dir() / "report.html";
  // A stale temporary file of 10,000 characters is left at the exact name the write will use.
  std::ofstream(dir() / "report.html.tmp") << std::string(10'000, '#');
  ASSERT_TRUE(write_file_synced(target, std::string_view("<p>"), kReportTempExtension));
  EXPECT_EQ(read_text(target), "<p>");  // truncated, not overwritten in place
  EXPECT_EQ(folder_names(dir()), std::set<std::string>{"report.html"});
}

TEST_F(SyncedWrite, FailuresLeaveTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& target)> make;
    int err;
    bool temp_left;  // something not ours stands at the temporary name and stays
  };
  const Case cases[] = {
      // The final rename fails: a folder (with content) stands at the target.
      {"rename over a folder",
       [](const fs::path& t) {
         fs::create_directories(t / "inner");
         std::ofstream(t / "inner" / "precious") << "keep";
       },
       EISDIR, false},
      // A link at the temporary name is never written through.
      {"link at the temporary name",
       [](const fs::path& t) {
         std::ofstream(t) << "old";
         std::ofstream(t.parent_path() / "victim") << "victim";
         fs::create_symlink("victim", t.parent_path() / "c.json.tmp");
       },
       ELOOP, true},
      {"folder at the temporary name",
       [](const fs::path& t) {
         std::ofstream(t) << "old";
         fs::create_directories(t.parent_path() / "c.json.tmp");
       },
       EISDIR, true},
      {"missing folder", [](const fs::path&) {}, ENOENT, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velmora::testing::TempDir scratch("synced-fail");
    // Only the ENOENT case points the target into a "gone" folder that is never created; every
    // other case writes straight into the scratch folder.
    const bool missing = c.err == ENOENT;
    const fs::path target = (missing ? scratch.path() / "gone" : scratch.path()) / "c.json";
    c.make(target);
    const std::set<std::string> before = folder_names(scratch.path());
    // Remembered so a failed write can be shown to keep the old content; it is empty when the
    // target is a folder or absent.
    const std::string old_text = fs::is_regular_file(target) ? read_text(target) : "";
    const auto result = write_file_synced(target, std::string_view("new"), "json.tmp");
    ASSERT_FALSE(result);
    // The error must be exactly the operating system's text for the expected errno, not a generic
    // message.
    EXPECT_EQ(result.error(), common::os_error_text(c.err));
    EXPECT_EQ(folder_names(scratch.path()), before);
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(read_text(target), old_text);
    }
    if (fs::is_directory(target)) {
      EXPECT_EQ(read_text(target / "inner" / "precious"), "keep");
    }
    if (fs::exists(scratch.path() / "victim")) {
      EXPECT_EQ(read_text(scratch.path() / "victim"), "victim");
    }
    // symlink_status inspects the entry itself, so a link at the temporary name counts as present
    // without being followed to the victim.
    EXPECT_EQ(fs::exists(fs::symlink_status(scratch.path() / "c.json.tmp")), c.temp_left);
  }
}

}  // namespace
}  // namespace velmora::checkpoints
