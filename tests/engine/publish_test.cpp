// The publish step after a loop pass: the throttled domain update, the checkpoint hand-over, the
// terminal's time-sync command and lists behind their gates, and the calendar window, checked on
// an engine state built as a launch builds it, with the terminal link's channels stood in by the
// test's own.
#include "engine/publish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "engine/actions.hpp"
#include "engine/checkpoint_port.hpp"
#include "engine/engine_cell.hpp"
#include "engine/frames.hpp"
#include "engine/requests.hpp"
#include "engine_fixtures.hpp"
#include "link/link_cells.hpp"
#include "zelk_core/broker.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;
namespace act = domain::actions;
namespace core = zelk::core;
namespace proto = velmora::protocol;

// Session id that `mt5_start` gives the engine; list heads and time-sync commands are checked
// against it to show which session the publish step stamps.
constexpr std::uint64_t kTerminalSession = 55;

// One outbound channel of the terminal link as the test holds it.
template <class T>
struct Lane {
  // Makes a bounded channel of the given capacity and keeps both ends, so the test reads as the
  // link's consumer whatever the publish step offers.
  explicit Lane(std::size_t capacity) {
    auto [tx, rx] = common::make_channel<T>(capacity);
    sender = std::move(tx);
    receiver = std::move(rx);
  }
  // Takes everything queued so far without blocking, so each check sees only what was sent since
  // the previous drain; a check that expects nothing must follow a drain.
  std::vector<T> drain() {
    std::vector<T> out;
    while (auto v = receiver.try_receive()) out.push_back(std::move(*v));
    return out;
  }
  // Fills the free slots, so that the next offer finds the channel full.
  void fill() {
    // Offers default-constructed values until `try_send` refuses one; those fillers are later
    // drained and thrown away, never checked.
    while (sender.try_send(T{})) {
    }
  }
  common::Sender<T> sender;
  common::Receiver<T> receiver;
  // `senders()` hands out this lane's sender only while this is true, and a null pointer
  // otherwise.
  bool published = true;  // false: the link's cell is still empty
};

// Five lanes sized with the link's own capacities, so `fill()` reaches the same full state the
// real link's channels would.
struct Terminal {
  Lane<proto::PipeCommand> command{link::kCommandCapacity};
  Lane<link::PositionsTransfer> positions{link::kSnapshotCapacity};
  Lane<link::DealsList> deals{link::kSnapshotCapacity};
  Lane<link::DisplayListTransfer> display{link::kSnapshotCapacity};
  Lane<proto::CalendarSnapshot> calendar{link::kSnapshotCapacity};

  // Pointers into the lanes, so this `Terminal` must outlive every publish that uses them; the
  // fixtures own one next to the context that calls this on each publish, so flipping `published`
  // takes effect on the next publish.
  TerminalSenders senders() {
    const auto cell = [](auto& lane) { return lane.published ? &lane.sender : nullptr; };
    return {cell(command), cell(positions), cell(deals), cell(display), cell(calendar)};
  }
  // Discards whatever each lane holds, for checks that only care about one lane or for a clean
  // start.
  void drain_all() {
    (void)command.drain();
    (void)positions.drain();
    (void)deals.drain();
    (void)display.drain();
    (void)calendar.drain();
  }
};

// Start at `kT0` in Mt5 mode with the fixed terminal session; every engine in this file is built
// from it unless a test changes a field afterwards.
EngineStart mt5_start() {
  EngineStart s = start_at(kT0);
  s.mode = SessionMode::Mt5;
  s.terminal_session_id = kTerminalSession;
  return s;
}

// The process-wide values the step reads start from a known place, and a test's checkpoint port
// and autosave switch do not outlive it.
void reset_process_cells() {
  // Called from both SetUp and TearDown, so a connected flag, learnt session, port or autosave
  // source left by one test cannot change the next test's outcome.
  link::terminal_link_connected().store(false);
  link::current_session_id().store(0);
  install_checkpoint_port({});
  set_autosave_source(nullptr);
}

std::uint64_t open_buy(EngineState& s, double stop = 0) {
  // One-lot EURUSD buy opened at the ask at `kT0`; `stop` is passed as the stop loss and defaults
  // to 0.
  auto ticket = core::broker_open_order(s.account, {.symbol = "EURUSD",
                                                    .side = core::VirtualOrderType::Buy,
                                                    .volume = 1.0,
                                                    .price = 1.1001,
                                                    .stop_loss = stop,
                                                    .take_profit = 0,
                                                    .seconds = kT0 / 1000,
                                                    .time_msc = kT0,
                                                    .bid = 1.1000,
                                                    .ask = 1.1001});
  // EXPECT rather than ASSERT because ASSERT needs a void function; on failure the caller
  // continues with ticket 0.
  EXPECT_TRUE(ticket);
  return ticket.value_or(0);
}

