// The session commands through the real dispatcher, against real engines: a running engine loop
// (started headless, no window), or an engine that is built and installed but whose loop does
// not run, which is what a busy engine looks like from outside (its queues fill and stay full).
#include "shell/session_commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "counted_pool.hpp"
#include "engine/engine_start.hpp"
#include "engine_fixtures.hpp"
#include "link/link_cells.hpp"
#include "link/outbound.hpp"
#include "link/wire_state_json.hpp"
#include "shell/session_cells.hpp"

namespace velmora::shell {
namespace {

using engine::SessionMode;
using engine::testing::EventLog;
using engine::testing::kPatience;
using engine::testing::kT0;
using engine::testing::ManualClocks;
using engine::testing::start_at;
using nlohmann::json;
using Origin = domain::IntentOrigin;

// Tests tell the engine's own id apart from the terminal link's ids (42, 9, 43) by checking
// answers and frames against this value.
constexpr std::uint64_t kEngineSession = 7'000;  // the session id of start_at()

// One reply as the sink delivered it; ok separates a success body from a failure text.
struct Answer {
  bool ok = false;
  std::string body;  // JSON text of a success, or the failure text
};

// One call's answer, which may come from any thread.
class AnswerSlot {
 public:
  // The callback captures this, so the slot must outlive every reply; each call appends under the
  // mutex and wakes any waiter.
  host::Reply::Sink sink() {
    return [this](bool ok, std::string body) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(body)});
      cv_.notify_all();
    };
  }
  // Blocks up to kPatience for the first reply; on timeout it records a non-fatal failure and
  // returns a placeholder, so the caller's checks fail with readable text instead of hanging.
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kPatience, [this] { return !answers_.empty(); })) {
      ADD_FAILURE() << "the command did not answer";
      return {false, "(no answer)"};
    }
    // A command that replies twice leaves two entries here, so this check flags it.
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // A vector rather than a single optional, so a second reply is kept and counted instead of
  // overwriting the first.
  std::vector<Answer> answers_;
};

// Builds the object form of an intent with observed revision 0 and a fixed client timestamp;
// target 0 is echoed back as session_id 0 in the refusals the origin test checks.
json intent_json(std::string_view origin, json action, std::uint64_t client_request_id = 1,
                 std::uint64_t target_session_id = 0) {
  return json{{"origin", origin},
              {"client_request_id", client_request_id},
              {"target_session_id", target_session_id},
              {"observed_revision", 0u},
              {"client_timestamp_msc", 1'700'000'000'000},
              {"action", std::move(action)}};
}

// The action is an object whose one key names the variant; unit variants such as ConcludeSession
// are passed as bare strings instead.
json set_speed(int value) {
  return json{{"SetSpeedMultiplier", value}};
}

// Returns the rejection reason, or a parenthesised marker for a failed call or a non-rejected
// outcome, so a mismatch shows the whole body and can never equal a reason name.
std::string rejection_of(const Answer& a) {
  if (!a.ok) return "(failed: " + a.body + ")";
  const json r = json::parse(a.body);
  if (!r["outcome"].contains("Rejected")) return "(not rejected: " + a.body + ")";
  return r["outcome"]["Rejected"]["reason"].get<std::string>();
}

