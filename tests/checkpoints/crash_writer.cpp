// Writes checkpoints of one session in a loop, an automatic and a named one per job, until it is
// killed. After every job it writes one byte to its standard output, so the test knows the loop
// runs. Usage: checkpoint_crash_writer WORKSPACE FIRST_REVISION
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "checkpoints/checkpoint_files.hpp"
#include "frames.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: checkpoint_crash_writer WORKSPACE FIRST_REVISION\n");
    return 2;
  }
  const std::string workspace = argv[1];
  const velmora::checkpoints::WorkspaceDirFn dir = [&] {
    return std::expected<std::string, std::string>(workspace);
  };
  for (std::uint64_t revision = std::strtoull(argv[2], nullptr, 10);; ++revision) {
    bool ok = true;
    velmora::checkpoints::CheckpointJob job{
        velmora::testing::crash_frame(revision),
        {std::nullopt, std::string(velmora::testing::kCrashName)},
        [&ok](std::vector<velmora::checkpoints::CheckpointWriteResult> results) {
          for (const auto& r : results) {
            if (r.error) {
              std::fprintf(stderr, "checkpoint write failed: %s\n", r.error->c_str());
              ok = false;
            }
          }
        }};
    velmora::checkpoints::write_checkpoint_file(std::move(job), dir);
    if (!ok) return 1;
    if (::write(STDOUT_FILENO, ".", 1) != 1) return 1;
  }
}
