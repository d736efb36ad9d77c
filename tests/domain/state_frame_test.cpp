/*
 * Checks the JSON text form of a StateFrame. write_state_frame and write_state_frame_pretty each
 * write a JSON object. read_state_frame parses either one back and returns a frame, or an error
 * string ending in a " at line L column C" position. fresh_frame and busy_frame build the two
 * sample frames the tests share. The tests pin the exact compact text, round-trip both writers,
 * and check defaults for absent or null members. They also compare error messages with the
 * position cut off, read a positional array form of the frame, and check that copies share the
 * deal lists.
 */
#include "domain/state_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace velmora::domain {
namespace {

// A fresh session's first frame.
StateFrame fresh_frame() {
  // Only the members a new session fills are set here. Every other member keeps StateFrame's
  // default, and CompactTextOfAFreshFrame pins those defaults: session_id 0, empty lists and null
  // optionals.
  StateFrame f;
  f.timeline_id = 1;
  f.sim_time_msc = 1000;
  f.bid = 1.1;
  f.ask = 1.2;
  f.speed_multiplier = 1;
  // Aggregate order, as the compact text writes it: initial_balance, balance, equity, margin,
  // free_margin, leverage, floating_pnl, total_pnl, commission_paid, swap_paid.
  f.account = VirtualAccount{10000, 10000, 10000, 0, 10000, 100, 0, 0, 0, 0};
  f.next_ticket_seq = 1'000'001;
  f.domain_revision = 1;
  // Aggregate order: timeline_id, intent_sim_time_msc, market_event_seq_at_admission,
  // engine_intent_seq.
  f.causality = CausalityTuple{1, 1000, 0, 0};
  f.persistent_session_id = "s1_1000";
  f.session_start_msc = 1000;
  f.captured_wall_msc = 5;
  f.symbol = "EURUSD";
  f.digits = 5;
  f.pip_size = 0.0001;
  f.schema_version = kStateFrameSchemaVersion;
  return f;
}

// A frame with every member in use.
StateFrame busy_frame() {
  // Starting from fresh_frame keeps header members such as symbol and schema_version set. The rest
  // fills every list and optional, so a round trip covers each member's encoding, including
  // negative values and nested records.
  StateFrame f = fresh_frame();
  f.session_id = 3;
  f.tick_cursor = 77;
  f.playback_state = PlaybackState::Playing;
  f.speed_multiplier = 8;
  VirtualPosition p;
  p.ticket = 1'000'004;
  p.symbol = "EURUSD";
  p.pos_type = VirtualOrderType::Sell;
  p.volume = 0.3;
  p.open_price = 1.1;
  p.open_time = 1;
  p.open_time_msc = 1000;
  p.sl = 1.2;
  p.current_profit = -4.5;
  p.swap = -0.25;
  p.last_swap_day = 19'000;
  f.positions = {p};
  VirtualDeal d;
  d.ticket = 1'000'003;
  d.position_ticket = 1'000'001;
  d.symbol = "EURUSD";
  d.volume = 0.1;
  d.open_price = 1.1;
  d.close_price = 1.2;
  d.profit = 100;
  d.commission = 0.7;
  d.swap = -1.5;
  d.close_reason = DealCloseReason::TakeProfit;
  // deals and deal_net_pnl are SharedList values; CopiesShareTheDealHistory shows that a frame
  // copy shares them rather than duplicating them.
  f.deals = SharedList<VirtualDeal>({d});
  f.deal_net_pnl = SharedList<double>({97.8});
  f.next_ticket_seq = 1'000'006;
  CommittedStagingSnapshot staged;
  staged.intent_id = 9;
  staged.sizing_mode = SizingMode::Percent;
  staged.sizing_val = 1;
  staged.sl_price = 1.09;
  staged.calculated_lots = 0.5;
  staged.pending_kind = PendingKind::Limit;
  f.committed_staging = staged;
  f.modification_refusal_code = -3;
  f.engine_intent_seq = 12;
  f.domain_revision = 40;
  f.causality = CausalityTuple{2, 900, 5, 12};
  VirtualPendingOrder o;
  o.ticket = 1'000'005;
  o.symbol = "EURUSD";
  o.kind = PendingKind::Stop;
  o.volume = 0.2;
  o.trigger_price = 1.15;
  o.tp = 1.3;
  f.pending_orders = {o};
  PerformanceStats stats;
  stats.total_trades = 1;
  stats.winning_trades = 1;
  stats.profit_factor = 999;
  f.performance_stats = stats;
  ProtectionProjection proj;
  proj.ticket = 1'000'004;
  proj.entry_price = 1.1;
  proj.sl_price = 1.2;
  proj.risk_cash = -300;
  proj.sl_pips = -1000;
  f.protection_projections = {proj};
  // The writer leaves position_metrics out when it is empty, so giving it an entry here makes the
  // member appear in the busy text.
  f.position_metrics = {proj};
  f.active_pointer_ticket = 1'000'004;
  // A PointerLeg is written and read as a three-element array of ticket, flag and price, as
  // PointerLegReadsFromATriple and the "tuple of size 3" errors show.
  f.pointer_legs = {PointerLeg{1'000'004, true, 1.25}, PointerLeg{1'000'004, false, 1.05}};
  // The largest 64-bit unsigned value must come back exactly for EXPECT_EQ in the round trip to
  // pass.
  f.pending_fill_rejection = PendingFillRejection{1'000'002, FillRejectionReason::MarginUnavailable,
                                                  1.15, std::numeric_limits<std::uint64_t>::max()};
  ChallengeState challenge;
  challenge.rule_set_id = "ftmo_style_2step_100k";
  challenge.rule_set_version = 1;
  // A negative day_key checks that signed values survive inside the nested challenge record.
  challenge.day_key = -2;
  challenge.last_trading_day_key = 19'000;
  challenge.verdict = ChallengeVerdict{BindingRule::TotalLoss, 5000, 89000, 90000};
  f.challenge = challenge;
  return f;
}

// Cuts the text from the last " at line " onward, so tests compare only the message; an error
// without that suffix is returned whole.
std::string message_of(const std::string& error) {
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// A successful read yields "<no error>", so a case that expected a failure shows a readable
// mismatch instead of calling error() on a value.
std::string read_error(std::string_view text) {
  auto r = read_state_frame(text);
  return r ? std::string("<no error>") : message_of(r.error());
}

// The fresh frame's compact text, byte for byte. Members appear in a fixed order, money values in
// account carry ".0", and empty optionals such as committed_staging are written as null.
// position_metrics and challenge are left out entirely.
TEST(StateFrame, CompactTextOfAFreshFrame) {
  EXPECT_EQ(
      write_state_frame(fresh_frame()),
      R"({"session_id":0,"timeline_id":1,"sim_time_msc":1000,"tick_cursor":0,"bid":1.1,"ask":1.2,)"
      R"("playback_state":0,"speed_multiplier":1,"account":{"initial_balance":10000.0,)"
      R"("balance":10000.0,"equity":10000.0,"margin":0.0,"free_margin":10000.0,"leverage":100,)"
      R"("floating_pnl":0.0,"total_pnl":0.0,"commission_paid":0.0,"swap_paid":0.0},)"
      R"("positions":[],"deals":[],"next_ticket_seq":1000001,"committed_staging":null,)"
      R"("modification_refusal_code":0,"engine_intent_seq":0,"domain_revision":1,)"
      R"("causality":{"timeline_id":1,"intent_sim_time_msc":1000,)"
      R"("market_event_seq_at_admission":0,"engine_intent_seq":0},"pending_orders":[],)"
      R"("performance_stats":null,"protection_projections":[],"active_pointer_ticket":0,)"
      R"("pointer_legs":[],"pending_fill_rejection":null,"persistent_session_id":"s1_1000",)"
      R"("session_start_msc":1000,"captured_wall_msc":5,"symbol":"EURUSD","digits":5,)"
      R"("pip_size":0.0001,"schema_version":1,"deal_net_pnl":[]})");
}

TEST(StateFrame, BothWritersReadBackToAnEqualFrame) {
  // Each frame is written by both writers, each text must read back to an equal frame, and the two
  // texts must differ.
  for (const StateFrame& frame : {fresh_frame(), busy_frame()}) {
    const std::string compact = write_state_frame(frame);
    const std::string pretty = write_state_frame_pretty(frame);
    EXPECT_NE(compact, pretty);
    for (const std::string& text : {compact, pretty}) {
      auto back = read_state_frame(text);
      ASSERT_TRUE(back.has_value()) << back.error();
      EXPECT_EQ(*back, frame);
    }
    // Reading pretty text and writing it pretty again must give the identical text, so reading
    // loses nothing the pretty writer emits.
    EXPECT_EQ(write_state_frame_pretty(*read_state_frame(pretty)), pretty);
    // The two forms differ only in white space outside strings.
    std::string squeezed;
    // in_string flips at each quote not preceded by a backslash, so spaces inside string values
    // are kept.
    bool in_string = false;
    for (std::size_t i = 0; i < pretty.size(); ++i) {
      const char c = pretty[i];
      if (c == '"' && (i == 0 || pretty[i - 1] != '\\')) in_string = !in_string;
      // Characters inside strings are kept and spaces or newlines outside them are dropped; for
      // example "{\n  \"session_id\": 0," squeezes to "{\"session_id\":0,".
      if (in_string || (c != ' ' && c != '\n')) squeezed += c;
    }
    EXPECT_EQ(squeezed, compact);
  }
  const std::string pretty = write_state_frame_pretty(fresh_frame());
  // The pretty form opens with a brace and a newline, indents members by two spaces, and puts one
  // space after each colon.
  EXPECT_EQ(pretty.substr(0, 20), "{\n  \"session_id\": 0,");
  EXPECT_NE(pretty.find("\"positions\": [],"), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}

TEST(StateFrame, OmittedAndNullMembers) {
  const std::string text = write_state_frame(fresh_frame());
  // An empty position_metrics and an absent challenge are omitted rather than written as [] or
  // null, unlike committed_staging.
  EXPECT_EQ(text.find("position_metrics"), std::string::npos);
  EXPECT_EQ(text.find("challenge\""), std::string::npos);
  const std::string busy = write_state_frame(busy_frame());
  EXPECT_NE(busy.find("\"position_metrics\":["), std::string::npos);
  EXPECT_NE(busy.find("\"challenge\":{"), std::string::npos);

  // A text without committed_staging at all reads as nothing staged.
  std::string without = text;
  // Removing the member together with its trailing comma keeps the text valid JSON; a missing
  // committed_staging reads as an empty optional.
  const std::string member = "\"committed_staging\":null,";
  without.erase(without.find(member), member.size());
  auto r = read_state_frame(without);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->committed_staging.has_value());

  // A challenge given as null reads as none.
  std::string with_null = text;
  // Inserting just before the closing brace adds a member the writer never emits for this frame;
  // null is accepted and reads as no challenge.
  with_null.insert(with_null.size() - 1, ",\"challenge\":null");
  ASSERT_TRUE(read_state_frame(with_null).has_value());
  EXPECT_FALSE(read_state_frame(with_null)->challenge.has_value());
}

TEST(StateFrame, DefaultsOfAbsentMembers) {
  StateFrame f = busy_frame();
  std::string text = write_state_frame(f);
  // Drop the last two members (schema_version and deal_net_pnl).
  text.erase(text.find(",\"schema_version\""));
  text += "}";
  auto r = read_state_frame(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  // An absent schema_version reads as 0 and an absent deal_net_pnl as empty, while earlier members
  // such as deals still read normally.
  EXPECT_EQ(r->schema_version, 0u);
  EXPECT_TRUE(r->deal_net_pnl.empty());
  EXPECT_EQ(r->deals.size(), 1u);
}

TEST(StateFrame, ReadErrors) {
  const std::string text = write_state_frame(fresh_frame());
  // Fails the test when member is not found, so a case can never pass on unchanged text.
  auto without = [&](std::string s, std::string_view member) {
    const auto at = s.find(member);
    EXPECT_NE(at, std::string::npos) << member;
    s.erase(at, member.size());
    return s;
  };
  // The slice runs from "account": up to "positions", so it includes the comma after the account
  // object and leaves valid JSON when erased.
  const std::string account = text.substr(text.find("\"account\":"),
                                          text.find("\"positions\"") - text.find("\"account\":"));
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {without(text, account), "missing field `account`"},
      {without(without(text, account), "\"timeline_id\":1,"), "missing field `timeline_id`"},
      {text.substr(0, text.size() - 1) + ",\"bid\":1.3}", "duplicate field `bid`"},
      {"5", "invalid type: integer `5`, expected struct StateFrame"},
      {text + " x", "trailing characters"},
      {std::string(text).replace(text.find("\"pointer_legs\":[]"), 17,
                                 "\"pointer_legs\":[{\"ticket\":1}]"),
       "invalid type: map, expected a tuple of size 3"},
      {std::string(text).replace(text.find("\"pointer_legs\":[]"), 17,
                                 "\"pointer_legs\":[[42,true]]"),
       "invalid length 2, expected a tuple of size 3"},
      {std::string(text).replace(text.find("\"deal_net_pnl\":[]"), 17, "\"deal_net_pnl\":{}"),
       "invalid type: map, expected a sequence"},
  };
  // read_error strips the position, so each case compares only the message.
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;

  // Errors carry the position in the text.
  const auto r = read_state_frame("5");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos);
}

TEST(StateFrame, PointerLegReadsFromATriple) {
  std::string text = write_state_frame(fresh_frame());
  // 17 is the length of "\"pointer_legs\":[]": 14 for the quoted key, 1 for the colon and 2 for
  // the brackets.
  text.replace(text.find("\"pointer_legs\":[]"), 17, "\"pointer_legs\":[[42,true,1.2345]]");
  auto r = read_state_frame(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->pointer_legs.size(), 1u);
  EXPECT_EQ(r->pointer_legs[0], (PointerLeg{42, true, 1.2345}));
}

TEST(StateFrame, NonFiniteNumbersAreWrittenAsNull) {
  StateFrame f = fresh_frame();
  // Quiet NaN and positive and negative infinity each cover a non-finite case in a different
  // member.
  f.bid = std::numeric_limits<double>::quiet_NaN();
  f.pip_size = std::numeric_limits<double>::infinity();
  f.deal_net_pnl = SharedList<double>({1.5, -std::numeric_limits<double>::infinity()});
  const std::string text = write_state_frame(f);
  EXPECT_NE(text.find("\"bid\":null"), std::string::npos);
  EXPECT_NE(text.find("\"pip_size\":null"), std::string::npos);
  EXPECT_NE(text.find("\"deal_net_pnl\":[1.5,null]"), std::string::npos);
  // The domain reader takes such a null back as a non-number, so the file stays loadable.
  auto r = read_state_frame(text);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Both NaN and negative infinity come back as NaN, so the reader does not keep which non-finite
  // value was written.
  EXPECT_TRUE(std::isnan(r->bid));
  EXPECT_TRUE(std::isnan(r->deal_net_pnl[1]));
}

TEST(StateFrame, ArrayForm) {
  const StateFrame f = busy_frame();
  // The first 17 values, through causality.
  const std::string seventeen = "[3,1,1000,77,1.1,1.2,2,8," + json::to_compact(f.account) +
                                ",[],[],1000006,null,-3,12,40," + json::to_compact(f.causality) +
                                "]";
  auto r = read_state_frame(seventeen);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->session_id, 3u);
  EXPECT_EQ(r->playback_state, PlaybackState::Playing);
  EXPECT_EQ(r->causality, f.causality);
  EXPECT_EQ(r->modification_refusal_code, -3);
  EXPECT_TRUE(r->pending_orders.empty());
  // Members after the 17th take their defaults when the array stops early.
  EXPECT_FALSE(r->challenge.has_value());
  EXPECT_EQ(r->schema_version, 0u);
  EXPECT_TRUE(r->symbol.empty());

