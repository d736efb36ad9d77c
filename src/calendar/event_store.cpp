#include "calendar/event_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "calendar/grow_only_set.hpp"
#include "calendar/hashes.hpp"
#include "calendar/parallel.hpp"
#include "calendar/quick_scan.hpp"
#include "common/files.hpp"
#include "common/text.hpp"

namespace velmora::calendar {

namespace {

// A code point from U+0000 to U+001F or from U+007F to U+009F. Bytes that are not UTF-8 are no
// control characters; they cannot reach a stored figure anyway (every reader decodes first).
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const common::Utf8Char c = common::decode_utf8(text, i);
    if (c.length == 0) {
      ++i;
      continue;
    }
    if (c.code_point <= 0x1F || (c.code_point >= 0x7F && c.code_point <= 0x9F)) return true;
    i += c.length;
  }
  return false;
}

std::optional<std::string_view> check_figure(std::string_view figure) {
  if (has_control_character(figure)) return "control character in figure";
  if (figure.size() > kMaxFigureBytes) return "implausible figure length";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> validate_calendar_event(const CalendarEventPayload& event) {
  if (event.time < kEarliestEventSecond || event.time > kLatestEventSecond) {
    return "implausible timestamp";
  }
  if (common::is_blank(event.currency)) return "empty currency";
  if (common::is_blank(event.name)) return "empty event name";
  if (event.impact < 1 || event.impact > 3) return "impact outside 1..3";
  for (const std::string* figure : {&event.actual, &event.forecast, &event.previous}) {
    if (auto fault = check_figure(*figure)) return fault;
  }
  return std::nullopt;
}

namespace {

// A batch is checked a part per thread, parts of at least this many events, at most four.
constexpr std::size_t kEventsPerCheckPart = 8192;
constexpr std::size_t kMostCheckParts = 4;

struct Fault {
  std::size_t index;
  std::string_view message;
};

// The events that fail a check, with the message of the first check each fails, in list order.
std::vector<Fault> failed_events(std::span<const CalendarEventPayload> events) {
  const std::size_t parts =
      std::clamp<std::size_t>(events.size() / kEventsPerCheckPart, 1, kMostCheckParts);
  std::vector<std::vector<Fault>> found(parts);
  run_parts(parts, [&](std::size_t part) {
    const std::size_t from = events.size() * part / parts;
    const std::size_t to = events.size() * (part + 1) / parts;
    for (std::size_t i = from; i < to; ++i) {
      if (const auto fault = validate_calendar_event(events[i])) found[part].push_back({i, *fault});
    }
  });
  std::vector<Fault> all = std::move(found[0]);
  for (std::size_t part = 1; part < parts; ++part) {
    all.insert(all.end(), found[part].begin(), found[part].end());
  }
  return all;
}

}  // namespace

CalendarValidationReport validate_and_dedupe(std::vector<CalendarEventPayload> events) {
  CalendarValidationReport report;
  const std::vector<Fault> faults = failed_events(events);
  auto next_fault = faults.begin();
  GrowOnlySet<std::uint64_t, MixedIdHash> ids(events.size());
  // The kept events move down within the list itself: a second list as large is never made.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    CalendarEventPayload& event = events[i];
    if (next_fault != faults.end() && next_fault->index == i) {
      ++report.rejected;
      if (report.first_rejection.empty()) report.first_rejection = std::string(next_fault->message);
      ++next_fault;
      continue;
    }
    if (!ids.insert(event.id)) continue;
    if (kept != i) events[kept] = std::move(event);
    ++kept;
  }
  events.erase(events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
  report.events = std::move(events);
  sort_by_time(report.events);
  report.accepted = report.events.size();
  return report;
}

namespace {

// The store's text of events[from, to) appended to `out`; the first event opens the list.
void append_store_events(std::string& out, std::span<const CalendarEventPayload> events,
                         std::size_t from, std::size_t to) {
  const auto number = [&out](std::string_view key, auto value) {
    out += key;
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
  };
  const auto text = [&out](std::string_view key, std::string_view value) {
    out += key;
    json::append_string(out, value);
  };
  for (std::size_t i = from; i < to; ++i) {
    const CalendarEventPayload& e = events[i];
    out += i == 0 ? "[\n  {" : ",\n  {";
    number("\n    \"id\": ", e.id);
    number(",\n    \"time\": ", e.time);
    number(",\n    \"time_msc\": ", e.time_msc);
    text(",\n    \"currency\": ", e.currency);
    number(",\n    \"impact\": ", e.impact);
    text(",\n    \"name\": ", e.name);
    text(",\n    \"actual\": ", e.actual);
    text(",\n    \"forecast\": ", e.forecast);
    text(",\n    \"previous\": ", e.previous);
    out += "\n  }";
  }
}

constexpr std::string_view kStoreEnd = "\n]";
// Events encoded per piece of a streamed install: about 256 KiB of text.
constexpr std::size_t kEventsPerPiece = 1024;

}  // namespace

// The store is the largest document the program writes: its fixed layout is written directly,
// byte for byte what the record table's pretty writer makes of it (a test holds the two equal).
std::string encode_calendar_store(std::span<const CalendarEventPayload> events) {
  if (events.empty()) return "[]";
  std::string out;
  out.reserve(64 + events.size() * 256);
  append_store_events(out, events, 0, events.size());
  out += kStoreEnd;
  return out;
}

void sort_by_time(std::vector<CalendarEventPayload>& events) {
  const auto earlier = [](const CalendarEventPayload& a, const CalendarEventPayload& b) {
    return a.time_msc < b.time_msc;
  };
  if (std::is_sorted(events.begin(), events.end(), earlier)) return;
  std::vector<std::uint32_t> order(events.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&events](std::uint32_t a, std::uint32_t b) {
    return events[a].time_msc < events[b].time_msc;
  });
  std::vector<CalendarEventPayload> sorted;
  sorted.reserve(events.size());
  for (const std::uint32_t i : order) sorted.push_back(std::move(events[i]));
  events = std::move(sorted);
}

