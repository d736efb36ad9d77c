// The blocking preparation of a launch: the broker source, the symbol in file names, the MT5
// folder rule, workspace and archive selection by mode, the trading-cost overrides and their
// error-stream lines.
#include "launch/preparation.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/days.hpp"
#include "launch_fixture.hpp"

namespace velmora::launch {
namespace {

namespace fs = std::filesystem;
using testing::kDayStart;

// The refusal for an MT5 launch whose workspace or requested archive lies outside the default
// folder.
constexpr const char* kMt5Rule =
    "MetaTrader 5 requires archives inside the MT5 Common/Files folder. Reset the workspace "
    "folder to Default or launch in Chart Mode.";

void write_text(const fs::path& path, std::string_view text) {
  // Binary mode writes the bytes unchanged, so the invalid UTF-8 test below gets exactly the byte
  // it wrote.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Runs with the process's current folder in a scratch folder of its own, so bare candidate
// names find nothing the test did not put there.
class Preparation : public testing::LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    before_ = fs::current_path();
    current_ = dir_.path() / "cwd";
    fs::create_directories(current_);
    // The process's current folder changes for the whole test and is restored in TearDown before
    // the base teardown runs.
    fs::current_path(current_);
  }
  void TearDown() override {
    fs::current_path(before_);
    LaunchTest::TearDown();
  }

  PrepareEnvironment env() {
    const LaunchServices s = recorded_services();
    // Only the workspace lookup, the conversion table and the error-line sink are taken from the
    // recorded services.
    return {.workspace_dir = s.workspace_dir, .fx_table = s.fx_table, .err_line = s.err_line};
  }
  // A window from noon of the first day to the start of the third, source 1, and no requested
  // folder or archive unless a test sets them.
  PrepareRequest request(std::string symbol, bool chart_mode) const {
    return {.symbol = std::move(symbol),
            .start_msc = kDayStart + 12 * 3'600'000,
            .end_msc = kDayStart + 2 * testing::kDayMs,
            .data_source = 1,
            .requested_workspace = std::nullopt,
            .requested_archive = std::nullopt,
            .chart_mode = chart_mode};
  }
  // Flattens both outcomes to one string, the error text or the prepared archive's path, so the
  // tables compare a single value.
  std::string refusal(const PrepareRequest& r) {
    auto p = prepare_launch(r, env());
    return p ? "<prepared " + p->archive.path.string() + ">" : p.error();
  }

