/*
 * Checks how the FX rate table is chosen between the embedded copy and a workspace
 * fx_usd_daily.bin, what each choice prints, and that FxTableHolder loads only once. FakeWorld
 * supplies an FxLoadEnvironment whose callbacks serve in-memory bytes and record every read and
 * printed line. A workspace copy that parses and whose last_day is not older than the built-in one
 * is used and announced on out_line. Otherwise the built-in copy stays and the reason goes to
 * err_line.
 */
#include "zelk_core/fx_loader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/days.hpp"
#include "support/temp_dir.hpp"

namespace zelk::core {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-currency table whose single EUR value sits on last_day, because first_day is set to
// last_day.
FxRateTable table_with_last_day(std::uint32_t last_day, double eur = 0.9) {
  FxRateTable t;
  t.last_day = last_day;
  t.series.push_back(FxSeries{"EUR", {eur}, last_day, 0});
  return t;
}

// A loader environment whose files and streams live in memory.
struct FakeWorld {
  // Built-in bytes with last_day 1000, the baseline every workspace case is compared against.
  Bytes builtin = encode_fx_table(table_with_last_day(1000, 0.9));
  // An absent outer optional installs no workspace_dir callback; the inner expected holds either
  // the folder or the error it returns.
  std::optional<std::expected<std::string, std::string>> folder;  // none: no workspace_dir
  std::optional<Bytes> workspace_file;                            // none: unreadable
  std::vector<std::string> out, err;
  std::vector<std::filesystem::path> reads;

  FxLoadEnvironment env() {
    FxLoadEnvironment e;
    e.builtin = std::span<const std::uint8_t>(builtin);
    if (folder) e.workspace_dir = [this] { return *folder; };
    // Records each requested path and fails the way the OS reports a missing file when
    // workspace_file is unset.
    e.read_file = [this](const std::filesystem::path& p) -> std::expected<Bytes, std::string> {
      reads.push_back(p);
      if (!workspace_file) return std::unexpected("No such file or directory (os error 2)");
      return *workspace_file;
    };
    e.out_line = [this](std::string_view l) { out.emplace_back(l); };
    e.err_line = [this](std::string_view l) { err.emplace_back(l); };
    return e;
  }
};

// A missing folder callback, a folder error or a blank folder each skip the read. An unreadable
// file is read once and then falls back with no output at all.
TEST(FxLoader, KeepsTheBuiltInCopyWithoutAUsableWorkspaceFile) {
  {
    FakeWorld w;  // no workspace folder at all
    EXPECT_EQ(load_fx_rate_table(w.env()).last_day, 1000u);
    EXPECT_TRUE(w.reads.empty());
  }
  {
    FakeWorld w;
    w.folder = std::unexpected(std::string("cannot create folder"));
    EXPECT_EQ(load_fx_rate_table(w.env()).last_day, 1000u);
    EXPECT_TRUE(w.reads.empty());
  }
  {
    FakeWorld w;
    // A folder of only whitespace is treated like no folder, so nothing is read.
    w.folder = std::string(" \t");
    EXPECT_EQ(load_fx_rate_table(w.env()).last_day, 1000u);
    EXPECT_TRUE(w.reads.empty());
  }
  {
    FakeWorld w;  // the file cannot be read: silently the built-in copy
    w.folder = std::string("/ws");
    EXPECT_EQ(load_fx_rate_table(w.env()).last_day, 1000u);
    ASSERT_EQ(w.reads.size(), 1u);
    EXPECT_EQ(w.reads[0], std::filesystem::path("/ws/fx_usd_daily.bin"));
    EXPECT_TRUE(w.out.empty());
    EXPECT_TRUE(w.err.empty());
  }
}

TEST(FxLoader, ChoosesBetweenTheWorkspaceAndTheBuiltInCopy) {
  // Flipping one bit at byte 20 makes parsing report BadCrc.
  Bytes broken = encode_fx_table(table_with_last_day(5000));
  broken[20] ^= 1;
  const struct {
    const char* name;
    Bytes file;
    std::uint32_t chosen_last_day;
    std::vector<std::string> out, err;
  } cases[] = {
      {"newer",
       encode_fx_table(table_with_last_day(1001)),
       1001,
       {"[FX] using workspace override /ws/fx_usd_daily.bin (last_day 1001)"},
       {}},
      {"same last_day",
       encode_fx_table(table_with_last_day(1000, 0.5)),
       1000,
       {"[FX] using workspace override /ws/fx_usd_daily.bin (last_day 1000)"},
       {}},
      {"older",
       encode_fx_table(table_with_last_day(999)),
       1000,
       {},
       {"[FX] workspace override /ws/fx_usd_daily.bin is older than the embedded table "
        "(last_day 999 < 1000); using the embedded table"}},
      {"broken",
       broken,
       1000,
       {},
       {"[FX] workspace override /ws/fx_usd_daily.bin is invalid (BadCrc); using the embedded "
        "table"}},
      {"empty file",
       Bytes{},
       1000,
       {},
       {"[FX] workspace override /ws/fx_usd_daily.bin is invalid (Truncated); using the "
        "embedded table"}},
  };
  // Newer or equal last_day wins with a line on out. An older or invalid file keeps the built-in
  // copy and writes the reason to err; an empty file is Truncated.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorld w;
    w.folder = std::string("/ws");
    w.workspace_file = c.file;
    const FxRateTable t = load_fx_rate_table(w.env());
    EXPECT_EQ(t.last_day, c.chosen_last_day);
    EXPECT_EQ(w.out, c.out);
    EXPECT_EQ(w.err, c.err);
  }
  // The equal-day workspace copy really is the one in use (its EUR rate differs).
  FakeWorld w;
  w.folder = std::string("/ws");
  w.workspace_file = encode_fx_table(table_with_last_day(1000, 0.5));
  EXPECT_EQ(fx_rate_on_day(load_fx_rate_table(w.env()), "EUR", 1000), 0.5);
}

