/*
 * Implements the two archive console commands. Inspect picks a file, reads its header, then reads
 * its day table in bounded batches. It inflates each populated day block in turn and folds every
 * tick into an InspectSummary, then prints prices, the first and last ticks and the first
 * anomalies. Open, length, header and system read failures go to report_fatal with exit code 101.
 * Coverage lists a folder through scan_archive_folder and prints one padded row per archive, with
 * its populated days under it.
 */
#include "archive/console.hpp"

#include <fmt/format.h>

#include <cmath>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "archive/coverage.hpp"
#include "archive/tick_format.hpp"
#include "archive/tick_reader.hpp"
#include "common/files.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace velmora::archive {

namespace {

// Used as the bare relative name when no operand is given and the workspace folder holds no copy
// of it.
constexpr const char* kDefaultArchive = "sim_ticks_EURUSD.zelk";
// Only this many anomaly lines are kept for printing; the anomaly count still covers every flagged
// tick.
constexpr std::size_t kAnomaliesShown = 10;
// Table slots read per system call while walking the day table.
constexpr std::size_t kSlotBatch = 8'192;

// Running statistics over every decoded tick in file order. Minimums start at +infinity and
// maximums at -infinity so the first tick replaces them. max_spread starts at 0, so a file whose
// asks all sit below their bids reports a spread of 0.
struct InspectSummary {
  std::uint32_t digits = 0;
  std::uint64_t total = 0;
  double min_bid = std::numeric_limits<double>::infinity();
  double max_bid = -std::numeric_limits<double>::infinity();
  double min_ask = std::numeric_limits<double>::infinity();
  double max_ask = -std::numeric_limits<double>::infinity();
  double max_spread = 0.0;
  TickRecord first;
  TickRecord last;
  std::uint64_t anomalies = 0;
  std::vector<std::string> shown;

