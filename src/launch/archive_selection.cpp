/*
 * Chooses and checks the tick archive a replay is launched from. find_symbol_archives() lists
 * candidate file paths for a symbol, and check_launch_archive() opens the first candidate holding
 * ticks and picks the quote the replay starts from. window_outside_archive_data() tells whether
 * the replay dates share any day with the archive. Two path helpers compare a folder with a path
 * after making both absolute: existing paths are resolved through the file system, others have "."
 * and ".." folded in text.
 */
#include "launch/archive_selection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/days.hpp"
#include "common/text.hpp"
#include "common/unicode_upper.hpp"

namespace velmora::launch {

namespace {

// The components of an absolute path's text: "/" first, then every non-empty name.
std::vector<std::string> components(const std::filesystem::path& p) {
  // For example, "/a//b/" gives "/", "a", "b". A relative "x/y" gives "x", "y" with no root entry,
  // and empty text gives nothing.
  std::vector<std::string> out;
  const std::string& text = p.native();
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // Using <= lets the name after the last slash be read before the npos break.
  while (start <= text.size()) {
    const std::size_t slash = text.find('/', start);
    const std::size_t end = slash == std::string::npos ? text.size() : slash;
    if (end > start) out.push_back(text.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Finds the quote nearest the start: the last tick at or before it, else the first tick after it.
std::optional<AnchorQuote> anchor_of(const archive::TickArchive& a, std::int64_t start_msc) {
  if (auto t = archive::last_tick_at_or_before(a, start_msc)) return AnchorQuote{t->bid, t->ask};
  if (auto t = archive::next_tick_after(a, start_msc)) return AnchorQuote{t->bid, t->ask};
  // As a last resort, takes the first tick of the first day with a non-zero slot. If that day
  // reads empty, the search ends with no anchor instead of trying later days.
  for (std::uint64_t day = a.start_day; day <= a.end_day; ++day) {
    const auto d = static_cast<std::uint32_t>(day);
    if (a.slot(d) == 0) continue;
    const auto ticks = archive::read_archive_day(a, d);
    if (!ticks.empty()) return AnchorQuote{ticks.front().bid, ticks.front().ask};
    break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> find_symbol_archives(std::string_view symbol,
                                                        const std::optional<std::string>& folder) {
  // The symbol is cut at its first dot: "EURUSD.m" gives sim_ticks_EURUSD.m.zelk, then
  // sim_ticks_EURUSD.zelk.
  std::vector<std::string> names{fmt::format("sim_ticks_{}.zelk", symbol)};
  if (const std::size_t dot = symbol.find('.'); dot != std::string_view::npos) {
    names.push_back(fmt::format("sim_ticks_{}.zelk", symbol.substr(0, dot)));
  }
  // A missing or blank folder leaves only the bare names, which resolve against the current
  // directory.
  const std::string_view dir = folder ? common::trim(*folder) : std::string_view();
  std::vector<std::filesystem::path> out;
  const auto add = [&out](std::filesystem::path p) {
    const auto same = [&p](const std::filesystem::path& q) { return q == p; };
    if (std::none_of(out.begin(), out.end(), same)) out.push_back(std::move(p));
  };
  for (const std::string& name : names) {
    // For each name the folder form comes before the bare form, and exact duplicates are skipped.
    // check_launch_archive() tries the paths in this order.
    if (!dir.empty()) add(std::filesystem::path(dir) / name);
    add(std::filesystem::path(name));
  }
  return out;
}

std::expected<LaunchArchive, std::string> check_launch_archive(
    const std::vector<std::filesystem::path>& candidates, std::string_view symbol,
    std::int64_t start_msc, std::int64_t end_msc, std::int32_t fallback_digits) {
  if (end_msc < start_msc) {
    return std::unexpected(
        fmt::format("invalid replay window: end {} is before start {}", end_msc, start_msc));
  }
  for (const std::filesystem::path& candidate : candidates) {
    std::error_code ec;
    const auto status = std::filesystem::status(candidate, ec);
    // Missing entries, directories, files that fail to open and archives that fail to parse are
    // all skipped silently. Only the general message at the end reports failure.
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_directory(status)) continue;
    auto file = archive::open_archive_file(candidate);
    if (!file) continue;
    auto opened = archive::open_tick_archive(std::move(*file));
    if (!opened) continue;
    archive::TickArchive a = std::move(*opened);
    // Archive digits outside 1..8 are replaced by the caller's fallback.
    const std::int32_t digits =
        a.digits >= 1 && a.digits <= 8 ? static_cast<std::int32_t>(a.digits) : fallback_digits;
    // An archive with no ticks over its whole day range is passed over for the next candidate.
    if (archive::count_archive_ticks(a, a.start_day, a.end_day) == 0) continue;
    LaunchArchive out;
    out.anchor_quote = anchor_of(a, start_msc);
    out.tick_archive = std::move(a);
    out.path = candidate;
    out.digits = digits;
    return out;
  }
  return std::unexpected(
      fmt::format("Launch aborted: no valid .zelk archive found for {} in workspace.", symbol));
}

std::optional<std::string> window_outside_archive_data(const archive::TickArchive& archive,
                                                       std::int64_t start_msc,
                                                       std::int64_t end_msc) {
  // `first` and `last` end up as the lowest and highest days whose slot is non-zero.
  std::optional<std::int64_t> first;
  std::int64_t last = 0;
  for (std::uint64_t day = archive.start_day; day <= archive.end_day; ++day) {
    if (archive.slot(static_cast<std::uint32_t>(day)) == 0) continue;
    if (!first) first = static_cast<std::int64_t>(day);
    last = static_cast<std::int64_t>(day);
  }
  // An archive with no used day gives no message.
  if (!first) return std::nullopt;
  const std::int64_t start_day = common::day_of_ms(start_msc);
  const std::int64_t end_day = common::day_of_ms(end_msc);
  // Two closed day ranges overlap here. For example, archive days 100..120 and replay days
  // 118..130 overlap, because 118 <= 120 and 130 >= 100.
  if (start_day <= last && end_day >= *first) return std::nullopt;
  return fmt::format(
      "The replay window {} to {} has no day in common with the archive, which holds ticks "
      "from {} to {}. Choose dates within the archive.",
      common::format_date(start_day), common::format_date(end_day), common::format_date(*first),
      common::format_date(last));
}

NormalizedPath normalize_path_lexically(const std::filesystem::path& path) {
  std::filesystem::path absolute = path;
  // If current_path() fails, the path stays relative and is folded as it is.
  if (path.is_relative()) {
    std::error_code ec;
    const auto current = std::filesystem::current_path(ec);
    if (!ec) absolute = current / path;
  }
  std::error_code ec;
  // An existing path is resolved with canonical(), which follows links, and is flagged resolved.
  // Otherwise the path is folded in text, so "/a/b/../c/./d" gives "/a/c/d".
  if (std::filesystem::exists(absolute, ec)) {
    auto resolved = std::filesystem::canonical(absolute, ec);
    if (!ec) return {std::move(resolved), true};
  }
  std::vector<std::string> kept;
  for (std::string& part : components(absolute)) {
    if (part == ".") continue;
    if (part == "..") {
      // ".." never removes the root, so "/.." stays "/".
      if (!kept.empty() && kept.back() != "/") kept.pop_back();
      continue;
    }
    kept.push_back(std::move(part));
  }
  std::filesystem::path out;
  for (const std::string& part : kept) out /= part;
  return {std::move(out), false};
}

// Returns true when the path equals the folder or lies inside it, comparing the folder's
// components as a prefix. For example, "/Data" and "/data/ticks/x.zelk" match. A path resolved
// through the file system never matches one that was only folded in text.
bool same_path_lexically(const std::filesystem::path& folder, const std::filesystem::path& path) {
  const NormalizedPath f = normalize_path_lexically(folder);
  const NormalizedPath p = normalize_path_lexically(path);
  if (f.resolved != p.resolved) return false;
  const std::vector<std::string> fc = components(f.path);
  const std::vector<std::string> pc = components(p.path);
  if (pc.size() < fc.size()) return false;
  for (std::size_t i = 0; i < fc.size(); ++i) {
    // Letter case plays no part, as on the terminal's own file system.
    if (common::to_upper_unicode(fc[i]) != common::to_upper_unicode(pc[i])) return false;
  }
  return true;
}

}  // namespace velmora::launch