TEST(FxLoader, ABrokenBuiltInCopyGivesAnEmptyTable) {
  FakeWorld w;
  // Cutting the built-in bytes to 10 makes them unparsable, so the loader falls back to an empty
  // table with last_day 0.
  w.builtin.resize(10);
  const FxRateTable t = load_fx_rate_table(w.env());
  EXPECT_EQ(t.last_day, 0u);
  EXPECT_TRUE(t.series.empty());
  EXPECT_EQ(w.err, (std::vector<std::string>{
                       "[FX] embedded fx_usd_daily.bin is invalid (Truncated); using an empty "
                       "table"}));
  // Any valid workspace copy is then newer or equal.
  w.err.clear();
  w.folder = std::string("/ws");
  // Against that last_day 0 baseline, a workspace table of day 0 counts as equal and is used.
  w.workspace_file = encode_fx_table(table_with_last_day(0));
  EXPECT_EQ(load_fx_rate_table(w.env()).series.size(), 1u);
}

TEST(FxLoader, ReadsTheWorkspaceFileFromDisk) {
  const velmora::testing::TempDir scratch("fx");
  const std::filesystem::path& dir = scratch.path();
  const Bytes file = encode_fx_table(table_with_last_day(UINT32_MAX));
  {
    std::ofstream f(dir / "fx_usd_daily.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  std::vector<std::string> out;
  FxLoadEnvironment env;
  env.workspace_dir = [&dir]() -> std::expected<std::string, std::string> { return dir.string(); };
  env.out_line = [&out](std::string_view l) { out.emplace_back(l); };
  // Any line on err fails the test, so the file must be accepted outright.
  env.err_line = [](std::string_view l) { ADD_FAILURE() << l; };
  const FxRateTable t = load_fx_rate_table(env);  // the real built-in copy against the file
  // UINT32_MAX is the largest last_day, so the file is newer than any built-in copy.
  EXPECT_EQ(t.last_day, UINT32_MAX);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "[FX] using workspace override " + (dir / "fx_usd_daily.bin").string() +
                        " (last_day 4294967295)");
}

// The embedded table must hold ten series in this order with these first days and flags. Each
// series must be contiguous up to the table's last day.
TEST(FxLoader, TheEmbeddedCopyIsAValidTableOfTenCurrencies) {
  const auto t = parse_fx_table(embedded_fx_table_bytes());
  ASSERT_TRUE(t.has_value()) << to_string(t.error());
  const struct {
    std::string_view code;
    std::uint32_t first_day;
    std::uint8_t flag;
  } expected[] = {{"AUD", 12267, 0}, {"CAD", 12267, 0}, {"CHF", 12176, 0}, {"CZK", 16803, 1},
                  {"EUR", 12176, 0}, {"GBP", 12176, 0}, {"JPY", 12176, 0}, {"NOK", 12268, 0},
                  {"NZD", 12267, 0}, {"PLN", 13586, 1}};
  ASSERT_EQ(t->series.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const FxSeries& s = t->series[i];
    SCOPED_TRACE(s.code);
    EXPECT_EQ(s.code, expected[i].code);
    EXPECT_EQ(s.first_day, expected[i].first_day);
    EXPECT_EQ(s.flag, expected[i].flag);
    // Every series runs to the table's last day, one value per calendar day.
    EXPECT_EQ(s.first_day + s.values.size() - 1, t->last_day);
  }
  EXPECT_GE(t->last_day, velmora::common::days_from_civil(2025, 1, 1));
  // Recorded rates, not placeholders: EUR and JPY on 2020-01-02.
  const auto day = static_cast<std::uint32_t>(velmora::common::days_from_civil(2020, 1, 2));
  EXPECT_NEAR(*fx_rate_on_day(*t, "EUR", day), 0.89, 0.02);
  EXPECT_NEAR(*fx_rate_on_day(*t, "JPY", day), 108.5, 2.0);
}

// Eight threads call get at once while workspace_dir counts calls and sleeps. Exactly one load
// must happen and every thread must receive the same shared table.
TEST(FxTableHolder, LoadsOnceForConcurrentFirstUsers) {
  std::atomic<int> loads{0};
  const Bytes builtin = encode_fx_table(table_with_last_day(42));
  FxLoadEnvironment env;
  env.builtin = std::span<const std::uint8_t>(builtin);
  env.workspace_dir = [&loads]() -> std::expected<std::string, std::string> {
    ++loads;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window
    return std::unexpected(std::string("none"));
  };
  FxTableHolder holder;
  std::vector<SharedFxRateTable> seen(8);
  {
    // The jthreads join when this vector is destroyed at the block's end, so seen is complete
    // before the checks.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = holder.get(env); });
    }
  }
  EXPECT_EQ(loads.load(), 1);
  for (const SharedFxRateTable& t : seen) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t.get(), seen[0].get());
  }
  EXPECT_EQ(seen[0]->last_day, 42u);

  // Later calls never reload, whatever they pass.
  const Bytes other = encode_fx_table(table_with_last_day(99));
  // An environment with different built-in bytes and no workspace_dir still gets the cached table.
  FxLoadEnvironment later;
  later.builtin = std::span<const std::uint8_t>(other);
  EXPECT_EQ(holder.get(later).get(), seen[0].get());
  EXPECT_EQ(loads.load(), 1);
}

}  // namespace
}  // namespace zelk::core
