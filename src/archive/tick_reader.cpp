/*
 * Opens a tick archive, checks its 20-byte header and copies the day index table into a
 * TickArchive, then reads, inflates and decodes single days found through that table. Every read
 * goes through read_exact_at, which uses pread at absolute offsets, so no shared file position is
 * involved. Block headers are checked against the file length and the size limits before any
 * payload buffer is allocated. A payload larger than any encoder would produce is inflated in
 * steps instead of being read whole. The two time lookups stream at most 366 days and stop at the
 * first tick that settles the answer.
 */
#include "archive/tick_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <limits>

#include "common/files.hpp"

namespace velmora::archive {

// Only the listed errno values get a specific kind; every other value, EISDIR included, falls back
// to Io. The text always comes from common::os_error_text.
ArchiveError os_error(int err) {
  ArchiveErrorKind kind = ArchiveErrorKind::Io;
  switch (err) {
    case EACCES:
    case EPERM:
      kind = ArchiveErrorKind::PermissionDenied;
      break;
    case EBUSY:
    case ETXTBSY:
      kind = ArchiveErrorKind::InUse;
      break;
    case ENOENT:
    case ENOTDIR:
      kind = ArchiveErrorKind::NotFound;
      break;
    default:
      break;
  }
  return ArchiveError{kind, common::os_error_text(err)};
}

// The self-move check keeps a descriptor from being closed and then taken over. Releasing from o
// leaves it at -1, so o's destructor closes nothing.
ArchiveFile& ArchiveFile::operator=(ArchiveFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ArchiveFile, ArchiveError> open_archive_file(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO named like an archive cannot hang the reader (regular files
  // ignore the flag). Opening a folder succeeds; reading it then fails with EISDIR.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error(errno));
  return ArchiveFile(fd);
}

std::expected<std::uint64_t, ArchiveError> file_length(const ArchiveFile& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// pread may return fewer bytes than asked, so the loop continues until out is full, retrying on
// EINTR. End of file, or an offset that off_t cannot express, gives success with short_read set,
// so callers can tell truncation (invalid data) from I/O failure. An empty out returns at once.
std::expected<void, ArchiveError> read_exact_at(const ArchiveFile& file, std::uint64_t offset,
                                                std::span<std::uint8_t> out, bool& short_read) {
  short_read = false;
  std::size_t done = 0;
  while (done < out.size()) {
    // The check runs on every pass because done grows; pread takes a signed off_t.
    if (offset + done > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      short_read = true;
      return {};
    }
    const ssize_t n =
        ::pread(file.fd(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      short_read = true;
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The checks run in order: header read, magic, version, day order, span. Then the file length must
// cover the header plus the table before the table is allocated. Example: start_day 100 and
// end_day 102 give 3 slots and a prefix of 20 + 24 = 44 bytes.
std::expected<TickArchive, ArchiveError> open_tick_archive(ArchiveFile file) {
  std::uint8_t head[kHeaderSize];
  bool short_read = false;
  if (auto r = read_exact_at(file, 0, head, short_read); !r) return std::unexpected(r.error());
  if (short_read) return std::unexpected(invalid_data("archive: truncated header"));
  const ArchiveHeader h = parse_header_fields(head);
  if (h.magic != kArchiveMagic) return std::unexpected(invalid_data("archive: bad magic"));
  if (h.version != kArchiveVersion) {
    return std::unexpected(invalid_data(
        fmt::format("archive: unsupported version {} (expected {})", h.version, kArchiveVersion)));
  }
  // This must come before the subtraction below, which would wrap in unsigned arithmetic.
  if (h.end_day < h.start_day) return std::unexpected(invalid_data("archive: end_day < start_day"));
  if (h.end_day - h.start_day > kMaxDaySpan) {
    return std::unexpected(invalid_data("archive: day range implausibly large"));
  }
  const auto len = file_length(file);
  if (!len) return std::unexpected(len.error());
  const std::uint64_t prefix = table_prefix_len(h.start_day, h.end_day);
  if (*len < prefix) return std::unexpected(invalid_data("archive: truncated day index table"));

  const std::size_t slots = std::size_t{h.end_day - h.start_day} + 1;
  std::vector<std::uint8_t> raw(slots * 8);
  // Unlike the header read, a failed read here is reported as invalid data, not as an OS error.
  if (auto r = read_exact_at(file, kHeaderSize, raw, short_read); !r || short_read) {
    return std::unexpected(invalid_data("archive: truncated day index table"));
  }
  TickArchive a;
  a.day_table.resize(slots);
  // Each slot is the file offset of a day block; 0 means the day has no block.
  for (std::size_t i = 0; i < slots; ++i) a.day_table[i] = load_u64le(raw.data() + 8 * i);
  a.file = std::move(file);
  a.file_len = *len;
  a.start_day = h.start_day;
  a.end_day = h.end_day;
  a.digits = h.digits;
  return a;
}

std::expected<TickArchive, ArchiveError> open_tick_archive_path(const std::filesystem::path& path) {
  auto file = open_archive_file(path);
  if (!file) return std::unexpected(file.error());
  return open_tick_archive(std::move(*file));
}

namespace {

// The block header of a day when its slot and limits check out.
std::optional<DayBlockHeader> checked_block_header(const TickArchive& a, std::uint32_t day) {
  // slot() also returns 0 for days outside the range. The overflow test must run before the sum is
  // formed.
  const std::uint64_t slot = a.slot(day);
  if (slot == 0 || slot > UINT64_MAX - kBlockHeaderSize || slot + kBlockHeaderSize > a.file_len) {
    return std::nullopt;
  }
  std::uint8_t raw[kBlockHeaderSize];
  bool short_read = false;
  if (!read_exact_at(a.file, slot, raw, short_read) || short_read) return std::nullopt;
  const DayBlockHeader h = parse_block_header(raw);
  // These limits bound every later allocation: comp_len up to 64 MiB caps the block buffer in
  // read_day_stream.
  if (h.raw_len < 1 || h.comp_len < 1 || h.raw_len > kMaxRawLen || h.comp_len > kMaxCompLen) {
    return std::nullopt;
  }
  // slot + 16 <= file_len holds, so this sum cannot overflow.
  if (slot + kBlockHeaderSize + h.comp_len > a.file_len) return std::nullopt;
  return h;
}

}  // namespace

// The block header is read twice: once here for its checks, and once more inside the buffer, which
// inflate_day_block parses again at offset 0. The thread_local buffer is reused across days on the
// same thread.
std::optional<std::vector<std::uint8_t>> read_day_stream(const TickArchive& a, std::uint32_t day) {
  const auto h = checked_block_header(a, day);
  if (!h) return std::nullopt;
  // Header and payload in one reused buffer; its size is bounded by the 64 MiB check above.
  thread_local std::vector<std::uint8_t> block;
  block.resize(kBlockHeaderSize + h->comp_len);
  bool short_read = false;
  if (!read_exact_at(a.file, a.slot(day), block, short_read) || short_read) return std::nullopt;
  auto out = inflate_day_block(block, 0);
  // Keep at most a modest buffer alive per thread between days.
  if (block.capacity() > (std::size_t{8} << 20)) std::vector<std::uint8_t>().swap(block);
  return out;
}

namespace {

constexpr std::size_t kInflateStep = 32 * 1024;

// The most any zlib encoder emits for `raw_len` bytes (zlib's compressBound).
std::uint64_t compressed_bound(std::uint32_t raw_len) {
  // Example: raw_len 4096 gives 4096 + 1 + 0 + 0 + 13 = 4110.
  const std::uint64_t n = raw_len;
  return n + (n >> 12) + (n >> 14) + (n >> 25) + 13;
}

struct InflateStream {
  z_stream zs{};
  // Value-initialising zs leaves zalloc, zfree and opaque null, as inflateInit expects. ready
  // makes the destructor call inflateEnd only after a successful init.
  bool ready = inflateInit(&zs) == Z_OK;
  ~InflateStream() {
    if (ready) inflateEnd(&zs);
  }
};

}  // namespace

std::expected<std::optional<std::vector<std::uint8_t>>, ArchiveError> inflate_file_block(
    const ArchiveFile& file, std::uint64_t offset, const DayBlockHeader& h) {
  using Result = std::optional<std::vector<std::uint8_t>>;
  // Implausible lengths give an empty optional, not an error. The offset test keeps offset + 16 +
  // comp_len from wrapping.
  if (h.raw_len < 1 || h.comp_len < 1 || h.raw_len > kMaxRawLen) return Result{};
  if (offset > UINT64_MAX - kBlockHeaderSize - h.comp_len) return Result{};
  bool short_read = false;
  // A claim no encoder would exceed is read in one go; a larger claim is streamed so memory does
  // not follow comp_len.
  if (h.comp_len <= compressed_bound(h.raw_len)) {
    std::vector<std::uint8_t> block(kBlockHeaderSize + h.comp_len);
    if (auto r = read_exact_at(file, offset, block, short_read); !r)
      return std::unexpected(r.error());
    if (short_read) return Result{};
    return inflate_day_block(block, 0);
  }

  InflateStream in;
  if (!in.ready) return Result{};
  std::vector<std::uint8_t> out(h.raw_len);
  in.zs.next_out = out.data();
  in.zs.avail_out = h.raw_len;
  std::array<std::uint8_t, kInflateStep> step{};
  std::uint64_t at = offset + kBlockHeaderSize;
  std::uint64_t left = h.comp_len;
  for (;;) {
    if (in.zs.avail_in == 0) {
      if (left == 0) return Result{};  // the payload ended inside the stream
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(step.size(), left));
      if (auto r = read_exact_at(file, at, std::span(step.data(), n), short_read); !r)
        return std::unexpected(r.error());
      if (short_read) return Result{};
      at += n;
      left -= n;
      in.zs.next_in = step.data();
      in.zs.avail_in = static_cast<uInt>(n);
    }
    const int r = inflate(&in.zs, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      // A stream that ends early leaves total_out below raw_len and is rejected here.
      if (in.zs.total_out != h.raw_len) return Result{};
      return Result{std::move(out)};
    }
    // Anything else but progress: bad data, or more output than raw_len (no room left).
    if (r != Z_OK) return Result{};
  }
}

// A day that cannot be read yields an empty list, the same as a day without ticks.
std::vector<TickRecord> read_archive_day(const TickArchive& archive, std::uint32_t day) {
  const auto stream = read_day_stream(archive, day);
  if (!stream) return {};
  return decode_tick_stream(*stream, price_scale(archive.digits));
}

std::span<const TickRecord> read_archive_day(const TickArchive& archive, std::uint32_t day,
                                             DayTickBuffer& out) {
  // Clearing first means a failed read returns an empty span rather than the previous day's ticks.
  out.clear();
  const auto stream = read_day_stream(archive, day);
  if (!stream) return out.ticks();
  return decode_tick_stream(*stream, price_scale(archive.digits), out);
}

std::uint64_t count_archive_ticks(const TickArchive& a, std::uint32_t first_day,
                                  std::uint32_t last_day) {
  // Clamping to the archive's range means any empty intersection, including first_day > last_day,
  // returns 0.
  const std::uint32_t first = std::max(first_day, a.start_day);
  const std::uint32_t last = std::min(last_day, a.end_day);
  std::uint64_t sum = 0;
  if (first > last) return 0;
  // d is 64-bit so that d <= last still ends when last is UINT32_MAX.
  for (std::uint64_t d = first; d <= last; ++d) {
    if (a.slot(static_cast<std::uint32_t>(d)) == 0) continue;
    const auto h = checked_block_header(a, static_cast<std::uint32_t>(d));
    if (!h) continue;
    // Adds with saturation: once the sum would pass UINT64_MAX it stays there.
    sum = sum > UINT64_MAX - h->tick_count ? UINT64_MAX : sum + h->tick_count;
  }
  return sum;
}

// Example: 86'400'000 ms gives day 1, 86'399'999 gives day 0, and -5 gives 0.
std::uint32_t archive_day_of_ms(std::int64_t ms) {
  if (ms < 0) return 0;
  const std::int64_t day = ms / kMsPerDay;
  return day > std::int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<std::uint32_t>(day);
}

namespace {
constexpr int kLookupDays = 366;
}

std::optional<TickRecord> next_tick_after(const TickArchive& a, std::int64_t after_msc) {
  // 64-bit d0 keeps d0 + kLookupDays from wrapping near UINT32_MAX. The 366-day window counts
  // empty days too.
  const std::uint64_t d0 = std::max(archive_day_of_ms(after_msc), a.start_day);
  for (std::uint64_t d = d0; d <= a.end_day && d < d0 + kLookupDays; ++d) {
    if (a.slot(static_cast<std::uint32_t>(d)) == 0) continue;
    std::optional<TickRecord> found;
    stream_archive_day(a, static_cast<std::uint32_t>(d), kTickChunk,
                       [&](std::span<const TickRecord> chunk) {
                         for (const TickRecord& t : chunk) {
                           // Returns the first tick in stream order that passes after_msc; false
                           // from the sink ends the day's walk early.
                           if (t.time_msc > after_msc) {
                             found = t;
                             return false;
                           }
                         }
                         return true;
                       });
    if (found) return found;
  }
  return std::nullopt;
}

std::optional<TickRecord> last_tick_at_or_before(const TickArchive& a, std::int64_t at_msc) {
  // Signed 64-bit days let d0 - kLookupDays go below zero without wrapping.
  const std::int64_t d0 = std::min(archive_day_of_ms(at_msc), a.end_day);
  if (d0 < a.start_day) return std::nullopt;
  for (std::int64_t d = d0; d >= a.start_day && d > d0 - kLookupDays; --d) {
    if (a.slot(static_cast<std::uint32_t>(d)) == 0) continue;
    std::optional<TickRecord> last;
    bool first_seen = false;
    stream_archive_day(a, static_cast<std::uint32_t>(d), kTickChunk,
                       [&](std::span<const TickRecord> chunk) {
                         for (const TickRecord& t : chunk) {
                           // If a day's first tick is already past at_msc, the day yields nothing
                           // and the search moves one day back. Otherwise the walk stops at the
                           // first later tick, keeping the tick before it.
                           if (!first_seen) {
                             first_seen = true;
                             if (t.time_msc > at_msc) return false;  // the day starts too late
                           } else if (t.time_msc > at_msc) {
                             return false;
                           }
                           last = t;
                         }
                         return true;
                       });
    if (last) return last;
  }
  return std::nullopt;
}

}  // namespace velmora::archive