// Every test runs commands through a real Dispatcher whose tasks run on pool_, while the session
// cells and installed engine handles are process-wide, so SetUp and TearDown reset them around
// each test.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cells are cleared first because an earlier test or a failed TearDown may have left a
    // session, link flag or symbol set.
    reset_cells();
    auto [tx, rx] = common::make_channel<protocol::PipeCommand>(link::kCommandCapacity);
    commands_tx_ = std::move(tx);
    commands_rx_ = std::move(rx);
    SessionServices s;
    // The service hooks run on pool threads, so traces and error lines are appended under mutex_
    // and read back through copies.
    s.trace = [this](std::string_view event, std::string_view detail) {
      std::lock_guard lock(mutex_);
      traces_.push_back(std::string(event) + " " + std::string(detail));
    };
    s.error_line = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      error_lines_.emplace_back(line);
    };
    // Returning null when publish_sender_ is false lets a test see how a send behaves when no
    // command sender is published.
    s.command_sender = [this]() -> common::Sender<protocol::PipeCommand>* {
      return publish_sender_ ? &commands_tx_ : nullptr;
    };
    // Kept short so tests with a full command channel give up within 50 ms rather than waiting out
    // a long timeout.
    s.command_send_timeout = std::chrono::milliseconds(50);
    // A fixed clock makes the IPC OUT error lines carry ts=1700000123456.
    s.now_ms = [] { return std::int64_t{1'700'000'123'456}; };
    register_session_commands(dispatcher_, std::move(s));
  }
  // The pool is drained first so no command task still touches engines or cells while they are
  // stopped and reset; idle_ is cleared only after reset_cells has ended the session state.
  void TearDown() override {
    EXPECT_TRUE(pool_.wait_idle()) << "a command task outlives the test";
    EXPECT_TRUE(engines_.stop_and_wait()) << "an engine loop outlives the test";
    reset_cells();
    idle_.clear();
  }

  // Ends the session for whatever generation is current and zeroes every cell the commands read,
  // so a test starts with no engine, the link down, session id 0, no terminal state and no symbol.
  static void reset_cells() {
    end_session_state(engine::engine_generation());
    link::terminal_link_connected().store(false);
    current_session_id().store(0);
    link::latest_terminal_state().store(std::nullopt);
    set_chart_session_active(false);
    set_active_session_symbol(std::nullopt);
  }

  // The reply sink points at a slot on this frame; invoke must accept the command, and wait blocks
  // until the reply arrives, so the slot outlives the reply.
  Answer call(std::string_view command, json args, std::string_view window = "main") {
    AnswerSlot slot;
    CommandInvocation c{std::string(window), std::string(command), Payload(std::move(args)),
                        host::Reply::with_sink(std::string(command), slot.sink())};
    EXPECT_TRUE(dispatcher_.invoke(c));
    return slot.wait();
  }
  Answer dispatch(json intent, std::string_view window) {
    return call("dispatch_engine_action", json{{"intent", std::move(intent)}}, window);
  }

  // A running engine loop in the given mode; answers the generation it runs under.
  std::uint64_t start_engine(SessionMode mode, std::string symbol = "EURUSD") {
    // start_at(kT0) yields a session whose id is kEngineSession; engines_ keeps the actor so
    // TearDown stops it, and the generation read afterwards is the one that conclude traces embed.
    engine::EngineStart start = start_at(kT0);
    start.mode = mode;
    start.instrument.symbol = std::move(symbol);
    engines_.keep(engine::start_engine_actor(std::move(start),
                                             {.emit = events_.sink(), .clocks = clocks_.clocks()}));
    return engine::engine_generation();
  }
  // An engine that is registered but never serves its queues.
  engine::EngineParts& install_idle_engine(SessionMode mode) {
    // No loop is started, so requests and state queries sent to it stay queued; std::list keeps
    // the returned reference valid when a test installs a second idle engine.
    engine::EngineStart start = start_at(kT0);
    start.mode = mode;
    idle_.push_back(engine::build_engine(std::move(start), clocks_.clocks()));
    engine::install_engine_handles(idle_.back().handle);
    return idle_.back();
  }
  // Fills the idle engine's request queue (256 slots).
  void fill_requests(engine::EngineParts& parts) {
    // Each queued request holds the sending end of a oneshot whose receiver is parked in waiting_,
    // so none of them reads as dropped; with every slot taken, a command's own request cannot be
    // queued.
    auto requests = parts.handle->request_sender();
    for (int i = 0; i < 256; ++i) {
      auto slot = common::make_oneshot<domain::SimIntentResult>();
      waiting_.push_back(std::move(slot.second));
      engine::EngineRequest request{engine::testing::intent_of(domain::actions::ConcludeSession{}),
                                    std::move(slot.first)};
      // An ASSERT here only leaves this helper, so the test goes on even if the queue turned out
      // smaller.
      ASSERT_TRUE(requests.try_send(std::move(request)));
    }
  }

  // Drains without blocking, so each call returns and consumes only the commands sent since the
  // previous call.
  std::vector<protocol::PipeCommand> sent_commands() {
    std::vector<protocol::PipeCommand> out;
    while (auto c = commands_rx_.try_receive()) out.push_back(*c);
    return out;
  }
  // Fills the channel to capacity with default commands, so any later send waits out
  // command_send_timeout.
  void fill_command_channel() {
    for (std::size_t i = 0; i < link::kCommandCapacity; ++i) {
      ASSERT_TRUE(commands_tx_.try_send(protocol::PipeCommand{}));
    }
  }
  std::vector<std::string> traces() {
    std::lock_guard lock(mutex_);
    return traces_;
  }
  std::vector<std::string> error_lines() {
    std::lock_guard lock(mutex_);
    return error_lines_;
  }

  // The MT5 session as the terminal link knows it.
  static void terminal_runs_session(std::uint64_t id) {
    link::terminal_link_connected().store(true);
    current_session_id().store(id);
  }

  // Declared before dispatcher_, whose initializer takes pool_.spawner(), so the pool is built
  // first and destroyed last.
  velmora::testing::CountedPool pool_;
  Dispatcher dispatcher_{pool_.spawner()};
  ManualClocks clocks_;
  EventLog events_;
  engine::testing::StartedEngines engines_;
  std::list<engine::EngineParts> idle_;
  // Holds the receivers of requests queued by fill_requests, so those oneshots stay open until
  // TearDown.
  std::vector<common::OneshotReceiver<domain::SimIntentResult>> waiting_;
  common::Sender<protocol::PipeCommand> commands_tx_;
  common::Receiver<protocol::PipeCommand> commands_rx_;
  // Read from the command task's thread, and changed only between calls, each of which has already
  // waited for its reply.
  bool publish_sender_ = true;
  // Guards traces_ and error_lines_.
  std::mutex mutex_;
  std::vector<std::string> traces_;
  std::vector<std::string> error_lines_;
};

// ---- dispatch_engine_action ----

TEST_F(SessionCommands, AnIntentReachesTheEngineAndItsResultComesBackInKeyOrder) {
  // Chart mode with a Chart origin from the chart window passes both the window rule and the mode
  // rule.
  start_engine(SessionMode::Chart);
  const Answer a = dispatch(intent_json("Chart", set_speed(3), 11, kEngineSession), "chart");
  ASSERT_TRUE(a.ok) << a.body;
  // rfind at position 0 tests that the body starts with this text, which checks key order as well
  // as values.
  EXPECT_EQ(a.body.rfind(R"({"engine_intent_seq":1,"client_request_id":11,"origin":"Chart",)"
                         R"("session_id":7000,"resulting_revision":)",
                         0),
            0u)
      << a.body;
  const json r = json::parse(a.body);
  EXPECT_EQ(r["outcome"], json::parse(R"({"Accepted":{"ticket":0,"execution_price":0.0}})"));
  // After one accepted intent the revision has moved past 1, while engine_intent_seq counts
  // accepted intents: 1 here, then 2.
  EXPECT_GT(r["resulting_revision"].get<std::uint64_t>(), 1u);

  // The array form [origin, id, target, observed revision, timestamp, action] is the same intent.
  const Answer b = dispatch(json::array({"Chart", 12u, 0u, 0u, 5, set_speed(4)}), "chart");
  ASSERT_TRUE(b.ok) << b.body;
  EXPECT_EQ(json::parse(b.body)["engine_intent_seq"], 2);

  const Answer frame = call("get_domain_state", json::object());
  ASSERT_TRUE(frame.ok);
  // The frame shows 4, so the second intent was applied after the first.
  EXPECT_EQ(json::parse(frame.body)["speed_multiplier"], 4);
}

