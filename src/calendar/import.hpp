#pragma once
// Turning one calendar file into the workspace's calendar store: recognise its layout, read its
// events, validate and de-duplicate them, replace "calendar_events.json" whole and write a fresh
// provenance record. An import never merges with the events stored before.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/canonical.hpp"
#include "calendar/event_store.hpp"
#include "calendar/provenance.hpp"

namespace velmora::calendar {

// The largest calendar file an import reads (the server master's own cap once inflated).
inline constexpr std::uint64_t kMaxCalendarFileBytes = 536'870'912;

// Reads `path` and imports it into `workspace`; answers the number of events installed.
// Layouts, in order: a Soft4FX .bin route for files named so, the server master, one JSON value,
// JSON lines, CSV, Soft4FX as the last resort.
[[nodiscard]] std::expected<std::uint64_t, std::string> import_calendar_file(
    const std::filesystem::path& path, const std::filesystem::path& workspace);

// The same on bytes already read from `path` (recorded as the source's address). `canonical`:
// the master's reading when the caller made it already, so a large master is not parsed twice.
[[nodiscard]] std::expected<std::uint64_t, std::string> import_calendar_bytes(
    std::span<const std::uint8_t> bytes, const std::filesystem::path& path,
    const std::filesystem::path& workspace, std::optional<CanonicalCalendar> canonical = {});

// The Soft4FX route: the file's records installed, their turned-away counts recorded.
[[nodiscard]] std::expected<std::uint64_t, std::string> import_soft4fx_file(
    const std::filesystem::path& path, const std::filesystem::path& workspace);

// The record of a fresh install: now, the store's digest, size, count and time range, `sources`.
CalendarProvenance build_import_provenance(std::span<const CalendarEventPayload> events,
                                           const WrittenStore& written,
                                           std::vector<CalendarSourceRecord> sources,
                                           std::int64_t now_ms);

// A text copy of file bytes: UTF-16 with a byte-order mark (either order), UTF-8 after a BOM,
// else UTF-8; faulty sequences become U+FFFD.
std::string decode_calendar_text(std::span<const std::uint8_t> bytes);

// Whether a file name has the extension "bin" in any ASCII case (a leading dot starts no
// extension).
bool has_bin_extension(const std::filesystem::path& path);

}  // namespace velmora::calendar