  // Cutting at the last ",{" drops the causality object, leaving 16 values; the error still names
  // the full count of 33.
  std::string sixteen = seventeen.substr(0, seventeen.rfind(",{")) + "]";
  EXPECT_EQ(read_error(sixteen), "invalid length 16, expected struct StateFrame with 33 elements");

  // All 33 values read; a 34th is one too many.
  std::string full = seventeen;
  full.pop_back();
  // Sixteen more values make 33. In array order, position_metrics comes right after
  // protection_projections and challenge (null here) comes before schema_version 1; the object
  // form omits both of these when they are empty.
  full += ",[],null,[],[],0,[],null,\"s\",1,2,\"EURUSD\",5,0.0001,null,1,[]";
  auto all = read_state_frame(full + "]");
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(all->schema_version, 1u);
  EXPECT_EQ(all->persistent_session_id, "s");
  // A 34th value is reported as trailing characters, not as a length error.
  EXPECT_EQ(read_error(full + ",7]"), "trailing characters");
}

TEST(StateFrame, CopiesShareTheDealHistory) {
  // The original is on the heap so that reset() can destroy it while the copy lives on.
  auto original = std::make_unique<StateFrame>(busy_frame());
  StateFrame copy = *original;
  EXPECT_TRUE(copy.deals.shares_with(original->deals));
  EXPECT_TRUE(copy.deal_net_pnl.shares_with(original->deal_net_pnl));
  original.reset();
  ASSERT_EQ(copy.deals.size(), 1u);
  EXPECT_EQ(copy.deals[0].profit, 100);
  // Once the original is gone, the copy is the list's only owner and its deal is still readable.
  EXPECT_EQ(copy.deals.use_count(), 1);
}

}  // namespace
}  // namespace velmora::domain
