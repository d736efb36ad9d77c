// A checkpoint file is never seen torn: a writer killed at any point leaves each checkpoint
// with its old or its new content, and at most a temporary file that is never taken for one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "checkpoints/checkpoint_files.hpp"
#include "frames.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::checkpoints {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Starts the crash writer with its standard output on a pipe; answers its pid and the read end.
std::pair<pid_t, int> spawn_writer(const fs::path& workspace, std::uint64_t first_revision,
                                   const std::string& mode) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const std::string exe = CRASH_WRITER_EXE;
  const std::string dir = workspace.string();
  const std::string revision = std::to_string(first_revision);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(dir.c_str()),
                  const_cast<char*>(revision.c_str()), const_cast<char*>(mode.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Waits (generously) until the writer has finished at least one job of this run.
bool wait_for_progress(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60'000) != 1) return false;
  char c = 0;
  return ::read(fd, &c, 1) == 1;
}

// Every file in the folder is a checkpoint that reads back as a frame the writer wrote, a
// leftover temporary file, or the lock file. Answers how many temporary files were left.
int check_folder(const fs::path& folder) {
  const std::set<std::string> checkpoints = {std::string(testing::kCrashSession) + ".json",
                                             "crash_named.json"};
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == kCheckpointLockFileName) continue;
    if (name.ends_with(".json.tmp")) {
      // Only under the temporary name of one of the two checkpoints.
      EXPECT_TRUE(checkpoints.contains(name.substr(0, name.size() - 4))) << name;
      ++temporaries;
      continue;
    }
    // A torn file would also show as a numbered name: it no longer counts as the session's.
    EXPECT_TRUE(checkpoints.contains(name)) << "unexpected file " << name;
    const auto frame = domain::read_state_frame(read_text(entry.path()));
    if (!frame) {
      ADD_FAILURE() << name << " does not read: " << frame.error();
      continue;
    }
    EXPECT_EQ(*frame, testing::crash_frame(frame->domain_revision)) << name;
  }
  return temporaries;
}

// The writer writes inline (the engine's fallback) or through the checkpoint writer thread.
struct CrashMode {
  std::string mode;
  int rounds;
};
void PrintTo(const CrashMode& m, std::ostream* os) {
  *os << m.mode;
}
class CheckpointCrash : public ::testing::TestWithParam<CrashMode> {};

TEST_P(CheckpointCrash, AKilledWriterNeverLeavesATornCheckpoint) {
  velmora::testing::TempDir workspace("ckpt-crash");
  const fs::path folder = workspace.path() / "checkpoints";
  std::mt19937 random(20240611);  // fixed: a failure repeats
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  int temporaries = 0;
  for (int round = 0; round < GetParam().rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const auto [pid, out] =
        spawn_writer(workspace.path(), 1'000u * static_cast<unsigned>(round), GetParam().mode);
    ASSERT_GT(pid, 0);
    const bool progressed = wait_for_progress(out);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(out);
    ASSERT_TRUE(progressed) << "the writer wrote nothing";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer stopped by itself, status " << status;
    temporaries += check_folder(folder);
    if (HasFailure()) return;
  }
  RecordProperty("temporaries_left", temporaries);

  // A later save takes the leftovers over: only the two checkpoints and the lock remain.
  std::vector<CheckpointWriteResult> results;
  write_checkpoint_file(
      {testing::crash_frame(7),
       {std::nullopt, std::string(testing::kCrashName)},
       [&](std::vector<CheckpointWriteResult> r) { results = std::move(r); }},
      [&] { return std::expected<std::string, std::string>(workspace.path().string()); });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].path, folder / "s7_1.json");
  EXPECT_EQ(results[1].path, folder / "crash_named.json");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"s7_1.json", "crash_named.json",
                                          std::string(kCheckpointLockFileName)}));
}

// Each round starts a process and waits for its first synced write: slow on a busy machine.
INSTANTIATE_TEST_SUITE_P(Writers, CheckpointCrash,
                         ::testing::Values(CrashMode{"inline", 50}, CrashMode{"thread", 30}),
                         [](const auto& info) { return info.param.mode; });

}  // namespace
}  // namespace velmora::checkpoints
