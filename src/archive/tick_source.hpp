#pragma once
// The engine's view of one archive by path. Every operation opens the file anew and closes it
// before returning, so a source holds no open file and needs no lock.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/tick_reader.hpp"

namespace velmora::archive {

class TickSource {
 public:
  virtual ~TickSource() = default;
  // Ticks of first_day..=last_day in ascending day order.
  [[nodiscard]] virtual std::expected<std::vector<TickRecord>, std::string> read_days(
      std::uint32_t first_day, std::uint32_t last_day) const = 0;
  [[nodiscard]] virtual std::expected<std::uint64_t, std::string> count_ticks(
      std::uint32_t first_day, std::uint32_t last_day) const = 0;
  [[nodiscard]] virtual std::expected<std::optional<TickRecord>, std::string> last_at_or_before(
      std::int64_t at_msc) const = 0;
  [[nodiscard]] virtual std::expected<std::optional<TickRecord>, std::string> next_after(
      std::int64_t after_msc) const = 0;
};

// Opens the archive at `path`; the failure text is "tick source cannot open {path}: {error}".
[[nodiscard]] std::expected<TickArchive, std::string> open_tick_source(
    const std::filesystem::path& path);

class ArchiveTickSource final : public TickSource {
 public:
  explicit ArchiveTickSource(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  [[nodiscard]] std::expected<std::vector<TickRecord>, std::string> read_days(
      std::uint32_t first_day, std::uint32_t last_day) const override;
  [[nodiscard]] std::expected<std::uint64_t, std::string> count_ticks(
      std::uint32_t first_day, std::uint32_t last_day) const override;
  [[nodiscard]] std::expected<std::optional<TickRecord>, std::string> last_at_or_before(
      std::int64_t at_msc) const override;
  [[nodiscard]] std::expected<std::optional<TickRecord>, std::string> next_after(
      std::int64_t after_msc) const override;

 private:
  std::filesystem::path path_;
};

std::shared_ptr<const TickSource> make_tick_source(std::filesystem::path path);

}  // namespace velmora::archive
