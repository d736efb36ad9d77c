#pragma once
// Head and plan checks for installs that start later than the server's archive and for seeded
// rebuilds: pure functions over head bytes and the server's catalogue facts, no I/O.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "archive/tick_format.hpp"

namespace velmora::archive {

// The three catalogue facts of a server archive that the checks read (the download client's
// manifest entry converts to this).
struct ManifestFacts {
  std::optional<std::string> first_day;  // "%Y-%m-%d"
  std::uint64_t bytes = 0;               // declared size of the server file
  std::string sha256;
};

struct StagingPlan {
  std::string server_sha256;
  std::uint64_t staged_len = 0;
  std::uint64_t first_block_offset = 0;
  std::uint32_t start_day = 0;
  friend bool operator==(const StagingPlan&, const StagingPlan&) = default;
};

struct BlockCopy {
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;
  std::uint64_t target_offset = 0;
  friend bool operator==(const BlockCopy&, const BlockCopy&) = default;
};

struct SeededRebuildPlan {
  std::vector<BlockCopy> copies;
  std::uint64_t region_first = 0;
  std::uint64_t region_last = 0;  // inclusive
};

using Head = std::span<const std::uint8_t>;

[[nodiscard]] std::expected<ArchiveHeader, std::string> parse_archive_head(Head head);
[[nodiscard]] std::expected<std::uint64_t, std::string> archive_day_offset(Head head,
                                                                           std::uint32_t base_day,
                                                                           std::uint32_t day);
// The staged head (header and full table) for the plan.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> check_plan_against_head(
    Head server_head, const StagingPlan& plan);
[[nodiscard]] std::expected<StagingPlan, std::string> plan_start_year_install(
    Head server_head, const ManifestFacts& entry, std::uint32_t year);
[[nodiscard]] std::expected<StagingPlan, std::string> plan_start_day_install(
    Head server_head, const ManifestFacts& entry, std::uint32_t start_day);
[[nodiscard]] std::expected<StagingPlan, std::string> first_populated_day_at_or_after(
    std::uint32_t first_day, std::uint32_t end_day, Head server_head, const ManifestFacts& entry,
    std::uint32_t start_day);
[[nodiscard]] std::expected<SeededRebuildPlan, std::string> plan_seeded_rebuild(
    Head local_head, Head server_head, const ManifestFacts& entry, const StagingPlan& plan,
    std::uint64_t local_len);

struct YearStart {
  bool starts_year = false;  // the day is where a start-year install of its year begins
  std::int64_t year = 0;     // the year of the day
  friend bool operator==(const YearStart&, const YearStart&) = default;
};
YearStart first_day_of_year(std::uint32_t day, std::uint32_t min_day);

// Day number of a "%Y-%m-%d" date, before 1970 as 0 and past u32 as its maximum.
std::optional<std::uint32_t> manifest_day(const std::optional<std::string>& date);

}  // namespace velmora::archive
