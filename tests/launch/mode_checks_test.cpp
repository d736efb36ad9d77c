// The launch's guard cells and its two small checks: a running session of either mode, and the
// challenge id.
#include "launch/mode_checks.hpp"

#include <gtest/gtest.h>

#include "launch/launch_cells.hpp"
#include "launch_fixture.hpp"

namespace velmora::launch {
namespace {

// A running engine as the check sees it: only its mode cell matters.
class ModeOnlyEngine : public engine::EngineHandles {
 public:
  // Keeps the raw byte, which session_mode casts unchecked; in the table below 1 reads as a
  // running MT5 session, 2 as a Chart session, and 0 leaves the choice to the chart flag.
  explicit ModeOnlyEngine(std::uint8_t mode) : mode_(mode) {}
  void signal_stop() override {}
  engine::SessionMode session_mode() const override {
    return static_cast<engine::SessionMode>(mode_);
  }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }

 private:
  std::uint8_t mode_;
};

// Clears the process-wide cells before and after each test, so an engine, session id or link flag
// set in one test is gone in the next; the no-engine test depends on starting clean.
class ModeConflict : public ::testing::Test {
 protected:
  void SetUp() override { testing::reset_process_cells(); }
  void TearDown() override { testing::reset_process_cells(); }
};

// The comparisons below are exact, so each text must match the check's wording byte for byte.
constexpr const char* kChartRunningMt5Launch =
    "A Chart simulation session is already active. End the current session before launching in "
    "MT5.";
constexpr const char* kMt5Running =
    "An MT5 simulation session is already active. End the current session before launching in "
    "Chart mode.";
constexpr const char* kSameChart =
    "A Chart simulation session is already active. End the current session before launching "
    "another.";
constexpr const char* kSameMt5 =
    "A MT5 simulation session is already active. End the current session before launching "
    "another.";

// Reading the table: with mode 0 the chart flag picks the running mode, true for Chart and false
// for MT5, and the text then depends on whether the launch is of the same mode; for example {0,
// true, false} is a Chart session met by an MT5 launch.
TEST_F(ModeConflict, NamesTheRunningSessionByItsModeCellElseByTheChartFlag) {
  const struct {
    std::uint8_t mode;
    bool chart_flag;
    bool launching_chart;
    const char* text;
  } cases[] = {
      {1, false, true, kMt5Running}, {1, true, true, kMt5Running},  // the cell wins over the flag
      {1, false, false, kSameMt5},   {2, false, false, kChartRunningMt5Launch},
      {2, false, true, kSameChart},  {0, true, false, kChartRunningMt5Launch},
      {0, true, true, kSameChart},   {0, false, true, kMt5Running},
      {0, false, false, kSameMt5},
  };
  for (const auto& c : cases) {
    // Installing replaces the previous case's engine, so the cases need no reset between them.
    engine::install_engine_handles(std::make_shared<ModeOnlyEngine>(c.mode));
    const auto r = check_launch_mode_conflict(c.launching_chart, [&] { return c.chart_flag; });
    // Every case has an engine installed, so every case is a conflict; the mode is streamed
    // through int because a uint8_t would print as a character.
    ASSERT_FALSE(r) << int(c.mode);
    EXPECT_EQ(r.error(), c.text) << int(c.mode) << c.chart_flag << c.launching_chart;
  }
}

TEST_F(ModeConflict, WithoutAnEngineOnlyATerminalSessionOnAConnectedLinkStopsAChartLaunch) {
  const auto no_flag = [] { return false; };
  EXPECT_TRUE(check_launch_mode_conflict(true, no_flag));
  EXPECT_TRUE(check_launch_mode_conflict(false, no_flag));
  // A session id alone does not block a Chart launch; the link must also be connected.
  link::current_session_id().store(77);
  EXPECT_TRUE(check_launch_mode_conflict(true, no_flag));  // the link is down
  link::terminal_link_connected().store(true);
  EXPECT_EQ(check_launch_mode_conflict(true, no_flag).error(), kMt5Running);
  // The terminal answers an MT5 launch itself.
  EXPECT_TRUE(check_launch_mode_conflict(false, no_flag));
}

TEST(ChallengeId, MustNameABuiltInRuleSetExactlyAfterTrimming) {
  const struct {
    std::optional<std::string> id;
    bool ok;
  } cases[] = {
      {std::nullopt, true},
      {"   ", true},
      {"ftmo_style_2step_100k", true},
      {" velmora_trailing_training_100k ", true},
      {"FTMO_style_2step_100k", false},
      {"ftmo_style_2step_100k_x", false},
  };
  for (const auto& c : cases) {
    const auto r = check_launch_challenge_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id.value_or("<none>");
    if (!r) {
      EXPECT_EQ(r.error(), "Unknown challenge rule set.");
    }
  }
}

TEST(LaunchRequestId, JoinsTheMillisecondAndAWrappingCounter) {
  // A launch id is the clock's millisecond shifted left 16 bits with a 16-bit counter in the low
  // bits; a fixed clock isolates the counter.
  const auto clock = [] { return std::int64_t{1'700'000'000'123}; };
  const std::uint64_t a = launch_request_id(clock);
  const std::uint64_t b = launch_request_id(clock);
  EXPECT_EQ(a >> 16, 1'700'000'000'123u);
  EXPECT_EQ(b >> 16, a >> 16);
  EXPECT_EQ(b & 0xFFFF, ((a & 0xFFFF) + 1) & 0xFFFF);
  // After 65,536 draws the counter is back where it was.
  for (int i = 0; i < 65'535; ++i) (void)launch_request_id(clock);
  EXPECT_EQ(launch_request_id(clock), b);
  // The counter is read before the clock.
  std::uint16_t seen_at_clock = 0;
  // The clock itself draws an id: if the outer call took counter n before calling the clock, the
  // inner draw gets n+1; had the clock come first, the inner would take n and the outer n+1.
  const std::uint64_t c = launch_request_id([&] {
    seen_at_clock = static_cast<std::uint16_t>(launch_request_id(clock) & 0xFFFF);
    return std::int64_t{5};
  });
  EXPECT_EQ(static_cast<std::uint16_t>((c & 0xFFFF) + 1), seen_at_clock);
}

// Each id is the larger of the clock and the last id plus one, stored back into the cell; a
// negative clock yields last+1, and at UINT64_MAX the id stays there instead of wrapping to 0.
TEST(EngineSessionId, RisesStrictlyAndNeverBelowTheClock) {
  // This test has no fixture, so it zeroes the process-wide cell itself, here and at the end.
  last_engine_session_id().store(0);
  EXPECT_EQ(next_engine_session_id(1'000), 1'000u);
  EXPECT_EQ(next_engine_session_id(1'000), 1'001u);  // the same millisecond
  EXPECT_EQ(next_engine_session_id(900), 1'002u);    // the clock stepped back
  EXPECT_EQ(next_engine_session_id(5'000), 5'000u);
  EXPECT_EQ(next_engine_session_id(-3), 5'001u);
  last_engine_session_id().store(UINT64_MAX);
  EXPECT_EQ(next_engine_session_id(1), UINT64_MAX);
  last_engine_session_id().store(0);
}

TEST(LaunchGuard, AdmitsOneHolderAndIsReleasedWithIt) {
  launch_in_progress().store(false);
  {
    // take succeeds only while launch_in_progress is false and sets it; after the move the moved
    // guard owns the release, which happens when it leaves the block.
    auto first = LaunchGuard::take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(LaunchGuard::take());
    auto moved = std::move(*first);
    first.reset();  // the moved-from guard releases nothing
    EXPECT_TRUE(launch_in_progress().load());
  }
  EXPECT_FALSE(launch_in_progress().load());
}

}  // namespace
}  // namespace velmora::launch