TEST_F(SessionCommands, AnUnreadableIntentFailsWithTheArgumentText) {
  start_engine(SessionMode::Chart);
  json no_revision = intent_json("Chart", set_speed(2));
  no_revision.erase("observed_revision");
  // Only the prefix of each failure is compared, so any detail the parser appends after it may
  // vary.
  const struct {
    json args;
    std::string failure;
  } cases[] = {
      {json::object(), "command dispatch_engine_action missing required key intent"},
      {json{{"intent", no_revision}},
       "invalid args `intent` for command `dispatch_engine_action`: missing field "
       "`observed_revision`"},
      {json{{"intent", intent_json("chart", set_speed(2))}},
       "invalid args `intent` for command `dispatch_engine_action`: unknown variant `chart`, "
       "expected one of `Helmdeck`, `Mt5Terminal`, `SystemScheduler`, `Chart`"},
      {json{{"intent", intent_json("Chart", "Explode")}},
       "invalid args `intent` for command `dispatch_engine_action`: unknown variant `Explode`"},
      {json{{"intent", json::array({"Chart", 1u, 0u, 0u, 5})}},
       "invalid args `intent` for command `dispatch_engine_action`: invalid length 5"},
  };
  for (const auto& c : cases) {
    const Answer a = call("dispatch_engine_action", c.args, "chart");
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body.substr(0, c.failure.size()), c.failure) << a.body;
  }
}

// Both a speed change and a conclusion are refused without an engine, and no conclude_begin trace
// is written even for the conclusion.
TEST_F(SessionCommands, WithoutAnEngineEveryIntentFailsAsStandbyAndNothingIsTraced) {
  for (const json& action : {set_speed(2), json("ConcludeSession")}) {
    const Answer a = dispatch(intent_json("Helmdeck", action), "controller");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "Engine is in standby (no active simulation engine)");
  }
  EXPECT_TRUE(traces().empty());
}

TEST_F(SessionCommands, TheOriginMustBeTheCallingWindowsAndMaySteerTheSessionsMode) {
  // "pass" reaches the engine; the others are refusals made without it.
  const std::string pass = "pass", mode = "cross_mode_control_denied",
                    window = "origin_not_permitted_for_window";
  const std::vector<std::string> windows = {"controller", "chart", "main", "other"};
  const std::vector<std::string> origins = {"Helmdeck", "Mt5Terminal", "SystemScheduler", "Chart"};
  // expected[mode][origin][window]
  const std::string mt5[4][4] = {
      {pass, window, pass, window},      // Helmdeck
      {window, window, window, window},  // Mt5Terminal: never from a page
      {window, window, window, window},  // SystemScheduler: never from a page
      {window, mode, mode, window},      // Chart
  };
  // In Chart mode Helmdeck is permitted by controller and main but refused by the mode, while
  // Chart from chart or main reaches the engine.
  const std::string chart[4][4] = {
      {mode, window, mode, window},
      {window, window, window, window},
      {window, window, window, window},
      {window, pass, pass, window},
  };
  // Each mode starts a fresh engine whose intent count starts at zero, which is why passed
  // restarts for each mode.
  for (const SessionMode m : {SessionMode::Mt5, SessionMode::Chart}) {
    start_engine(m);
    const auto& table = m == SessionMode::Mt5 ? mt5 : chart;
    std::uint64_t passed = 0;
    for (std::size_t o = 0; o < origins.size(); ++o) {
      for (std::size_t w = 0; w < windows.size(); ++w) {
        // client_request_id 30 + o lets every refusal be matched to its origin through the echoed
        // id.
        const Answer a = dispatch(intent_json(origins[o], set_speed(2), 30 + o, 0), windows[w]);
        // A refusal is still a successful reply carrying a Rejected outcome, so ok is true for
        // every cell.
        ASSERT_TRUE(a.ok) << a.body;
        const json r = json::parse(a.body);
        const std::string& expected = table[o][w];
        const std::string where = origins[o] + " from " + windows[w];
        if (expected == pass) {
          ++passed;
          // The outcome object has one key, the variant name, so begin().key() reads it.
          EXPECT_EQ(r["outcome"].begin().key(), "Accepted") << where;
          EXPECT_EQ(r["engine_intent_seq"], passed) << where;
          continue;
        }
        EXPECT_EQ(rejection_of(a), expected) << where;
        EXPECT_EQ(r["engine_intent_seq"], 0) << where;
        EXPECT_EQ(r["resulting_revision"], 0) << where;
        EXPECT_EQ(r["client_request_id"], 30 + o) << where;
        EXPECT_EQ(r["origin"], origins[o]) << where;
        EXPECT_EQ(r["session_id"], 0) << where;  // the intent's target, also when it is 0
      }
    }
    // The engine counted only the intents that passed.
    const Answer frame = call("get_domain_state", json::object());
    // Refusals made before the engine never raise its count: after Mt5 mode's two passes the Mt5
    // engine reports 2.
    EXPECT_EQ(json::parse(frame.body)["engine_intent_seq"], passed);
  }
  // A refusal names the session the intent targeted.
  const Answer a = dispatch(intent_json("Helmdeck", set_speed(2), 5, 99), "controller");
  EXPECT_EQ(json::parse(a.body)["session_id"], 99);
  EXPECT_EQ(rejection_of(a), mode);
}