  void add(const TickRecord& t) {
    // first is taken only while total is still 0, that is from the very first tick; last is
    // overwritten by each tick.
    if (total == 0) first = t;
    last = t;
    min_bid = common::nan_min(min_bid, t.bid);
    max_bid = common::nan_max(max_bid, t.bid);
    min_ask = common::nan_min(min_ask, t.ask);
    max_ask = common::nan_max(max_ask, t.ask);
    max_spread = common::nan_max(max_spread, t.ask - t.bid);
    // A tick is an anomaly when its bid lies outside [0.5, 2.0], its bid exceeds its ask, or its
    // spread exceeds 0.01; e.g. bid 1.1000 with ask 1.1150 gives a spread of 0.015 and is counted.
    if (t.bid > 2.0 || t.bid < 0.5 || t.bid > t.ask || t.ask - t.bid > 0.01) {
      if (shown.size() < kAnomaliesShown) {
        // The index is the tick's position in the whole file, counted from 0, because total is
        // raised only after this line.
        shown.push_back(fmt::format("Index {}: time={} bid={} ask={}", total, t.second,
                                    common::format_shortest(t.bid),
                                    common::format_shortest(t.ask)));
      }
      ++anomalies;
    }
    ++total;
  }
};

// The first operand is used as given and any further operands are ignored. Otherwise the default
// name is tried inside the workspace folder, or in "." when there is no callback or it yields
// nothing. If that candidate cannot be stat'ed or does not exist, the bare name is returned, so
// the later open fails against the current folder.
std::filesystem::path inspect_target(std::span<const std::string> operands,
                                     const WorkspaceDirFn& workspace_dir) {
  if (!operands.empty()) return operands[0];
  std::filesystem::path folder = ".";
  if (workspace_dir) {
    if (auto ws = workspace_dir()) folder = *ws;
  }
  const auto candidate = folder / kDefaultArchive;
  std::error_code ec;
  const auto st = std::filesystem::status(candidate, ec);
  if (ec || !std::filesystem::exists(st)) return kDefaultArchive;
  return candidate;
}

// Walks the file's day blocks in table order until the first block that fails to inflate,
// handing every tick to the summary. One block is held at a time and its payload is read in
// bounded steps, so memory stays bounded whatever the file's size or a block's claimed size.
// Header failures give their texts as they stand; system errors name the file.
[[nodiscard]] std::expected<InspectSummary, std::string> inspect_file(
    const std::filesystem::path& path) {
  const auto fail = [&path](const ArchiveError& e) {
    return std::unexpected(fmt::format("{}: {}", common::path_text(path), e.message));
  };
  auto file = open_archive_file(path);
  if (!file) return fail(file.error());
  const auto len = file_length(*file);
  if (!len) return fail(len.error());
  const auto too_short = [] {
    return std::unexpected(std::string("archive: file too short for header"));
  };
  // Files of 19 bytes or fewer are refused before any read; a short header read below gives the
  // same text.
  if (*len <= 19) return too_short();
  std::uint8_t head[kHeaderSize];
  bool short_read = false;
  if (auto r = read_exact_at(*file, 0, head, short_read); !r) return fail(r.error());
  if (short_read) return too_short();
  const ArchiveHeader h = parse_header_fields(head);
  // Magic and version failures give their own plain texts, without the path prefix that fail adds
  // to system errors.
  if (h.magic != kArchiveMagic) return std::unexpected(std::string("archive: bad magic"));
  if (h.version != kArchiveVersion) {
    return std::unexpected(
        fmt::format("archive: unsupported version {} (expected {})", h.version, kArchiveVersion));
  }

  InspectSummary s;
  s.digits = h.digits;
  const double scale = price_scale(h.digits);
  // An inverted day range is not an error: the summary returns with digits set and zero ticks.
  if (h.end_day < h.start_day) return s;
  // Counted in 64 bits so that start_day 0 with end_day at the u32 maximum gives 2^32 without
  // wrapping.
  const std::uint64_t days = std::uint64_t{h.end_day} - h.start_day + 1;
  // Slots that lie wholly inside the file.
  const std::uint64_t slots = std::min(days, (*len - kHeaderSize) / 8);
  std::vector<std::uint8_t> table;
  // One buffer is reused for every batch; e.g. 20,000 slots are read as batches of 8,192, 8,192
  // and 3,616 slots.
  for (std::uint64_t base = 0; base < slots; base += kSlotBatch) {
    const std::uint64_t n = std::min<std::uint64_t>(kSlotBatch, slots - base);
    table.resize(n * 8);
    if (auto r = read_exact_at(*file, kHeaderSize + base * 8, table, short_read); !r)
      return fail(r.error());
    if (short_read) return s;  // the file shrank meanwhile: nothing more to read
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t offset = load_u64le(table.data() + i * 8);
      // A zero offset marks a day without a block.
      if (offset == 0) continue;
      // The block's bounds are checked against the file as inflate_day_block checks them
      // against a buffer holding the whole file.
      if (offset > *len || *len - offset < kBlockHeaderSize) return s;
      std::uint8_t bh[kBlockHeaderSize];
      if (auto r = read_exact_at(*file, offset, bh, short_read); !r) return fail(r.error());
      if (short_read) return s;
      const DayBlockHeader b = parse_block_header(bh);
      // The compressed length must fit in the bytes after the block header. A block that reaches
      // past the end of the file stops the walk and keeps the ticks gathered so far.
      if (b.comp_len > *len - offset - kBlockHeaderSize) return s;
      const auto stream = inflate_file_block(*file, offset, b);
      if (!stream) return fail(stream.error());
      // An error here is a system failure reported with the path; an empty inner result means the
      // block did not inflate, and the walk ends there with the earlier ticks.
      if (!*stream) return s;
      // Ticks come in chunks of kTickChunk, decoded with the header's price scale; returning true
      // keeps the callback going through the whole block.
      for_each_tick_chunk(**stream, scale, kTickChunk, [&](std::span<const TickRecord> chunk) {
        for (const TickRecord& tick : chunk) s.add(tick);
        return true;
      });
    }
  }
  return s;
}

// Prices print with five fixed decimals, whatever digits the header gives.
std::string price(double v) {
  return common::format_fixed(v, 5);
}

// Pads by Unicode scalar values; text longer than the width is never cut.
std::string pad_right(std::string_view text, std::size_t width) {
  const std::size_t n = common::count_scalars(text);
  return std::string(text) + std::string(n < width ? width - n : 0, ' ');
}
std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t n = common::count_scalars(text);
  return std::string(n < width ? width - n : 0, ' ') + std::string(text);
}

