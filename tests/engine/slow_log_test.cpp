/*
 * Tests the stall probe and the slow log writer through the text they put on the error stream and
 * into the log file. One log_engine_stall call runs three checks in a fixed order: a follower
 * backpressure line on the 51st congested pass in a row, a deals snapshot line for large or resent
 * lists at most once per second, and a slow pass line above 100 ms. append_engine_slow_log echoes
 * each line to stderr and appends it to a file in the workspace folder, which is resolved once per
 * process and starts over past kSlowLogCap. The fixture resets that process-wide state around each
 * test.
 */
#include "engine/slow_log.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/days.hpp"
#include "support/temp_dir.hpp"

namespace velmora::engine {
namespace {

// A fixed wall time in milliseconds; it shows up as ts=1700000000000 in expected lines.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Read in binary so the expected text, newlines included, is compared byte for byte.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A pass that crosses no threshold.
StallPass quiet_pass(PassSource source = PassSource::Pacing) {
  StallPass pass;
  pass.source = source;
  return pass;
}

// Setting any single congestion flag makes a pass count as congested.
StallPass congested_pass() {
  StallPass pass;
  pass.timings.deals = true;
  return pass;
}

// A line is expected for 500 rows or more, or for a resend that carries at least one row.
StallPass deals_pass(std::uint64_t rows, bool resend) {
  StallPass pass;
  pass.timings.elements = rows;
  pass.timings.resend = resend;
  return pass;
}

// Every test starts with the process-wide path and file forgotten, the workspace folder being a
// fresh scratch folder.
class SlowLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset first because the path is kept for the process; otherwise a previous test's folder
    // would be reused.
    reset_engine_slow_log();
    set_slow_log_workspace_source(
        [folder = dir_.path()]() -> std::expected<std::string, std::string> {
          return folder.string();
        });
  }
  void TearDown() override {
    // Clearing the source keeps later tests from resolving through this test's folder, which dir_
    // removes.
    set_slow_log_workspace_source(nullptr);
    reset_engine_slow_log();
  }

  std::filesystem::path log_path() const { return dir_.path() / "velmora-engine-slow.log"; }
  std::string log_text() const { return read_text(log_path()); }

  // What one probe call writes to the error stream.
  static std::string probe(ProbeState& state, const StallPass& pass, std::uint64_t now = kNow,
                           const StallSizes& sizes = {}) {
    ::testing::internal::CaptureStderr();
    // The probe writes each line to stderr and to the log; only the stderr copy is captured here.
    log_engine_stall(state, pass, sizes, now);
    return ::testing::internal::GetCapturedStderr();
  }
  static std::string append(std::string_view line) {
    ::testing::internal::CaptureStderr();
    append_engine_slow_log(line);
    return ::testing::internal::GetCapturedStderr();
  }

  velmora::testing::TempDir dir_{"slowlog"};
};

TEST_F(SlowLog, SlowPassLineOnlyAboveOneHundredMilliseconds) {
  StallPass pass;
  pass.source = PassSource::Pacing;
  pass.changed = true;
  pass.execute_ms = 60.0;
  pass.timings.ui_ms = 10.0;
  pass.timings.positions_ms = 10.0;
  pass.timings.deals_ms = 10.0;
  pass.timings.pipe_sync_ms = 5.0;
  pass.timings.other_ms = 5.0;
  // These six counters appear in line order as lineage_ms, prune_ms, keyframe_cold,
  // keyframe_refresh, keyframe_scans and keyframe_dropped; the sizes below become
  // journal_entries=3, forks=1, lineage_depth=2, keyframes=4, ring_frames=5.
  pass.counters = {1.25, 0.5, 1, 2, 3, 4};
  const StallSizes sizes{3, 1, 2, 4, 5};
  ProbeState state;
  // execute 60 plus the five timing parts 10+10+10+5+5 gives a total of exactly 100.000, and the
  // threshold is strictly above that, so nothing is written and no file is created.
  EXPECT_EQ(probe(state, pass, kNow, sizes), "") << "exactly 100.000 ms is not slow";
  EXPECT_FALSE(std::filesystem::exists(log_path()));

  // Raising one part to 5.001 makes emit_ms 40.001 and total_ms 100.001, just over the threshold.
  pass.timings.other_ms = 5.001;
  const std::string line =
      "[stall] ts=1700000000000 branch=pacing mutated=true execute_ms=60.000 emit_ms=40.001"
      " ui_ms=10.000 positions_ms=10.000 deals_ms=10.000 pipe_sync_ms=5.000 other_ms=5.001"
      " total_ms=100.001 journal_entries=3 forks=1 lineage_depth=2 keyframes=4 ring_frames=5"
      " lineage_ms=1.250 prune_ms=0.500 keyframe_cold=1 keyframe_refresh=2 keyframe_scans=3"
      " keyframe_dropped=4\n";
  EXPECT_EQ(probe(state, pass, kNow, sizes), line);
  EXPECT_EQ(log_text(), line);
}

