#pragma once
// The workspace's calendar store "calendar_events.json": one event record per calendar event,
// the structural checks every stored event passes, the validation and de-duplication of an
// imported batch, the strict reader every user of the store shares, and the install that
// replaces the file whole.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/record.hpp"

namespace velmora::calendar {

inline constexpr std::string_view kStoreFileName = "calendar_events.json";
inline constexpr std::string_view kStoreTempName = "calendar_events.json.tmp";
// The largest store its readers take: a larger file is refused before a byte of it is read, so a
// stray huge file in its place costs each launch nothing. A store takes some 250 bytes an event,
// so this is room for three million events, far more than any calendar holds.
inline constexpr std::uint64_t kMaxStoreBytes = 805'306'368;  // 768 MiB

// Stored events lie within 1990-01-01 and 2100-01-01 (both bounds allowed), in seconds.
inline constexpr std::int64_t kEarliestEventSecond = 631'152'000;
inline constexpr std::int64_t kLatestEventSecond = 4'102'444'800;
// A figure longer than this (in UTF-8 bytes) is no figure a release would carry.
inline constexpr std::size_t kMaxFigureBytes = 24;

struct CalendarEventPayload {
  std::uint64_t id = 0;
  std::int64_t time = 0;      // seconds since 1970 UTC: time_msc / 1000, toward zero
  std::int64_t time_msc = 0;  // milliseconds since 1970 UTC
  std::string currency;
  std::int32_t impact = 0;  // 1 low, 2 medium, 3 high
  std::string name;
  std::string actual;  // empty: none
  std::string forecast;
  std::string previous;
  friend bool operator==(const CalendarEventPayload&, const CalendarEventPayload&) = default;
};

constexpr auto describe(std::type_identity<CalendarEventPayload>) {
  using R = CalendarEventPayload;
  return json::record<R>("CalendarEventPayload", json::member("id", &R::id),
                         json::member("time", &R::time), json::member("time_msc", &R::time_msc),
                         json::member("currency", &R::currency), json::member("impact", &R::impact),
                         json::member("name", &R::name), json::member("actual", &R::actual),
                         json::member("forecast", &R::forecast),
                         json::member("previous", &R::previous));
}

// The message of the first structural check the event fails, in the fixed order: time, currency,
// name, impact, then each figure (control characters before length). None when it passes.
std::optional<std::string_view> validate_calendar_event(const CalendarEventPayload& event);

struct CalendarValidationReport {
  std::string first_rejection;  // empty when nothing failed validation
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;  // failed validation; dropped duplicates are not counted
  std::vector<CalendarEventPayload> events;
};

// Drops invalid events and later repeats of an id (an invalid event claims no id), then sorts by
// time_msc, keeping the input order of equal times.
CalendarValidationReport validate_and_dedupe(std::vector<CalendarEventPayload> events);

// The store's text: a pretty-printed array with two-space indentation and no final newline.
std::string encode_calendar_store(std::span<const CalendarEventPayload> events);

// Reads the store's text: a JSON array of objects with all nine keys (no nulls, a key at most
// once, integers of the right width; unknown keys are skipped). Any fault fails the whole read
// with the reader's message and place. The form the store is written in is read by a quick pass
// over the bytes; anything else by the full reader, which gives the same answer (and every error).
[[nodiscard]] std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text);
// The same read keeping only the events `keep` (time_msc, currency) accepts, in store order; the
// others are never built. A fault anywhere still fails the whole read.
using StoreFilter = bool (*)(const void* ctx, std::int64_t time_msc, std::string_view currency);
[[nodiscard]] std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text, StoreFilter keep, const void* ctx);
// A large store is read in parts on a few threads at once; this is the same read with the cuts
// chosen by the caller (each moves on to a row's start, as for the master), `keep` null for all.
[[nodiscard]] std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text, std::span<const std::size_t> cuts, StoreFilter keep, const void* ctx);
// The full reader alone.
[[nodiscard]] std::expected<std::vector<CalendarEventPayload>, std::string>
read_calendar_store_fully(std::string_view text);

// Orders events by time_msc ascending, equal times keeping their order. A list in order already
// is left as it is; otherwise an index is sorted and every record moves once.
void sort_by_time(std::vector<CalendarEventPayload>& events);

// A file held open after its name went to another, closed on a thread of its own when this goes:
// giving back the blocks and cached pages of a large file takes milliseconds that nobody needs
// to wait for.
class ReplacedFile {
 public:
  ReplacedFile() = default;
  explicit ReplacedFile(int fd) : fd_(fd) {}
  ReplacedFile(ReplacedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ReplacedFile& operator=(ReplacedFile&& other) noexcept;
  ~ReplacedFile();

 private:
  int fd_ = -1;
};

// What an install wrote: the store's SHA-256 (lowercase hexadecimal) and length. It also holds
// the store it replaced, which is freed once the caller is done with the install.
struct WrittenStore {
  std::string sha256;
  std::uint64_t bytes = 0;
  ReplacedFile replaced;
};

// Replaces the workspace's store with `events` (already validated): written whole under
// "calendar_events.json.tmp" (the text of encode_calendar_store), flushed to disk, renamed over
// the store, folder flushed. Answers the digest and length of what was written; on failure the
// previous store is untouched.
[[nodiscard]] std::expected<WrittenStore, std::string> install_calendar_events(
    const std::filesystem::path& workspace, std::span<const CalendarEventPayload> events);

// Writes `bytes` over `folder / name` through the fixed temporary name `temp_name`, flushed
// before the rename so that a crash never leaves a torn or empty file. The error carries the
// step, the path and the system's text.
[[nodiscard]] std::expected<void, std::string> replace_calendar_file(
    const std::filesystem::path& folder, std::string_view name, std::string_view temp_name,
    std::string_view bytes);

}  // namespace velmora::calendar