  fs::path before_;
  fs::path current_;
};

TEST_F(Preparation, RefusesTheBrokerSourceAndSymbolsThatCouldLeaveTheFolder) {
  auto r = request("../EURUSD", false);
  // The broker source is refused before the symbol is looked at, even a symbol that would itself
  // be refused.
  r.data_source = 0;
  EXPECT_EQ(refusal(r), "Broker data source is no longer supported. Select a Velmora archive.");
  for (const bool chart : {false, true}) {
    // A slash fails the character check, while "A..B" passes it and is refused as an archive name,
    // in both modes.
    EXPECT_EQ(refusal(request("../EURUSD", chart)),
              "symbol '../EURUSD' contains unsupported characters");
    EXPECT_EQ(refusal(request("A..B", chart)), "symbol 'A..B' is not a valid archive name");
  }
  // Absent or any other source goes on.
  for (const std::optional<std::int32_t> source :
       {std::optional<std::int32_t>(), std::optional(7)}) {
    r = request("EURUSD", false);
    r.data_source = source;
    EXPECT_TRUE(prepare_launch(r, env()));
  }
}

TEST_F(Preparation, Mt5ArchivesComeFromTheDefaultFolder) {
  const fs::path outside = dir_.path() / "Elsewhere";
  fs::create_directories(outside);
  testing::write_archive(outside / "sim_ticks_GBPUSD.zelk", testing::day_ticks(1));
  fs::create_directories(dir_.path() / "COMMON" / "FILES");
  // A junk file under another name in the default folder, used below as a requested archive that
  // passes the folder rule.
  write_text(workspace_ / "other.zelk", "x");

  const struct {
    const char* symbol;
    std::optional<std::string> workspace;
    std::optional<std::string> archive;
    std::string expected;
  } cases[] = {
      // Inside (the folder itself with a trailing separator, or in another letter case): the
      // rule passes, and a symbol without an archive fails later.
      {"GBPUSD", workspace_.string() + "/", std::nullopt,
       "Launch aborted: no valid .zelk archive found for GBPUSD in workspace."},
      {"GBPUSD", (dir_.path() / "COMMON" / "FILES").string(), std::nullopt,
       "Launch aborted: no valid .zelk archive found for GBPUSD in workspace."},
      // Outside: only the default folder's own archive of the symbol lets it pass.
      {"GBPUSD", outside.string(), std::nullopt, kMt5Rule},
      {"EURUSD", outside.string(), std::nullopt,
       "<prepared " + (workspace_ / "sim_ticks_EURUSD.zelk").string() + ">"},
      // A missing requested archive never counts as inside.
      {"GBPUSD", std::nullopt, (workspace_ / "missing.zelk").string(), kMt5Rule},
      // A requested archive inside passes the rule, but the archive is still found by symbol.
      {"EURUSD", std::nullopt, (workspace_ / "other.zelk").string(),
       "<prepared " + (workspace_ / "sim_ticks_EURUSD.zelk").string() + ">"},
      {"EURUSD", std::string("  "), std::string(" "),
       "<prepared " + (workspace_ / "sim_ticks_EURUSD.zelk").string() + ">"},
  };
  for (const auto& c : cases) {
    auto r = request(c.symbol, false);
    r.requested_workspace = c.workspace;
    r.requested_archive = c.archive;
    EXPECT_EQ(refusal(r), c.expected)
        << c.symbol << " " << c.workspace.value_or("-") << " " << c.archive.value_or("-");
  }
  auto r = request("EURUSD", false);
  r.requested_workspace = outside.string();
  auto prepared = prepare_launch(r, env());
  ASSERT_TRUE(prepared) << prepared.error();
  // Even with an outside folder requested, the prepared workspace is the default folder, the one
  // the archive came from.
  EXPECT_EQ(prepared->workspace, workspace_.string());
  EXPECT_EQ(prepared->archive.digits, 5);
  EXPECT_TRUE(prepared->archive.anchor_quote);
  EXPECT_EQ(prepared->conversion.symbol, "EURUSD");
}

TEST_F(Preparation, ChartModeTakesTheRequestedFolderAndAnExplicitArchiveByItsName) {
  const fs::path other = dir_.path() / "Other";
  fs::create_directories(other / "folder.zelk");
  // A gold-priced archive under any name: an explicit archive is used whatever it is called.
  testing::write_archive(other / "Mine.ZELK", testing::day_ticks(2, 200'000));
  testing::write_archive(other / "sim_ticks_EURUSD.zelk.bak", testing::day_ticks(1));
  testing::write_archive(other / ".zelk", testing::day_ticks(1));
  testing::write_archive(other / "sim_ticks_EURUSD.zelk", testing::day_ticks(1, 120'000));

  auto r = request("EURUSD", true);
  // In Chart mode the requested folder is used after trimming, and by symbol only the exact
  // sim_ticks_EURUSD.zelk matches, not the .bak file or the file named .zelk.
  r.requested_workspace = " " + other.string() + " ";
  auto by_symbol = prepare_launch(r, env());
  ASSERT_TRUE(by_symbol) << by_symbol.error();
  EXPECT_EQ(by_symbol->workspace, other.string());
  EXPECT_EQ(by_symbol->archive.path, other / "sim_ticks_EURUSD.zelk");

  r.requested_archive = (other / "Mine.ZELK").string();
  auto chosen = prepare_launch(r, env());
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->archive.path, other / "Mine.ZELK");
  // The chosen archive is read for itself: its anchor quote comes from its own gold-priced ticks,
  // not from the symbol's archive.
  EXPECT_EQ(chosen->archive.anchor_quote->bid, 2.0004);

  // A valid archive with the wrong extension, a folder, a file named only .zelk (which has no
  // extension) and a missing path are each refused; the message shows the path trimmed of the
  // leading spaces.
  for (const fs::path& bad : {other / "sim_ticks_EURUSD.zelk.bak", other / "folder.zelk",
                              other / ".zelk", other / "missing.zelk"}) {
    r.requested_archive = "  " + bad.string();
    EXPECT_EQ(refusal(r), "Selected archive file is missing or unreadable: " + bad.string());
  }
  testing::write_empty_archive(other / "empty.zelk");
  r.requested_archive = (other / "empty.zelk").string();
  EXPECT_EQ(refusal(r),
            "Selected archive file is missing or unreadable: " + (other / "empty.zelk").string());
}

// A window sharing no day with the days the archive holds ticks for would park the session
// before or after all of them; it is refused with a sentence that names both ranges, for an
// archive found by symbol and for one chosen by name alike.
TEST_F(Preparation, RefusesAWindowThatSharesNoDayWithTheArchivesData) {
  // Ticks on 2024-01-10 and 2024-01-11; the header's range runs from 2024-01-09 to 2024-01-13.
  std::vector<testing::aw::WriterTick> ticks = testing::day_ticks(3);
  // Dropping the leading ticks makes the data start after the header's first day, so the data's
  // days differ from the header's range.
  ticks.erase(ticks.begin(), ticks.begin() + 3'600);
  testing::aw::TickArchiveOptions options;
  options.digits = 5;
  // The header claims a range wider than the data, which shows that the check uses the days that
  // hold ticks.
  options.start_day = testing::kDay;
  options.end_day = testing::kDay + 4;
  const fs::path chosen = dir_.path() / "chosen.zelk";
  for (const fs::path& path : {workspace_ / "sim_ticks_EURUSD.zelk", chosen}) {
    ASSERT_TRUE(testing::aw::write_file(path, testing::aw::archive_from_ticks(ticks, options)));
  }
  const std::int64_t day = testing::kDayMs;
  // The bounds of the widest window, from the first millisecond of year 0 to the last of
  // 9999-12-31.
  const std::int64_t year0 = common::days_from_civil(0, 1, 1) * day;
  const std::int64_t year9999 = common::days_from_civil(9999, 12, 31) * day + day - 1;
  const std::string outside =
      " has no day in common with the archive, which holds ticks from 2024-01-10 to 2024-01-11. "
      "Choose dates within the archive.";
  struct Case {
    const char* what;
    std::int64_t start, end;
    std::string refusal;  // empty: prepared
  };
  const Case cases[] = {
      {"the header's first day only, before the data", kDayStart, kDayStart + day - 1,
       "The replay window 2024-01-09 to 2024-01-09" + outside},
      {"1970 to the day before the data", 0, kDayStart + 12 * 3'600'000,
       "The replay window 1970-01-01 to 2024-01-09" + outside},
      {"after the data, inside the header's range", kDayStart + 3 * day, kDayStart + 4 * day,
       "The replay window 2024-01-12 to 2024-01-13" + outside},
      {"long after", kDayStart + 400 * day, kDayStart + 401 * day,
       "The replay window 2025-02-12 to 2025-02-13" + outside},
      {"ending on the first data day", kDayStart, kDayStart + day, ""},
      {"starting on the last data day", kDayStart + 2 * day - 1, kDayStart + 5 * day, ""},
      {"year 0 to 9999 spans the data", year0, year9999, ""},
  };
  // Each case runs twice, with the archive found by symbol and with the same content chosen by
  // name, and must give the same answer.
  for (const bool by_name : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (by_name ? ", chosen by name" : ", by symbol"));
      PrepareRequest r = request("EURUSD", by_name);
      r.requested_workspace = workspace_.string();
      if (by_name) r.requested_archive = chosen.string();
      r.start_msc = c.start;
      r.end_msc = c.end;
      // Accepted windows report the path of the archive used, which differs between the two modes.
      const std::string expected =
          c.refusal.empty()
              ? "<prepared " + (by_name ? chosen : workspace_ / "sim_ticks_EURUSD.zelk").string() +
                    ">"
              : c.refusal;
      EXPECT_EQ(refusal(r), expected);
    }
  }
}

TEST_F(Preparation, WithoutAFolderOnlyTheCurrentFolderIsSearched) {
  PrepareEnvironment e = env();
  // When the workspace folder cannot be had, only the current folder is searched, by the bare
  // archive name.
  e.workspace_dir = []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("cannot create"));
  };
  auto r = request("EURUSD", false);
  EXPECT_EQ(prepare_launch(r, e).error(),
            "Launch aborted: no valid .zelk archive found for EURUSD in workspace.");
  testing::write_archive(current_ / "sim_ticks_EURUSD.zelk", testing::day_ticks(1));
  auto prepared = prepare_launch(r, e);
  ASSERT_TRUE(prepared) << prepared.error();
  // The prepared path is the bare relative name and no workspace is reported.
  EXPECT_EQ(prepared->archive.path, fs::path("sim_ticks_EURUSD.zelk"));
  EXPECT_EQ(prepared->workspace, std::nullopt);
}

TEST_F(Preparation, CostOverridesComeFromTheWorkspaceBeforeTheCurrentFolder) {
  const auto lines = [&] { return recorder_->err_lines(); };
  auto prepared = prepare_launch(request("EURUSD", false), env());
  ASSERT_TRUE(prepared);
  // Without any override file, two lines are written: the notice naming the hint, and a summary of
  // the built-in costs.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], "[COSTS] no velmora_costs.json found (" + std::string(kCostHint) +
                            "); using built-in table");
  EXPECT_TRUE(lines()[1].starts_with("[COSTS] 8/74 instruments carry built-in swap/commission"));
  EXPECT_EQ(prepared->conversion.commission_per_lot, 6.85);

