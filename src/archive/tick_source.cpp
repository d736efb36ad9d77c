#include "archive/tick_source.hpp"

#include <fmt/format.h>

#include "common/files.hpp"

namespace velmora::archive {

std::expected<TickArchive, std::string> open_tick_source(const std::filesystem::path& path) {
  auto archive = open_tick_archive_path(path);
  if (!archive) {
    return std::unexpected(fmt::format("tick source cannot open {}: {}", common::path_text(path),
                                       archive.error().message));
  }
  return std::move(*archive);
}

std::expected<std::vector<TickRecord>, std::string> ArchiveTickSource::read_days(
    std::uint32_t first_day, std::uint32_t last_day) const {
  auto a = open_tick_source(path_);
  if (!a) return std::unexpected(a.error());
  std::vector<TickRecord> ticks;
  // Clamped to the archive's span: the same days, without walking a huge range one by one.
  const std::uint32_t first = std::max(first_day, a->start_day);
  const std::uint32_t last = std::min(last_day, a->end_day);
  // The block headers give the count up front: one allocation instead of a doubling per chunk.
  // The headers are the file's word, so the reserve is bounded; beyond it the vector grows.
  constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 24;
  if (first <= last) {
    ticks.reserve(
        static_cast<std::size_t>(std::min(count_archive_ticks(*a, first, last), kMaxReserve)));
  }
  for (std::uint64_t d = first; d <= last; ++d) {
    if (a->slot(static_cast<std::uint32_t>(d)) == 0) continue;
    stream_archive_day(*a, static_cast<std::uint32_t>(d), kTickChunk,
                       [&](std::span<const TickRecord> chunk) {
                         ticks.insert(ticks.end(), chunk.begin(), chunk.end());
                         return true;
                       });
  }
  return ticks;
}

std::expected<std::uint64_t, std::string> ArchiveTickSource::count_ticks(
    std::uint32_t first_day, std::uint32_t last_day) const {
  auto a = open_tick_source(path_);
  if (!a) return std::unexpected(a.error());
  return count_archive_ticks(*a, first_day, last_day);
}

std::expected<std::optional<TickRecord>, std::string> ArchiveTickSource::last_at_or_before(
    std::int64_t at_msc) const {
  auto a = open_tick_source(path_);
  if (!a) return std::unexpected(a.error());
  return last_tick_at_or_before(*a, at_msc);
}

std::expected<std::optional<TickRecord>, std::string> ArchiveTickSource::next_after(
    std::int64_t after_msc) const {
  auto a = open_tick_source(path_);
  if (!a) return std::unexpected(a.error());
  return next_tick_after(*a, after_msc);
}

std::shared_ptr<const TickSource> make_tick_source(std::filesystem::path path) {
  return std::make_shared<ArchiveTickSource>(std::move(path));
}

}  // namespace velmora::archive
