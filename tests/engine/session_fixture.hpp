/*
 * Gives tests readable text for rejected or unaccepted results, builds a fresh engine per test
 * from manual clocks, and lets a test seed the broker account directly before driving requests.
 * Account shorthands call the broker functions with the engine's current quote, so a set_quote
 * before open or place_buy_stop moves the fill or trigger price. execute hands a oneshot reply to
 * execute_sim_action and reads it right after, so it only sees replies sent before that call
 * returns.
 */
#pragma once
// A built (not running) EURUSD engine at kT0 with a quote of 1.10000 / 1.10010, the request path
// as the loop drives it, and shorthands that put real positions and pending orders into its
// broker account.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "engine/actions.hpp"
#include "engine/engine_start.hpp"
#include "engine_fixtures.hpp"
#include "zelk_core/challenge.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine::testing {

// Returns the reason text, or a marker when the outcome is not a rejection, so it can be streamed
// straight into an assertion message.
inline std::string rejection(const domain::SimIntentResult& r) {
  const auto* rejected = std::get_if<domain::outcomes::Rejected>(&r.outcome);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

// Same as the overload above, for results of the action path, which are checked as an
// ActionRejected alternative.
inline std::string rejection(const ActionResult& r) {
  const auto* rejected = std::get_if<ActionRejected>(&r);
  return rejected ? rejected->reason : std::string("(not rejected)");
}

inline domain::IntentOutcome accepted(std::uint64_t ticket, double price) {
  return domain::outcomes::Accepted{ticket, price};
}

// Accepted with that ticket and a price equal up to rounding (levels are rounded to the tick).
inline ::testing::AssertionResult is_accepted(const domain::SimIntentResult& r,
                                              std::uint64_t ticket, double price) {
  const auto* a = std::get_if<domain::outcomes::Accepted>(&r.outcome);
  if (!a) return ::testing::AssertionFailure() << "not accepted: " << rejection(r);
  // A wrong ticket fails even when the price matches; prices are compared with an absolute
  // tolerance of 1e-12, so 1.10010 against 1.1001000000001 passes.
  if (a->ticket != ticket || std::fabs(a->execution_price - price) > 1e-12) {
    return ::testing::AssertionFailure() << "accepted " << a->ticket << " at " << a->execution_price
                                         << ", expected " << ticket << " at " << price;
  }
  return ::testing::AssertionSuccess();
}

// A staged order aimed at `target_ticket` (0: a new order).
inline domain::CommittedStagingSnapshot staged_for(std::uint64_t target_ticket) {
  domain::CommittedStagingSnapshot s;
  s.target_ticket = target_ticket;
  return s;
}

// ConfirmPointerLevels: without levels it applies the pointer legs.
inline domain::actions::ConfirmPointerLevels confirm(std::uint64_t ticket,
                                                     std::optional<double> sl = std::nullopt,
                                                     std::optional<double> tp = std::nullopt) {
  domain::actions::ConfirmPointerLevels a;
  a.ticket = ticket;
  a.confirmed_sl = sl;
  a.confirmed_tp = tp;
  return a;
}

class EngineSession : public ::testing::Test {
 protected:
  static constexpr double kBid = 1.10000;
  static constexpr double kAsk = 1.10010;

  // The session spans one hour from kT0 (3,600,000 ms). clocks_ is declared before parts_, so it
  // is already built when its clocks are handed to build_engine here.
  EngineSession() : parts_(build_engine(start_at(kT0, kT0 + 3'600'000), clocks_.clocks())) {}

  EngineState& state() { return parts_.state; }
  zelk::core::BrokerAccount& account() { return parts_.state.account; }

  // Runs one request as the loop would; the reply it got.
  domain::SimIntentResult execute(domain::SimIntent intent, bool* changed = nullptr) {
    // The reply end travels inside the request; the answer end stays here to read what the engine
    // sent.
    auto [reply, answer] = common::make_oneshot<domain::SimIntentResult>();
    const bool c = execute_sim_action(state(), EngineRequest{std::move(intent), std::move(reply)});
    // changed receives the flag returned by execute_sim_action.
    if (changed) *changed = c;
    // try_receive does not wait, so a reply sent later than this point counts as unanswered; a
    // default result is then returned after recording the failure.
    auto got = answer.try_receive();
    EXPECT_TRUE(got.has_value()) << "the request was not answered";
    return got.value_or(domain::SimIntentResult{});
  }
  // Wraps a bare action into an intent for the given client id, 0 by default.
  domain::SimIntentResult execute(domain::SimAction action, std::uint64_t client = 0) {
    return execute(intent_of(std::move(action), client));
  }

  // The engine's market; the account is not revalued (no tick).
  void set_quote(double bid, double ask) {
    state().bid = bid;
    state().ask = ask;
  }

  // A market position at the engine's quote; its ticket.
  std::uint64_t open(zelk::core::VirtualOrderType side, double volume, double sl = 0,
                     double tp = 0) {
    // Buys fill at the ask and sells at the bid; with the default quote a buy opens at 1.10010 and
    // a sell at 1.10000.
    const double price = side == zelk::core::VirtualOrderType::Buy ? state().ask : state().bid;
    auto ticket = zelk::core::broker_open_order(account(), {.symbol = "EURUSD",
                                                            .side = side,
                                                            .volume = volume,
                                                            .price = price,
                                                            .stop_loss = sl,
                                                            .take_profit = tp,
                                                            .seconds = 0,
                                                            .time_msc = kT0,
                                                            .bid = state().bid,
                                                            .ask = state().ask});
    EXPECT_TRUE(ticket.has_value());
    // On failure the test is marked failed and 0 is returned as the ticket.
    return ticket.value_or(0);
  }
  std::uint64_t buy(double volume = 1.0, double sl = 0, double tp = 0) {
    return open(zelk::core::VirtualOrderType::Buy, volume, sl, tp);
  }
  std::uint64_t sell(double volume = 1.0, double sl = 0, double tp = 0) {
    return open(zelk::core::VirtualOrderType::Sell, volume, sl, tp);
  }

  // A buy stop 50 points above the ask; its ticket.
  std::uint64_t place_buy_stop() {
    // With the default quote the trigger is 1.10010 + 0.0005 = 1.10060, for 0.1 lots.
    auto ticket =
        zelk::core::broker_place_pending(account(), {.symbol = "EURUSD",
                                                     .side = zelk::core::VirtualOrderType::Buy,
                                                     .kind = zelk::core::PendingKind::Stop,
                                                     .volume = 0.1,
                                                     .trigger = state().ask + 0.0005,
                                                     .seconds = 0,
                                                     .time_msc = kT0,
                                                     .bid = state().bid,
                                                     .ask = state().ask});
    EXPECT_TRUE(ticket.has_value());
    return ticket.value_or(0);
  }

  // Searches only the open positions, so a pending ticket or an unknown ticket yields nullptr.
  const domain::VirtualPosition* position(std::uint64_t ticket) {
    for (const auto& p : account().positions) {
      if (p.ticket == ticket) return &p;
    }
    return nullptr;
  }

  // Attaches the built-in two-step challenge, still running.
  void attach_challenge() {
    const zelk::core::ChallengeRuleSet* rules =
        zelk::core::find_challenge_rule_set("ftmo_style_2step_100k");
    // ASSERT_NE in a void method only returns from this method; the calling test keeps running.
    ASSERT_NE(rules, nullptr);
    // The rule set is started at kT0 and its conversion result is taken with value() without a
    // prior check.
    state().challenge =
        zelk::core::challenge_rule_set_of(zelk::core::challenge_state_new(*rules, kT0)).value();
  }

  ManualClocks clocks_;
  EngineParts parts_;
};

}  // namespace velmora::engine::testing
