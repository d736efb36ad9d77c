// The launch-time checks of the arguments: dates, window, symbol, checkpoint, challenge and
// account parameters, each refusal with its exact text and in its fixed order.
#include "launch/resume_check.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/days.hpp"
#include "engine/engine_start.hpp"
#include "tests/checkpoints/saved_checkpoints.hpp"
#include "tests/engine/engine_fixtures.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::launch {
namespace {

constexpr std::int64_t kMar1 = 19'783 * common::kMsPerDay;  // 2024-03-01

// With start true a bare date means its midnight; with start false it means the day's last
// millisecond, kMar1 + kMsPerDay - 1, while a written time is taken exactly either way. Dots,
// surrounding spaces, one-digit month and day and a T separator are read. An impossible day, hour
// 24, seconds and empty text are refused, and the refusal quotes the text as given, spaces
// included.
TEST(ParseReplayDate, ReadsTheThreeFormsInUtc) {
  const struct {
    const char* text;
    bool start;
    std::expected<std::int64_t, std::string> ms;
  } cases[] = {
      {"2024-03-01", true, kMar1},
      {"2024.03.01", true, kMar1},
      {" 2024-03-01 ", true, kMar1},
      {"2024-03-01", false, kMar1 + common::kMsPerDay - 1},
      {"2024-03-01 10:00", false, kMar1 + 10 * 3'600'000},
      {"2024-03-01T10:05", true, kMar1 + 10 * 3'600'000 + 5 * 60'000},
      {"2024-3-1", true, kMar1},
      {"1969-12-31", true, -common::kMsPerDay},
      {"01/03/2024", true,
       std::unexpected("invalid date '01/03/2024': expected YYYY-MM-DD or YYYY-MM-DD HH:MM")},
      {" 2024-02-30 ", true,
       std::unexpected("invalid date ' 2024-02-30 ': expected YYYY-MM-DD or YYYY-MM-DD HH:MM")},
      {"2024-03-01 24:00", true,
       std::unexpected("invalid date '2024-03-01 24:00': expected YYYY-MM-DD or YYYY-MM-DD HH:MM")},
      {"2024-03-01 10:00:00", true,
       std::unexpected(
           "invalid date '2024-03-01 10:00:00': expected YYYY-MM-DD or YYYY-MM-DD HH:MM")},
      {"", true, std::unexpected("invalid date '': expected YYYY-MM-DD or YYYY-MM-DD HH:MM")},
  };
  // Streaming the text names the input behind any failure.
  for (const auto& c : cases) EXPECT_EQ(parse_replay_date(c.text, c.start), c.ms) << c.text;
}

// Gives a valid March window on a known symbol, so each test changes only the field it checks and
// leaves balance, leverage, lookback, checkpoint and challenge unset.
LaunchArguments args(std::string symbol = "EURUSD", std::string start = "2024-03-04",
                     std::string end = "2024-03-29") {
  LaunchArguments a;
  a.symbol = std::move(symbol);
  a.start_date = std::move(start);
  a.end_date = std::move(end);
  return a;
}

// Workspace lookup passed to the check. It always succeeds with the same path, and the checkpoint
// 'run1' in the order test is then reported as not found there.
std::expected<std::string, std::string> workspace() {
  return std::string("/nonexistent-workspace");
}

// Folds the result into one string so each case compares a single value. An unexpected acceptance
// then shows as "<accepted>" against the expected refusal, instead of error() being read from a
// success.
std::string refusal(const LaunchArguments& a) {
  auto r = check_checkpoint_resume(a, workspace);
  return r ? "<accepted>" : r.error();
}

// Each case passes every check before the one it targets and may break later ones, such as the
// too-long symbol rows. The expected text therefore shows the order: start date, end date, window,
// blank symbol, checkpoint, challenge id, the rule set's weekday minimum, symbol length, then
// balance, leverage and lookback.
TEST(CheckCheckpointResume, RefusesInItsFixedOrder) {
  const std::string too_long(33, 'A');
  // Copies the arguments, applies the edit and returns the copy, so an edited case can be written
  // inside the array's initializer.
  const auto with = [](LaunchArguments a, auto&& change) {
    change(a);
    return a;
  };
  // In the third case the end equals the start, and that is refused: the end must come strictly
  // after. Its empty symbol is never reached.
  const struct {
    LaunchArguments a;
    const char* text;
  } cases[] = {
      {args("EURUSD", "x", "y"), "invalid date 'x': expected YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {args("EURUSD", "2024-03-01", "y"),
       "invalid date 'y': expected YYYY-MM-DD or YYYY-MM-DD HH:MM"},
      {args("", "2024-03-01 10:00", "2024.03.01 10:00"),
       "end_date 2024.03.01 10:00 must be after start_date 2024-03-01 10:00"},
      {args(" \t"), "symbol must not be empty"},
      // The checkpoint comes before the challenge and the symbol's length.
      {with(args(too_long), [](auto& a) { a.resume_checkpoint = "run1"; }),
       "Checkpoint 'run1' was not found. It may have been moved or deleted."},
      {with(args(too_long), [](auto& a) { a.challenge_id = "nope"; }),
       "Unknown challenge rule set."},
      {with(args(too_long),
            [](auto& a) {
              a.challenge_id = "ftmo_style_2step_100k";
              // Ending on the 5th leaves the 2 weekdays named in the message, below this rule
              // set's minimum of 4. The symbol is still too long, so the weekday check must run
              // before the length check.
              a.end_date = "2024-03-05";
            }),
       "The selected window contains only 2 weekday(s) (Monday to Friday, UTC), fewer than the "
       "minimum of 4 trading day(s) this rule set requires. This is a lower-bound sanity check "
       "only; it does not promise the minimum number of trading days is achievable in the "
       "window."},
      {args(too_long), "symbol 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' is too long"},
      {with(args(), [](auto& a) { a.starting_balance = 0; }),
       "Session launch blocked: Starting balance must be between $1 and $10,000,000."},
      {with(args(), [](auto& a) { a.leverage = -5; }),
       "Session launch blocked: Leverage must be between 1:1 and 1:1000."},
      {with(args(), [](auto& a) { a.preload_days = -1; }),
       "Session launch blocked: Lookback must be 0 days or more."},
  };
  // The symbol identifies the failing case.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.a), c.text) << c.a.symbol;
}

// The check normalizes what it is given: " eurusd " becomes "EURUSD", "2024.03.04" becomes kMar1 +
// 3 days, and the end "2024-03-29 10:30" becomes kMar1 + 28 days + 10.5 hours. Without a
// challenge, both challenge fields stay empty.
TEST(CheckCheckpointResume, AnswersTheSessionParameters) {
  auto a = args(" eurusd ", "2024.03.04", "2024-03-29 10:30");
  a.starting_balance = 25'000;
  a.leverage = 30;
  a.preload_days = 7;
  auto p = check_checkpoint_resume(a, workspace);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->symbol, "EURUSD");
  EXPECT_EQ(p->start_msc, kMar1 + 3 * common::kMsPerDay);
  EXPECT_EQ(p->end_msc, kMar1 + 28 * common::kMsPerDay + 10 * 3'600'000 + 30 * 60'000);
  EXPECT_EQ(p->balance, 25'000);
  EXPECT_EQ(p->leverage, 30);
  EXPECT_EQ(p->preload_days, 7);
  EXPECT_FALSE(p->challenge);
  EXPECT_FALSE(p->challenge_balance);

  // Defaults for absent values; a blank checkpoint and challenge mean none.
  auto b = args();
  b.resume_checkpoint = "  ";
  b.challenge_id = " ";
  auto q = check_checkpoint_resume(b, workspace);
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->balance, 10'000);
  EXPECT_EQ(q->leverage, 100);
  EXPECT_EQ(q->preload_days, 0);
  EXPECT_FALSE(q->resume_frame);
}

// A challenge's rule set supplies balance 100,000 and leverage 100. A zero balance and a leverage
// of 5,000, which are refused without a challenge, therefore pass here. The rule set is found by
// the trimmed id, while the plan keeps challenge_id exactly as given, spaces included.
TEST(CheckCheckpointResume, AChallengeBringsItsOwnBalanceAndLeverage) {
  auto a = args();
  a.challenge_id = " ftmo_style_2step_100k ";
  a.starting_balance = 0;  // not checked: the rule set's balance is the session's
  a.leverage = 5'000;
  auto p = check_checkpoint_resume(a, workspace);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->challenge);
  EXPECT_EQ(p->challenge->rule_set->id, "ftmo_style_2step_100k");
  EXPECT_EQ(p->challenge_balance, 100'000);
  EXPECT_EQ(p->challenge_leverage, 100);
  EXPECT_EQ(p->challenge_id, " ftmo_style_2step_100k ");
}

// A frame saved as "run1" is resumed with a lowercase, padded symbol and a padded name, and both
// match after trimming. The plan carries the saved frame itself: its session id, time, account and
// its 3 deals.
TEST(CheckCheckpointResume, ResumesASavedCheckpointOfTheLaunchSymbol) {
  velmora::testing::CheckpointWorkspace ws;
  domain::StateFrame saved = velmora::testing::session_frame("resumed_s1", 4, 3);
  saved.session_start_msc = kMar1 + 3 * common::kMsPerDay;
  saved.sim_time_msc = saved.session_start_msc + 5 * 3'600'000;  // inside the launch window
  saved.account.initial_balance = 12'345;
  saved.account.leverage = 50;
  ws.save(saved, "run1");

  auto a = args(" eurusd ");
  a.resume_checkpoint = " run1 ";
  a.starting_balance = 0;  // not checked: the checkpoint brings its account
  auto p = check_checkpoint_resume(a, ws.workspace_fn());
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE(p->resume_frame);
  EXPECT_EQ(p->resume_frame->persistent_session_id, "resumed_s1");
  EXPECT_EQ(p->resume_frame->sim_time_msc, saved.sim_time_msc);
  EXPECT_EQ(p->resume_frame->account.initial_balance, 12'345);
  EXPECT_EQ(p->resume_frame->deals.size(), 3u);
  EXPECT_FALSE(p->challenge);

  // Each refusal changes one thing from the accepted launch: another symbol, an added challenge, a
  // name that climbs out of the workspace, or a name never saved.
  const struct {
    std::string symbol;
    std::optional<std::string> checkpoint;
    std::optional<std::string> challenge;
    const char* text;
  } refusals[] = {
      {"GBPUSD", "run1", std::nullopt,
       "Checkpoint 'run1' was saved on EURUSD; the launch symbol is GBPUSD."},
      {"EURUSD", "run1", "ftmo_style_2step_100k",
       "A challenge starts a fresh session. Choose None to resume this checkpoint."},
      {"EURUSD", "../run1", std::nullopt, "Invalid checkpoint name."},
      {"EURUSD", "run2", std::nullopt,
       "Checkpoint 'run2' was not found. It may have been moved or deleted."},
  };
  for (const auto& c : refusals) {
    auto b = args(c.symbol);
    b.resume_checkpoint = c.checkpoint;
    b.challenge_id = c.challenge;
    auto r = check_checkpoint_resume(b, ws.workspace_fn());
    // Every row sets a checkpoint, so dereferencing it for the trace message is defined.
    EXPECT_EQ(r ? "<accepted>" : r.error(), c.text) << c.symbol << " " << *c.checkpoint;
  }
}

// A checkpoint with one spare ticket for each close resumes, and its session closes every row
// under a ticket of its own: the tickets left stay held for those closes, so a new order is
// refused rather than allowed to take one of them.
TEST(CheckCheckpointResume, TicketsJustInsideTheRangeResumeAndCloseUnderTicketsOfTheirOwn) {
  // The deal takes kTop - 4, the two positions take kTop - 3 and kTop - 2, and the next free
  // ticket is kTop - 1. Only kTop - 1 and kTop are left: exactly two tickets for the two
  // positions' closing deals.
  constexpr std::uint64_t kTop = zelk::core::kLastTicket;
  velmora::testing::CheckpointWorkspace ws;
  domain::StateFrame saved = velmora::testing::session_frame("near_the_top", 4, 1);
  saved.session_start_msc = kMar1 + 3 * common::kMsPerDay;
  saved.sim_time_msc = saved.session_start_msc + 5 * 3'600'000;
  auto deals = velmora::testing::deals_of(1);
  deals[0].ticket = kTop - 4;
  velmora::testing::set_deals(saved, std::move(deals));
  for (const auto& [ticket, side] : {std::pair{kTop - 3, domain::VirtualOrderType::Buy},
                                     std::pair{kTop - 2, domain::VirtualOrderType::Sell}}) {
    domain::VirtualPosition p;
    p.ticket = ticket;
    p.symbol = "EURUSD";
    p.pos_type = side;
    p.volume = 0.1;
    p.open_price = 1.1;
    p.open_time_msc = saved.session_start_msc;
    saved.positions.push_back(p);
  }
  saved.next_ticket_seq = kTop - 1;
  ws.save(saved, "near_the_top");

  auto a = args();
  a.resume_checkpoint = "near_the_top";
  auto plan = check_checkpoint_resume(a, ws.workspace_fn());
  ASSERT_TRUE(plan) << plan.error();
  // The engine is built from the plan's resume frame, which shows that the checkpoint's ticket
  // state carries into the broker account.
  engine::EngineStart start = engine::testing::start_at(saved.sim_time_msc);
  start.checkpoint_frame = std::move(plan->resume_frame);
  engine::testing::ManualClocks clocks;
  engine::EngineParts parts = engine::build_engine(std::move(start), clocks.clocks());
  zelk::core::BrokerAccount& account = parts.state.account;

  // The broker takes time both as whole seconds and in milliseconds. Dividing by 1000 keeps both
  // at the same instant.
  const auto seconds = static_cast<std::uint32_t>(saved.sim_time_msc / 1000);
  const auto opened = zelk::core::broker_open_order(account, {.symbol = "EURUSD",
                                                              .volume = 0.1,
                                                              .price = 1.1001,
                                                              .seconds = seconds,
                                                              .time_msc = saved.sim_time_msc,
                                                              .bid = 1.1,
                                                              .ask = 1.1001});
  // Both remaining tickets are held for the closes, so the new order has none to take.
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), zelk::core::BrokerErrorKind::TicketsExhausted);

  // The two closes use the two held tickets in turn, so the deal list reads kTop - 4, kTop - 1,
  // kTop.
  EXPECT_EQ(
      zelk::core::broker_close_all(
          account, {.bid = 1.1, .ask = 1.1001, .seconds = seconds, .time_msc = saved.sim_time_msc},
          domain::DealCloseReason::Manual),
      2u);
  std::vector<std::uint64_t> tickets;
  for (const auto& d : account.deals) tickets.push_back(d.ticket);
  EXPECT_EQ(tickets, (std::vector<std::uint64_t>{kTop - 4, kTop - 1, kTop}));
}

}  // namespace
}  // namespace velmora::launch
