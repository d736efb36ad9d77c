/*
 * Tests for how engine requests, state queries, chart pointer reports and purge targets behave
 * when the engine's queues are full, closed or missing, and for the relay that carries purge
 * targets to the terminal link. Each test builds an engine whose loop never runs, so nothing
 * drains its queues and the test fills them directly. Moving `EngineState` into a block-scoped
 * local and letting it die closes its ends of the channels. Chart reports go through process-wide
 * handles installed with `install_engine_handles`, and purge targets go through the process-wide
 * send slot set by `set_directive_purge_send`.
 */
#include "engine/requests.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/runtime.hpp"
#include "engine/engine_start.hpp"
#include "engine_fixtures.hpp"
#include "link/outbound.hpp"
#include "protocol/records.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::SimIntentResult;
namespace act = domain::actions;

// Gives the rejection reason, or a marker text when the outcome is not `Rejected`, so a failed
// `EXPECT_EQ` shows what came back.
std::string rejection(const SimIntentResult& r) {
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&r.outcome);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

// Builds the engine on manual clocks without starting its loop.
EngineParts idle_engine(EngineStart start = start_at(kT0)) {
  ManualClocks clocks;
  return build_engine(std::move(start), clocks.clocks());
}

TEST(SendEngineRequest, AFullQueueIsRefusedAtOnce) {
  EngineParts parts = idle_engine();
  std::vector<common::OneshotReceiver<SimIntentResult>> answers;
  auto requests = parts.handle->request_sender();
  // All 256 sends succeed, so the request queue holds 256 and the next one finds it full.
  for (int i = 0; i < 256; ++i) {
    auto [reply, answer] = common::make_oneshot<SimIntentResult>();
    ASSERT_TRUE(
        requests.try_send(EngineRequest{intent_of(act::SetSpeedMultiplier{}), std::move(reply)}));
    answers.push_back(std::move(answer));
  }
  domain::SimIntent intent = intent_of(act::SetSpeedMultiplier{.value = 3}, 41, 77);
  intent.origin = domain::IntentOrigin::Chart;
  // A refusal echoes the caller's request id, session and origin, but leaves seq and revision at
  // zero because the engine never saw the intent.
  const auto r = run_task(send_engine_request(intent, requests));
  EXPECT_EQ(rejection(r), "EngineBackpressure");
  EXPECT_EQ(r.client_request_id, 41u);
  EXPECT_EQ(r.session_id, 77u);  // the session the asker targeted
  EXPECT_EQ(r.origin, domain::IntentOrigin::Chart);
  EXPECT_EQ(r.engine_intent_seq, 0u);
  EXPECT_EQ(r.resulting_revision, 0u);
}

