// Archive candidates, the choice of the first usable archive with its anchor quote, the archive
// name check and the folder rule.
#include "launch/archive_selection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive_name.hpp"
#include "launch_fixture.hpp"

namespace velmora::launch {
namespace {

using testing::day_ticks;
using testing::kDay;
using testing::kDayStart;
using testing::write_archive;
namespace aw = velmora::archive_writer;
namespace fs = std::filesystem;

std::vector<fs::path> paths(std::initializer_list<const char*> texts) {
  std::vector<fs::path> out;
  for (const char* t : texts) out.emplace_back(t);
  return out;
}

// For a symbol with a point, the launch tries four names: folder then bare for the whole symbol,
// then folder then bare for the part before the first point. A symbol without a point gives only
// the first pair. The order of the list is checked as well as its entries.
TEST(FindSymbolArchives, ListsFolderThenBareNamesForTheSymbolAndItsPartBeforeTheFirstPoint) {
  EXPECT_EQ(find_symbol_archives("EURUSD.pro", std::string("F")),
            paths({"F/sim_ticks_EURUSD.pro.zelk", "sim_ticks_EURUSD.pro.zelk",
                   "F/sim_ticks_EURUSD.zelk", "sim_ticks_EURUSD.zelk"}));
  // The folder is trimmed, so " F " gives the same paths as "F".
  EXPECT_EQ(find_symbol_archives("EURUSD", std::string(" F ")),
            paths({"F/sim_ticks_EURUSD.zelk", "sim_ticks_EURUSD.zelk"}));
  // A blank folder counts as none.
  EXPECT_EQ(find_symbol_archives("EURUSD", std::string("  ")), paths({"sim_ticks_EURUSD.zelk"}));
  // No folder at all leaves only the bare name, just as a blank one does.
  EXPECT_EQ(find_symbol_archives("EURUSD", std::nullopt), paths({"sim_ticks_EURUSD.zelk"}));
  // A trailing point stays in the whole-symbol names, giving "..zelk", while the part before the
  // first point is plain "EURUSD".
  EXPECT_EQ(find_symbol_archives("EURUSD.", std::string("F")),
            paths({"F/sim_ticks_EURUSD..zelk", "sim_ticks_EURUSD..zelk", "F/sim_ticks_EURUSD.zelk",
                   "sim_ticks_EURUSD.zelk"}));
}

// Valid symbols are trimmed and upper-cased into sim_ticks_<SYMBOL>.zelk. A slash is refused by
// the character check. "A..B" and ".." pass that check but fail the archive name check. Each
// message quotes the symbol as given.
TEST(ValidateArchiveSymbol, RefusesWhatCouldLeaveTheFileNameOrTheFolder) {
  const struct {
    const char* symbol;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {" eurusd ", "sim_ticks_EURUSD.zelk"},
      {"xau_usd.m", "sim_ticks_XAU_USD.M.zelk"},
      {"   ", std::unexpected("symbol must not be empty")},
      {"EUR/USD", std::unexpected("symbol 'EUR/USD' contains unsupported characters")},
      {"../etc", std::unexpected("symbol '../etc' contains unsupported characters")},
      {"A..B", std::unexpected("symbol 'A..B' is not a valid archive name")},
      {"..", std::unexpected("symbol '..' is not a valid archive name")},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       std::unexpected("symbol 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' is too long")},
  };
  // Each case compares the whole result, either the file name or the exact error text.
  for (const auto& c : cases)
    EXPECT_EQ(archive::validate_archive_symbol(c.symbol), c.expected) << c.symbol;
}

// Each test gets its own temporary folder, and at() names a file inside it.
class CheckLaunchArchive : public ::testing::Test {
 protected:
  velmora::testing::TempDir dir_{"archives"};
  fs::path at(const char* name) const { return dir_.path() / name; }
};

// The candidates are tried in order. A missing file, a dangling link, a folder, a 64-byte file of
// junk and an archive without ticks are all passed over, so the sixth candidate is chosen.
TEST_F(CheckLaunchArchive, SkipsMissingFoldersBadHeadsAndArchivesWithoutTicks) {
  fs::create_directories(at("folder.zelk"));
  ASSERT_TRUE(aw::write_file(at("garbage.zelk"), std::vector<std::uint8_t>(64, 7)));
  testing::write_empty_archive(at("empty.zelk"));
  write_archive(at("good.zelk"), day_ticks(1));
  ::symlink("nowhere.zelk", at("dangling.zelk").c_str());

  // The arguments are the candidates, the symbol, the window start and end in milliseconds, and
  // the digits to fall back on (5 here).
  auto chosen = check_launch_archive({at("missing.zelk"), at("dangling.zelk"), at("folder.zelk"),
                                      at("garbage.zelk"), at("empty.zelk"), at("good.zelk")},
                                     "EURUSD", kDayStart, kDayStart + testing::kDayMs, 5);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->path, at("good.zelk"));
  EXPECT_EQ(chosen->tick_archive.start_day, kDay);

