/*
 * Tests the IPC trace log: how one line is formed and capped in length, when the log file is moved
 * aside to a .old file, and that events written from several threads land as whole lines in the
 * file under APPDATA.
 */
#include "shell/trace.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::shell {
namespace {

namespace fs = std::filesystem;
using velmora::testing::fresh_dir;
using velmora::testing::ScopedEnv;

TEST(TraceLine, FormsAndLengthLimit) {
  EXPECT_EQ(trace_line(1700000000123, 42, "process_start", ""),
            "1700000000123 pid=42 process_start");
  EXPECT_EQ(trace_line(5, 7, "singleton_exit", "reason=second_instance"),
            "5 pid=7 singleton_exit reason=second_instance");
  // "1 pid=1 e " is 10 characters; pad the detail so the line has exactly 401.
  const std::string ascii = trace_line(1, 1, "e", std::string(391, 'x'));
  EXPECT_EQ(ascii.size(), 400u);
  // Here the 401st character is the two-byte é, so the cap counts characters; cutting by bytes
  // would leave half of it behind.
  const std::string multi = trace_line(1, 1, "e", std::string(390, 'x') + "\u00E9");
  EXPECT_EQ(multi, "1 pid=1 e " + std::string(390, 'x'));  // the 401st character is dropped whole
  // With 389 x the é is the 400th character and is kept, although the line is then 401 bytes long.
  const std::string fits = trace_line(1, 1, "e", std::string(389, 'x') + "\u00E9");
  EXPECT_EQ(fits, "1 pid=1 e " + std::string(389, 'x') + "\u00E9");
}

// Overwrites p with that many bytes and returns the size found on disk.
std::uint64_t write_file_of_size(const fs::path& p, std::uint64_t size) {
  std::ofstream(p, std::ios::binary) << std::string(size, 'a');
  return fs::file_size(p);
}

TEST(TraceRotation, OnlyAboveTwoMebibytes) {
  const fs::path dir = fresh_dir("rotate");
  const fs::path log = dir / "velmora-ipc-trace.log";
  fs::path old = log;
  old += ".old";

  // A file of exactly the threshold size is left in place.
  write_file_of_size(log, kTraceRotateAbove);
  rotate_trace_file(log);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(old));

  // One byte more, and the log is moved to .old, replacing the previous .old file.
  write_file_of_size(log, kTraceRotateAbove + 1);
  { std::ofstream(old) << "previous old"; }
  rotate_trace_file(log);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), kTraceRotateAbove + 1);  // the old ".old" is replaced

  rotate_trace_file(dir / "missing.log");  // nothing to move: no error
  fs::remove_all(dir);
}

TEST(TraceEvent, AppendsWholeLinesFromManyThreadsToTheDiagnosticsFolder) {
  const fs::path dir = fresh_dir("trace");
  ScopedEnv appdata("APPDATA", dir.string());
  const fs::path expected = dir / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log";
  fs::create_directories(expected.parent_path());
  // An oversized log from before, so the first event rotates it and the final file holds only this
  // test's lines.
  write_file_of_size(expected, kTraceRotateAbove + 1);  // rotated at the first event

  std::vector<std::thread> threads;
  // Four threads of 50 events each, plus the closing event, give the 201 lines counted below; an
  // interleaved or split write would break a line's pid or event check.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) trace_event("read_err", "thread=" + std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  trace_event("process_exit", "");

  EXPECT_EQ(trace_log_path(), expected);
  std::ifstream in(expected);
  std::string line;
  int count = 0;
  const std::string pid = " pid=" + std::to_string(::getpid()) + " ";
  while (std::getline(in, line)) {
    ++count;
    EXPECT_NE(line.find(pid), std::string::npos) << line;
    EXPECT_TRUE(line.find(" read_err thread=") != std::string::npos ||
                line.ends_with(" process_exit"))
        << line;
  }
  EXPECT_EQ(count, 201);
  EXPECT_TRUE(fs::exists(expected.string() + ".old"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::shell
