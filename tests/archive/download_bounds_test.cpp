/*
 * Tests how download bounds are worked out. latest_weekday moves weekend days back to Friday.
 * get_download_bounds combines a symbol, an optional year count, a workspace lookup and a given
 * today into JSON holding the symbol, the latest weekday, a start date and the end date of any
 * archive already present. workspace() gives a lookup that succeeds and kNoWorkspace one that
 * always fails.
 */
#include "archive/download_bounds.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/archive_name.hpp"
#include "common/days.hpp"
#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

const std::int64_t kMonday = common::days_from_civil(2024, 3, 11);

// Runs the body with the process's working folder set to `dir`.
template <class F>
void in_folder(const std::filesystem::path& dir, F&& body) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

WorkspaceDirFn workspace(const std::filesystem::path& p) {
  return [p]() -> std::expected<std::string, std::string> { return p.string(); };
}
const WorkspaceDirFn kNoWorkspace = []() -> std::expected<std::string, std::string> {
  return std::unexpected(std::string("no folder"));
};

// Three days ending at end_day, with one tick on the first. existing_end_date follows the head's
// end day, not the day of the last tick.
std::vector<std::uint8_t> archive_ending(std::uint32_t end_day) {
  aw::TickArchiveOptions o;
  o.start_day = end_day - 2;
  o.end_day = end_day;
  return aw::archive_from_ticks(std::vector<aw::WriterTick>{tick(end_day - 2, 5, 1, 2)}, o);
}

TEST(LatestWeekday, WeekendsGoBackToFriday) {
  const std::int64_t friday = kMonday - 3;
  EXPECT_EQ(latest_weekday(friday + 1), friday);  // Saturday
  EXPECT_EQ(latest_weekday(friday + 2), friday);  // Sunday
  EXPECT_EQ(latest_weekday(kMonday), kMonday);
  EXPECT_EQ(latest_weekday(friday), friday);
}

TEST(GetDownloadBounds, DatesAndSymbol) {
  TempDir dir;
  in_folder(dir.path(), [&] {
    struct Case {
      std::optional<std::uint32_t> years;
      std::int64_t today;
      std::string latest;
      std::string start;
    };
    // No count and 0 both give one year of 365 days: 2024-03-11 goes back to 2023-03-12 across 29
    // February. A Sunday first rolls back to Friday 2024-03-15. Three years is 1'095 days.
    const std::vector<Case> cases = {
        {std::nullopt, kMonday, "2024-03-11", "2023-03-12"},
        {0u, kMonday + 6, "2024-03-15", "2023-03-16"},  // Sunday
        {3u, kMonday, "2024-03-11", common::format_date(kMonday - 1095)},
    };
    for (const Case& c : cases) {
      // The symbol is upper-cased but keeps its surrounding whitespace in the output.
      const auto j = get_download_bounds(" eurusd\t", c.years, kNoWorkspace, c.today);
      ASSERT_TRUE(j) << j.error();
      EXPECT_EQ(json::to_compact(*j), "{\"symbol\":\" EURUSD\\t\",\"latest_date\":\"" + c.latest +
                                          "\",\"start_date\":\"" + c.start +
                                          "\",\"existing_end_date\":null}");
    }
  });
}

// An archive in the working folder is found with or without a workspace. A workspace copy is used
// only when it parses; otherwise the working folder's copy answers.
TEST(GetDownloadBounds, CandidateFolders) {
  TempDir ws;
  TempDir cwd;
  const auto end_a = static_cast<std::uint32_t>(common::days_from_civil(2024, 2, 9));
  const auto end_b = static_cast<std::uint32_t>(common::days_from_civil(2023, 7, 3));
  in_folder(cwd.path(), [&] {
    auto end_of = [&](const WorkspaceDirFn& w) {
      return json::to_compact(get_download_bounds("gbpusd", 1u, w, kMonday)->existing_end_date);
    };
    EXPECT_EQ(end_of(workspace(ws.path())), "null");
    cwd.write("sim_ticks_GBPUSD.zelk", archive_ending(end_b));
    EXPECT_EQ(end_of(workspace(ws.path())), "\"2023-07-03\"");
    EXPECT_EQ(end_of(kNoWorkspace), "\"2023-07-03\"");
    ws.write("sim_ticks_GBPUSD.zelk", {1, 2, 3});  // corrupt: the working folder's copy wins
    EXPECT_EQ(end_of(workspace(ws.path())), "\"2023-07-03\"");
    ws.write("sim_ticks_GBPUSD.zelk", archive_ending(end_a));
    EXPECT_EQ(end_of(workspace(ws.path())), "\"2024-02-09\"");
  });
}

TEST(GetDownloadBounds, Refusals) {
  // Refusals quote the trimmed symbol, so ' eur/usd ' appears as 'eur/usd'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"   ", "symbol must not be empty"},
      {std::string(33, 'a'), "symbol '" + std::string(33, 'a') + "' is too long"},
      {" eur/usd ", "symbol 'eur/usd' contains unsupported characters"},
      {"..", "symbol '..' is not a valid archive name"},
  };
  for (const auto& [symbol, text] : cases) {
    EXPECT_EQ(get_download_bounds(symbol, 1u, kNoWorkspace, kMonday).error(), text) << symbol;
  }
  EXPECT_EQ(get_download_bounds("EURUSD", UINT32_MAX, kNoWorkspace, kMonday).error(),
            "start date cannot be formed: 4294967295 years before 2024-03-11");
  EXPECT_EQ(*validate_archive_symbol(" xau_usd.m "), "sim_ticks_XAU_USD.M.zelk");
  EXPECT_TRUE(validate_archive_symbol(std::string(32, 'a')));
  // Full Unicode upper-casing: "ß" becomes "SS", which then passes the character rule.
  EXPECT_EQ(*validate_archive_symbol("straße"), "sim_ticks_STRASSE.zelk");
  // The 32-character limit is counted after upper-casing: 16 + 2 * 2 + 13 = 33 characters, so this
  // is too long. The message quotes the text before upper-casing.
  EXPECT_EQ(validate_archive_symbol(std::string(16, 'a') + "ßß" + std::string(13, 'b')).error(),
            "symbol '" + std::string(16, 'a') + "ßß" + std::string(13, 'b') + "' is too long");
  EXPECT_EQ(validate_archive_symbol("é").error(), "symbol 'é' contains unsupported characters");
  EXPECT_EQ(get_download_bounds(" straße ", 1u, kNoWorkspace, kMonday)->symbol, " STRASSE ");
}

}  // namespace
}  // namespace velmora::archive
