#pragma once
// The world of the transfer strategies' tests: an archive served by the fault server, its
// catalogue entry, a workspace folder, and a TransferContext over them, with a virtual retry
// clock so that no test waits for a real back-off.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "download/driver.hpp"
#include "download/staging.hpp"
#include "download/transfer_knobs.hpp"
#include "fixtures.hpp"
#include "servers.hpp"

namespace velmora::download::testing {

// A retry clock whose time moves only when a wait sleeps on it. `on_sleep` runs after every
// slice (a test raises the cancel flag in the middle of a chosen wait).
class VirtualClock {
 public:
  VirtualClock();
  RetryClock clock() const;
  std::chrono::milliseconds slept() const;
  void on_sleep(std::function<void(std::chrono::milliseconds total)> hook);

 private:
  struct State {
    std::mutex lock;
    std::chrono::steady_clock::time_point now;
    std::chrono::milliseconds slept{0};
    std::function<void(std::chrono::milliseconds)> hook;
  };
  std::shared_ptr<State> state_;
};

class TransferWorld : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "tok-transfer-7d21";
  static constexpr const char* kFile = "/files/sim_ticks_EURUSD.zelk";

  TransferWorld();

  // Serves `bytes` as the archive (a new catalogue entry over start..end).
  void set_archive(std::vector<std::uint8_t> bytes, std::uint32_t start, std::uint32_t end);
  // Starts the fault server with the catalogue and the archive; false with `problem_` set.
  bool start();
  // The served archive's answer, with changes (`{"ignore_range": true}`, ...).
  nlohmann::json serve(nlohmann::json more = nlohmann::json::object()) const;
  // Routes: the catalogue of `catalogue` entries (the world's entry when empty), the archive for
  // HEAD and GET, and `extra` keys (such as "GET /files/... " answers).
  void set_routes(std::vector<std::pair<std::string, std::vector<nlohmann::json>>> extra = {},
                  std::vector<ManifestEntry> catalogue = {});
  std::string get_key(const std::string& range = {}) const;

  TransferContext ctx();
  std::vector<LoggedRequest> gets() const;
  std::vector<std::optional<std::string>> get_ranges() const;
  std::filesystem::path staging() const { return paths().staging; }
  std::filesystem::path sidecar() const { return paths().sidecar; }
  StagingPaths paths() const { return staging_paths(folder_.path(), entry_.symbol); }
  std::vector<std::uint8_t> staged_bytes() const;
  std::vector<DownloadProgress> progress() const;

  ArchiveStateGuard state_;
  TraceRecorder trace_;
  velmora::testing::TempDir folder_{"transfer"};
  std::vector<std::uint8_t> archive_;
  ManifestEntry entry_;
  std::unique_ptr<FaultServer> server_;
  StartProblem problem_;
  ArchiveConnection connection_;
  std::filesystem::path archive_path_;
  mutable std::mutex progress_lock_;
  std::vector<DownloadProgress> progress_;
  DownloadProgressReporter reporter_;
  UpdateRetryPolicy policy_;
  VirtualClock clock_;
  HttpSettings http_;
  TransferKnobs knobs_;
};

#define TRANSFER_START_OR_SKIP()                                \
  do {                                                          \
    if (!start()) {                                             \
      if (problem_.missing_tool) GTEST_SKIP() << problem_.text; \
      FAIL() << problem_.text;                                  \
    }                                                           \
  } while (false)

}  // namespace velmora::download::testing