TEST(SessionOrigins, EveryModeAndOriginFollowsTheModeRule) {
  for (const Origin o :
       {Origin::Helmdeck, Origin::Mt5Terminal, Origin::SystemScheduler, Origin::Chart}) {
    // Mt5 mode lets every origin but Chart steer; Chart mode lets only SystemScheduler and Chart;
    // SystemScheduler passes either way here but is always refused by the window rule when sent
    // from a page.
    EXPECT_EQ(origin_may_steer(SessionMode::Mt5, o), o != Origin::Chart);
    EXPECT_EQ(origin_may_steer(SessionMode::Chart, o),
              o == Origin::SystemScheduler || o == Origin::Chart);
    EXPECT_TRUE(origin_may_steer(static_cast<SessionMode>(0), o));  // no mode recorded yet
  }
}

TEST_F(SessionCommands, AFullEngineQueueAnswersBackpressure) {
  // An idle engine with a full request queue is what a busy engine looks like, so the dispatch
  // cannot queue its intent.
  engine::EngineParts& engine = install_idle_engine(SessionMode::Mt5);
  fill_requests(engine);
  const Answer a = dispatch(intent_json("Helmdeck", set_speed(2), 41, 77), "controller");
  ASSERT_TRUE(a.ok) << a.body;
  // The whole body is compared: seq and revision are 0 because the engine never saw the intent,
  // and session_id echoes the target 77.
  EXPECT_EQ(a.body,
            R"({"engine_intent_seq":0,"client_request_id":41,"origin":"Helmdeck","session_id":77,)"
            R"("resulting_revision":0,"outcome":{"Rejected":{"reason":"EngineBackpressure"}}})");
}

TEST_F(SessionCommands, AConclusionTheEngineRefusedLeavesTheSessionRunning) {
  terminal_runs_session(42);
  set_active_session_symbol("EURUSD");

  // A full queue: the engine never saw the conclusion.
  engine::EngineParts& busy = install_idle_engine(SessionMode::Mt5);
  // The session's id 42 and symbol are set beforehand, so the checks below show that a refused
  // conclusion leaves them unchanged.
  fill_requests(busy);
  const std::uint64_t generation = engine::engine_generation();
  const Answer a = dispatch(intent_json("Helmdeck", "ConcludeSession", 3), "controller");
  EXPECT_EQ(rejection_of(a), "EngineBackpressure");
  EXPECT_EQ(engine::clone_engine_handles(), busy.handle);
  EXPECT_EQ(engine::engine_generation(), generation);
  EXPECT_EQ(current_session_id().load(), 42u);
  EXPECT_EQ(active_session_symbol().value(), "EURUSD");
  EXPECT_TRUE(sent_commands().empty());  // no STOP
  // conclude_begin is traced before the engine answers, and applied=false records that the
  // teardown was skipped because the engine refused.
  EXPECT_EQ(traces(),
            (std::vector<std::string>{fmt::format("conclude_begin path=dispatch_engine_action "
                                                  "engine_generation={}",
                                                  generation),
                                      "conclude_teardown applied=false"}));

  // A conclusion aimed at another session (a stale window's) is refused by the engine.
  const std::uint64_t running = start_engine(SessionMode::Mt5);
  // The target 6'999 differs from the running engine's 7'000, so the engine refuses with
  // StaleSession and stays installed.
  const Answer stale = dispatch(intent_json("Helmdeck", "ConcludeSession", 4, 6'999), "main");
  EXPECT_EQ(rejection_of(stale), "StaleSession");
  EXPECT_NE(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(engine::engine_generation(), running);
  EXPECT_TRUE(sent_commands().empty());
}

TEST_F(SessionCommands, AConclusionTheEngineDroppedStillEndsTheSession) {
  terminal_runs_session(42);
  engine::EngineParts& engine = install_idle_engine(SessionMode::Mt5);
  AnswerSlot slot;
  CommandInvocation c{"controller", "dispatch_engine_action",
                      Payload(json{{"intent", intent_json("Helmdeck", "ConcludeSession", 8)}}),
                      host::Reply::with_sink("dispatch_engine_action", slot.sink())};
  ASSERT_TRUE(dispatcher_.invoke(c));
  // The loop takes the request and ends without answering it.
  ASSERT_TRUE(
      engine::testing::eventually([&] { return engine.state.requests.try_receive().has_value(); }));
  const Answer a = slot.wait();
  EXPECT_EQ(rejection_of(a), "EngineDropped");
  // Although the outcome is a rejection, a dropped conclusion still tears the session down and
  // stops the terminal.
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(traces().back(), "conclude_teardown applied=true");
  const auto sent = sent_commands();
  ASSERT_EQ(sent.size(), 1u);
  // The STOP carries the terminal's session id 42, not the intent's, as a PipeCommand with cmd 4.
  EXPECT_EQ(sent[0], (protocol::PipeCommand{.session_id = 42, .cmd = 4}));
}

TEST_F(SessionCommands, ConcludingAnMt5SessionEndsItAndStopsTheTerminalOnce) {
  terminal_runs_session(42);
  set_active_session_symbol("EURUSD");
  const std::uint64_t generation = start_engine(SessionMode::Mt5);
  const Answer a = dispatch(intent_json("Helmdeck", "ConcludeSession", 9), "controller");
  ASSERT_TRUE(a.ok) << a.body;
  const json r = json::parse(a.body);
  EXPECT_EQ(r["outcome"].begin().key(), "Accepted");
  // The answer names the engine's session 7000 while the STOP carries the terminal's 42; exactly
  // one command is sent.
  EXPECT_EQ(r["session_id"], kEngineSession);
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(current_session_id().load(), 0u);
  EXPECT_EQ(active_session_symbol().value(), std::nullopt);
  EXPECT_EQ(traces(),
            (std::vector<std::string>{fmt::format("conclude_begin path=dispatch_engine_action "
                                                  "engine_generation={}",
                                                  generation),
                                      "conclude_teardown applied=true"}));
  EXPECT_EQ(
      sent_commands(),
      (std::vector<protocol::PipeCommand>{protocol::PipeCommand{.session_id = 42, .cmd = 4}}));
}

TEST_F(SessionCommands, ConcludingWithoutTheTerminalOrInChartModeSendsNoStop) {
  // MT5 mode with the link down: the session ends, nothing goes to the terminal.
  current_session_id().store(42);
  start_engine(SessionMode::Mt5);
  EXPECT_TRUE(dispatch(intent_json("Helmdeck", "ConcludeSession"), "main").ok);
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);

  // Chart mode, with the link up: no STOP either.
  link::terminal_link_connected().store(true);
  start_engine(SessionMode::Chart);
  // The chart flag is set so the check below shows that the conclusion clears it.
  set_chart_session_active(true);
  current_session_id().store(kEngineSession);
  EXPECT_TRUE(dispatch(intent_json("Chart", "ConcludeSession"), "chart").ok);
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);
  EXPECT_FALSE(chart_session_active());
  EXPECT_TRUE(sent_commands().empty());
  EXPECT_EQ(traces().back(), "conclude_teardown applied=true");
}

TEST_F(SessionCommands, AConclusionAnswersWhenTheTerminalStopsReadingCommands) {
  terminal_runs_session(42);
  // Sending the STOP waits out the 50 ms timeout, yet the conclusion still answers ok and its
  // teardown is applied.
  fill_command_channel();
  start_engine(SessionMode::Mt5);
  const Answer a = dispatch(intent_json("Helmdeck", "ConcludeSession"), "controller");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);  // ended all the same
  EXPECT_EQ(traces().back(), "conclude_teardown applied=true");
}