// Runs `publish_engine_state` directly on a state built as a launch builds it, with the fixture's
// own context, bookkeeping and the current generation.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override { reset_process_cells(); }
  void TearDown() override { reset_process_cells(); }

  EngineState& state() { return parts_.state; }
  // Both flags default to true, so most tests get past the domain-update throttle; the returned
  // timings' flags are read as "this item is still pending" after a refused or impossible offer.
  PublishTimings publish(bool changed = true, bool force = true) {
    PublishTimings timings;
    publish_engine_state(state(), context_, engine_generation(), book_, changed, force, timings);
    return timings;
  }
  // The replay clock moves and a frame shows it.
  void clock_to(std::int64_t sim_time_msc) {
    // The frame is captured right after the time is set, as a loop pass would do.
    state().sim_time_msc = sim_time_msc;
    capture_engine_frame(state());
  }

  // Manual clocks: wall time moves only through `advance_wall`, which the throttle and time-sync
  // tests depend on.
  ManualClocks clocks_;
  EventLog events_;
  Terminal terminal_;
  // Declared after `clocks_`, `events_` and `terminal_`, which it and `context_` use, so those
  // members are already built when these initializers run.
  EngineParts parts_ = build_engine(mt5_start(), clocks_.clocks());
  PublishContext context_{.emit = events_.sink(), .mode = SessionMode::Mt5, .terminal = [this] {
                            return terminal_.senders();
                          }};
  // Carries what the step remembers between passes; a fresh value makes the next publish behave as
  // a new loop's first one.
  PublishBookkeeping book_;
};

// ---- the domain update ----

