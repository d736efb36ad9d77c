/*
 * Imports one calendar file into the workspace store. import_calendar_file picks a route: a ".bin"
 * file that parses as Soft4FX goes to import_soft4fx_bytes, and everything else goes to
 * import_calendar_bytes, which tries the server master first and then events_of_other_layouts.
 * Both routes pass their events through validate_and_dedupe and refuse to install when none are
 * accepted. Both then end in install_with_provenance, which replaces the store and then writes a
 * record built by build_import_provenance with a single source entry. decode_calendar_text and
 * decode_utf16 turn file bytes into UTF-8 for the text layouts.
 */
#include "calendar/import.hpp"

#include <algorithm>
#include <future>

#include "calendar/hashes.hpp"
#include "calendar/layouts.hpp"
#include "calendar/soft4fx.hpp"
#include "common/days.hpp"
#include "common/files.hpp"
#include "common/json/writer.hpp"
#include "common/text.hpp"

namespace velmora::calendar {

namespace {

// A view over the same bytes as characters, made without a copy, so it is valid only while the
// span's storage lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads 16-bit units in the given byte order and appends each code point as UTF-8. A high
// surrogate followed by a low one becomes one code point, so D83D then DE00 gives 0x10000 + (0x3D
// << 10) + 0x200 = 0x1F600. Any surrogate left unpaired, including a high one in the last unit,
// becomes U+FFFD.
std::string decode_utf16(std::span<const std::uint8_t> bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t units = bytes.size() / 2;  // a final odd byte is ignored
  auto unit = [&](std::size_t i) -> char32_t {
    const std::uint8_t a = bytes[2 * i], b = bytes[2 * i + 1];
    return little_endian ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        common::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    common::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? 0xFFFD : u);
  }
  return out;
}

// The layouts tried on the text, each from an empty list; the first that yields events wins.
std::vector<CalendarEventPayload> events_of_other_layouts(std::span<const std::uint8_t> bytes) {
  const std::string text = decode_calendar_text(bytes);
  if (const auto value = parse_json_value(text)) {
    EventCollector list;
    if (parse_calendar_json_events(*value, list) > 0) return list.take();
  }
  // JSON lines and CSV are tried only when the text holds a '{' or a ',' at all. Soft4FX reads the
  // raw bytes rather than the decoded text, and an empty file skips it.
  if (text.find('{') != std::string::npos) {
    EventCollector list;
    if (read_calendar_json_lines(text, list) > 0) return list.take();
  }
  if (text.find(',') != std::string::npos) {
    EventCollector list;
    if (read_calendar_csv(text, list) > 0) return list.take();
  }
  if (!bytes.empty()) {
    if (auto soft = parse_soft4fx_calendar(bytes)) return std::move(soft->events);
  }
  return {};
}

// The store replaced by the report's events, then a fresh provenance record with `source`.
std::expected<std::uint64_t, std::string> install_with_provenance(
    const CalendarValidationReport& report, const std::filesystem::path& workspace,
    CalendarSourceRecord source) {
  // The store is replaced before any provenance is written, so a failed install returns its error
  // and leaves the old record alone. The count answered is report.accepted.
  auto written = install_calendar_events(workspace, report.events);
  if (!written) return std::unexpected(std::move(written.error()));
  std::vector<CalendarSourceRecord> sources;
  sources.push_back(std::move(source));
  // The store stands; a record that cannot be written only loses the bookkeeping.
  (void)write_calendar_provenance(
      workspace,
      build_import_provenance(report.events, *written, std::move(sources), common::now_utc_ms()));
  return report.accepted;
}

std::expected<std::uint64_t, std::string> import_soft4fx_bytes(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
    const std::filesystem::path& workspace) {
  auto parsed = parse_soft4fx_calendar(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->events.empty()) return std::unexpected("Soft4FX bin held zero valid events");
  // Parse-time turn-aways are added to validation's. With 3 duplicates and 2 rejected while
  // parsing and 1 rejected in validation, the source records 6.
  const std::uint64_t parse_turned_away = parsed->duplicates + parsed->rejected;
  std::string parse_reason = std::move(parsed->reason);
  const CalendarValidationReport report = validate_and_dedupe(std::move(parsed->events));
  if (report.accepted == 0) return std::unexpected("Every Soft4FX event failed validation");
  // Both stages' reasons are joined with "; " when both are set; otherwise the one that is set is
  // kept.
  std::string reason;
  if (report.first_rejection.empty()) {
    reason = std::move(parse_reason);
  } else if (parse_reason.empty()) {
    reason = report.first_rejection;
  } else {
    reason = parse_reason + "; " + report.first_rejection;
  }
  CalendarSourceRecord source{.url = common::path_text(path),
                              .role = std::string(kRoleSoft4fxBin),
                              .http_status = 0,
                              .payload_bytes = bytes.size(),
                              .payload_sha256 = sha256_hex(bytes),
                              .events_accepted = report.accepted,
                              .events_rejected = parse_turned_away + report.rejected,
                              .rejection_reason = std::move(reason)};
  return install_with_provenance(report, workspace, std::move(source));
}

std::expected<std::vector<std::uint8_t>, std::string> read_calendar_file(
    const std::filesystem::path& path) {
  // Every read in this file is capped at kMaxCalendarFileBytes, and the read's error text reaches
  // the caller unchanged.
  return common::read_file(path, kMaxCalendarFileBytes);
}

}  // namespace

