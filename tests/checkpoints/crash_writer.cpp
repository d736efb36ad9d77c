// Writes checkpoints of one session in a loop, an automatic and a named one per job, until it is
// killed. After every job it writes one byte to its standard output, so the test knows the loop
// runs. With "thread" the jobs go through the checkpoint writer thread, three at a time (so
// stale automatic saves are dropped) with a flush after each three, and the byte follows the
// flush. Usage: checkpoint_crash_writer WORKSPACE FIRST_REVISION [inline|thread]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "checkpoints/checkpoint_files.hpp"
#include "checkpoints/checkpoint_writer.hpp"
#include "frames.hpp"

namespace {

std::atomic<bool> g_failed{false};

void report(const std::vector<velmora::checkpoints::CheckpointWriteResult>& results) {
  for (const auto& r : results) {
    if (r.error) {
      std::fprintf(stderr, "checkpoint write failed: %s\n", r.error->c_str());
      g_failed = true;
    }
  }
}

velmora::checkpoints::CheckpointJob job(std::uint64_t revision) {
  return {
      velmora::testing::crash_frame(revision),
      {std::nullopt, std::string(velmora::testing::kCrashName)},
      [](std::vector<velmora::checkpoints::CheckpointWriteResult> results) { report(results); }};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr,
                 "usage: checkpoint_crash_writer WORKSPACE FIRST_REVISION [inline|thread]\n");
    return 2;
  }
  const std::string workspace = argv[1];
  const bool through_thread = argc == 4 && std::string_view(argv[3]) == "thread";
  const velmora::checkpoints::WorkspaceDirFn dir = [&] {
    return std::expected<std::string, std::string>(workspace);
  };
  velmora::checkpoints::CheckpointWriter writer(dir);
  for (std::uint64_t revision = std::strtoull(argv[2], nullptr, 10);;) {
    if (through_thread) {
      for (int i = 0; i < 3; ++i) {
        if (writer.submit(job(revision++))) return 1;
      }
      if (!writer.flush(std::chrono::minutes(1))) return 1;
    } else {
      velmora::checkpoints::write_checkpoint_file(job(revision++), dir);
    }
    if (g_failed) return 1;
    if (::write(STDOUT_FILENO, ".", 1) != 1) return 1;
  }
}
