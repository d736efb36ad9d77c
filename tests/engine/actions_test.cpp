#include "engine/actions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "engine/engine_start.hpp"
#include "engine/replay_clock.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine {
namespace {

using namespace testing;
using domain::PlaybackState;
using domain::SimIntentResult;
namespace act = domain::actions;
namespace core = zelk::core;

class Actions : public ::testing::Test {
 protected:
  Actions() : parts_(build_engine(start_at(kT0, kT0 + 3'600'000), clocks_.clocks())) {}

  EngineState& state() { return parts_.state; }

  // Runs one request as the loop would; the reply it got.
  SimIntentResult execute(domain::SimIntent intent, bool* changed = nullptr) {
    auto [reply, answer] = common::make_oneshot<SimIntentResult>();
    const bool c = execute_sim_action(state(), EngineRequest{std::move(intent), std::move(reply)});
    if (changed) *changed = c;
    auto got = answer.try_receive();
    EXPECT_TRUE(got.has_value()) << "the request was not answered";
    return got.value_or(SimIntentResult{});
  }
  SimIntentResult execute(domain::SimAction action, std::uint64_t client = 0) {
    return execute(intent_of(std::move(action), client));
  }

  ManualClocks clocks_;
  EngineParts parts_;
};

std::string rejection(const SimIntentResult& r) {
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&r.outcome);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

TEST_F(Actions, SpeedIsClampedToOneTo3000) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 1}, {1, 1}, {250, 250}, {3'000, 3'000}, {3'001, 3'000}, {10'000, 3'000}};
  for (const auto& [asked, used] : cases) {
    const auto r = execute(act::SetSpeedMultiplier{.value = asked});
    EXPECT_EQ(r.outcome, domain::IntentOutcome(domain::outcomes::Accepted{0, 0.0}));
    EXPECT_EQ(state().speed_multiplier, used) << asked;
  }
}

TEST_F(Actions, PlayingClearsTheAnchorAndOnlyPausingSavesTheSession) {
  ASSERT_TRUE(core::broker_open_order(state().account, {.symbol = "EURUSD",
                                                        .side = core::VirtualOrderType::Buy,
                                                        .volume = 0.1,
                                                        .price = 1.1001,
                                                        .stop_loss = 0,
                                                        .take_profit = 0,
                                                        .seconds = 0,
                                                        .time_msc = kT0,
                                                        .bid = 1.1,
                                                        .ask = 1.1001}));
  state().wall_anchor_msc = 1234;
  execute(act::SetPlaybackState{.value = PlaybackState::Playing});
  EXPECT_EQ(state().playback_state, PlaybackState::Playing);
  EXPECT_EQ(state().wall_anchor_msc, 0u);
  EXPECT_TRUE(state().checkpoint_requests.empty());

  for (PlaybackState pause : {PlaybackState::Paused, PlaybackState::Stopped}) {
    state().checkpoint_requests.clear();
    execute(act::SetPlaybackState{.value = pause});
    EXPECT_EQ(state().playback_state, pause);
    EXPECT_EQ(state().checkpoint_requests.size(), 1u);  // also when nothing changed
  }
}

TEST_F(Actions, AdmittedIntentsAreSequencedAndJournaledRefusedOnesAreNot) {
  const std::uint64_t rev = state().domain_revision;
  bool changed = false;
  auto first = execute(intent_of(act::SetSpeedMultiplier{.value = 5}, 11), &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(first.engine_intent_seq, 1u);
  EXPECT_EQ(first.client_request_id, 11u);
  EXPECT_EQ(first.session_id, 7'000u);
  EXPECT_EQ(first.origin, domain::IntentOrigin::Helmdeck);
  EXPECT_EQ(first.resulting_revision, rev + 1);  // the frame the loop captures next

  auto refused = execute(intent_of(act::ClosePositionFull{.ticket = 3}, 12), &changed);
  EXPECT_FALSE(changed);
  EXPECT_EQ(refused.engine_intent_seq, 1u);  // the current sequence
  EXPECT_EQ(refused.resulting_revision, rev);

  auto second = execute(intent_of(act::SetSpeedMultiplier{.value = 6}, 13));
  EXPECT_EQ(second.engine_intent_seq, 2u);
  EXPECT_EQ(state().last_admitted_seq, 2u);

  const auto& journal = state().timeline.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].value, 11u);
  EXPECT_EQ(journal[1].value, 13u);
  EXPECT_EQ(journal[1].engine_intent_seq, 2u);
  EXPECT_EQ(journal[1].flag, static_cast<std::uint8_t>(domain::IntentOrigin::Helmdeck));
  EXPECT_EQ(journal[1].intent_sim_time_msc, kT0);
  EXPECT_EQ(journal[1].action, domain::SimAction(act::SetSpeedMultiplier{.value = 6}));
}

