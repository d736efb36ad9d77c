#pragma once
// "calendar_provenance.json": what the installed calendar store is (digest, size, count, time
// range, when it was made) and where it came from (a file import or a server sync).
#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/json/record.hpp"

namespace velmora::calendar {

inline constexpr std::string_view kProvenanceFileName = "calendar_provenance.json";
inline constexpr std::string_view kProvenanceTempName = "calendar_provenance.json.tmp";

inline constexpr std::string_view kRoleExplicitImport = "explicit_import";
inline constexpr std::string_view kRoleSoft4fxBin = "soft4fx_bin";
inline constexpr std::string_view kRoleServerSync = "server_sync";

struct CalendarSourceRecord {
  std::string url;  // the imported file's path, or the server's manifest address
  std::string role;
  std::uint16_t http_status = 0;  // 0 for a file import, 200 for a server sync
  std::uint64_t payload_bytes = 0;
  std::string payload_sha256;
  std::uint64_t events_accepted = 0;
  std::uint64_t events_rejected = 0;
  std::string rejection_reason;
  friend bool operator==(const CalendarSourceRecord&, const CalendarSourceRecord&) = default;
};

struct CalendarProvenance {
  std::int64_t generated_utc_ms = 0;
  std::uint64_t master_event_count = 0;
  std::string master_sha256;  // of the exact bytes of "calendar_events.json"
  std::uint64_t master_bytes = 0;
  std::int64_t earliest_event_msc = 0;
  std::int64_t latest_event_msc = 0;
  std::vector<CalendarSourceRecord> sources;
  std::optional<std::string> source_generated_at;  // server installs: the manifest's values
  std::optional<std::string> source_json_sha256;
  std::optional<std::int64_t> last_actual_time_msc;
  friend bool operator==(const CalendarProvenance&, const CalendarProvenance&) = default;
};

// An unsigned 16-bit number (the HTTP status of a source).
struct U16Codec {
  static void write(json::Writer& w, std::uint16_t v) { w.u64_value(v); }
  template <class Src>
  static bool read(Src& s, std::uint16_t& out) {
    std::uint32_t wide = 0;
    if (!json::Codec<std::uint32_t>::read(s, wide)) return false;
    if (wide > 0xFFFF) {
      return s.fail(json::invalid_value(fmt::format("integer `{}`", wide), "u16"));
    }
    out = static_cast<std::uint16_t>(wide);
    return true;
  }
};

constexpr auto describe(std::type_identity<CalendarSourceRecord>) {
  using R = CalendarSourceRecord;
  return json::record<R>("CalendarSourceRecord", json::member("url", &R::url),
                         json::member("role", &R::role),
                         json::member<U16Codec>("http_status", &R::http_status),
                         json::member("payload_bytes", &R::payload_bytes),
                         json::member("payload_sha256", &R::payload_sha256),
                         json::member("events_accepted", &R::events_accepted),
                         json::member("events_rejected", &R::events_rejected),
                         json::member("rejection_reason", &R::rejection_reason));
}

constexpr auto describe(std::type_identity<CalendarProvenance>) {
  using R = CalendarProvenance;
  return json::record<R>(
      "CalendarProvenance", json::member("generated_utc_ms", &R::generated_utc_ms),
      json::member("master_event_count", &R::master_event_count),
      json::member("master_sha256", &R::master_sha256),
      json::member("master_bytes", &R::master_bytes),
      json::member("earliest_event_msc", &R::earliest_event_msc),
      json::member("latest_event_msc", &R::latest_event_msc), json::member("sources", &R::sources),
      json::member("source_generated_at", &R::source_generated_at, json::kDefault),
      json::member("source_json_sha256", &R::source_json_sha256, json::kDefault),
      json::member("last_actual_time_msc", &R::last_actual_time_msc, json::kDefault));
}

// Parses the record's text; any fault (missing or repeated key, wrong type or range, anything
// but white space after it) gives the reader's message.
[[nodiscard]] std::expected<CalendarProvenance, std::string> parse_calendar_provenance(
    std::string_view text);

// The record of `workspace`; none when the file is missing, unreadable or invalid.
std::optional<CalendarProvenance> read_calendar_provenance(const std::filesystem::path& workspace);

// Pretty-printed, all ten keys (absent ones as null), through "calendar_provenance.json.tmp",
// flushed before the rename.
[[nodiscard]] std::expected<void, std::string> write_calendar_provenance(
    const std::filesystem::path& workspace, const CalendarProvenance& provenance);

// The record as the provenance command answers it: compact JSON.
std::string provenance_compact_json(const CalendarProvenance& provenance);

}  // namespace velmora::calendar
