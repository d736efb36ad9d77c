#pragma once
// Bringing the workspace's calendar up to date from the archive server: the manifest, the two
// already-current tests, the gzip master streamed into the staging folder ".calendar_sync" with
// its size and both digests checked, the row counts, the import and the provenance stamp. The
// staging folder goes at the end of every run that made it. Runs are serialised process-wide:
// the command and the daily run never share the staging folder.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "calendar/manifest.hpp"
#include "download/http_client.hpp"

namespace velmora::calendar {

inline constexpr std::string_view kStagingFolderName = ".calendar_sync";
inline constexpr std::string_view kStagedGzipName = "calendar_master.json.gz.part";
inline constexpr std::string_view kStagedJsonName = "calendar_master.json";
inline constexpr std::string_view kCalendarUserAgent = "zelk-companion-calendar";
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;
inline constexpr std::uint64_t kMaxInflatedMasterBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kMinMasterEvents = 50'000;

struct CalendarSyncOptions {
  std::chrono::seconds manifest_timeout{30};  // on each blocking step
  std::chrono::seconds master_timeout{300};
  std::uint64_t inflated_cap = kMaxInflatedMasterBytes;
  // Receives the "[CALENDAR]" lines (standard output when empty).
  std::function<void(std::string_view line)> log;
};

// An HTTPS client with the calendar's user agent and `timeout` on each blocking step (TLS always
// verified; the archive server's CA file applies), or Network with the client's error.
[[nodiscard]] std::expected<download::HttpClient, CalendarSyncError> calendar_http_client(
    std::chrono::seconds timeout);

// One sync. `session_running`: nothing is touched and the installed figures are answered.
[[nodiscard]] std::expected<CalendarSyncResult, CalendarSyncError> sync_calendar_from_server(
    bool force, std::string_view base, std::string_view credential,
    const std::filesystem::path& workspace, bool session_running,
    const CalendarSyncOptions& options = {});

// Writes the server's identity of the master just imported into the provenance record: its build
// time and JSON digest, its last actual time, and one "server_sync" source.
[[nodiscard]] std::expected<void, std::string> stamp_calendar_provenance(
    const std::filesystem::path& workspace, std::string_view base, const CalendarManifest& manifest,
    std::uint64_t stored);

// The address a provenance record keeps for a base address: as given, but never with a user
// name, password, query or fragment (where a deployment might carry a secret).
std::string recorded_base_address(std::string_view base);

}  // namespace velmora::calendar
