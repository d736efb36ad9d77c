#pragma once
// Which tick archive a session replays: the candidate files of a symbol, the first usable one
// opened with the quote that opens the replay, and whether a path lies inside a folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/tick_reader.hpp"

namespace velmora::launch {

struct AnchorQuote {
  double bid = 0;
  double ask = 0;
  bool operator==(const AnchorQuote&) const = default;
};

// The selected archive. It keeps the file open; dropping it closes the file.
struct LaunchArchive {
  std::optional<AnchorQuote> anchor_quote;  // none when the archive holds no tick to open with
  archive::TickArchive tick_archive;
  std::filesystem::path path;  // the candidate exactly as listed
  std::int32_t digits = 0;     // the header's when within 1..8, else the fallback
};

// "sim_ticks_{symbol}.zelk" with the symbol as given, then (for a symbol with a '.') with the
// part before its first '.'; each joined to the trimmed folder (when given and not blank), then
// bare (resolved against the current folder when used). Later duplicates are dropped. Touches no
// file. The symbol must already have passed validate_archive_symbol where it comes from a user.
std::vector<std::filesystem::path> find_symbol_archives(std::string_view symbol,
                                                        const std::optional<std::string>& folder);

// The first candidate that is an openable archive with at least one tick (counted from the day
// headers, nothing inflated), with its anchor quote: the last tick at or before the start, else
// the first tick after it, else the first tick of the first populated day. Failures:
// "invalid replay window: end {} is before start {}" (before any candidate is looked at) and
// "Launch aborted: no valid .zelk archive found for {} in workspace." with `symbol`.
[[nodiscard]] std::expected<LaunchArchive, std::string> check_launch_archive(
    const std::vector<std::filesystem::path>& candidates, std::string_view symbol,
    std::int64_t start_msc, std::int64_t end_msc, std::int32_t fallback_digits);

// The sentence that refuses a replay window sharing no day with the days the archive holds
// data for (a session there would stand before or after all of its ticks); none when they
// share one, or when the archive has no day with data (the selection refused it already).
std::optional<std::string> window_outside_archive_data(const archive::TickArchive& archive,
                                                       std::int64_t start_msc,
                                                       std::int64_t end_msc);

// An absolute form of a path: the file system's resolved path when it exists (`resolved`), else
// the path made absolute against the current folder with "." dropped and ".." applied.
struct NormalizedPath {
  std::filesystem::path path;
  bool resolved = false;
};
NormalizedPath normalize_path_lexically(const std::filesystem::path& path);

// True when `path` is `folder` or lies inside it, compared component by component ignoring
// letter case and repeated or trailing separators. A path that does not exist never lies
// inside a folder that does (and the other way round): one is resolved, the other only
// normalised, so they are not compared.
bool same_path_lexically(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace velmora::launch