// ---- send_sim_command ----

TEST_F(SessionCommands, PipeCommandRefusalsComeInTheirOrder) {
  const json stop{{"cmd", 4}};
  // Code first, even while a chart session runs.
  set_chart_session_active(true);
  for (int code : {0, -1}) {
    // As a page sends it: "0" parses as an unsigned number.
    const Answer a = call("send_sim_command", json{{"cmd", json::parse(std::to_string(code))}});
    EXPECT_EQ(a.body, fmt::format("invalid command id: {}", code));
  }
  // A chart session, even with the terminal disconnected: by the flag, or by the engine's mode.
  EXPECT_EQ(call("send_sim_command", stop).body,
            "MT5 pipe command rejected while Chart session is active");
  set_chart_session_active(false);
  start_engine(SessionMode::Chart);
  EXPECT_EQ(call("send_sim_command", stop).body,
            "MT5 pipe command rejected while Chart session is active");
  // Ending the chart engine's session lets the next checks reach the link and session id refusals.
  end_session_state(engine::engine_generation());

  EXPECT_EQ(call("send_sim_command", stop).body, "MT5 simulator is not connected");
  link::terminal_link_connected().store(true);
  EXPECT_EQ(call("send_sim_command", stop).body, "No active simulation session");
  // None of the refusals so far wrote an error line; the CMD_RECV line appears only once the link
  // and session checks pass, before the sender lookup.
  EXPECT_TRUE(error_lines().empty());  // no line for a refusal so far

  current_session_id().store(5);
  publish_sender_ = false;
  const Answer unpublished = call("send_sim_command", json{{"cmd", 21}, {"param1", 2.0}});
  EXPECT_FALSE(unpublished.ok);
  EXPECT_EQ(unpublished.body, "MT5 simulator is not connected");
  // A missing param2 is logged as None in CMD_RECV.
  EXPECT_EQ(error_lines(),
            (std::vector<std::string>{"[CMD_RECV] cmd=21 session_id=5 p1=Some(2.0) p2=None"}));

  // A string or fractional cmd is a type error, while a negative ticket is a value error.
  const struct {
    json args;
    std::string failure;
  } bad_args[] = {
      {json::object(), "command send_sim_command missing required key cmd"},
      {json{{"cmd", "4"}}, "invalid args `cmd` for command `send_sim_command`: invalid type"},
      {json{{"cmd", 1.5}}, "invalid args `cmd` for command `send_sim_command`: invalid type"},
      {json{{"cmd", 4}, {"ticket", -1}},
       "invalid args `ticket` for command `send_sim_command`: invalid value"},
  };
  for (const auto& c : bad_args) {
    const Answer a = call("send_sim_command", c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body.substr(0, c.failure.size()), c.failure) << a.body;
  }
}

