/*
 * Runs the inspect and coverage console commands end to end on archives written into scratch
 * folders. inspect and coverage call the command entry points with string streams and gather exit
 * code, stdout, stderr and fatal-callback text into a CommandRun. in_folder moves the process-wide
 * working folder so bare names and '.' resolve inside a scratch folder. The tests expect whole
 * report texts, exit codes 0, 101 and 1, and a bound on bytes read taken from /proc/self/io.
 */
#include "archive/console.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fixtures.hpp"

namespace velmora::archive {
namespace {

using namespace fixtures;  // NOLINT

// The result of one command run. fatal gathers every message passed to the fatal callback, one per
// line, and stays empty when the command never calls it.
struct CommandRun {
  int code = 0;
  std::string out;
  std::string err;
  std::string fatal;
};

// The callback captures r by reference, so several fatal messages accumulate in call order. An
// empty ws is forwarded unchanged when the test gives no workspace lookup.
CommandRun inspect(std::vector<std::string> operands, WorkspaceDirFn ws = {}) {
  std::ostringstream out;
  std::ostringstream err;
  CommandRun r;
  r.code = run_inspect_command(operands, out, err, ws,
                               [&](std::string_view m) { r.fatal += std::string(m) + "\n"; });
  r.out = out.str();
  r.err = err.str();
  return r;
}

CommandRun coverage(std::vector<std::string> operands) {
  std::ostringstream out;
  std::ostringstream err;
  CommandRun r;
  r.code = run_coverage_command(operands, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// Sets the working folder to dir while body runs and restores the previous one afterwards. The
// folder is process-wide, so every relative path resolves against dir in the meantime.
template <class F>
void in_folder(const std::filesystem::path& dir, F&& body) {
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(old);
}

// Three days of ticks: day 1 and 2 normal EURUSD quotes, day 3 holds one anomaly.
std::vector<aw::WriterTick> three_days() {
  // By tick(), the first time is 19'723 * 86'400 + 10 = 1704067210, and bid 109'876 at 5 digits
  // prints as 1.09876. The last spread, 112'000 - 110'500 = 1'500 points, prints as 0.01500.
  return {tick(19'723, 10, 109'876, 109'880), tick(19'723, 10, 109'870, 109'881),
          tick(19'724, 5, 110'012, 110'020), tick(19'725, 7, 110'500, 112'000)};
}

std::string report(const std::string& file, const std::string& digits, const std::string& total,
                   const std::string& bids, const std::string& asks, const std::string& spread,
                   const std::string& first, const std::string& last,
                   const std::string& anomalies) {
  return "[INSPECT] File: " + file + "\n[INSPECT] Digits: " + digits +
         "\n[INSPECT] Total Ticks: " + total + "\n[INSPECT] Min Bid: " + bids +
         "\n[INSPECT] Min Ask: " + asks + "\n[INSPECT] Max Spread: " + spread +
         "\n[INSPECT] First Tick: time=" + first + "\n[INSPECT] Last Tick:  time=" + last +
         "\n[INSPECT] Anomalies Found: " + anomalies + "\n";
}

TEST(InspectCommand, Reports) {
  TempDir dir;
  const auto normal = dir.write("n.zelk", aw::archive_from_ticks(three_days()));
  std::vector<aw::WriterTick> bad;
  for (std::uint32_t i = 0; i < 25; ++i)
    bad.push_back(tick(19'723, i, 250'000 + static_cast<std::int32_t>(i), 250'010));
  const auto anomalous = dir.write("a.zelk", aw::archive_from_ticks(bad));
  // A day range that runs backwards still exits 0, with zero ticks and every price and time
  // printed as zero.
  aw::ArchiveSpec backwards;
  backwards.start_day = 20;
  backwards.end_day = 10;
  const auto reversed = dir.write("r.zelk", aw::build_archive(backwards));
  // The third populated block fails to inflate: the report covers the first two days.
  auto spec = aw::spec_from_ticks(three_days(), {});
  // Day 19'726 reuses day 19'724's valid block, yet the expected total is 3, not 4. Reading stops
  // at the block that fails to inflate instead of skipping past it.
  spec.blocks[19'725] =
      aw::build_day_block(std::vector<std::uint8_t>{1, 2, 3}, 1, aw::BlockOptions::with_raw_len(4));
  spec.blocks[19'726] = spec.blocks[19'724];
  spec.end_day = 19'726;
  const auto broken = dir.write("b.zelk", aw::build_archive(spec));

  const std::string first = "1704067210 bid=1.09876 ask=1.09880";
  struct Case {
    std::filesystem::path file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {normal,
       report(normal.string(), "5", "4", "1.09870 | Max Bid: 1.10500", "1.09880 | Max Ask: 1.12000",
              "0.01500", first, "1704240007 bid=1.10500 ask=1.12000", "1") +
           "  [ANOMALY] Index 3: time=1704240007 bid=1.105 ask=1.12\n"},
      {reversed, report(reversed.string(), "5", "0", "0.00000 | Max Bid: 0.00000",
                        "0.00000 | Max Ask: 0.00000", "0.00000", "0 bid=0.00000 ask=0.00000",
                        "0 bid=0.00000 ask=0.00000", "0")},
      {broken,
       report(broken.string(), "5", "3", "1.09870 | Max Bid: 1.10012", "1.09880 | Max Ask: 1.10020",
              "0.00011", first, "1704153605 bid=1.10012 ask=1.10020", "0")},
  };
  for (const Case& c : cases) {
    const CommandRun r = inspect({c.file.string(), "ignored"});
    EXPECT_EQ(r.code, 0) << c.file;
    EXPECT_EQ(r.out, c.text) << c.file;
    EXPECT_EQ(r.fatal, "");
  }

  // All 25 ticks are counted, but only indices 0 through 9 get an [ANOMALY] line.
  const CommandRun many = inspect({anomalous.string()});
  EXPECT_THAT(many.out, ::testing::HasSubstr("[INSPECT] Anomalies Found: 25\n"));
  // Anomaly lines drop trailing zeros (2.5, 2.5001), unlike the fixed five decimals of the report
  // lines.
  EXPECT_THAT(many.out, ::testing::HasSubstr(
                            "  [ANOMALY] Index 0: time=1704067200 bid=2.5 ask=2.5001\n"
                            "  [ANOMALY] Index 1: time=1704067201 bid=2.50001 ask=2.5001\n"));
  EXPECT_THAT(many.out, ::testing::HasSubstr("Index 9: time=1704067209"));
  EXPECT_THAT(many.out, ::testing::Not(::testing::HasSubstr("Index 10:")));
}

TEST(InspectCommand, AnomalyRulesInOrder) {
  TempDir dir;
  // Low bid, crossed quote, wide spread, and two normal ticks: three anomaly lines.
  const std::vector<aw::WriterTick> t = {tick(5, 1, 40'000, 40'001), tick(5, 2, 110'000, 109'000),
                                         tick(5, 3, 110'000, 111'001), tick(5, 4, 110'000, 110'001),
                                         tick(5, 4, 199'990, 200'000)};
  // All ticks fall on day 5, so times are 432'000 + sec. The index is the tick's position in the
  // file, and the two normal ticks print nothing.
  const CommandRun r = inspect({dir.write("x.zelk", aw::archive_from_ticks(t)).string()});
  EXPECT_THAT(r.out, ::testing::EndsWith("[INSPECT] Anomalies Found: 3\n"
                                         "  [ANOMALY] Index 0: time=432001 bid=0.4 ask=0.40001\n"
                                         "  [ANOMALY] Index 1: time=432002 bid=1.1 ask=1.09\n"
                                         "  [ANOMALY] Index 2: time=432003 bid=1.1 ask=1.11001\n"));
}

// Each unreadable file gives exit 101, one fatal message with the fixed prefix, and empty stdout.
TEST(InspectCommand, FatalErrors) {
  TempDir dir;
  aw::ArchiveSpec v3;
  v3.version = 3;
  aw::ArchiveSpec magic;
  magic.magic = 0x01020304;
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {dir.write("short.zelk", std::vector<std::uint8_t>(19, 0)),
       "archive: file too short for header"},
      {dir.write("magic.zelk", aw::build_archive(magic)), "archive: bad magic"},
      {dir.write("v3.zelk", aw::build_archive(v3)), "archive: unsupported version 3 (expected 2)"},
      // System errors name the file.
      {dir.path() / "missing.zelk",
       (dir.path() / "missing.zelk").string() + ": No such file or directory (os error 2)"},
      {dir.path(), dir.path().string() + ": Is a directory (os error 21)"},
  };
  for (const auto& [file, text] : cases) {
    const CommandRun r = inspect({file.string()});
    EXPECT_EQ(r.code, 101) << file;
    EXPECT_EQ(r.fatal, "Failed to inspect archive: " + text + "\n") << file;
    EXPECT_EQ(r.out, "") << file;
  }
}

// Bytes this process has read through read-like system calls so far.
std::uint64_t bytes_read() {
  // rchar counts bytes passed through read-like system calls, whether cached or not, so it
  // measures what the reader asked for. Without an rchar entry the test fails and 0 is returned.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  ADD_FAILURE() << "no rchar in /proc/self/io";
  return 0;
}

// A claim of 1u << 30 bytes (1 GiB) must not be read or buffered whole: the run must stay under 1
// MiB of reads.
TEST(InspectCommand, BlocksClaimingHugePayloadsAreReadInBoundedSteps) {
  TempDir dir;
  // The last day's block claims 1 GiB of payload; the file is sparse, so the claim passes the
  // length check while almost nothing is on disk.
  constexpr std::uint32_t kClaim = 1u << 30;
  const auto last_day = aw::encode_tick_stream(std::vector<aw::WriterTick>{three_days().back()});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::string total;
  };
  // Zeros cannot inflate, which leaves 3 ticks. A real stream followed by zeros yields the day's
  // tick, 4 in all, so decoding ends with the stream instead of consuming the whole claim.
  const std::vector<Case> cases = {
      {"a hole where the stream should be", std::vector<std::uint8_t>(64, 0), "3"},
      {"the day's stream, then a hole", aw::zlib_compress(last_day), "4"},
  };
  for (const Case& c : cases) {
    auto spec = aw::spec_from_ticks(three_days(), {});
    aw::BlockOptions o;
    o.payload = c.payload;
    o.comp_len = kClaim;
    spec.blocks[19'725] = aw::build_day_block(last_day, 1, o);
    const auto bytes = aw::build_archive(spec);
    const auto path = dir.write("huge.zelk", bytes);
    // Replaces the built block's length with 16 + kClaim bytes. The growth is a sparse hole of
    // zeros, so the claim passes the length check with almost nothing on disk.
    std::filesystem::resize_file(path, bytes.size() - spec.blocks[19'725].size() + 16 + kClaim);

    const std::uint64_t before = bytes_read();
    const CommandRun r = inspect({path.string()});
    const std::uint64_t read = bytes_read() - before;
    EXPECT_EQ(r.code, 0) << c.name;
    EXPECT_THAT(r.out, ::testing::HasSubstr("[INSPECT] Total Ticks: " + c.total + "\n")) << c.name;
    EXPECT_LT(read, std::uint64_t{1} << 20) << c.name;
  }
}

// With no operand, inspect looks for sim_ticks_EURUSD.zelk in the workspace folder first and the
// working folder second, as the runs below show in turn.
TEST(InspectCommand, DefaultFile) {
  TempDir ws;
  TempDir cwd;
  const auto bytes = aw::archive_from_ticks(three_days());
  const WorkspaceDirFn workspace = [&]() -> std::expected<std::string, std::string> {
    return ws.path().string();
  };
  const WorkspaceDirFn broken = []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("no folder"));
  };
  in_folder(cwd.path(), [&] {
    // No archive anywhere: the failure names the file looked for last.
    const CommandRun none = inspect({}, workspace);
    EXPECT_EQ(none.code, 101);
    EXPECT_EQ(none.fatal,
              "Failed to inspect archive: sim_ticks_EURUSD.zelk: No such file or directory (os "
              "error 2)\n");
    // Only the working folder has the file, and the report gives it by its bare name.
    cwd.write("sim_ticks_EURUSD.zelk", bytes);
    EXPECT_THAT(inspect({}, workspace).out,
                ::testing::StartsWith("[INSPECT] File: sim_ticks_EURUSD.zelk\n"));
    // When the workspace lookup fails, the working-folder path gets a './' prefix.
    EXPECT_THAT(inspect({}, broken).out,
                ::testing::StartsWith("[INSPECT] File: ./sim_ticks_EURUSD.zelk\n"));
    // A copy in the workspace folder wins and is reported by its full path.
    ws.write("sim_ticks_EURUSD.zelk", bytes);
    EXPECT_THAT(inspect({}, workspace).out,
                ::testing::StartsWith(
                    "[INSPECT] File: " + (ws.path() / "sim_ticks_EURUSD.zelk").string() + "\n"));
  });
}

// EURUSD spans 19'723..19'732, 10 days with 4 populated, which gives 40.0%. XAUUSD spans
// 19'000..19'002, 3 days with 1 populated, which gives 33.3%. Rows follow symbol order, and each
// row is followed by its populated dates.
TEST(CoverageCommand, Table) {
  TempDir dir;
  aw::TickArchiveOptions o;
  o.start_day = 19'723;
  o.end_day = 19'732;
  o.reserve_full_table = false;
  const auto eur = aw::archive_from_ticks(
      std::vector<aw::WriterTick>{tick(19'723, 1, 1, 2), tick(19'725, 1, 1, 2),
                                  tick(19'726, 1, 1, 2), tick(19'732, 1, 1, 2)},
      o);
  dir.write("sim_ticks_EURUSD.zelk", eur);
  o.start_day = 19'000;
  o.end_day = 19'002;
  const auto gold = aw::archive_from_ticks(std::vector<aw::WriterTick>{tick(19'001, 1, 1, 2)}, o);
  dir.write("sim_ticks_XAUUSD.zelk", gold);
  const std::string d = dir.path().string();
  // Left-pads to 12 characters: a 300-byte file gives seven spaces, then '300 B'.
  auto size_cell = [](std::size_t n) {  // right-aligned in 12
    const std::string t = std::to_string(n) + " B";
    return std::string(12 - t.size(), ' ') + t;
  };
  const CommandRun r = coverage({d, "ignored"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  const std::string expected =
      "[INFO] Coverage scan of '" + d +
      "': found 2 archive(s)\n"
      "Symbol           Date Range             Available Days   Coverage    File Size  File\n" +
      std::string(96, '-') + "\n" +
      "EURUSD           2024-01-01 .. 2024-01-10              4      40.0% " +
      size_cell(eur.size()) + "  " + d + "/sim_ticks_EURUSD.zelk\n" +
      "  Populated: 2024-01-01, 2024-01-03, 2024-01-04, 2024-01-10\n" +
      "XAUUSD           2022-01-08 .. 2022-01-10              1      33.3% " +
      size_cell(gold.size()) + "  " + d + "/sim_ticks_XAUUSD.zelk\n" + "  Populated: 2022-01-09\n";
  EXPECT_EQ(r.out, expected);
}

// An empty folder exits 0 with one info line naming '.'. A folder that cannot be listed exits 1,
// leaves stdout empty and reports the system error on stderr.
TEST(CoverageCommand, EmptyFolderAndFailure) {
  TempDir dir;
  in_folder(dir.path(), [&] {
    const CommandRun r = coverage({});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "[INFO] No .zelk archives found in '.'\n");
  });
  const std::string missing = (dir.path() / "nope").string();
  const CommandRun r = coverage({missing});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "[ERROR] Coverage scan failed for '" + missing +
                       "': No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace velmora::archive
