// download_transfer_child FOLDER BASE TOKEN FILE BYTES SHA256 FIRST_DAY
//
// Runs one full install of an archive (two parallel ranges, a sidecar record every 16 KiB) as
// the archive job would, so that a test can kill it with SIGKILL in the middle of the transfer
// and then resume what it left behind. The test server's certificate comes from
// VELMORA_ARCHIVE_CA_FILE. Exit status: 0 installed, 1 failed (the reason on stderr), 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "download/full_install.hpp"
#include "download/transfer_knobs.hpp"

namespace dl = velmora::download;

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: download_transfer_child FOLDER BASE TOKEN FILE BYTES SHA256 FIRST_DAY\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const dl::ArchiveConnection connection{argv[2], argv[3]};
  dl::ManifestEntry entry;
  entry.symbol = "EURUSD";
  entry.file = argv[4];
  entry.format = "zelk-v2";
  entry.bytes = std::strtoull(argv[5], nullptr, 10);
  entry.sha256 = argv[6];
  entry.first_day = std::string(argv[7]);
  dl::DownloadProgressReporter reporter(entry.symbol, {});
  const dl::UpdateRetryPolicy policy;
  const dl::HttpSettings http = dl::archive_http_settings();
  const std::filesystem::path archive_path = folder / "sim_ticks_EURUSD.zelk";
  const dl::TransferContext ctx{connection, entry, folder, archive_path, reporter, policy, http};
  dl::TransferKnobs knobs;
  knobs.parallel_threshold = 1;
  knobs.sync_every = 16'384;
  const auto got = dl::install_archive(ctx, knobs);
  if (!got) {
    std::fprintf(stderr, "%s\n", dl::compose_fetch_failure_text(got.error()).c_str());
    return 1;
  }
  return 0;
}