namespace {

CalendarEventPayload build_event(const quick::StoreRow& r) {
  return CalendarEventPayload{.id = r.id,
                              .time = r.time,
                              .time_msc = r.time_msc,
                              .currency = std::string(r.currency),
                              .impact = r.impact,
                              .name = std::string(r.name),
                              .actual = std::string(r.actual),
                              .forecast = std::string(r.forecast),
                              .previous = std::string(r.previous)};
}

// Room for the events of a store of `bytes` bytes as the store is written (no event takes less
// than 160 bytes there), so that the list never grows while it is read.
std::size_t expected_events(std::size_t bytes) {
  return bytes / 160;
}

}  // namespace

namespace {

// The quick read of the parts [starts[i], starts[i + 1]) side by side, keeping the events `keep`
// accepts (all without it); none when a part does not read (a fault, a form the quick reader
// leaves out, or a start inside a row).
std::optional<std::vector<CalendarEventPayload>> quick_read(std::string_view text,
                                                            std::span<const std::size_t> starts,
                                                            StoreFilter keep, const void* ctx) {
  const std::size_t count = starts.size() - 1;
  std::vector<std::vector<CalendarEventPayload>> parts(count);
  std::vector<std::uint8_t> read(count, 0);
  run_parts(count, [&](std::size_t i) {
    std::vector<CalendarEventPayload>& events = parts[i];
    if (keep == nullptr) events.reserve(expected_events(starts[i + 1] - starts[i]));
    read[i] = quick::scan_store_part(text, starts[i], starts[i + 1], [&](const quick::StoreRow& r) {
      if (keep == nullptr || keep(ctx, r.time_msc, r.currency)) events.push_back(build_event(r));
    });
  });
  if (std::ranges::find(read, 0) != read.end()) return std::nullopt;
  std::vector<CalendarEventPayload> events = std::move(parts[0]);
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  events.reserve(total);
  for (std::size_t i = 1; i < count; ++i) std::ranges::move(parts[i], std::back_inserter(events));
  return events;
}

}  // namespace

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text) {
  return read_calendar_store(text, quick::default_cuts(text.size()), nullptr, nullptr);
}

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text, StoreFilter keep, const void* ctx) {
  return read_calendar_store(text, quick::default_cuts(text.size()), keep, ctx);
}

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store(
    std::string_view text, std::span<const std::size_t> cuts, StoreFilter keep, const void* ctx) {
  const std::vector<std::size_t> starts = quick::part_starts(text, cuts);
  if (auto events = quick_read(text, starts, keep, ctx)) return std::move(*events);
  // A cut that fell inside a row costs one more quick read of the whole; a fault, the full read.
  if (starts.size() > 2) {
    const std::size_t whole[] = {0, text.size()};
    if (auto events = quick_read(text, whole, keep, ctx)) return std::move(*events);
  }
  auto all = read_calendar_store_fully(text);
  if (!all || keep == nullptr) return all;
  std::erase_if(*all,
                [&](const CalendarEventPayload& e) { return !keep(ctx, e.time_msc, e.currency); });
  return all;
}

