// download_crash_writer STAGING CHUNKS CHUNK_BYTES
//
// Writes a staging file the way a transfer does, chunk after chunk of a known pattern, and
// records its progress in the sidecar after every few chunks with the download client's own
// flush-then-write step. The crash test kills it with SIGKILL at many points and checks that
// the sidecar left behind never claims a byte that the staging file does not hold.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "crash_pattern.hpp"
#include "download/bookkeeping.hpp"
#include "download/staging.hpp"

namespace dl = velmora::download;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: download_crash_writer STAGING CHUNKS CHUNK_BYTES\n");
    return 2;
  }
  const std::filesystem::path staging = argv[1];
  const std::uint64_t chunks = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t chunk = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t total = chunks * chunk;
  const int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) return 3;
  std::vector<std::uint8_t> buf(chunk);
  std::uint64_t position = 0;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    for (std::uint64_t k = 0; k < chunk; ++k)
      buf[k] = velmora::download::testing::crash_pattern(position + k);
    if (::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(position)) !=
        static_cast<ssize_t>(buf.size())) {
      return 4;
    }
    position += chunk;
    if (i % 3 == 2 || i + 1 == chunks) {
      const auto sidecar = dl::whole_download_sidecar(total, "digest", position);
      if (!dl::sync_staging_and_write_sidecar(staging, dl::sidecar_path_of(staging), sidecar)) {
        return 5;
      }
    }
  }
  ::close(fd);
  return 0;
}
