#pragma once
// Reading tick archives: the opened archive with its day-table snapshot, day reads (whole or
// in bounded chunks), tick counts from block headers and the two time lookups.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "archive/archive_error.hpp"
#include "archive/tick_format.hpp"

namespace velmora::archive {

// A read-only file descriptor that excludes nobody; closed when dropped.
class ArchiveFile {
 public:
  ArchiveFile() = default;
  explicit ArchiveFile(int fd) : fd_(fd) {}
  ArchiveFile(ArchiveFile&& o) noexcept : fd_(o.release()) {}
  ArchiveFile& operator=(ArchiveFile&& o) noexcept;
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

[[nodiscard]] std::expected<ArchiveFile, ArchiveError> open_archive_file(
    const std::filesystem::path& path);
[[nodiscard]] std::expected<std::uint64_t, ArchiveError> file_length(const ArchiveFile& file);
// Reads exactly out.size() bytes at `offset`; a short read is reported as `short_read` true.
[[nodiscard]] std::expected<void, ArchiveError> read_exact_at(const ArchiveFile& file,
                                                              std::uint64_t offset,
                                                              std::span<std::uint8_t> out,
                                                              bool& short_read);

// An opened archive: header values, the file length and the day-table slots start..=end as
// read once at opening. One user at a time; movable between threads.
struct TickArchive {
  ArchiveFile file;
  std::uint64_t file_len = 0;
  std::vector<std::uint64_t> day_table;
  std::uint32_t start_day = 0;
  std::uint32_t end_day = 0;
  std::uint32_t digits = 0;

  // Slot of a day, 0 when the day lies outside start..=end.
  std::uint64_t slot(std::uint32_t day) const {
    return day < start_day || day > end_day ? 0 : day_table[day - start_day];
  }
};

[[nodiscard]] std::expected<TickArchive, ArchiveError> open_tick_archive(ArchiveFile file);
[[nodiscard]] std::expected<TickArchive, ArchiveError> open_tick_archive_path(
    const std::filesystem::path& path);

// Inflates the block whose header `h` was read at `offset` of the file, whatever comp_len
// claims: a payload no larger than any encoder makes is read at once; a larger claim (a hostile
// or sparse file) is read and inflated in 32 KiB steps, so memory stays within raw_len plus one
// step and reading ends with the zlib stream. None when the block fails to inflate to exactly
// raw_len bytes or the file ends first; an error when a read fails.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, ArchiveError>
inflate_file_block(const ArchiveFile& file, std::uint64_t offset, const DayBlockHeader& h);

// The inflated tick stream of a day; none for a day without a readable block.
std::optional<std::vector<std::uint8_t>> read_day_stream(const TickArchive& archive,
                                                         std::uint32_t day);

// Every tick of a day; empty on any failure.
std::vector<TickRecord> read_archive_day(const TickArchive& archive, std::uint32_t day);
// The same into a caller-owned list reused from day to day; the returned ticks live in `out`.
std::span<const TickRecord> read_archive_day(const TickArchive& archive, std::uint32_t day,
                                             DayTickBuffer& out);

// Hands the day's ticks to sink(std::span<const TickRecord>) in chunks of at most `chunk`
// ticks; a sink returning false stops. Returns false when the sink stopped the walk.
template <class Sink>
bool stream_archive_day(const TickArchive& archive, std::uint32_t day, std::size_t chunk,
                        Sink&& sink) {
  const auto stream = read_day_stream(archive, day);
  if (!stream) return true;
  return for_each_tick_chunk(*stream, price_scale(archive.digits), chunk, sink);
}

// Sum of the block headers' tick counts over first..=last (saturating).
std::uint64_t count_archive_ticks(const TickArchive& archive, std::uint32_t first_day,
                                  std::uint32_t last_day);

// First tick with time_msc > after_msc, searching at most 366 days.
std::optional<TickRecord> next_tick_after(const TickArchive& archive, std::int64_t after_msc);
// Last tick with time_msc <= at_msc, searching at most 366 days back.
std::optional<TickRecord> last_tick_at_or_before(const TickArchive& archive, std::int64_t at_msc);

// Archive day of a time: negative times give 0, days beyond u32 give its maximum.
std::uint32_t archive_day_of_ms(std::int64_t ms);

}  // namespace velmora::archive
