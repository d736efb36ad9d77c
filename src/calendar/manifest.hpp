#pragma once
// What the calendar sync exchanges with the archive server and answers its callers: the server's
// calendar manifest and its checks, the sync's outcome and its failure with the kind code the
// Workstation turns into a user sentence.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "calendar/provenance.hpp"
#include "common/json/record.hpp"
#include "download/http_client.hpp"

namespace velmora::calendar {

inline constexpr std::string_view kManifestSchema = "zelk-calendar-manifest-1";
inline constexpr std::string_view kMasterFileName = "calendar_master.json.gz";
inline constexpr std::uint64_t kMaxMasterBytes = 268'435'456;  // 256 MiB of gzip
inline constexpr std::uint64_t kMaxManifestRows = 10'000'000;

// "/calendar-manifest.json" of the archive server.
struct CalendarManifest {
  std::string schema;
  std::string generated_at;  // "%Y-%m-%dT%H:%M:%SZ"
  std::string file;          // absent: empty
  std::uint64_t bytes = 0;   // of the gzip master
  std::string sha256;        // of the gzip master
  std::string json_sha256;   // of the inflated master
  std::uint64_t rows = 0;
  std::int64_t first_time_msc = 0;
  std::int64_t last_time_msc = 0;
  std::int64_t last_actual_time_msc = 0;
  friend bool operator==(const CalendarManifest&, const CalendarManifest&) = default;
};

constexpr auto describe(std::type_identity<CalendarManifest>) {
  using R = CalendarManifest;
  return json::record<R>(
      "CalendarManifest", json::member("schema", &R::schema),
      json::member("generated_at", &R::generated_at),
      json::member("file", &R::file, json::kDefault), json::member("bytes", &R::bytes),
      json::member("sha256", &R::sha256), json::member("json_sha256", &R::json_sha256),
      json::member("rows", &R::rows),
      json::member("first_time_msc", &R::first_time_msc, json::kDefault),
      json::member("last_time_msc", &R::last_time_msc, json::kDefault),
      json::member("last_actual_time_msc", &R::last_actual_time_msc, json::kDefault));
}

// One manifest document (white space around it allowed); the reader's message on a fault.
[[nodiscard]] std::expected<CalendarManifest, std::string> parse_calendar_manifest(
    std::string_view text);

struct CalendarSyncError {
  enum class Kind : std::uint8_t {
    CredentialRejected,
    AccessDenied,  // detail: the refusal class
    RateLimited,   // retry_after: seconds, 0 = none
    HttpStatus,    // status
    Network,
    InvalidManifest,
    PayloadRejected,
    InstallFailed,
  };
  Kind kind = Kind::Network;
  std::string detail;
  std::uint64_t retry_after = 0;
  std::uint16_t status = 0;

  static CalendarSyncError of(Kind kind, std::string detail = {}) {
    CalendarSyncError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }

  // credential_rejected, access_denied, rate_limited, network, integrity or other.
  std::string_view kind_code() const;
  std::string message() const;
  // "{kind code}|{message}": the form the commands answer and the daily run prints.
  std::string text() const;
  friend bool operator==(const CalendarSyncError&, const CalendarSyncError&) = default;
};

// The manifest unchanged, or the first failing check as InvalidManifest.
[[nodiscard]] std::expected<CalendarManifest, CalendarSyncError> validate_calendar_manifest(
    CalendarManifest manifest);

// The refusal of an answer whose status is not 2xx: 401, 403 (with the "x-zelk-gate" class),
// 429 (with the "retry-after" seconds) or the bare status.
CalendarSyncError read_gate_headers(int status, const download::HttpHeaders& headers);

enum class CalendarSyncStatus : std::uint8_t { Updated, AlreadyCurrent, SkippedSessionRunning };

// "Updated", "AlreadyCurrent", "SkippedSessionRunning" (log lines).
std::string_view calendar_sync_status_name(CalendarSyncStatus status);

inline constexpr json::EnumName<CalendarSyncStatus> kSyncStatusNames[] = {
    {"updated", CalendarSyncStatus::Updated},
    {"already_current", CalendarSyncStatus::AlreadyCurrent},
    {"skipped_session_running", CalendarSyncStatus::SkippedSessionRunning}};

constexpr json::EnumNames<CalendarSyncStatus> enum_names(std::type_identity<CalendarSyncStatus>) {
  return {kSyncStatusNames, CalendarSyncStatus::Updated};
}

struct CalendarSyncResult {
  CalendarSyncStatus status = CalendarSyncStatus::Updated;
  std::uint64_t rows = 0;
  std::int64_t first_time_msc = 0;
  std::int64_t last_time_msc = 0;
  std::int64_t last_actual_time_msc = 0;
  std::string generated_at;
  friend bool operator==(const CalendarSyncResult&, const CalendarSyncResult&) = default;
};

constexpr auto describe(std::type_identity<CalendarSyncResult>) {
  using R = CalendarSyncResult;
  return json::record<R>("CalendarSyncResult", json::member("status", &R::status),
                         json::member("rows", &R::rows),
                         json::member("first_time_msc", &R::first_time_msc),
                         json::member("last_time_msc", &R::last_time_msc),
                         json::member("last_actual_time_msc", &R::last_actual_time_msc),
                         json::member("generated_at", &R::generated_at));
}

// A result with nothing downloaded, from the installed provenance record (zeros and an empty
// `generated_at` without one).
CalendarSyncResult result_from_provenance(CalendarSyncStatus status,
                                          const std::optional<CalendarProvenance>& provenance);

}  // namespace velmora::calendar