bool has_bin_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  // A dot at position 0 starts no extension, and only the last dot counts: ".bin" gives false,
  // "week.BIN" true and "week.bin.json" false.
  if (dot == std::string::npos || dot == 0) return false;
  return common::iequals_ascii(std::string_view(name).substr(dot + 1), "bin");
}

std::string decode_calendar_text(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    return decode_utf16(bytes.subspan(2), true);
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    return decode_utf16(bytes.subspan(2), false);
  }
  if (bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    return common::to_utf8_lossy(as_text(bytes.subspan(3)));
  }
  return common::to_utf8_lossy(as_text(bytes));
}

CalendarProvenance build_import_provenance(std::span<const CalendarEventPayload> events,
                                           const WrittenStore& written,
                                           std::vector<CalendarSourceRecord> sources,
                                           std::int64_t now_ms) {
  CalendarProvenance p;
  p.generated_utc_ms = now_ms;
  p.master_event_count = events.size();
  p.master_sha256 = written.sha256;
  p.master_bytes = written.bytes;
  // With no events, the earliest and latest fields keep CalendarProvenance's defaults.
  if (!events.empty()) {
    const auto [lo, hi] =
        std::minmax_element(events.begin(), events.end(),
                            [](const CalendarEventPayload& a, const CalendarEventPayload& b) {
                              return a.time_msc < b.time_msc;
                            });
    p.earliest_event_msc = lo->time_msc;
    p.latest_event_msc = hi->time_msc;
  }
  p.sources = std::move(sources);
  return p;
}

std::expected<std::uint64_t, std::string> import_calendar_bytes(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
    const std::filesystem::path& workspace, std::optional<CanonicalCalendar> canonical) {
  // The file's digest is only needed for the record at the end: it is made meanwhile.
  std::future<std::string> payload_sha256 =
      std::async(std::launch::async, [bytes] { return sha256_hex(bytes); });
  // The master is parsed from the raw bytes only when the caller supplied no reading. A master
  // that parses but holds no events still falls through to the other layouts.
  if (!canonical) {
    if (auto parsed = parse_canonical_calendar(as_text(bytes))) canonical = std::move(*parsed);
  }
  std::vector<CalendarEventPayload> events;
  if (canonical && !canonical->events.empty()) {
    events = std::move(canonical->events);
  } else {
    events = events_of_other_layouts(bytes);
  }
  // The master's leftover data is released before validation, so it is not held alongside the
  // events being checked.
  canonical.reset();
  // Returning here still waits for the background digest, because a std::async future blocks in
  // its destructor until its task ends. The task holds only the span, so the bytes must stay alive
  // that long.
  if (events.empty()) return std::unexpected("No valid economic calendar events found in file");
  const CalendarValidationReport report = validate_and_dedupe(std::move(events));
  if (report.accepted == 0) {
    return std::unexpected("Every event in the file failed structural validation");
  }
  // Files named like "calendar_USD.json" beside the store are left alone: the workspace is the
  // terminal's shared folder, where such files belong to whatever other program wrote them.
  CalendarSourceRecord source{.url = common::path_text(path),
                              .role = std::string(kRoleExplicitImport),
                              .http_status = 0,
                              .payload_bytes = bytes.size(),
                              .payload_sha256 = payload_sha256.get(),
                              .events_accepted = report.accepted,
                              .events_rejected = report.rejected,
                              .rejection_reason = report.first_rejection};
  return install_with_provenance(report, workspace, std::move(source));
}

// No name check or trial parse happens here, so a file that is not Soft4FX fails with the parser's
// own error.
std::expected<std::uint64_t, std::string> import_soft4fx_file(
    const std::filesystem::path& path, const std::filesystem::path& workspace) {
  auto bytes = read_calendar_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return import_soft4fx_bytes(*bytes, path, workspace);
}

std::expected<std::uint64_t, std::string> import_calendar_file(
    const std::filesystem::path& path, const std::filesystem::path& workspace) {
  // The trial read here reports no error. A file under 12 bytes, one starting with '{' or '[', or
  // one Soft4FX cannot parse is read again below and takes the general route, where Soft4FX is
  // still the last layout tried.
  if (has_bin_extension(path)) {
    // The Soft4FX route only for what really reads as Soft4FX; anything else goes on below.
    if (auto bytes = read_calendar_file(path); bytes && bytes->size() >= 12 && (*bytes)[0] != '{' &&
                                               (*bytes)[0] != '[' &&
                                               parse_soft4fx_calendar(*bytes)) {
      return import_soft4fx_bytes(*bytes, path, workspace);
    }
  }
  auto bytes = read_calendar_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return import_calendar_bytes(*bytes, path, workspace);
}

}  // namespace velmora::calendar