TEST_F(Actions, AnotherSessionsIntentIsStale) {
  auto stale = execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 1, 6'999));
  EXPECT_EQ(rejection(stale), "StaleSession");
  EXPECT_EQ(stale.engine_intent_seq, 0u);
  EXPECT_EQ(state().speed_multiplier, 1u);
  EXPECT_TRUE(state().timeline.journal().empty());
  EXPECT_EQ(execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 2, 7'000)).engine_intent_seq,
            1u);
  EXPECT_EQ(execute(intent_of(act::SetSpeedMultiplier{.value = 9}, 3, 0)).engine_intent_seq, 2u);
}

TEST_F(Actions, ActionsNotBuiltYetAreRefusedByNameAndChangeNothing) {
  const domain::SimAction unbuilt[] = {
      act::ArmOrderStaging{},
      act::UpdateStagedPrice{},
      act::UpdateStagedTakeProfit{},
      act::ConfirmStagedOrder{},
      act::CancelStaging{},
      act::ArmPendingOrderStaging{},
      act::ArmPendingOrderModification{},
      act::SeedStagedOrderLeg{},
      act::UpdateStagedPendingPrice{},
      act::CancelPendingOrder{},
      act::ClearPositionStop{},
      act::SetPositionBreakEven{},
      act::ClosePositionPartialByPercent{},
      act::ClosePositionFull{},
      act::CloseBulkPositions{},
      act::SeedModificationLeg{},
      act::ConfirmPointerLevels{},
      act::CancelPointerLevels{},
      act::InitializeSession{},
      act::SaveCheckpoint{},
      act::ContinueAsPractice{},
  };
  for (const auto& action : unbuilt) {
    const std::string name(domain::action_name(action));
    SCOPED_TRACE(name);
    bool changed = true;
    auto r = execute(intent_of(action), &changed);
    EXPECT_EQ(rejection(r), "ActionNotAvailable: " + name);
    EXPECT_FALSE(changed);
  }
  EXPECT_EQ(state().engine_intent_seq, 0u);
  EXPECT_TRUE(state().timeline.journal().empty());
  EXPECT_TRUE(state().checkpoint_requests.empty());
  EXPECT_EQ(state().frames.size(), 1u);
}

TEST_F(Actions, ConcludeSessionAnswersWithTheRevisionOfTheFrameItCaptured) {
  bool changed = true;
  auto r = execute(intent_of(act::ConcludeSession{}, 4), &changed);
  EXPECT_FALSE(changed);  // its frame is captured already
  EXPECT_EQ(r.outcome, domain::IntentOutcome(domain::outcomes::Accepted{0, 0.0}));
  EXPECT_EQ(r.resulting_revision, 2u);
  EXPECT_EQ(state().frames.newest().domain_revision, 2u);
  EXPECT_EQ(state().frames.newest().engine_intent_seq, 1u);
  EXPECT_EQ(state().timeline.journal().size(), 1u);
}