TEST_F(SessionCommands, APipeCommandGoesToTheTerminalAsItsRecord) {
  terminal_runs_session(9);
  const struct {
    json args;
    protocol::PipeCommand sent;
  } cases[] = {
      {json{{"cmd", 21},
            {"param1", 1.5},
            {"param2", nullptr},
            {"ticket", 77},
            {"autoSlPoints", 70'000},
            {"autoTpPoints", nullptr}},
       {.session_id = 9, .cmd = 21, .auto_points = 4464, .ticket = 77, .param1 = 1.5}},
      {json{{"cmd", 22}, {"autoSlPoints", -5}}, {.session_id = 9, .cmd = 22}},
      {json{{"cmd", 99}, {"autoSlPoints", 10}, {"autoTpPoints", 20}, {"param2", -3}},
       {.session_id = 9, .cmd = 99, .auto_points = 20 * 65'536 + 10, .param2 = -3}},
  };
  for (const auto& c : cases) {
    const Answer a = call("send_sim_command", c.args, "controller");
    ASSERT_TRUE(a.ok) << a.body;
    // The success body is a JSON string naming the command code.
    EXPECT_EQ(a.body, fmt::format("\"command {} dispatched\"", c.sent.cmd));
    EXPECT_EQ(sent_commands(), (std::vector<protocol::PipeCommand>{c.sent})) << c.args;
  }
  const auto lines = error_lines();
  // Each command writes two lines, CMD_RECV then IPC OUT, so three commands give six; IPC OUT
  // prints missing params as 0.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[CMD_RECV] cmd=21 session_id=9 p1=Some(1.5) p2=None");
  EXPECT_EQ(lines[1], "[IPC OUT] ts=1700000123456 cmd=21 session_id=9 p1=1.5 p2=0");
  EXPECT_EQ(lines[5], "[IPC OUT] ts=1700000123456 cmd=99 session_id=9 p1=0 p2=-3");
  EXPECT_TRUE(traces().empty());  // only STOP concludes
}

TEST_F(SessionCommands, TheSessionIdMayComeFromTheLatestTerminalState) {
  link::terminal_link_connected().store(true);
  protocol::SimWireState state;
  state.session_id = 7;
  // With the session id cell still 0, the command takes the id from the latest terminal state and
  // stores it into the cell too.
  link::latest_terminal_state().store(state);
  ASSERT_TRUE(call("send_sim_command", json{{"cmd", 21}}).ok);
  EXPECT_EQ(sent_commands().at(0).session_id, 7u);
  EXPECT_EQ(current_session_id().load(), 7u);
}

TEST_F(SessionCommands, APipeCommandGivesUpWhenTheTerminalDoesNotRead) {
  terminal_runs_session(9);
  fill_command_channel();
  const Answer a = call("send_sim_command", json{{"cmd", 21}});
  EXPECT_FALSE(a.ok);
  // The full channel makes the send wait out the timeout and then fail with this text.
  EXPECT_EQ(a.body, kCommandsNotReadText);

  // A STOP that cannot be sent leaves the session cells as they were, for a second try.
  start_engine(SessionMode::Mt5);
  const Answer stop = call("send_sim_command", json{{"cmd", 4}});
  EXPECT_EQ(stop.body, kCommandsNotReadText);
  EXPECT_NE(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(current_session_id().load(), 9u);
  // The failed STOP writes no conclude trace, and the engine and session id stay as they were.
  EXPECT_TRUE(traces().empty());

  // Replacing the receiver drops the original receiving end, so the next send reports a closed
  // channel instead of a timeout.
  commands_rx_ = common::Receiver<protocol::PipeCommand>();  // the server's end is gone
  EXPECT_EQ(call("send_sim_command", json{{"cmd", 21}}).body, "channel closed");
}

TEST_F(SessionCommands, StopConcludesTheEngineAndEndsTheSession) {
  terminal_runs_session(42);
  engine::EngineParts& engine = install_idle_engine(SessionMode::Mt5);
  const std::uint64_t generation = engine::engine_generation();
  AnswerSlot slot;
  CommandInvocation c{"main", "send_sim_command", Payload(json{{"cmd", 4}}),
                      host::Reply::with_sink("send_sim_command", slot.sink())};
  ASSERT_TRUE(dispatcher_.invoke(c));
  // The engine is asked to conclude first; whatever it answers, the terminal is stopped next.
  std::optional<engine::EngineRequest> request;
  ASSERT_TRUE(engine::testing::eventually([&] {
    auto taken = engine.state.requests.try_receive();
    if (taken) request.emplace(std::move(*taken));
    return request.has_value();
  }));
  // The STOP's conclusion is sent as a Helmdeck ConcludeSession intent.
  EXPECT_EQ(request->intent, (domain::SimIntent{.origin = Origin::Helmdeck,
                                                .action = domain::actions::ConcludeSession{}}));
  // While the engine's answer is pending nothing has gone to the terminal, which shows the engine
  // is asked before the terminal is stopped.
  EXPECT_TRUE(sent_commands().empty());
  request.reset();  // dropped unanswered
  const Answer a = slot.wait();
  EXPECT_EQ(a.body, "\"command 4 dispatched\"");
  EXPECT_EQ(
      sent_commands(),
      (std::vector<protocol::PipeCommand>{protocol::PipeCommand{.session_id = 42, .cmd = 4}}));
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);
  EXPECT_EQ(current_session_id().load(), 0u);
  EXPECT_EQ(
      traces(),
      (std::vector<std::string>{
          fmt::format("conclude_begin path=send_sim_command engine_generation={}", generation),
          "conclude_teardown applied=true"}));

  // A running engine concludes too.
  terminal_runs_session(42);
  start_engine(SessionMode::Mt5);
  EXPECT_EQ(call("send_sim_command", json{{"cmd", 4}}).body, "\"command 4 dispatched\"");
  EXPECT_EQ(engine::clone_engine_handles(), nullptr);

  // Without an engine the terminal is still stopped and the cells cleared.
  terminal_runs_session(43);
  ASSERT_TRUE(call("send_sim_command", json{{"cmd", 4}}).ok);
  // The second part's STOP was not drained, so two commands are here and the last is the one for
  // session 43.
  const auto sent = sent_commands();
  EXPECT_EQ(sent.back().session_id, 43u);
  EXPECT_EQ(current_session_id().load(), 0u);
  EXPECT_EQ(traces().back(), "conclude_teardown applied=true");
}

// ---- state queries ----

TEST_F(SessionCommands, NothingRunningAnswersTheInactiveRecordAndNulls) {
  // With no engine and the link down, the record is inactive with id 0, and both state queries
  // answer the JSON null.
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":false,"mode":null,"session_id":0,"symbol":null})");
  EXPECT_EQ(call("get_domain_state", json::object()).body, "null");
  EXPECT_EQ(call("get_sim_state", json::object()).body, "null");

  // A terminal id without the link is no session either.
  current_session_id().store(42);
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":false,"mode":null,"session_id":0,"symbol":null})");
}

TEST_F(SessionCommands, ATerminalSessionWithoutAnEngineIsAnMt5Session) {
  link::terminal_link_connected().store(true);
  protocol::SimWireState state;
  state.session_id = 42;
  state.bid = 1.25;
  link::latest_terminal_state().store(state);
  // Without an engine a connected terminal is reported as an mt5 session; the symbol comes from
  // the session symbol cell, null until it is set.
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"mt5","session_id":42,"symbol":null})");
  set_active_session_symbol("GBPUSD");
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"mt5","session_id":42,"symbol":"GBPUSD"})");
  // The sim state is the stored terminal state written in its wire form.
  EXPECT_EQ(call("get_sim_state", json::object()).body, link::write_wire_state(state));
}