TEST_F(SlowLog, SlowPassLineShapeFollowsTheBranch) {
  struct Case {
    const char* name;
    PassSource source;
    std::optional<std::string_view> label;
    std::string head;  // the line between the time and " execute_ms="
  };
  // Ingress lines carry the action label, state query lines drop mutated, and terminal lines add
  // inputs and drag_applied.
  const std::vector<Case> cases = {
      {"ingress with its action", PassSource::Ingress, "ClosePosition",
       " branch=ingress action=ClosePosition mutated=true"},
      {"pointer report", PassSource::Ingress, "chart_report_pointer_price",
       " branch=ingress action=chart_report_pointer_price mutated=true"},
      {"state query", PassSource::StateQuery, std::nullopt, " branch=state_query"},
      {"terminal", PassSource::Terminal, std::nullopt,
       " branch=terminal mutated=true inputs=1234 drag_applied=true"},
      {"pacing", PassSource::Pacing, std::nullopt, " branch=pacing mutated=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StallPass pass;
    pass.source = c.source;
    pass.label = c.label;
    pass.changed = true;
    pass.execute_ms = 250.5;
    // Drained inputs and drag are set in every case, but only the terminal shape prints them.
    pass.drained_inputs = 1234;
    pass.drag_applied = true;
    ProbeState state;
    const std::string out = probe(state, pass, 42);
    // No timing parts are set, so emit_ms is 0 and total_ms equals execute_ms.
    const std::string prefix = "[stall] ts=42" + c.head + " execute_ms=250.500 emit_ms=0.000 ";
    EXPECT_EQ(out.substr(0, prefix.size()), prefix);
    EXPECT_NE(out.find(" total_ms=250.500 journal_entries=0 "), std::string::npos) << out;
  }
}

TEST_F(SlowLog, FollowerBackpressureAfterFiftyOneCongestedPassesInARow) {
  ProbeState state;
  std::string out;
  // Fifty congested passes write nothing and only raise the counter to 50.
  for (int i = 0; i < 50; ++i) out += probe(state, congested_pass());
  EXPECT_EQ(out, "");
  EXPECT_EQ(state.backpressure_turns, 50u);
  const std::string line =
      "[stall] ts=1700000000000 follower_backpressure turns=51 envelope=false positions=false"
      " deals=true display=false\n";
  // The 51st pass writes the line with turns=51 and sets the counter back to 0.
  EXPECT_EQ(probe(state, congested_pass()), line);
  EXPECT_EQ(state.backpressure_turns, 0u);
  EXPECT_EQ(log_text(), line);

  // A clear pass starts the count again.
  for (int i = 0; i < 50; ++i) out += probe(state, congested_pass());
  // After 50 more congested passes, one quiet pass resets the counter, so the next 50 again end at
  // 50 with no line.
  out += probe(state, quiet_pass());
  for (int i = 0; i < 50; ++i) out += probe(state, congested_pass());
  EXPECT_EQ(out, "");
  EXPECT_EQ(state.backpressure_turns, 50u);
}

TEST_F(SlowLog, EveryCongestionFlagCountsAndIsReported) {
  struct Case {
    // A pointer to member lets one loop set each flag in turn.
    bool PublishTimings::*flag;
    const char* flags;
  };
  const Case cases[] = {
      {&PublishTimings::envelope, "envelope=true positions=false deals=false display=false"},
      {&PublishTimings::positions, "envelope=false positions=true deals=false display=false"},
      {&PublishTimings::deals, "envelope=false positions=false deals=true display=false"},
      {&PublishTimings::display, "envelope=false positions=false deals=false display=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ProbeState state;
    StallPass pass;
    pass.timings.*c.flag = true;
    std::string out;
    // Each case uses a fresh state, so exactly one line appears, on the 51st pass.
    for (int i = 0; i < 51; ++i) out += probe(state, pass, 7);
    EXPECT_EQ(out, std::string("[stall] ts=7 follower_backpressure turns=51 ") + c.flags + "\n");
  }
}

TEST_F(SlowLog, DealsSnapshotLineForLargeOrResentListsAtMostOncePerSecond) {
  struct Case {
    const char* name;
    std::uint64_t rows;
    bool resend;
    bool line;
  };
  // 500 rows is the first size that writes; a resend needs at least one row.
  const Case cases[] = {
      {"499 rows", 499, false, false},
      {"500 rows", 500, false, true},
      {"a resent small list", 3, true, true},
      {"an empty resend", 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeState state;
    const std::string out = probe(state, deals_pass(c.rows, c.resend));
    const std::string expected =
        "[stall] ts=1700000000000 deals_snapshot elements=" + std::to_string(c.rows) +
        " resend=" + (c.resend ? "true" : "false") + "\n";
    EXPECT_EQ(out, c.line ? expected : "");
    // The throttle time is stamped only when a line is actually written.
    EXPECT_EQ(state.last_deals_line_wall_msc.has_value(), c.line);
  }

  ProbeState state;
  EXPECT_NE(probe(state, deals_pass(500, false), kNow), "");
  // 300 ms and 999 ms after a written line nothing is written, even for a larger resent list; at
  // exactly 1,000 ms a line is written and the stamp moves there.
  EXPECT_EQ(probe(state, deals_pass(500, false), kNow + 300), "");
  EXPECT_EQ(probe(state, deals_pass(800, true), kNow + 999), "");
  EXPECT_EQ(probe(state, deals_pass(500, false), kNow + 1'000),
            "[stall] ts=1700000001000 deals_snapshot elements=500 resend=false\n");
  EXPECT_EQ(state.last_deals_line_wall_msc, kNow + 1'000);
}

TEST_F(SlowLog, ChecksAreIndependentAndWriteInOrder) {
  ProbeState state;
  // Preloading 50 turns makes this single congested pass the 51st.
  state.backpressure_turns = 50;
  StallPass pass = deals_pass(600, false);
  pass.timings.envelope = true;
  pass.source = PassSource::StateQuery;
  // 101 ms is over the slow threshold, so all three checks write from one call.
  pass.execute_ms = 101;
  const std::string out = probe(state, pass, 5);
  const auto backpressure = out.find(" follower_backpressure ");
  const auto deals = out.find(" deals_snapshot ");
  const auto slow = out.find(" branch=state_query ");
  ASSERT_NE(backpressure, std::string::npos) << out;
  ASSERT_NE(deals, std::string::npos) << out;
  ASSERT_NE(slow, std::string::npos) << out;
  // Lines come out as backpressure, then deals snapshot, then slow pass, and the file holds the
  // same text.
  EXPECT_LT(backpressure, deals);
  EXPECT_LT(deals, slow);
  EXPECT_EQ(log_text(), out);
}

TEST_F(SlowLog, StartsOverWhenALineWouldPassOneMebibyte) {
  // kSlowLogCap is 1,048,576 bytes, so 1,048,476 held plus this 100-byte line fills it exactly,
  // and one more held byte would pass it.
  const std::string line(99, 'x');  // 100 bytes with its newline
  struct Case {
    const char* name;
    std::size_t held;
    bool starts_over;
  };
  const Case cases[] = {
      {"the line fits exactly", 1'048'476, false},
      {"one byte too many", 1'048'477, true},
      {"1,048,500 bytes held", 1'048'500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resetting makes each case reopen the file and see the size written just before.
    reset_engine_slow_log();
    {
      std::ofstream out(log_path(), std::ios::binary | std::ios::trunc);
      out << std::string(c.held, 'o');
    }
    EXPECT_EQ(append(line), line + "\n");
    const std::string text = log_text();
    if (c.starts_over) {
      EXPECT_EQ(text, line + "\n");
    } else {
      ASSERT_EQ(text.size(), kSlowLogCap);
      EXPECT_EQ(text.substr(c.held), line + "\n");
    }
  }
}

// Opening keeps what the file already holds instead of truncating it.
TEST_F(SlowLog, AppendsAfterWhatTheFileAlreadyHolds) {
  {
    std::ofstream out(log_path(), std::ios::binary);
    out << "[stall] ts=1 from an earlier run\n";
  }
  append("[stall] ts=2 one");
  append("[stall] ts=3 two");
  EXPECT_EQ(log_text(), "[stall] ts=1 from an earlier run\n[stall] ts=2 one\n[stall] ts=3 two\n");
}

TEST_F(SlowLog, WithoutAWorkspaceFolderLinesGoToTheErrorStreamOnly) {
  int asked = 0;
  // The source reports an error; the count checks how often it is asked.
  set_slow_log_workspace_source([&asked]() -> std::expected<std::string, std::string> {
    ++asked;
    return std::unexpected("Permission denied (os error 13)");
  });
  // A failed lookup leaves no path; lines still reach stderr, and the failure is kept for the
  // process rather than retried.
  EXPECT_EQ(engine_slow_log_path(), std::nullopt);
  EXPECT_EQ(append("[stall] ts=1 a"), "[stall] ts=1 a\n");
  EXPECT_EQ(append("[stall] ts=2 b"), "[stall] ts=2 b\n");
  EXPECT_EQ(asked, 1) << "the path is resolved once";
  EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(SlowLog, PathIsResolvedOncePerProcess) {
  const auto first = engine_slow_log_path();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, log_path());
  // Installing a new source after the first resolution does not change the path.
  velmora::testing::TempDir other("slowlog-other");
  set_slow_log_workspace_source(
      [folder = other.path()]() -> std::expected<std::string, std::string> {
        return folder.string();
      });
  EXPECT_EQ(engine_slow_log_path(), first) << "a later workspace folder is not followed";
}

TEST_F(SlowLog, UnopenableFileIsReportedWithEachLineAndTriedAgain) {
  // A directory in place of the file makes opening fail; each append then echoes its line followed
  // by an unavailable notice naming the path.
  std::filesystem::create_directory(log_path());  // a folder where the file should be
  const std::string unavailable =
      "[EngineLoop] S0.4 slow log unavailable: " + log_path().string() + "\n";
  EXPECT_EQ(append("[stall] ts=1 a"), "[stall] ts=1 a\n" + unavailable);
  EXPECT_EQ(append("[stall] ts=2 b"), "[stall] ts=2 b\n" + unavailable);

  // Once the directory is gone, the next append opens the file, so a failed open is not
  // remembered.
  std::filesystem::remove(log_path());
  EXPECT_EQ(append("[stall] ts=3 c"), "[stall] ts=3 c\n");
  EXPECT_EQ(log_text(), "[stall] ts=3 c\n");
}

TEST_F(SlowLog, OpenKeepsTheFirstFileOpen) {
  // Both calls return true, but the second keeps the first file, creates nothing elsewhere, and
  // later lines go to the first path.
  EXPECT_TRUE(open_engine_slow_log(log_path()));
  velmora::testing::TempDir other("slowlog-other");
  EXPECT_TRUE(open_engine_slow_log(other.path() / "elsewhere.log"));
  EXPECT_FALSE(std::filesystem::exists(other.path() / "elsewhere.log"));
  append("[stall] ts=1 a");
  EXPECT_EQ(log_text(), "[stall] ts=1 a\n");
}

TEST(SlowLogClock, WallClockIsInMillisecondsSince1970) {
  // The bounds only check that the clock counts milliseconds since 1970 and not seconds or
  // microseconds.
  const std::uint64_t now = static_cast<std::uint64_t>(common::now_utc_ms());
  EXPECT_GT(now, 1'600'000'000'000u);  // after September 2020
  EXPECT_LT(now, 4'102'444'800'000u);  // before 2100
}

}  // namespace
}  // namespace velmora::engine