TEST_F(Publish, DomainUpdatesAreThrottledToOneIn32MsUnlessForced) {
  // Each row moves the wall clock by `wall_step` and then publishes; `events` is the running total
  // expected. The first event goes out at 0 ms. After 10 then 22 ms, exactly 32 ms have passed and
  // nothing goes; 8 ms more makes 40 and the second event goes. Then +0, +1000, -5000 and +4000
  // bring the clock back to 40 ms, 0 ms after the last event. The forced pass sends a third, and
  // 33 ms later a fourth.
  const struct {
    const char* what;
    std::int64_t wall_step;
    bool changed, force;
    std::size_t events;
  } steps[] = {
      {"a forced changed pass", 0, true, true, 1},
      {"10 ms later", 10, true, false, 1},
      {"exactly 32 ms after", 22, true, false, 1},
      {"40 ms after", 8, true, false, 2},
      {"a forced pass that changed nothing", 0, false, true, 2},
      {"an unforced pass that changed nothing, much later", 1'000, false, false, 2},
      {"the wall clock set back: counts as 0 ms", -5'000, true, false, 2},
      {"... still behind the last event", 4'000, true, false, 2},
      {"forced passes still go out", 0, true, true, 3},
      {"33 ms after that one", 33, true, false, 4},
  };
  for (const auto& s : steps) {
    clocks_.advance_wall(s.wall_step);
    (void)publish(s.changed, s.force);
    EXPECT_EQ(events_.count(kDomainUpdateEvent), s.events) << s.what;
  }
  // The last emitted update carries the newest frame's domain revision.
  EXPECT_EQ(events_.frames().back().domain_revision, state().frames.newest().domain_revision);
}

TEST_F(Publish, ALoopOfAnEndedSessionPublishesNothingAtAll) {
  queue_checkpoint_request(state().checkpoint_requests, CheckpointRequest{"kept"});
  PublishTimings timings;
  // A generation other than the current one: the step must leave events, lanes, the checkpoint
  // queue and the timings untouched.
  publish_engine_state(state(), context_, engine_generation() + 1, book_, true, true, timings);
  EXPECT_EQ(events_.count(kDomainUpdateEvent), 0u);
  EXPECT_TRUE(terminal_.positions.drain().empty());
  EXPECT_EQ(state().checkpoint_requests.size(), 1u) << "not even the queue is drained";
  EXPECT_EQ(timings.other_ms, 0.0);
}

// ---- the terminal ----

TEST_F(Publish, TimeSyncGapsFollowTheReplaySpeed) {
  // Pairs bracket each boundary: speeds 1 to 5 give 16 ms, 6 to 20 give 200 ms, and 21 upward give
  // 250 ms.
  const struct {
    std::uint32_t speed;
    std::int64_t gap;
  } cases[] = {{1, 16}, {5, 16}, {6, 200}, {20, 200}, {21, 250}, {3'000, 250}};
  for (const auto& c : cases) {
    EXPECT_EQ(time_sync_gap_ms(c.speed), c.gap) << c.speed;
    // Fresh bookkeeping and empty lanes, so the previous case's last sent time and leftover
    // commands cannot affect this case.
    book_ = {};
    terminal_.drain_all();
    state().speed_multiplier = c.speed;
    clock_to(kT0 + 1'000);
    publish(true, true);  // forced: whatever the gap
    auto sent = terminal_.command.drain();
    ASSERT_EQ(sent.size(), 1u) << c.speed;
    // The time sync names the terminal session and carries the replay time in ms as `param2`, here
    // `kT0 + 1'000`.
    EXPECT_EQ(sent[0], (proto::PipeCommand{.session_id = kTerminalSession,
                                           .cmd = 5,
                                           .auto_points = 0,
                                           .ticket = 0,
                                           .param1 = 0.0,
                                           .param2 = static_cast<double>(kT0 + 1'000)}));
    // A new replay time, so there is something to send. Then the wall clock stops one ms short of
    // the gap: at speed 6 nothing goes after 199 ms, and the command goes at 200 ms. The gap is
    // therefore reached when elapsed equals it.
    clock_to(kT0 + 2'000);
    clocks_.advance_wall(c.gap - 1);
    publish(true, false);
    EXPECT_TRUE(terminal_.command.drain().empty()) << "before the gap at " << c.speed;
    clocks_.advance_wall(1);
    publish(true, false);
    EXPECT_EQ(terminal_.command.drain().size(), 1u) << "at the gap at " << c.speed;
    // Forcing gets past the gap but not past the check that this time was already sent.
    publish(true, true);
    EXPECT_TRUE(terminal_.command.drain().empty()) << "the same time is not sent twice";
  }
}

TEST_F(Publish, PositionsAreSentWhenTheyChangeAndRetriedUntilTaken) {
  const std::uint64_t ticket = open_buy(state(), 1.0950);
  capture_engine_frame(state());
  publish();
  auto sent = terminal_.positions.drain();
  ASSERT_EQ(sent.size(), 1u);
  // The first chunk's body starts with the list head: the session, the newest frame's domain
  // revision and the item count.
  const auto head = proto::read_list_head(sent[0][0].body);
  EXPECT_EQ(head.session_id, kTerminalSession);
  EXPECT_EQ(head.revision, state().frames.newest().domain_revision);
  EXPECT_EQ(head.total_count, 1u);

  // Only the profit changes, so the positions gate stays shut; the stop-loss change below opens
  // it.
  state().account.positions[0].current_profit = 42;
  capture_engine_frame(state());
  publish();
  EXPECT_TRUE(terminal_.positions.drain().empty()) << "profit alone is not sent";

  state().account.positions[0].sl = 1.0960;
  capture_engine_frame(state());
  // With no room, the step reports positions as still pending and keeps the gate open. After the
  // drain, the next publish resends without a new frame and clears the flag.
  terminal_.positions.fill();
  EXPECT_TRUE(publish().positions) << "a full channel";
  (void)terminal_.positions.drain();
  PublishTimings timings = publish();
  EXPECT_FALSE(timings.positions);
  sent = terminal_.positions.drain();
  ASSERT_EQ(sent.size(), 1u) << "the gate stayed: the next publish sends it";
  // Decodes the item carried in the second chunk's body to show that the resent list has the new
  // stop loss.
  EXPECT_EQ(proto::decode_position_item(
                std::span<const std::uint8_t, 64>(sent[0][1].body.data() + 112, 64))
                .sl,
            1.0960);

  // With the lane's cell unset, positions also stay pending, as they do with a full channel.
  terminal_.positions.published = false;
  state().account.positions[0].sl = 1.0970;
  capture_engine_frame(state());
  EXPECT_TRUE(publish().positions) << "the link's cell still empty";
  EXPECT_EQ(ticket, state().account.positions[0].ticket);
}

TEST_F(Publish, TheDisplayListIsResentAfterARefusedDrag) {
  open_buy(state(), 1.0950);
  capture_engine_frame(state());
  publish();
  EXPECT_EQ(terminal_.display.drain().size(), 1u);
  publish();
  EXPECT_TRUE(terminal_.display.drain().empty()) << "unchanged";

  // A drag was refused: the list goes again so that the line returns to its old price.
  state().display_refresh_pending = 1;
  // While the channel stays full, every publish reports the display list pending and leaves
  // `display_refresh_pending` at 1; only a delivered list clears it.
  terminal_.display.fill();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(publish().display) << "full, publish " << i;
    EXPECT_EQ(state().display_refresh_pending, 1u) << "kept while the channel is full";
  }
  (void)terminal_.display.drain();
  EXPECT_FALSE(publish().display);
  auto sent = terminal_.display.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(state().display_refresh_pending, 0u);
  const auto head = proto::read_list_head(sent[0][0].body);
  EXPECT_EQ(head.session_id, kTerminalSession);
  // 2: one entry line and one stop-loss line for the single position.
  EXPECT_EQ(head.total_count, 2u);  // the entry line and the stop-loss line

  // Without the link's cell the list is dropped without a flag, and sent once the cell is set.
  terminal_.display.published = false;
  state().account.positions[0].sl = 1.0960;
  EXPECT_FALSE(publish().display);
  terminal_.display.published = true;
  publish();
  EXPECT_EQ(terminal_.display.drain().size(), 1u);
}

TEST_F(Publish, DealsGoWhenTheirKeyMovesAndAgainAfterAStepBack) {
  publish();
  auto deals = terminal_.deals.drain();
  // Even with no deals, the first publish of a session sends an empty deals list.
  ASSERT_EQ(deals.size(), 1u) << "the first publish of a session sends the (empty) deals";
  EXPECT_TRUE(deals[0].empty());
  publish();
  EXPECT_TRUE(terminal_.deals.drain().empty());

  // The buy is opened and closed without a frame in between, so the first frame to show it already
  // holds the closing deal.
  const std::uint64_t ticket = open_buy(state());
  ASSERT_TRUE(core::broker_close_position(
      state().account, {.ticket = ticket, .price = 1.1010, .seconds = 1, .time_msc = kT0 + 5}));
  // The clock moves forward, so this publish also sends a time sync; the test drains that and the
  // other lanes below.
  clock_to(kT0 + 10'000);
  PublishTimings timings = publish();
  deals = terminal_.deals.drain();
  ASSERT_EQ(deals.size(), 1u);
  ASSERT_EQ(deals[0].size(), 1u);
  EXPECT_EQ(deals[0][0].position_ticket, ticket);
  // `elements` counts the single deal sent; `resend` stays false because the clock only moved
  // forward.
  EXPECT_EQ(timings.elements, 1u);
  EXPECT_FALSE(timings.resend);
  (void)terminal_.command.drain();
  (void)terminal_.positions.drain();
  (void)terminal_.display.drain();

  // A rewind served as a request: STEP_BACKWARD with the new time, every list again.
  clock_to(kT0 + 4'000);
  timings = publish(true, true);
  const auto commands = terminal_.command.drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].cmd, 6);
  EXPECT_EQ(commands[0].param2, static_cast<double>(kT0 + 4'000));
  EXPECT_TRUE(timings.resend);
  EXPECT_EQ(terminal_.deals.drain().size(), 1u);
  EXPECT_EQ(terminal_.positions.drain().size(), 1u);
  EXPECT_EQ(terminal_.display.drain().size(), 1u);

  // A full command channel: the time is not sent, and the next publish tries again.
  clock_to(kT0 + 5'000);
  terminal_.command.fill();
  // A refused time command is reported through `envelope`, and the same time goes out on the next
  // publish.
  EXPECT_TRUE(publish().envelope);
  (void)terminal_.command.drain();
  publish();
  EXPECT_EQ(terminal_.command.drain().size(), 1u);
}

TEST_F(Publish, AReconnectedTerminalOrAnotherSessionGetsEveryListAgain) {
  publish();
  terminal_.drain_all();
  publish();
  EXPECT_TRUE(terminal_.positions.drain().empty());

  // The step notices the flag's change from false to true, not the flag itself: the second publish
  // below sends nothing while the flag stays true.
  link::terminal_link_connected().store(true);  // a terminal connected since the last publish
  publish();
  EXPECT_EQ(terminal_.positions.drain().size(), 1u);
  EXPECT_EQ(terminal_.deals.drain().size(), 1u);
  EXPECT_EQ(terminal_.display.drain().size(), 1u);
  EXPECT_EQ(terminal_.calendar.drain().size(), 1u) << "the calendar window too";
  publish();
  EXPECT_TRUE(terminal_.positions.drain().empty()) << "only on the rising edge";
  EXPECT_TRUE(terminal_.calendar.drain().empty());

  // A changed terminal session counts like a reconnect: every list goes again, stamped with the
  // new id.
  state().terminal_session_id = 56;
  publish();
  const auto sent = terminal_.positions.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(proto::read_list_head(sent[0][0].body).session_id, 56u);
}

TEST_F(Publish, WithoutATerminalSessionTheListsGoWithSessionZeroAndNoTimeSync) {
  // Session 0 means no terminal session of the engine's own: lists still go, stamped 0, but no
  // time sync.
  state().terminal_session_id = 0;
  clock_to(kT0 + 1'000);
  publish();
  EXPECT_TRUE(terminal_.command.drain().empty());
  const auto sent = terminal_.positions.drain();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(proto::read_list_head(sent[0][0].body).session_id, 0u);
  // A session the link learnt stands in for the missing one.
  link::current_session_id().store(77);
  clock_to(kT0 + 2'000);
  publish();
  const auto commands = terminal_.command.drain();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].session_id, 77u);
}

// In Chart mode all five terminal lanes stay empty, yet the calendar event and the windows' list
// still come out. The CPI event lies before the clock, so its actual shows.
TEST_F(Publish, ChartModeSendsTheTerminalNothingButTheWindowsTheirCalendar) {
  context_.mode = SessionMode::Chart;
  state().calendar = {{"USD", "CPI", "3.1", "3.0", "2.9", kT0 - 1'000, 3}};
  clock_to(kT0 + 1'000);
  publish();
  EXPECT_TRUE(terminal_.command.drain().empty());
  EXPECT_TRUE(terminal_.positions.drain().empty());
  EXPECT_TRUE(terminal_.deals.drain().empty());
  EXPECT_TRUE(terminal_.display.drain().empty());
  EXPECT_TRUE(terminal_.calendar.drain().empty());
  EXPECT_EQ(events_.count(kCalendarUpdateEvent), 1u);
  ASSERT_EQ(clone_calendar_events().size(), 1u);
  EXPECT_EQ(clone_calendar_events()[0].actual, "3.1");
}

// ---- the calendar window ----

domain::SessionCalendarEvent event_at(std::int64_t time_msc, std::string actual,
                                      std::string currency = "USD") {
  // Only the time, the actual figure and optionally the currency vary; the name, the other two
  // figures and the last field are fixed.
  return {std::move(currency), "Retail Sales", std::move(actual), "1.2", "1.0", time_msc, 2};
}

TEST_F(Publish, TheCalendarIsPublishedWhenTheWindowMovesOverAnEvent) {
  // Events at -2 days, +1 hour, +3 days and +9 days. At `kT0` the window takes the first three,
  // and A2 is still upcoming, so its actual reads "--".
  state().calendar = {event_at(kT0 - 2 * kDayMs, "A1"), event_at(kT0 + 3'600'000, "A2"),
                      event_at(kT0 + 3 * kDayMs, "A3"), event_at(kT0 + 9 * kDayMs, "A4")};
  publish();
  ASSERT_EQ(events_.count(kCalendarUpdateEvent), 1u);
  auto snapshots = terminal_.calendar.drain();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].session_id, 7'000u) << "the engine's own session id";
  EXPECT_EQ(snapshots[0].revision, 1u);
  EXPECT_EQ(snapshots[0].count, 3u);  // A4 lies beyond seven days
  EXPECT_THAT(snapshots[0].items[1].label, HasSubstr("[UPCOMING]"));
  auto rows = clone_calendar_events();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].actual, "--");

  // The calendar is republished only when the clock crosses an event's time or an event enters the
  // window. A4 enters at `kT0 + 2 days + 1 ms`, 7 days less 1 ms before it. Plain movement
  // publishes nothing, and each publish raises the snapshot revision by one.
  const struct {
    const char* what;
    std::int64_t clock;
    bool publishes;
  } moves[] = {
      {"half an hour on: nothing crossed", kT0 + 1'800'000, false},
      {"over A2's time: A2 released", kT0 + 3'600'000, true},
      {"on within the same counts", kT0 + 4'000'000, false},
      {"A4 enters the window", kT0 + 2 * kDayMs + 1, true},
      {"back before A2 (a rewind)", kT0, true},
  };
  // Running expected counts, starting from the publish above.
  std::size_t events = 1;
  std::uint64_t revision = 1;
  for (const auto& m : moves) {
    clock_to(m.clock);
    publish();
    events += m.publishes ? 1 : 0;
    revision += m.publishes ? 1 : 0;
    EXPECT_EQ(events_.count(kCalendarUpdateEvent), events) << m.what;
    snapshots = terminal_.calendar.drain();
    ASSERT_EQ(snapshots.size(), m.publishes ? 1u : 0u) << m.what;
    if (m.publishes) {
      EXPECT_EQ(snapshots[0].revision, revision) << m.what;
    }
  }
  rows = clone_calendar_events();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].actual, "--") << "hidden again after the rewind";
}

TEST_F(Publish, ANewSessionWithTheSameWindowPublishesItsCalendarAgain) {
  state().calendar = {event_at(kT0 - 1'000, "1.5")};
  publish();
  ASSERT_EQ(events_.count(kCalendarUpdateEvent), 1u);
  // The next session: a new state and a new loop (fresh bookkeeping), the same events.
  EngineParts next = build_engine(mt5_start(), clocks_.clocks());
  next.state.calendar = state().calendar;
  PublishBookkeeping next_book;
  PublishTimings timings;
  // The same `context_` and `events_` serve both sessions, so the count keeps adding up across
  // them; only the bookkeeping and the state are new.
  publish_engine_state(next.state, context_, engine_generation(), next_book, true, true, timings);
  EXPECT_EQ(events_.count(kCalendarUpdateEvent), 2u);
  // Within one session an unchanged list is not emitted again.
  next.state.calendar_list_revision += 1;
  publish_engine_state(next.state, context_, engine_generation(), next_book, true, true, timings);
  EXPECT_EQ(events_.count(kCalendarUpdateEvent), 2u);
}

TEST_F(Publish, AnEmptyCalendarIsPublishedOnceAsAnEmptyList) {
  publish();
  ASSERT_EQ(events_.count(kCalendarUpdateEvent), 1u);
  auto snapshots = terminal_.calendar.drain();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].count, 0u);
  // Ten days on, the window is still empty, so the empty list is not published again.
  clock_to(kT0 + 10 * kDayMs);
  publish();
  EXPECT_EQ(events_.count(kCalendarUpdateEvent), 1u);
}

TEST_F(Publish, ACalendarSnapshotThatFoundNoRoomIsOfferedAgain) {
  state().calendar = {event_at(kT0 - 1'000, "1.5")};
  // The first snapshot finds no room. After the drain, the next publish offers the same one-item
  // window again without any clock movement.
  terminal_.calendar.fill();
  publish();
  (void)terminal_.calendar.drain();
  publish();
  const auto snapshots = terminal_.calendar.drain();
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].count, 1u);
  publish();
  EXPECT_TRUE(terminal_.calendar.drain().empty()) << "once taken, not again";
}

// The product's promise, through the publish path: whatever the events and however the clock
// moves (forward, back, onto an event), no actual figure of an event after the clock reaches the
// windows' event, the published list or the terminal's snapshot.
TEST_F(Publish, NoFutureActualFigureLeavesThePublishStep) {
  // A fixed seed makes every round reproducible from its round number.
  std::mt19937_64 rng(20'250'314);
  const auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  for (int round = 0; round < 40; ++round) {
    // Each round is a fresh engine state and fresh bookkeeping, with 0 to 80 events within 12 days
    // either side of `kT0`, sorted by time.
    EngineParts session = build_engine(mt5_start(), clocks_.clocks());
    EngineState& s = session.state;
    PublishBookkeeping book;
    const std::size_t n = static_cast<std::size_t>(pick(0, 80));
    for (std::size_t i = 0; i < n; ++i) {
      s.calendar.push_back(
          event_at(kT0 + pick(-12 * kDayMs, 12 * kDayMs), "A#" + std::to_string(i) + "#"));
    }
    std::stable_sort(s.calendar.begin(), s.calendar.end(),
                     [](const auto& a, const auto& b) { return a.time_msc < b.time_msc; });
    for (int step = 0; step < 25; ++step) {
      std::int64_t clock = kT0 + pick(-14 * kDayMs, 14 * kDayMs);
      // About a third of the steps land within 1 ms of an event's time to exercise the
      // released/upcoming boundary; the other steps range over ±14 days.
      if (n > 0 && pick(0, 2) == 0) {
        clock = s.calendar[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(n) - 1))]
                    .time_msc +
                pick(-1, 1);
      }
      s.sim_time_msc = clock;
      capture_engine_frame(s);
      const std::size_t emitted = events_.count(kCalendarUpdateEvent);
      PublishTimings timings;
      publish_engine_state(s, context_, engine_generation(), book, true, true, timings);
      std::string texts;
      // The last payload is read only if this step emitted one; otherwise it would be an earlier
      // round's payload, whose events and times differ.
      if (events_.count(kCalendarUpdateEvent) > emitted)
        texts += events_.last(kCalendarUpdateEvent);
      texts += domain::chart_calendar_events_json(clone_calendar_events());
      for (const proto::CalendarSnapshot& snapshot : terminal_.calendar.drain()) {
        for (const proto::CalendarItem& item : snapshot.items) texts += item.label;
      }
      for (const auto& e : s.calendar) {
        // An event at exactly the clock counts as released, so only strictly later events are
        // checked.
        if (e.time_msc <= clock) continue;
        ASSERT_EQ(texts.find(e.actual), std::string::npos)
            << e.actual << " of an event after the clock " << clock << " (round " << round << ")";
      }
      // The other lanes are emptied every step so that none of them fills up over the rounds and
      // changes what the step offers.
      terminal_.drain_all();
    }
  }
}

// ---- checkpoints ----

// A checkpoint port that records what it is given; the engine task calls it.
struct RecordingPort {
  // The running engine calls the port from its own task, so the vectors are guarded; `taken()`
  // copies under the same lock.
  std::mutex mutex;
  std::vector<CheckpointSaveOrder> submitted;
  std::vector<CheckpointSaveOrder> written_inline;
  bool writer_gone = false;

  void install() {
    install_checkpoint_port(
        {.submit = [this](CheckpointSaveOrder order) -> std::optional<CheckpointSaveOrder> {
           std::lock_guard lock(mutex);
           // Giving the order back tells the step that the writer did not take it.
           if (writer_gone) return order;
           submitted.push_back(std::move(order));
           return std::nullopt;
         },
         .write_inline =
             [this](CheckpointSaveOrder order) {
               std::lock_guard lock(mutex);
               written_inline.push_back(std::move(order));
             },
         .flush = [](std::chrono::milliseconds) { return true; }});
  }
  std::vector<CheckpointSaveOrder> taken() {
    std::lock_guard lock(mutex);
    return submitted;
  }
};

// A `nullopt` name marks an automatic save; named saves carry their name.
std::vector<std::optional<std::string>> names_of(const CheckpointSaveOrder& order) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : order.requests) out.push_back(r.name);
  return out;
}

TEST_F(Publish, CheckpointSavesAreHandedOverAutomaticFirst) {
  RecordingPort port;
  port.install();
  auto& queue = state().checkpoint_requests;
  for (auto r : {CheckpointRequest{}, CheckpointRequest{"A"}, CheckpointRequest{},
                 CheckpointRequest{"B"}, CheckpointRequest{"A"}}) {
    queue_checkpoint_request(queue, r);
  }
  // The queue drops duplicates on arrival: a second automatic request, or a second one with the
  // same name.
  EXPECT_EQ(queue.size(), 3u) << "the second automatic and the second A are dropped on arrival";
  publish();
  ASSERT_EQ(port.submitted.size(), 1u);
  // One order per publish: the automatic save first, then the named saves in arrival order, all
  // from the newest frame.
  EXPECT_EQ(names_of(port.submitted[0]),
            (std::vector<std::optional<std::string>>{std::nullopt, "A", "B"}));
  EXPECT_EQ(port.submitted[0].frame, state().frames.newest());
  EXPECT_TRUE(queue.empty());

  queue_checkpoint_request(queue, {"A"});
  queue_checkpoint_request(queue, {});
  publish();
  ASSERT_EQ(port.submitted.size(), 2u);
  EXPECT_EQ(names_of(port.submitted[1]),
            (std::vector<std::optional<std::string>>{std::nullopt, "A"}));

  // Autosave off: only the named saves; only automatic ones make no order at all.
  set_autosave_source([] { return false; });
  queue_checkpoint_request(queue, {});
  queue_checkpoint_request(queue, {"C"});
  publish();
  ASSERT_EQ(port.submitted.size(), 3u);
  EXPECT_EQ(names_of(port.submitted[2]), (std::vector<std::optional<std::string>>{"C"}));
  queue_checkpoint_request(queue, {});
  publish();
  // With autosave off, a queue holding only an automatic request makes no order, yet that request
  // is still removed.
  EXPECT_EQ(port.submitted.size(), 3u);
  EXPECT_TRUE(queue.empty()) << "the automatic request is gone";
}

TEST_F(Publish, AGoneWriterMeansSavingInlineAndNoPortMeansNoSave) {
  RecordingPort port;
  port.writer_gone = true;
  port.install();
  queue_checkpoint_request(state().checkpoint_requests, {"named"});
  ::testing::internal::CaptureStderr();
  publish();
  // An order returned by `submit` is logged once to stderr and written inline through the same
  // port.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[EngineLoop] checkpoint writer unavailable; saving inline\n");
  ASSERT_EQ(port.written_inline.size(), 1u);
  EXPECT_EQ(names_of(port.written_inline[0]), (std::vector<std::optional<std::string>>{"named"}));

  // With an empty port the request is dropped: the queue empties and nothing is written.
  install_checkpoint_port({});
  queue_checkpoint_request(state().checkpoint_requests, {"dropped"});
  publish();
  EXPECT_TRUE(state().checkpoint_requests.empty());
  EXPECT_EQ(port.written_inline.size(), 1u);
}

TEST_F(Publish, ASaveAskedForBeforeTheFirstFrameWaitsForIt) {
  RecordingPort port;
  port.install();
  // The state is given a ring with no frame yet, so the request stays queued until a frame exists.
  state().frames = FrameRing{kFrameRingLimit, kFrameRingLimit};
  queue_checkpoint_request(state().checkpoint_requests, {"early"});
  publish();
  EXPECT_TRUE(port.submitted.empty());
  EXPECT_EQ(state().checkpoint_requests.size(), 1u);
  capture_engine_frame(state());
  publish();
  ASSERT_EQ(port.submitted.size(), 1u);
  EXPECT_EQ(names_of(port.submitted[0]), (std::vector<std::optional<std::string>>{"early"}));
}

// Concluding answers the asker, whose teardown may overtake the pass's publish; the session's
// last saves are on their way before that answer.
TEST_F(Publish, ConcludeSessionHandsItsSavesOverBeforeItAnswers) {
  open_buy(state());
  capture_engine_frame(state());
  queue_checkpoint_request(state().checkpoint_requests, {"before the end"});
  auto [reply, answer] = common::make_oneshot<domain::SimIntentResult>();
  bool answered_first = false;
  std::vector<CheckpointSaveOrder> submitted;
  install_checkpoint_port(
      {.submit = [&](CheckpointSaveOrder order) -> std::optional<CheckpointSaveOrder> {
         answered_first = answer.try_receive().has_value();
         submitted.push_back(std::move(order));
         return std::nullopt;
       },
       .write_inline = {},
       .flush = {}});
  (void)execute_sim_action(state(),
                           EngineRequest{intent_of(act::ConcludeSession{}), std::move(reply)});
  EXPECT_FALSE(answered_first);
  ASSERT_EQ(submitted.size(), 1u);
  // The pause's automatic save (the session held a position) and the named one, from the
  // conclusion's own frame.
  EXPECT_EQ(names_of(submitted[0]),
            (std::vector<std::optional<std::string>>{std::nullopt, "before the end"}));
  // The order is taken from the frame the conclusion itself produced.
  EXPECT_EQ(submitted[0].frame.domain_revision, state().frames.newest().domain_revision);
  EXPECT_TRUE(answer.try_receive().has_value());
  EXPECT_TRUE(state().checkpoint_requests.empty());
}

// ---- through the running engine ----

class PublishingSession : public ::testing::Test {
 protected:
  // Process cells are reset before and after each test, as in `Publish`.
  void SetUp() override {
    reset_process_cells();
    take_engine_handle();
  }
  // The test's handle is dropped first, then every engine started through `engines_` must stop;
  // one still running fails the test.
  void TearDown() override {
    handle_.reset();
    EXPECT_TRUE(engines_.stop_and_wait()) << "an engine loop outlives the test";
    reset_process_cells();
  }
  void start(EngineStart s) {
    // Kept through `engines_`, so TearDown can wait for this actor to stop.
    handle_ = engines_.keep(
        start_engine_actor(std::move(s), {.emit = events_.sink(),
                                          .clocks = clocks_.clocks(),
                                          .pacing_period = kPacingPeriod,
                                          .terminal = [this] { return terminal_.senders(); }}));
  }

  ManualClocks clocks_;
  EventLog events_;
  Terminal terminal_;
  std::shared_ptr<EngineHandle> handle_;
  StartedEngines engines_;
};

TEST_F(PublishingSession, TheSessionCalendarReachesTheWindowsAndTheTerminal) {
  EngineStart s = mt5_start();
  // Handed over out of order; the engine sorts them.
  s.calendar_events = {event_at(kT0 + 3'600'000, "0.9", "EUR"), event_at(kT0 - 60'000, "0.4")};
  start(std::move(s));
  ASSERT_TRUE(eventually([&] { return events_.count(kCalendarUpdateEvent) == 1; }));
  const std::string payload = events_.last(kCalendarUpdateEvent);
  EXPECT_THAT(payload, HasSubstr(R"("actual":"0.4")"));
  EXPECT_THAT(payload, Not(HasSubstr("0.9"))) << "an upcoming event shows no actual figure";
  const auto rows = clone_calendar_events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].time_msc, kT0 - 60'000);
  EXPECT_EQ(rows[1].currency, "EUR");

  std::vector<proto::CalendarSnapshot> snapshots;
  // Snapshots may arrive over several polls, so each drain is added to what earlier polls
  // collected.
  ASSERT_TRUE(eventually([&] {
    for (auto& snapshot : terminal_.calendar.drain()) snapshots.push_back(std::move(snapshot));
    return !snapshots.empty();
  }));
  ASSERT_EQ(snapshots[0].count, 2u);
  EXPECT_THAT(snapshots[0].items[0].label, HasSubstr("[RELEASED] USD: Retail Sales"));
  EXPECT_THAT(snapshots[0].items[1].label, HasSubstr("Actual: [Pending Release]"));
  // The terminal got the rest of the session too.
  EXPECT_TRUE(eventually([&] { return !terminal_.positions.drain().empty(); }));
  EXPECT_TRUE(eventually([&] { return !terminal_.display.drain().empty(); }));
}

TEST_F(PublishingSession, AConcludedSessionsLastSaveIsNeverLost) {
  RecordingPort port;
  port.install();
  EngineStart s = mt5_start();
  // The session starts from a checkpoint holding a buy, which is what makes the conclusion's
  // automatic save.
  s.checkpoint_frame = checkpoint_holding_a_buy(kT0, 1.0950);
  start(std::move(s));
  const auto result =
      run_task(send_engine_request(intent_of(act::ConcludeSession{}), handle_->request_sender()));
  EXPECT_TRUE(std::holds_alternative<domain::outcomes::Accepted>(result.outcome));
  // What the conclude command does at once with the answer: the teardown.
  take_engine_handle();
  // No waiting: the save was on its way before the answer.
  const auto taken = port.taken();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(names_of(taken[0]), (std::vector<std::optional<std::string>>{std::nullopt}));
}

}  // namespace
}  // namespace velmora::engine