TEST_F(SessionCommands, ARunningEngineAnswersItsModeIdAndSymbol) {
  // The terminal reports another session; the chart engine's own id counts.
  terminal_runs_session(42);
  start_engine(SessionMode::Chart);
  // With an engine installed, its own id 7000 and symbol win over the terminal's 42.
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"chart","session_id":7000,"symbol":"EURUSD"})");
  const Answer frame = call("get_domain_state", json::object());
  ASSERT_TRUE(frame.ok);
  const auto read = domain::read_state_frame(frame.body);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->session_id, kEngineSession);
  EXPECT_EQ(read->symbol, "EURUSD");

  // A frame without a symbol: the session symbol cell's, or null.
  start_engine(SessionMode::Mt5, "");
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"mt5","session_id":7000,"symbol":null})");
  set_active_session_symbol("XAUUSD");
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"mt5","session_id":7000,"symbol":"XAUUSD"})");
}

TEST_F(SessionCommands, ABusyEngineAnswersNoFrame) {
  current_session_id().store(55);
  engine::EngineParts& engine = install_idle_engine(SessionMode::Chart);
  // Sixteen queued queries fill the state query queue, and held keeps their oneshots open, so the
  // command's own query cannot be queued.
  auto queries = engine.handle->state_query_sender();
  std::vector<common::OneshotReceiver<std::optional<engine::EngineFrame>>> held;
  for (int i = 0; i < 16; ++i) {
    auto slot = common::make_oneshot<std::optional<engine::EngineFrame>>();
    ASSERT_TRUE(queries.try_send(std::move(slot.first)));
    held.push_back(std::move(slot.second));
  }
  EXPECT_EQ(call("get_domain_state", json::object()).body, "null");
  // Without a frame the id is the link's.
  EXPECT_EQ(call("get_active_session_info", json::object()).body,
            R"({"active":true,"mode":"chart","session_id":55,"symbol":null})");

  // An engine whose mode was never recorded: the chart-mode flag decides.
  engine::EngineParts& unrecorded = install_idle_engine(static_cast<SessionMode>(0));
  auto more = unrecorded.handle->state_query_sender();
  for (int i = 0; i < 16; ++i) {
    auto slot = common::make_oneshot<std::optional<engine::EngineFrame>>();
    ASSERT_TRUE(more.try_send(std::move(slot.first)));
    held.push_back(std::move(slot.second));
  }
  // With no recorded mode, the chart-session flag decides: mt5 while it is false, chart once it is
  // set.
  EXPECT_EQ(json::parse(call("get_active_session_info", json::object()).body)["mode"], "mt5");
  set_chart_session_active(true);
  EXPECT_EQ(json::parse(call("get_active_session_info", json::object()).body)["mode"], "chart");
}

// Runs in a child process: poisons the terminal state and symbol cells, then exits with 0 when
// the queries answer as they must.
[[noreturn]] void query_poisoned_cells() {
  // A dispatcher of its own, with no services, since the fixture does not exist in the child;
  // blocking tasks run through common::spawn_blocking.
  Dispatcher d([](std::function<void()> task) { common::spawn_blocking(task); });
  register_session_commands(d);
  auto ask = [&d](std::string command) {
    AnswerSlot slot;
    CommandInvocation c{"main", command, Payload(json::object()),
                        host::Reply::with_sink(command, slot.sink())};
    d.invoke(c);
    return slot.wait();
  };
  link::terminal_link_connected().store(true);
  current_session_id().store(42);
  try {
    // Throwing while the guard holds the cell leaves it poisoned, as the test name says, once the
    // guard is released during unwinding.
    auto g = link::latest_terminal_state().lock();
    throw std::runtime_error("task failed inside");
  } catch (const std::runtime_error&) {
  }
  try {
    auto g = detail::symbol_cell().lock();
    throw std::runtime_error("task failed inside");
  } catch (const std::runtime_error&) {
  }
  const Answer state = ask("get_sim_state");
  const Answer info = ask("get_active_session_info");
  // A poisoned terminal state makes get_sim_state fail with this text, while a poisoned symbol
  // cell is skipped and reported as null; the exit code carries the verdict to EXPECT_EXIT.
  const bool ok = !state.ok && state.body == "poisoned lock: another task failed inside" &&
                  info.body == R"({"active":true,"mode":"mt5","session_id":42,"symbol":null})";
  std::exit(ok ? 0 : 1);
}

TEST(SessionQueriesPoisoned, APoisonedStateOrSymbolCellIsReportedOrSkipped) {
  // The threadsafe style re-runs the test binary for the child, because threads started by other
  // tests may already be running in this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Poisoning lasts for the process, so it happens in a child process of its own.
  EXPECT_EXIT(query_poisoned_cells(), ::testing::ExitedWithCode(0), "");
}

