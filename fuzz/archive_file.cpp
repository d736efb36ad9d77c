// A whole tick archive file. It is handed to the readers as a file (an in-memory file reached
// by its /proc path): the opener, day reads, tick counts, the two time lookups, the coverage
// reader and the inspect command. Each is compared with the plain reference of the format.
#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/console.hpp"
#include "archive/coverage.hpp"
#include "archive/tick_format.hpp"
#include "archive/tick_reader.hpp"
#include "fuzz_support.hpp"
#include "tick_reference.hpp"

namespace {

using velmora::archive::TickRecord;
using velmora::fuzz::check;
namespace archive = velmora::archive;
namespace reference = velmora::fuzz::reference;

// The input as a file that lives only in memory; closed when dropped.
class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) {
    fd_ = memfd_create("fuzz_archive", MFD_CLOEXEC);
    if (fd_ < 0) velmora::fuzz::fail("memfd_create failed");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) velmora::fuzz::fail("writing the in-memory file failed");
      done += static_cast<std::size_t>(n);
    }
    path_ = fmt::format("/proc/self/fd/{}", fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// The opener's verdict by the format's rules, in their order.
std::optional<std::string> expected_open_error(const reference::Image& img) {
  const auto& h = img.header;
  if (img.bytes.size() < archive::kHeaderSize) return "archive: truncated header";
  if (h.magic != archive::kArchiveMagic) return "archive: bad magic";
  if (h.version != archive::kArchiveVersion) {
    return fmt::format("archive: unsupported version {} (expected 2)", h.version);
  }
  if (h.end_day < h.start_day) return "archive: end_day < start_day";
  if (h.end_day - h.start_day > 999'999) return "archive: day range implausibly large";
  if (img.bytes.size() < archive::table_prefix_len(h.start_day, h.end_day)) {
    return "archive: truncated day index table";
  }
  return std::nullopt;
}

// Tick counts from block headers alone, with every limit of the day read.
std::uint64_t expected_count(const reference::Image& img) {
  std::uint64_t sum = 0;
  const std::uint64_t len = img.bytes.size();
  for (std::uint64_t d = img.header.start_day; d <= img.header.end_day; ++d) {
    const std::uint64_t slot = img.slot(static_cast<std::uint32_t>(d));
    if (slot == 0 || slot > len || len - slot < archive::kBlockHeaderSize) continue;
    const auto b = archive::parse_block_header(img.bytes.data() + slot);
    if (b.raw_len < 1 || b.comp_len < 1 || b.raw_len > archive::kMaxRawLen ||
        b.comp_len > archive::kMaxCompLen || b.comp_len > len - slot - archive::kBlockHeaderSize) {
      continue;
    }
    sum = sum > UINT64_MAX - b.tick_count ? UINT64_MAX : sum + b.tick_count;
  }
  return sum;
}

// Bytes the readers set aside for the populated days' blocks: each read of a block reserves
// its whole raw_len (up to 32 MiB) before inflating, however small the payload.
std::uint64_t claimed_raw_bytes(const reference::Image& img) {
  std::uint64_t sum = 0;
  const std::uint64_t len = img.bytes.size();
  for (std::uint64_t d = img.header.start_day; d <= img.header.end_day; ++d) {
    const std::uint64_t slot = img.slot(static_cast<std::uint32_t>(d));
    if (slot == 0 || slot > len || len - slot < archive::kBlockHeaderSize) continue;
    sum +=
        std::min(archive::parse_block_header(img.bytes.data() + slot).raw_len, archive::kMaxRawLen);
  }
  return sum;
}

bool same_optional_tick(const std::optional<TickRecord>& a, const std::optional<TickRecord>& b) {
  return a.has_value() == b.has_value() && (!a || reference::same_tick(*a, *b));
}

bool anomalous(const TickRecord& t) {
  return t.bid > 2.0 || t.bid < 0.5 || t.bid > t.ask || t.ask - t.bid > 0.01;
}

// The value after `prefix` on the report line that starts with it.
std::string report_value(const std::string& report, std::string_view prefix) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  velmora::fuzz::fail("inspect report lacks a line", prefix);
}

void check_inspect(const MemoryFile& file, const reference::Image& img) {
  std::ostringstream out;
  std::ostringstream err;
  std::optional<std::string> fatal;
  const std::vector<std::string> operands = {file.path()};
  const int code = archive::run_inspect_command(
      operands, out, err, {}, [&](std::string_view m) { fatal = std::string(m); });
  std::optional<std::string> expected_error;
  if (img.bytes.size() <= 19) {
    expected_error = "archive: file too short for header";
  } else if (img.header.magic != archive::kArchiveMagic) {
    expected_error = "archive: bad magic";
  } else if (img.header.version != archive::kArchiveVersion) {
    expected_error =
        fmt::format("archive: unsupported version {} (expected 2)", img.header.version);
  }
  if (expected_error) {
    check(code == 101 && fatal == "Failed to inspect archive: " + *expected_error,
          "inspect of a file with a bad header", fatal.value_or("<no fatal report>"));
    return;
  }
  check(code == 0 && !fatal, "inspect failed on a file with a good header", fatal.value_or(""));
  const auto ticks = reference::inspect_ticks(img);
  const std::string report = out.str();
  check(report_value(report, "[INSPECT] Digits: ") == std::to_string(img.header.digits),
        "inspect digits");
  check(report_value(report, "[INSPECT] Total Ticks: ") == std::to_string(ticks.size()),
        "inspect total differs from the ticks of the blocks before the first bad one", report);
  const auto anomalies = std::count_if(ticks.begin(), ticks.end(), anomalous);
  check(report_value(report, "[INSPECT] Anomalies Found: ") == std::to_string(anomalies),
        "inspect anomaly count", report);
  const std::string first = report_value(report, "[INSPECT] First Tick: time=");
  const std::string last = report_value(report, "[INSPECT] Last Tick:  time=");
  const auto time_of = [](const std::string& v) { return v.substr(0, v.find(' ')); };
  check(time_of(first) == std::to_string(ticks.empty() ? 0 : ticks.front().second),
        "inspect first tick time", report);
  check(time_of(last) == std::to_string(ticks.empty() ? 0 : ticks.back().second),
        "inspect last tick time", report);
}

void check_coverage(const MemoryFile& file, const reference::Image& img, bool opened) {
  const auto c = archive::read_archive_coverage(file.path(), true);
  // The coverage reader asks for the tick reader's head checks and a day range inside
  // 1..=47846 as well.
  const bool in_window =
      img.header.start_day >= 1 && img.header.end_day <= archive::kLastArchiveDay;
  check(c.has_value() == (opened && in_window), "coverage reader and opener disagree",
        c ? "coverage read the file" : c.error().message);
  if (!c) {
    check(c.error().kind == archive::ArchiveErrorKind::InvalidData, "coverage error kind",
          c.error().message);
    return;
  }
  std::uint32_t populated = 0;
  for (std::uint64_t d = img.header.start_day; d <= img.header.end_day; ++d) {
    populated += img.slot(static_cast<std::uint32_t>(d)) != 0;
  }
  check(c->total_days == img.header.end_day - img.header.start_day + 1, "coverage total days");
  check(c->available_days == populated, "coverage counts other slots than the table holds");
  check(c->populated_days.size() == populated, "coverage day list length");
  check(std::is_sorted(c->populated_days.begin(), c->populated_days.end()),
        "coverage day list out of order");
  check(c->file_size_bytes == img.bytes.size(), "coverage file size");
  check(c->coverage_pct >= 0.0 && c->coverage_pct <= 100.0, "coverage percentage out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const MemoryFile file(data, size);
  reference::Image img{std::span<const std::uint8_t>(data, size), {}};
  if (size >= archive::kHeaderSize) img.header = archive::parse_header_fields(data);

  auto opened = archive::open_tick_archive_path(file.path());
  const auto expected_error = expected_open_error(img);
  check(opened.has_value() == !expected_error.has_value(), "open_tick_archive verdict",
        opened ? "opened" : opened.error().message);
  check_inspect(file, img);
  check_coverage(file, img, opened.has_value());
  if (!opened) {
    check(opened.error().message == *expected_error &&
              opened.error().kind == archive::ArchiveErrorKind::InvalidData,
          "open_tick_archive error", opened.error().message);
    return 0;
  }

  const archive::TickArchive& a = *opened;
  check(a.start_day == img.header.start_day && a.end_day == img.header.end_day &&
            a.digits == img.header.digits && a.file_len == size,
        "opened archive does not hold the header's values");
  check(a.day_table.size() == std::size_t{a.end_day - a.start_day} + 1, "day table length");
  for (std::size_t i = 0; i < a.day_table.size(); ++i) {
    check(a.day_table[i] == img.slot(a.start_day + static_cast<std::uint32_t>(i)),
          "day table slot differs from the file");
  }

  // Days pointing at blocks that claim many MiB each cost milliseconds per read, and the
  // lookups read the span dozens of times. Past this budget (about the most a fuzz input of a
  // few KiB can really inflate to) the day reads run once and the lookups are left out, so such
  // inputs do not turn into time-outs.
  const bool cheap = claimed_raw_bytes(img) <= (std::uint64_t{4} << 20);

  // Every day of the span, and one on either side of it.
  std::vector<TickRecord> all;
  const std::uint64_t first_day = a.start_day == 0 ? 0 : a.start_day - 1;
  const std::uint64_t last_day = std::min<std::uint64_t>(a.end_day + 1ull, UINT32_MAX);
  for (std::uint64_t d = first_day; d <= last_day; ++d) {
    const auto day = static_cast<std::uint32_t>(d);
    const auto ticks = archive::read_archive_day(a, day);
    check(reference::same_ticks(ticks, reference::read_day(img, day)),
          "read_archive_day differs from the reference");
    if (cheap) {
      std::vector<TickRecord> streamed;
      archive::stream_archive_day(a, day, 2, [&](std::span<const TickRecord> part) {
        streamed.insert(streamed.end(), part.begin(), part.end());
        return true;
      });
      check(reference::same_ticks(streamed, ticks), "stream_archive_day differs from the day read");
    }
    all.insert(all.end(), ticks.begin(), ticks.end());
  }

  check(archive::count_archive_ticks(a, 0, UINT32_MAX) == expected_count(img),
        "count_archive_ticks differs from the block headers");
  if (a.end_day > a.start_day) {
    check(archive::count_archive_ticks(a, a.end_day, a.start_day) == 0,
          "count over a reversed range");
  }

  if (!cheap) return 0;

  // The lookups around the edges and around a few real tick times.
  std::vector<std::int64_t> probes = {-1,
                                      0,
                                      std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::int64_t{a.start_day} * archive::kMsPerDay,
                                      std::int64_t{a.end_day} * archive::kMsPerDay + 86'399'999};
  for (std::size_t i = 0; i < all.size() && i < 3; ++i) {
    const std::size_t k = i == 0 ? 0 : i == 1 ? all.size() - 1 : all.size() / 2;
    for (const std::int64_t step : {-1, 0, 1}) probes.push_back(all[k].time_msc + step);
  }
  for (const std::int64_t t : probes) {
    const auto next = archive::next_tick_after(a, t);
    check(same_optional_tick(next, reference::next_after(img, t)), "next_tick_after",
          std::to_string(t));
    check(!next || next->time_msc > t, "next_tick_after returned an earlier tick");
    const auto last = archive::last_tick_at_or_before(a, t);
    check(same_optional_tick(last, reference::last_at_or_before(img, t)), "last_tick_at_or_before",
          std::to_string(t));
    check(!last || last->time_msc <= t, "last_tick_at_or_before returned a later tick");
  }
  return 0;
}