TEST_F(Actions, StepReplayAnswersWithTheNewClockAndJournalsIt) {
  feed(parts_.handle->prefetch_sender(), tick_run(kT0, 1'000, 120), true);
  auto r = execute(intent_of(act::StepReplay{.step_seconds = 60, .auto_pause = true}, 8));
  EXPECT_EQ(r.outcome, domain::IntentOutcome(
                           domain::outcomes::Accepted{0, static_cast<double>(kT0 + 60'000)}));
  EXPECT_EQ(r.resulting_revision, 2u);
  EXPECT_EQ(state().market_event_seq, 60u);
  ASSERT_EQ(state().timeline.journal().size(), 1u);
  EXPECT_EQ(state().timeline.journal()[0].intent_sim_time_msc, kT0 + 60'000);

  state().sim_time_msc = kT0 + 3'600'000;  // at the window's end
  auto at_end = execute(intent_of(act::StepReplay{.step_seconds = 60, .auto_pause = true}, 9));
  EXPECT_EQ(rejection(at_end), "[AtSessionEnd]");
  EXPECT_EQ(at_end.resulting_revision, state().domain_revision);
  EXPECT_EQ(state().timeline.journal().size(), 1u);
}

TEST_F(Actions, ARunningChallengeGatesPlaybackAndRewindByItsVerdict) {
  const core::ChallengeRuleSet* rules = core::find_challenge_rule_set("ftmo_style_2step_100k");
  ASSERT_NE(rules, nullptr);
  state().challenge = core::challenge_rule_set_of(core::challenge_state_new(*rules, kT0)).value();
  const auto gate = [&](const domain::SimAction& a) {
    return challenge_gate(state(), a).value_or("");
  };
  const domain::SimAction play = act::SetPlaybackState{.value = PlaybackState::Playing};
  const domain::SimAction back = act::StepBackward{.step_seconds = 5, .auto_pause = true};
  const domain::SimAction close = act::ClosePositionFull{.ticket = 1};
  const domain::SimAction speed = act::SetSpeedMultiplier{.value = 10};
  const domain::SimAction save = act::SaveCheckpoint{.checkpoint_name = "x"};

  EXPECT_EQ(gate(back), "ChallengeRewindLocked");  // before the verdict
  EXPECT_EQ(gate(play), "");
  EXPECT_EQ(gate(close), "");

  state().challenge->state.status = domain::ChallengeStatus::Failed;
  EXPECT_EQ(gate(back), "ChallengeEnded");
  EXPECT_EQ(gate(play), "ChallengeEnded");
  EXPECT_EQ(gate(close), "ChallengeEnded");
  EXPECT_EQ(gate(domain::SimAction(act::StepReplay{})), "ChallengeEnded");
  EXPECT_EQ(gate(speed), "");
  EXPECT_EQ(gate(save), "");
  EXPECT_EQ(rejection(execute(play)), "ChallengeEnded");
  EXPECT_EQ(state().playback_state, PlaybackState::Stopped);

  state().challenge->state.practice = true;
  EXPECT_EQ(gate(back), "");
  EXPECT_EQ(gate(play), "");
}

TEST_F(Actions, TheStopOutCheckRunsAfterEveryRequest) {
  core::BrokerAccount& a = state().account;
  // 100 lots at 1:100 against 100,000: a fall of 95 points leaves less than half the margin.
  ASSERT_TRUE(core::broker_open_order(a, {.symbol = "EURUSD",
                                          .side = core::VirtualOrderType::Buy,
                                          .volume = 90.0,
                                          .price = 1.1001,
                                          .stop_loss = 0,
                                          .take_profit = 0,
                                          .seconds = 0,
                                          .time_msc = kT0,
                                          .bid = 1.1,
                                          .ask = 1.1001}));
  core::broker_on_tick(a, {.bid = 1.0905, .ask = 1.0906, .seconds = 0, .time_msc = kT0});
  ASSERT_EQ(a.positions.size(), 1u);
  state().bid = 1.0905;
  state().ask = 1.0906;
  auto r = execute(act::ClosePositionFull{.ticket = 99});  // refused, yet the check runs
  EXPECT_EQ(rejection(r), "ActionNotAvailable: ClosePositionFull");
  EXPECT_TRUE(a.positions.empty());
  ASSERT_EQ(a.deals.size(), 1u);
  EXPECT_EQ(a.deals[0].close_reason, domain::DealCloseReason::StopOut);
}

}  // namespace
}  // namespace velmora::engine