std::expected<std::vector<CalendarEventPayload>, std::string> read_calendar_store_fully(
    std::string_view text) {
  json::TextSource src(text);
  std::vector<CalendarEventPayload> events;
  const auto failed = [&src] { return std::unexpected(src.error_text()); };
  if (src.peek() != json::Kind::kArray) {
    src.fail_invalid_type("a sequence");
    return failed();
  }
  if (!src.begin_array()) return failed();
  for (;;) {
    const json::Step step = src.next_element();
    if (step == json::Step::kError) return failed();
    if (step == json::Step::kEnd) break;
    // Only the object form is a stored event (the record tables would also take an array).
    CalendarEventPayload event;
    const bool ok = src.peek() == json::Kind::kObject
                        ? json::read_record_object(src, event)
                        : src.fail_invalid_type("struct CalendarEventPayload");
    if (!ok) {
      src.place_in_container(']');
      return failed();
    }
    events.push_back(std::move(event));
  }
  if (!src.end_array() || !src.finish()) return failed();
  return events;
}

namespace {

std::string replace_error_text(const common::ReplaceError& e) {
  return fmt::format("{} {}: {}", e.step, common::path_text(e.path), common::os_error_text(e.err));
}

}  // namespace

std::expected<void, std::string> replace_calendar_file(const std::filesystem::path& folder,
                                                       std::string_view name,
                                                       std::string_view temp_name,
                                                       std::string_view bytes) {
  auto done = common::replace_via_temp(
      folder / name, folder / temp_name,
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      common::TempOpen::kTruncate);
  if (!done) return std::unexpected(replace_error_text(done.error()));
  return {};
}