// ---- challenge rule sets ----

TEST_F(SessionCommands, TheRuleSetsAreListedInCatalogueOrder) {
  const Answer a = call("list_challenge_rule_sets", json::object());
  ASSERT_TRUE(a.ok) << a.body;
  const json list = json::parse(a.body);
  // Two rule sets in catalogue order, each wrapped in an object whose only key is info.
  ASSERT_EQ(list.size(), 2u);
  const std::vector<std::string> keys = {"id",
                                         "version",
                                         "name",
                                         "firm_label",
                                         "verification",
                                         "initial_balance",
                                         "leverage",
                                         "profit_target_pct",
                                         "daily_loss_pct",
                                         "total_loss_pct",
                                         "min_trading_days",
                                         "pass_requires_flat",
                                         "daily_rule_label",
                                         "total_rule_label",
                                         "day_reset_label"};
  const auto rule_sets = zelk::core::challenge_rule_sets();
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(list[i].size(), 1u);
    const json& info = list[i]["info"];
    const auto& r = rule_sets[i];
    EXPECT_EQ(info["id"], r.id);
    EXPECT_EQ(info["min_trading_days"], r.min_trading_days);
    EXPECT_EQ(info["day_reset_label"], r.day_reset_label);
    EXPECT_EQ(info["initial_balance"].get<double>(), r.initial_balance);
  }
  EXPECT_EQ(list[0]["info"]["id"], "ftmo_style_2step_100k");
  EXPECT_EQ(list[1]["info"]["id"], "velmora_trailing_training_100k");
  // Keys in table order.
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = a.body.find("\"" + key + "\":", at);
    ASSERT_NE(found, std::string::npos) << key;
    at = found;
  }
}

TEST_F(SessionCommands, PreflightChecksTheIdAndTheWindow) {
  // Milliseconds in one day.
  constexpr std::int64_t kDay = 86'400'000;
  // 2024-01-06 is a Saturday, 2024-01-08 a Monday.
  constexpr std::int64_t kSaturday = std::int64_t{19'728} * kDay;
  constexpr std::int64_t kMonday = kSaturday + 2 * kDay;
  const auto preflight = [this](std::string id, std::int64_t start, std::int64_t end) {
    return call("preflight_challenge",
                json{{"challengeId", std::move(id)}, {"startMsc", start}, {"endMsc", end}});
  };
  const std::string ftmo = "ftmo_style_2step_100k";               // at least 4 trading days
  const std::string training = "velmora_trailing_training_100k";  // at least 3

  // Saturday to the following Sunday holds five weekdays; blanks around the id are forgiven.
  EXPECT_EQ(preflight("  " + ftmo + "\t", kSaturday, kSaturday + 8 * kDay + 1000).body,
            R"({"ok":true,"issues":[]})");
  EXPECT_EQ(preflight(training, kSaturday, kSaturday + 4 * kDay).body,  // to Wednesday: 3
            R"({"ok":true,"issues":[]})");
  const auto too_short = [](const Answer& a, int count, int minimum) {
    const json r = json::parse(a.body);
    EXPECT_EQ(r["ok"], false);
    ASSERT_EQ(r["issues"].size(), 1u);
    EXPECT_EQ(r["issues"][0]["code"], "WindowTooShortForMinDays");
    EXPECT_EQ(r["issues"][0]["message"],
              fmt::format("The selected window contains only {} weekday(s) (Monday to Friday, "
                          "UTC), fewer than the minimum of {} trading day(s) this rule set "
                          "requires. This is a lower-bound sanity check only; it does not promise "
                          "the minimum number of trading days is achievable in the window.",
                          count, minimum));
  };
  // Saturday midnight to Tuesday midnight counts Monday and Tuesday, two, so the day holding the
  // end is counted even when the end is its first instant.
  too_short(preflight(training, kSaturday, kSaturday + 3 * kDay), 2, 3);  // to Tuesday
  too_short(preflight(ftmo, kMonday + 1, kMonday + 5000), 1, 4);          // inside one Monday
  // An end equal to the start is reported as WindowInvalid alone, not as a too-short window with
  // zero weekdays; window problems come back as ok=true replies whose own ok field is false.
  EXPECT_EQ(preflight(ftmo, kMonday, kMonday).body,
            R"({"ok":false,"issues":[{"code":"WindowInvalid","message":"The challenge window is )"
            R"(invalid: the end must be after the start."}]})");
  const std::string first = ftmo;

  // An unknown id, by case or by emptiness, fails the call outright, unlike window problems, which
  // are reported as issues.
  const struct {
    json args;
    std::string failure;
  } refused[] = {
      {json{{"challengeId", "FTMO_STYLE_2STEP_100K"}, {"startMsc", 0u}, {"endMsc", 1}},
       "Unknown challenge rule set."},
      {json{{"challengeId", ""}, {"startMsc", 0u}, {"endMsc", 1}}, "Unknown challenge rule set."},
      {json{{"startMsc", 0u}, {"endMsc", 1}},
       "command preflight_challenge missing required key challengeId"},
      {json{{"challengeId", 3}, {"startMsc", 0u}, {"endMsc", 1}},
       "invalid args `challengeId` for command `preflight_challenge`"},
      {json{{"challengeId", first}, {"startMsc", 0.5}, {"endMsc", 1}},
       "invalid args `startMsc` for command `preflight_challenge`"},
      {json{{"challengeId", first}, {"startMsc", 0u}},
       "command preflight_challenge missing required key endMsc"},
  };
  for (const auto& c : refused) {
    const Answer a = call("preflight_challenge", c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body.substr(0, c.failure.size()), c.failure) << a.body;
  }
}

}  // namespace
}  // namespace velmora::shell