  write_text(current_ / "velmora_costs.json", R"({"costs":[["EURUSD","per_side",1.5,-1,-2]]})");
  write_text(workspace_ / "velmora_costs.json",
             R"({"costs":[["EURUSD","per_side",2.5,-3,-4],["GBPUSD","rt",9,9,9]]})");
  prepared = prepare_launch(request("EURUSD", false), env());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->conversion.commission_per_lot, 2.5);
  EXPECT_EQ(prepared->conversion.swap_long_per_lot_per_day, -3);
  EXPECT_EQ(lines()[2], "[COSTS] loaded 2 override(s) from " +
                            (workspace_ / "velmora_costs.json").string() + " (" +
                            std::string(kCostHint) + ")");

  // With the workspace file gone, the current folder's file is used.
  fs::remove(workspace_ / "velmora_costs.json");
  prepared = prepare_launch(request("EURUSD", false), env());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->conversion.commission_per_lot, 1.5);

  // A costs field that is not a list refuses the launch, and the refusal is also written as a
  // [LAUNCH ABORT] line.
  write_text(current_ / "velmora_costs.json", "{\"costs\": 5}");
  auto refused = prepare_launch(request("EURUSD", false), env());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cost file velmora_costs.json is invalid: "))
      << refused.error();
  EXPECT_EQ(lines().back(), "[LAUNCH ABORT] " + refused.error());

  // A byte that is not valid UTF-8 is reported as an unreadable file rather than an invalid one.
  write_text(current_ / "velmora_costs.json", "{\"costs\": [\xff]}");
  EXPECT_EQ(prepare_launch(request("EURUSD", false), env()).error(),
            "cost file velmora_costs.json unreadable: stream did not contain valid UTF-8");
}

TEST_F(Preparation, ASymbolOutsideTheCatalogueUsesTheFallbackInstrument) {
  testing::write_archive(workspace_ / "sim_ticks_ZZTEST.zelk", testing::day_ticks(1), 3);
  auto prepared = prepare_launch(request("ZZTEST", false), env());
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->conversion.base_currency, "USD");
  // The conversion keeps the fallback instrument's 5 digits while the archive reports its own 3.
  EXPECT_EQ(prepared->conversion.digits, 5u);  // the instrument's; the launch adopts the archive's
  EXPECT_EQ(prepared->archive.digits, 3);
}

}  // namespace
}  // namespace velmora::launch