  // When no candidate is usable, the error names the symbol and nothing else.
  EXPECT_EQ(check_launch_archive({at("missing.zelk"), at("empty.zelk")}, "EURUSD", 0, 1, 5).error(),
            "Launch aborted: no valid .zelk archive found for EURUSD in workspace.");
  // The window is checked before any candidate; equal ends pass.
  EXPECT_EQ(check_launch_archive({}, "EURUSD", 10, 9, 5).error(),
            "invalid replay window: end 9 is before start 10");
  // An empty window with end equal to start passes the window check, so the error comes from the
  // empty candidate list instead.
  EXPECT_EQ(check_launch_archive({}, "EURUSD", 10, 10, 5).error(),
            "Launch aborted: no valid .zelk archive found for EURUSD in workspace.");
  // A link to an archive counts as the archive.
  ::symlink(at("good.zelk").c_str(), at("link.zelk").c_str());
  EXPECT_TRUE(check_launch_archive({at("link.zelk")}, "EURUSD", kDayStart, kDayStart, 5));
}

// Each pass rewrites the same file with a different header value. 1 to 8 are kept as they are,
// while 0 and 9 give the fallback passed as the last argument, 3.
TEST_F(CheckLaunchArchive, TakesHeaderDigitsOnlyWithinOneToEight) {
  for (const auto& [header, expected] : std::vector<std::pair<std::uint32_t, std::int32_t>>{
           {5, 5}, {1, 1}, {8, 8}, {0, 3}, {9, 3}}) {
    const fs::path path = at("digits.zelk");
    write_archive(path, day_ticks(1), header);
    auto chosen = check_launch_archive({path}, "X", kDayStart, kDayStart, 3);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->digits, expected) << header;
  }
}

TEST_F(CheckLaunchArchive, AnchorsOnTheLastTickAtOrBeforeTheStartElseTheNextOne) {
  // Ticks from 08:00:00 to 17:59:50 every 10 s, bid 1.10000 + (i % 50) points, spread 12.
  write_archive(at("a.zelk"), day_ticks(1));
  // The window is zero-length at `start`, so only the anchor rule decides which tick is quoted.
  // The ask is the bid plus the 12-point spread.
  const auto anchor = [&](std::int64_t start) {
    auto chosen = check_launch_archive({at("a.zelk")}, "X", start, start, 5);
    EXPECT_TRUE(chosen);
    return chosen ? chosen->anchor_quote : std::nullopt;
  };
  // 08:00:25 -> the tick of 08:00:20 (i = 2).
  EXPECT_EQ(anchor(kDayStart + 8 * 3'600'000 + 25'000), (AnchorQuote{1.10002, 1.10014}));
  // Before the first tick: the first tick after the start.
  EXPECT_EQ(anchor(kDayStart), (AnchorQuote{1.10000, 1.10012}));
  // After the last tick (i = 3599, 3599 % 50 = 49): the last tick.
  EXPECT_EQ(anchor(kDayStart + 23 * 3'600'000), (AnchorQuote{1.10049, 1.10061}));
}

TEST(SamePathLexically, ComparesComponentsIgnoringCaseAndSeparatorsButNeverAMissingPath) {
  velmora::testing::TempDir dir("same-path");
  const fs::path folder = dir.path() / "Common" / "Files";
  fs::create_directories(folder / "sub");
  // FilesExtra exists so that it resolves. It fails only because its last component differs, even
  // though "Files" is a prefix of its text.
  fs::create_directories(dir.path() / "Common" / "FilesExtra");
  // Another letter case of the last two components; it exists, so both sides resolve.
  const fs::path upper = dir.path() / "COMMON" / "FILES";
  fs::create_directories(upper);

  const struct {
    fs::path path;
    bool inside;
  } cases[] = {
      {folder, true},
      {folder.string() + "/", true},
      {folder.string() + "//sub/", true},
      {folder / "sub" / ".." / "sub", true},
      {upper, true},
      {dir.path() / "Common" / "FilesExtra", false},
      {dir.path() / "Common", false},
      // Inside by its text, but missing: never inside the existing folder.
      {folder / "sub" / "missing.zelk", false},
  };
  // A trailing or doubled separator, a "sub/.." detour and another letter case all still count as
  // inside.
  for (const auto& c : cases) EXPECT_EQ(same_path_lexically(folder, c.path), c.inside) << c.path;

  // Relative paths are judged against the current folder.
  const fs::path before = fs::current_path();
  // This changes the process-wide current folder. The checks that follow are EXPECTs, not ASSERTs,
  // so the restore below always runs.
  fs::current_path(folder);
  EXPECT_TRUE(same_path_lexically(folder, "sub"));
  EXPECT_TRUE(same_path_lexically(folder, "."));
  // ".." from the folder is Common, its parent, which lies outside.
  EXPECT_FALSE(same_path_lexically(folder, ".."));
  fs::current_path(before);
}

TEST(NormalizePathLexically, ResolvesExistingPathsAndNormalisesMissingOnes) {
  // Here the path does not exist: "." is dropped and "place/.." cancels out, but the result is
  // reported as not resolved.
  const NormalizedPath missing = normalize_path_lexically("/no/such/./place/../thing");
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.path, fs::path("/no/such/thing"));
  // ".." at the root stays at the root.
  EXPECT_EQ(normalize_path_lexically("/../x/missing-here").path, fs::path("/x/missing-here"));
  const NormalizedPath root = normalize_path_lexically("/");
  // The root exists, so it is resolved.
  EXPECT_TRUE(root.resolved);
  EXPECT_EQ(root.path, fs::path("/"));
}

}  // namespace
}  // namespace velmora::launch
