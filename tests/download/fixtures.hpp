#pragma once
// Fixtures of the download tests: archives made by the archive writer, their digests,
// catalogue documents, and scratch folders. Nothing here is committed data: every archive is
// built when a test runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "archive_writer.hpp"
#include "download/job_state.hpp"
#include "download/requests.hpp"
#include "support/temp_dir.hpp"

namespace velmora::download::testing {

namespace aw = velmora::archive_writer;

inline constexpr std::uint32_t kDay2024 = 19'723;  // 2024-01-01

std::string sha256_hex(const std::vector<std::uint8_t>& bytes);
std::string date_of(std::uint32_t day);  // "%Y-%m-%d"

// A version-2 archive over start..end with a few ticks on each listed day.
std::vector<std::uint8_t> make_archive(std::uint32_t start_day, std::uint32_t end_day,
                                       const std::vector<std::uint32_t>& days_with_data,
                                       std::uint32_t digits = 5, std::size_t ticks_per_day = 40);

// The catalogue entry of an archive's bytes.
ManifestEntry entry_for(const std::string& symbol, const std::string& file,
                        const std::vector<std::uint8_t>& bytes, std::uint32_t first_day,
                        std::uint32_t last_day);
nlohmann::json entry_json(const ManifestEntry& e);
nlohmann::json manifest_json(const std::vector<ManifestEntry>& entries);

// A route table of the fault server: path -> answers in order (the last one repeats).
inline nlohmann::json routes(
    std::initializer_list<std::pair<std::string, std::vector<nlohmann::json>>> table) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, answers] : table) out[path] = answers;
  return out;
}
// One header list of an answer: [[name, value], ...].
inline nlohmann::json header_list(
    std::initializer_list<std::pair<std::string, std::string>> headers) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [n, v] : headers) out.push_back(nlohmann::json::array({n, v}));
  return out;
}

// Records trace events of the download client for the test's life.
class TraceRecorder {
 public:
  TraceRecorder();
  ~TraceRecorder();
  std::vector<std::string> lines() const;                          // "event detail"
  std::vector<std::string> events(const std::string& name) const;  // details of one event

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Clears the process-wide archive state before and after a test.
class ArchiveStateGuard {
 public:
  ArchiveStateGuard() { reset(); }
  ~ArchiveStateGuard() { reset(); }

 private:
  static void reset() {
    archive_cancel_flag().store(false);
    clear_last_saved_archive_day();
  }
};

}  // namespace velmora::download::testing