// Column widths are 16, 22, 14, 10 and 12; text columns are padded on the right and number columns
// on the left, and the file path goes last without padding.
std::string table_row(std::string_view symbol, std::string_view range, std::string_view days,
                      std::string_view coverage, std::string_view size, std::string_view file) {
  return pad_right(symbol, 16) + " " + pad_right(range, 22) + " " + pad_left(days, 14) + " " +
         pad_left(coverage, 10) + " " + pad_left(size, 12) + "  " + std::string(file);
}

}  // namespace

// Returns 0 after printing even when the walk stopped early at a damaged block.
int run_inspect_command(std::span<const std::string> operands, std::ostream& out,
                        std::ostream& /*err*/, const WorkspaceDirFn& workspace_dir,
                        const FatalReportFn& report_fatal) {
  const std::filesystem::path path = inspect_target(operands, workspace_dir);
  const auto summary = inspect_file(path);
  if (!summary) {
    // Flushed before the fatal report so that anything already written comes out ahead of it.
    out.flush();
    if (report_fatal) {
      report_fatal(fmt::format("Failed to inspect archive: {}", summary.error()));
    }
    return 101;
  }
  const InspectSummary& s = *summary;
  const bool any = s.total > 0;
  // With no ticks the min and max fields still hold their infinite starting values, so p prints 0
  // for them. Spread and the first and last ticks print as they stand, which for an empty file
  // means default-constructed records.
  const auto p = [any](double v) { return price(any ? v : 0.0); };
  out << "[INSPECT] File: " << common::path_text(path) << '\n'
      << "[INSPECT] Digits: " << s.digits << '\n'
      << "[INSPECT] Total Ticks: " << s.total << '\n'
      << "[INSPECT] Min Bid: " << p(s.min_bid) << " | Max Bid: " << p(s.max_bid) << '\n'
      << "[INSPECT] Min Ask: " << p(s.min_ask) << " | Max Ask: " << p(s.max_ask) << '\n'
      << "[INSPECT] Max Spread: " << price(s.max_spread) << '\n'
      << "[INSPECT] First Tick: time=" << s.first.second << " bid=" << price(s.first.bid)
      << " ask=" << price(s.first.ask) << '\n'
      << "[INSPECT] Last Tick:  time=" << s.last.second << " bid=" << price(s.last.bid)
      << " ask=" << price(s.last.ask) << '\n'
      << "[INSPECT] Anomalies Found: " << s.anomalies << '\n';
  for (const std::string& a : s.shown) out << "  [ANOMALY] " << a << '\n';
  out.flush();
  return 0;
}

int run_coverage_command(std::span<const std::string> operands, std::ostream& out,
                         std::ostream& err) {
  // Only the first operand is used; without one, the current folder is scanned.
  const std::string folder = operands.empty() ? std::string(".") : operands[0];
  const auto m = scan_archive_folder(folder);
  // The scan fails when the folder cannot be listed or an archive gives an error of a kind that is
  // not skipped.
  if (!m) {
    err << fmt::format("[ERROR] Coverage scan failed for '{}': {}\n", common::to_utf8_lossy(folder),
                       m.error());
    err.flush();
    return 1;
  }
  // A folder with no archives, or whose archives were all skipped, is reported as information, not
  // as an error.
  if (m->archives.empty()) {
    out << fmt::format("[INFO] No .zelk archives found in '{}'\n", m->scanned_dir);
    out.flush();
    return 0;
  }
  out << fmt::format("[INFO] Coverage scan of '{}': found {} archive(s)\n", m->scanned_dir,
                     m->archives.size());
  out << table_row("Symbol", "Date Range", "Available Days", "Coverage", "File Size", "File")
      << '\n';
  out << std::string(96, '-') << '\n';
  for (const ArchiveCoverage& c : m->archives) {
    out << table_row(c.symbol, c.start_date + " .. " + c.end_date, std::to_string(c.available_days),
                     fmt::format("{:>9.1f}%", c.coverage_pct),
                     fmt::format("{} B", c.file_size_bytes), c.file_path)
        << '\n';
    // scan_archive_folder(folder) asks for day lists, so a line is printed for each archive with
    // at least one populated day.
    if (!c.populated_days.empty()) {
      out << "  Populated: " << fmt::format("{}", fmt::join(c.populated_days, ", ")) << '\n';
    }
  }
  out.flush();
  return 0;
}

}  // namespace velmora::archive