namespace {

// The store's text made a piece at a time on worker threads, a bounded way ahead of the two that
// take the pieces in order: the writer (the caller of `next`) and the digest (a thread of its
// own). So the text is made, digested and written at once, and it is never held whole; the
// buffers of pieces both have taken are used again for later pieces.
class StorePieces {
 public:
  StorePieces(std::span<const CalendarEventPayload> events, unsigned workers)
      : events_(events),
        count_(events.empty() ? 1 : (events.size() + kEventsPerPiece - 1) / kEventsPerPiece),
        texts_(count_),
        ready_(count_, 0) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    threads_.emplace_back([this] { digest(); });
  }
  ~StorePieces() {
    {
      std::lock_guard lk(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    threads_.clear();
  }
  StorePieces(const StorePieces&) = delete;
  StorePieces& operator=(const StorePieces&) = delete;

  // The writer's next piece in order (empty after the last), valid until the next call.
  std::string_view next() { return take(kWriter); }

  // The digest of every piece, once the writer has taken them all.
  std::string hex_digest() {
    std::unique_lock lk(lock_);
    changed_.wait(lk, [this] { return digested_; });
    return digest_hex_;
  }

 private:
  // Pieces made ahead of the writer, at most (a piece is about 256 KiB), and ahead of the
  // digest: the digest is the slower reader, and may finish while the file is flushed.
  static constexpr std::size_t kAhead = 8;
  static constexpr std::size_t kDigestAhead = 24;
  enum Reader : std::size_t { kWriter = 0, kDigest = 1 };

  std::size_t both_done() const { return std::min(taken_[kWriter], taken_[kDigest]); }
  bool may_make() const {
    return made_ < taken_[kWriter] + kAhead && made_ < taken_[kDigest] + kDigestAhead;
  }

  std::string_view take(Reader reader) {
    std::unique_lock lk(lock_);
    // The piece this reader took last is done with; a piece both are done with is reused.
    const std::size_t done_before = both_done();
    std::size_t& at = taken_[reader];
    if (in_use_[reader]) ++at;
    in_use_[reader] = false;
    for (std::size_t i = done_before; i < both_done(); ++i) spare_.push_back(std::move(texts_[i]));
    if (at == count_) {
      lk.unlock();
      changed_.notify_all();
      return {};
    }
    changed_.wait(lk, [this, at] { return stop_ || ready_[at] != 0; });
    if (stop_) return {};
    in_use_[reader] = true;
    const std::string_view piece = texts_[at];
    lk.unlock();
    changed_.notify_all();
    return piece;
  }

  void digest() {
    Sha256 sha;
    for (std::string_view piece = take(kDigest); !piece.empty(); piece = take(kDigest)) {
      sha.update(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    }
    std::string hex = sha.hex_digest();
    std::lock_guard lk(lock_);
    digest_hex_ = std::move(hex);
    digested_ = true;
    changed_.notify_all();
  }

  void work() {
    for (;;) {
      std::unique_lock lk(lock_);
      changed_.wait(lk, [this] { return stop_ || made_ == count_ || may_make(); });
      if (stop_ || made_ == count_) return;
      const std::size_t i = made_++;
      std::string text;
      if (!spare_.empty()) {
        text = std::move(spare_.back());
        spare_.pop_back();
      }
      lk.unlock();
      text.clear();
      text.reserve(kEventsPerPiece * 256 + 64);
      if (events_.empty()) {
        text = "[]";
      } else {
        const std::size_t from = i * kEventsPerPiece;
        append_store_events(text, events_, from, std::min(events_.size(), from + kEventsPerPiece));
        if (i + 1 == count_) text += kStoreEnd;
      }
      lk.lock();
      texts_[i] = std::move(text);
      ready_[i] = 1;
      lk.unlock();
      changed_.notify_all();
    }
  }

  std::span<const CalendarEventPayload> events_;
  const std::size_t count_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> texts_;
  std::vector<std::uint8_t> ready_;
  std::vector<std::string> spare_;
  std::size_t made_ = 0;             // pieces handed to a worker
  std::size_t taken_[2] = {0, 0};    // pieces each reader is done with
  bool in_use_[2] = {false, false};  // whether each reader holds piece taken_[reader]
  bool stop_ = false;
  bool digested_ = false;
  std::string digest_hex_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

// Three workers make the text while the digest and the writer take it: the disk already writes
// the first pieces while the last ones are made.
constexpr unsigned kTextWorkers = 3;

}  // namespace

std::expected<WrittenStore, std::string> install_calendar_events(
    const std::filesystem::path& workspace, std::span<const CalendarEventPayload> events) {
  const std::filesystem::path target = workspace / kStoreFileName;
  // The store being replaced stays open across the rename: its blocks are given back when it is
  // closed, off the install's path (see ReplacedFile).
  ReplacedFile replaced(common::open_own_file(target.c_str(), O_RDONLY));
  StorePieces pieces(events, kTextWorkers);
  std::uint64_t length = 0;
  const common::PieceSource next = [&]() -> std::span<const std::uint8_t> {
    const std::string_view piece = pieces.next();
    length += piece.size();
    return std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
  };
  auto done = common::replace_via_temp(target, workspace / kStoreTempName, next,
                                       common::TempOpen::kTruncate);
  if (!done) return std::unexpected(replace_error_text(done.error()));
  return WrittenStore{pieces.hex_digest(), length, std::move(replaced)};
}

ReplacedFile& ReplacedFile::operator=(ReplacedFile&& other) noexcept {
  if (this != &other) {
    ReplacedFile gone(std::exchange(fd_, std::exchange(other.fd_, -1)));
  }
  return *this;
}

ReplacedFile::~ReplacedFile() {
  if (fd_ < 0) return;
  try {
    std::thread([fd = fd_] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd_);
  }
}

}  // namespace velmora::calendar