TEST(SendEngineRequest, ARequestTheEngineDropsEndsAsEngineDropped) {
  EngineParts parts = idle_engine();
  auto result = common::spawn_with_result(send_engine_request(
      intent_of(act::SetSpeedMultiplier{.value = 3}, 5, 7'000), parts.handle->request_sender()));
  // The engine takes the request and drops it unanswered (as an ending loop does).
  ASSERT_TRUE(eventually([&] {
    // Taking the request and letting it go out of scope drops its reply sender unanswered.
    auto taken = parts.state.requests.try_receive();
    return taken.has_value();
  }));
  auto r = result.blocking_receive();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(rejection(**r), "EngineDropped");
  // Unlike a backpressure refusal, a dropped request does not echo the intent: the origin is
  // `SystemScheduler` and the ids are zero, even though 5 and 7,000 were sent.
  EXPECT_EQ((*r)->origin, domain::IntentOrigin::SystemScheduler);
  EXPECT_EQ((*r)->client_request_id, 0u);
  EXPECT_EQ((*r)->session_id, 0u);
  EXPECT_EQ((*r)->engine_intent_seq, 0u);
  EXPECT_EQ((*r)->resulting_revision, 0u);

  // Once the engine state is gone, a request is refused at once.
  { EngineState gone = std::move(parts.state); }
  // A closed queue is reported the same way as a full one, as `EngineBackpressure`.
  EXPECT_EQ(rejection(run_task(send_engine_request(intent_of(act::SetSpeedMultiplier{}),
                                                   parts.handle->request_sender()))),
            "EngineBackpressure");
}

TEST(QueryEngineState, AFullOrClosedQueueGivesNoFrame) {
  EngineParts parts = idle_engine();
  std::vector<common::OneshotReceiver<std::optional<EngineFrame>>> waiting;
  auto queries = parts.handle->state_query_sender();
  // Sixteen queued queries fill the state-query queue, so the 17th gets no frame.
  for (int i = 0; i < 16; ++i) {
    auto [reply, answer] = common::make_oneshot<std::optional<EngineFrame>>();
    ASSERT_TRUE(queries.try_send(std::move(reply)));
    waiting.push_back(std::move(answer));
  }
  EXPECT_FALSE(run_task(query_engine_state(parts.handle)).has_value());  // the 17th
  { EngineState gone = std::move(parts.state); }
  EXPECT_FALSE(run_task(query_engine_state(parts.handle)).has_value());
  // Destroying the state dropped each queued reply sender, so every waiter ends with `nullopt`.
  for (auto& w : waiting) EXPECT_FALSE(w.blocking_receive().has_value());  // dropped unanswered
  // A null handle also gives no frame.
  EXPECT_FALSE(run_task(query_engine_state(nullptr)).has_value());
}

class ChartPointerReports : public ::testing::Test {
 protected:
  // Clears the process-wide handle so that later tests start in standby.
  void TearDown() override { take_engine_handle(); }
};

TEST_F(ChartPointerReports, AreCheckedBeforeTheyAreQueued) {
  // With no handle installed, a report is refused as standby.
  take_engine_handle();
  const ChartPointerPriceReport report{
      .session_id = 7'000, .revision = 3, .ticket = 1'000'001, .is_sl = true, .price = 1.09};
  EXPECT_EQ(chart_report_pointer_price(report).error(), "Engine is in standby");

  EngineStart mt5 = start_at(kT0);
  mt5.mode = SessionMode::Mt5;
  EngineParts mt5_engine = idle_engine(std::move(mt5));
  install_engine_handles(mt5_engine.handle);
  EXPECT_EQ(chart_report_pointer_price(report).error(),
            "Chart pointer input rejected while MT5 session is active");

  // An id whose low bits a JavaScript number cannot hold still names the session.
  EngineStart chart = start_at(kT0);
  // 2^53+1 cannot be held by a double and rounds to 2^53, so a report carrying 2^53 names this
  // session, while 2^53+4, which a double holds exactly, is stale.
  chart.engine_session_id = (std::uint64_t{1} << 53) + 1;
  EngineParts engine = idle_engine(std::move(chart));
  install_engine_handles(engine.handle);
  ChartPointerPriceReport same = report;
  same.session_id = std::uint64_t{1} << 53;
  EXPECT_TRUE(chart_report_pointer_price(same).has_value());
  ChartPointerPriceReport other = report;
  other.session_id = (std::uint64_t{1} << 53) + 4;
  EXPECT_EQ(chart_report_pointer_price(other).error(), "StaleSession");

  // With the report accepted above, this makes 256 queued, so the next one finds no capacity, and
  // the first one taken from the queue is that earlier report.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(chart_report_pointer_price(same).has_value());
  EXPECT_EQ(chart_report_pointer_price(same).error(), "no available capacity");
  auto first = engine.state.pointer_reports.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, same);
  { EngineState gone = std::move(engine.state); }
  // Once the state is gone, the same report fails as a closed channel rather than as a full one.
  EXPECT_EQ(chart_report_pointer_price(same).error(), "channel closed");
}

// The terminal link's directive-purge channel, as a test double that records what it is sent
// and, while held, waits like a link that does not drain.
class FakePurgeChannel {
 public:
  FakePurgeChannel() {
    // The gate starts open, so forwarded targets are recorded at once until `hold` is called.
    auto [tx, rx] = common::make_watch<bool>(true);
    open_ = std::move(tx);
    gate_ = std::move(rx);
  }
  // Unpublishes the replacement, whose lambda captures `this`, before the object goes away.
  ~FakePurgeChannel() { set_directive_purge_send(std::nullopt); }

  void install() {
    set_directive_purge_send(
        [this](std::uint64_t target) -> common::Task<std::expected<void, common::SendFailure>> {
          // Waits while the gate is false, and stops waiting if the watch sender is gone
          // (`changed` returns false).
          auto gate = gate_;
          while (!gate.get()) {
            if (!co_await gate.changed()) break;
          }
          std::lock_guard lock(mutex_);
          got_.push_back(target);
          // The target is recorded first, so `got` sees every call even though each one reports
          // failure.
          co_return std::unexpected(common::SendFailure::Closed);  // a closed link changes nothing
        });
  }
  void hold() { (void)open_.send(false); }
  void release() { (void)open_.send(true); }
  std::vector<std::uint64_t> got() {
    std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  common::WatchSender<bool> open_;
  common::WatchReceiver<bool> gate_;
  // Guards `got_`, which the relay's task appends to while the test thread reads it.
  std::mutex mutex_;
  std::vector<std::uint64_t> got_;
};

TEST(EngineRelay, ForwardsPurgeTargetsInOrderAndEndsWithTheEngine) {
  EngineParts parts = idle_engine();
  FakePurgeChannel link;
  link.install();
  auto relay = common::spawn_with_result(run_engine_relay(parts.handle));
  auto& targets = parts.state.purge_targets;

  // Targets 5, 6 and 7 must arrive in the order they were sent.
  for (std::uint64_t t : {5u, 6u, 7u}) ASSERT_TRUE(targets.try_send(t));
  ASSERT_TRUE(eventually([&] { return link.got().size() == 3; }));
  EXPECT_EQ(link.got(), (std::vector<std::uint64_t>{5, 6, 7}));

  // A link that does not drain holds the relay; 64 more targets fill the engine's queue.
  link.hold();
  // The relay takes 100 and blocks in the held link, so its queue then fills with 101 through 164,
  // which is 64 targets.
  ASSERT_TRUE(targets.try_send(100));
  std::uint64_t queued = 0;
  ASSERT_TRUE(eventually([&] {
    while (targets.try_send(101 + queued)) ++queued;
    return queued >= 64;
  }));
  EXPECT_EQ(queued, 64u);  // the relay holds one target, the queue 64
  EXPECT_EQ(targets.try_send(999).error(), common::SendFailure::Full);
  link.release();
  // After release, 65 more arrive behind the first three: index 3 is 100, and the last is
  // 101+63=164.
  ASSERT_TRUE(eventually([&] { return link.got().size() == 3 + 65; }));
  EXPECT_EQ(link.got()[3], 100u);
  EXPECT_EQ(link.got().back(), 164u);

  // Without a published link channel the relay drops targets; it forwards in order, so a target
  // sent before the engine went away was handled before the relay ended.
  set_directive_purge_send(std::nullopt);
  // With no channel published, 500 is dropped; destroying the state then closes the queue and the
  // relay ends, leaving 68 recorded.
  ASSERT_TRUE(targets.try_send(500));
  { EngineState gone = std::move(parts.state); }  // the only producer is gone
  EXPECT_TRUE(relay.blocking_receive_for(kPatience).has_value());
  EXPECT_EQ(link.got().size(), 3u + 65u);
}

TEST(EngineRelay, WithoutAReplacementTargetsGoToTheLinksPublishedChannel) {
  set_directive_purge_send(std::nullopt);
  // The link's sender is process-wide and stays set, so once it is published the unpublished case
  // cannot be tested.
  if (link::directive_purge_sender().get() != nullptr) {
    GTEST_SKIP() << "the link's channel was published earlier in this process";
  }
  EXPECT_FALSE(directive_purge_send().has_value());  // not published yet: targets are dropped
  auto [tx, rx] = common::make_channel<protocol::DirectivePurge>(32);
  ASSERT_TRUE(link::directive_purge_sender().set(std::move(tx)));
  EngineParts parts = idle_engine();
  auto relay = common::spawn_with_result(run_engine_relay(parts.handle));
  ASSERT_TRUE(parts.state.purge_targets.try_send(1'704'794'400'000));
  // The target reaches the link as a `DirectivePurge` whose `target_msc` equals the sent value.
  auto purge = rx.blocking_receive_for(kPatience);
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->target_msc, 1'704'794'400'000);
  { EngineState gone = std::move(parts.state); }
  EXPECT_TRUE(relay.blocking_receive_for(kPatience).has_value());
}

}  // namespace
}  // namespace velmora::engine
