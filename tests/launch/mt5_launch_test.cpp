// The MT5-mode launch against a terminal played by the test: what reaches the terminal, the
// acknowledgement wait with its cancel, time-out and disconnect, the terminal's refusals, and
// the session it leaves behind.
#include "launch/mt5_launch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "engine/engine_handle.hpp"
#include "launch/session_start.hpp"
#include "launch_fixture.hpp"
#include "link/link_fixture.hpp"

namespace velmora::launch {
namespace {

using testing::kDayStart;
using testing::Outcome;
using testing::RunningLaunch;
using Json = nlohmann::json;

// Starts every test with the terminal link marked connected, since most cases need a reachable
// terminal; tests that need it down clear it themselves.
class Mt5Launch : public testing::LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    link::terminal_link_connected().store(true);
  }

  // The two frames as the terminal receives them.
  std::pair<protocol::SymbolSpecMessage, protocol::LaunchRequest> frames() {
    // The spec frame is read before the request frame; when either is missing the failure is
    // flagged and an empty pair comes back, so callers never dereference an empty optional.
    auto spec = testing::receive_within(terminal_.specs);
    auto request = testing::receive_within(terminal_.requests);
    EXPECT_TRUE(spec && request);
    if (!spec || !request) return {};
    return {*spec, *request};
  }

  // Puts the acknowledgement in the shared slot the launch polls; status 0 is an acceptance in
  // these tests, and the request id decides whether the launch treats it as its own.
  static void acknowledge(std::uint64_t request_id, std::int64_t session_id, std::int32_t status,
                          std::string message = {}) {
    protocol::LaunchAck ack;
    ack.request_id = request_id;
    ack.session_id = session_id;
    ack.status = status;
    ack.message = std::move(message);
    link::launch_ack_slot().store(ack);
  }

  // Pulls the phase field out of each progress event's JSON payload, in the order the events were
  // recorded.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : recorder_->events(kLaunchProgressEvent)) {
      out.push_back(Json::parse(e.payload)["phase"].get<std::string>());
    }
    return out;
  }

  std::optional<protocol::PipeCommand> command() {
    return testing::receive_within(terminal_.commands);
  }

  // Counts exact matches among all traces recorded so far, so a test can check that a line
  // appeared once across several launches.
  std::size_t traced(const std::string& line) const {
    const auto all = recorder_->traces();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
  }
};

// None of these checks reaches the terminal: each refuses before any frame is sent, and only one
// of them gets as far as announcing a phase.
TEST_F(Mt5Launch, RefusalsBeforeTheFirstPhaseAnnounceNothing) {
  const struct {
    std::function<void(LaunchArguments&)> change;
    std::function<void()> before;
    const char* text;
  } cases[] = {
      {[](auto& a) { a.data_source = 0; }, [] { launch_in_progress().store(true); },
       "Broker data source is no longer supported. Select a Velmora archive."},
      {[](auto&) {}, [] { launch_in_progress().store(true); },
       "A simulation launch is already in progress."},
      {[](auto& a) { a.end_date = "2024-01-09 12:00"; }, [] {},
       "end_date 2024-01-09 12:00 must be after start_date 2024-01-09 12:00"},
      {[](auto&) {}, [] { link::terminal_link_connected().store(false); },
       "MT5 simulator is not connected"},
      {[](auto& a) { a.challenge_id = "nope"; }, [] {}, "Unknown challenge rule set."},
      {[](auto& a) { a.symbol = "EUR/USD"; }, [] {},
       "symbol 'EUR/USD' contains unsupported characters"},
      {[](auto&) {},
       [] {
         engine::install_engine_handles(
             std::make_shared<link::testing::FakeEngine>(engine::SessionMode::Chart));
       },
       "A Chart simulation session is already active. End the current session before launching "
       "in MT5."},
  };
  for (const auto& c : cases) {
    // Each case starts from cleared cells with the link reconnected; before then runs after the
    // reset so its change is what the launch sees.
    testing::reset_process_cells();
    link::terminal_link_connected().store(true);
    c.before();
    auto args = arguments();
    c.change(args);
    RunningLaunch launch(launch_mt5_session(args, services()));
    // A refusal must leave the guard as it found it: the first two cases pre-set the flag, and the
    // broker-source case is refused with its own text while the flag stays, so the source is
    // checked ahead of the guard.
    EXPECT_EQ(launch.answer().error(), c.text);
    // The guard of another launch stays; a refused launch gives its own back.
    EXPECT_EQ(launch_in_progress().load(),
              std::string_view(c.text) == "A simulation launch is already in progress." ||
                  args.data_source == 0);
  }
  // Only the preparation's refusal comes after its phase.
  EXPECT_EQ(phases(), std::vector<std::string>{"validating_archive"});
  // None of these refusals gets as far as the launch_begin trace.
  EXPECT_TRUE(recorder_->traces().empty());
}

TEST_F(Mt5Launch, AnAcceptedLaunchAnnouncesItsPhasesAndStartsAnMt5Engine) {
  // Archive prices with 3 digits, while the catalogue's EURUSD has 5: the terminal gets the
  // archive's, as the engine does.
  testing::write_archive(workspace_ / "sim_ticks_EURUSD.zelk", testing::day_ticks(), 3);
  // The symbol arrives padded and in lower case; the frames and the session carry it trimmed and
  // upper-cased.
  auto args = arguments(" eurusd ");
  args.chart_theme = 3;
  args.preload_days = 4;
  args.starting_balance = 50'000;
  args.leverage = 200;
  RunningLaunch launch(launch_mt5_session(args, services()));

  const auto [spec, request] = frames();
  EXPECT_EQ(spec.request_id, request.request_id);
  EXPECT_EQ(spec.digits, 3);
  EXPECT_EQ(spec.point, 0.001);
  EXPECT_EQ(spec.tick_size, 0.001);
  // The tick value is tick size times contract size: 0.001 × 100,000 = 100.
  EXPECT_EQ(spec.tick_value, 0.001 * 100'000);
  EXPECT_EQ(spec.contract_size, 100'000);
  EXPECT_EQ(spec.class_value_1, 20.0);
  EXPECT_EQ(spec.class_value_2, 10.0);
  EXPECT_EQ(request.symbol, "EURUSD");
  // The window runs from noon of the first day to the last millisecond of the third, one
  // millisecond before three whole days from kDayStart.
  EXPECT_EQ(request.start_msc, kDayStart + 12 * 3'600'000);
  EXPECT_EQ(request.end_msc, kDayStart + 3 * testing::kDayMs - 1);
  EXPECT_EQ(request.starting_balance, 50'000);
  EXPECT_EQ(request.leverage, 200);
  EXPECT_EQ(request.preload_days, 4);
  EXPECT_EQ(request.chart_theme, 3);
  acknowledge(request.request_id, 4'242, 0);

  EXPECT_EQ(launch.answer(), Outcome("Session active (id=4242, status=0)"));
  // The five phases in order; the last three come only after the acknowledgement arrived.
  EXPECT_EQ(phases(),
            (std::vector<std::string>{"validating_archive", "dispatching_mt5", "awaiting_mt5",
                                      "opening_chart", "starting_engine"}));
  for (const auto& e : recorder_->events(kLaunchProgressEvent)) {
    const Json p = Json::parse(e.payload);
    // Each progress payload carries the id both as a number and as its decimal text, and both must
    // match the request frame.
    EXPECT_EQ(p["request_id"].get<std::uint64_t>(), request.request_id);
    EXPECT_EQ(p["request_id_text"], std::to_string(request.request_id));
    EXPECT_EQ(p["target"], "mt5");
  }
  const std::string id = std::to_string(request.request_id);
  EXPECT_EQ(recorder_->traces(),
            (std::vector<std::string>{
                "launch_begin request_id=" + id + " symbol=EURUSD", "frames_sent request_id=" + id,
                "ack_received status=0 session_id=4242", "launch_ok session_id=4242"}));
  EXPECT_EQ(recorder_->notes(), std::vector<std::string>{"show controller"});
  {
    // The session's symbol is recorded while the chart stays inactive and the helmdeck visible.
    std::lock_guard lock(cells_->mutex);
    EXPECT_EQ(cells_->symbol, "EURUSD");
    EXPECT_FALSE(cells_->helmdeck_hidden);
    EXPECT_FALSE(cells_->chart_active);
  }
  // The acknowledgement has been taken out of the slot, so a later launch cannot read this one's.
  EXPECT_FALSE(link::launch_ack_slot().load().value());
  EXPECT_FALSE(launch_in_progress().load());

  const auto engine = engine::clone_engine_handles();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->session_mode(), engine::SessionMode::Mt5);
  // The engine's session id is the one last drawn into the process-wide cell.
  EXPECT_EQ(engine->engine_session_id(), last_engine_session_id().load());
  // The engine's first domain update reflects the archive's 3 digits and the requested balance.
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json frame = Json::parse(recorder_->events("sim://domain-update").front().payload);
  EXPECT_EQ(frame["symbol"], "EURUSD");
  EXPECT_EQ(frame["digits"], 3);
  EXPECT_EQ(frame["account"]["balance"], 50'000.0);
}

TEST_F(Mt5Launch, TheTerminalsRefusalsAreAnsweredWithTheirTexts) {
  const std::string full(128, 'm');
  const struct {
    std::int32_t status;
    std::int64_t session;
    std::string message;
    std::string text;
  } cases[] = {
      {2, 77, "ignored",
       "A simulation session is already active in MT5 (Session ID: 77). Please click 'END "
       "SESSION' in Helmdeck or Workstation before launching a new session."},
      {5, 0, "", "launch failed with status 5"},
      {5, 0, "  \t ", "launch failed with status 5"},
      {-3, 0, "  No history for EURUSD  ", "No history for EURUSD"},
      {9, 0, full, full},
      {9, 0, "bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    RunningLaunch launch(launch_mt5_session(arguments(), services()));
    const auto [spec, request] = frames();
    acknowledge(request.request_id, c.session, c.status, c.message);
    EXPECT_EQ(launch.answer().error(), c.text);
    EXPECT_EQ(recorder_->traces().back(), "launch_err message=" + c.text);
  }
  // After all these refusals no engine runs and no stop command went out, since the terminal
  // accepted nothing.
  EXPECT_FALSE(engine::clone_engine_handles());
  EXPECT_FALSE(terminal_.commands.try_receive());  // nothing was accepted, nothing is stopped
}

TEST_F(Mt5Launch, ACancelIsHonouredOnlyWhileTheLaunchWaitsForTheTerminal) {
  // Set before any launch exists; the launch below still succeeds, so a launch clears a stale
  // cancel when it starts.
  launch_cancel_requested().store(true);  // aimed at no launch: the next one forgets it
  {
    RunningLaunch launch(launch_mt5_session(arguments(), services()));
    const auto [spec, request] = frames();
    acknowledge(request.request_id, 11, 0);
    EXPECT_TRUE(launch.answer());
    // Takes the installed engine out so the cases below start without a running session.
    engine::take_engine_handle();
  }
  // A cancel that lands as the launch enters a phase: before and during the wait it ends the
  // launch at the first poll, with its trace; once the terminal accepted, the launch goes on.
  const struct {
    const char* phase;
    bool cancelled;
  } cases[] = {
      {"validating_archive", true}, {"dispatching_mt5", true},  {"awaiting_mt5", true},
      {"opening_chart", false},     {"starting_engine", false},
  };
  for (const auto& c : cases) {
    testing::reset_process_cells();
    link::terminal_link_connected().store(true);
    auto s = services([&c](LaunchServices& x) {
      // Wraps the recorder's emit so the cancel flag is raised the moment a progress event naming
      // the case's phase is emitted, and then passes the event on unchanged.
      x.emit = [inner = x.emit, phase = std::string(c.phase)](std::string_view name,
                                                              std::string payload) {
        if (name == kLaunchProgressEvent && payload.find(phase) != std::string::npos) {
          launch_cancel_requested().store(true);
        }
        inner(name, std::move(payload));
      };
    });
    RunningLaunch launch(launch_mt5_session(arguments(), s));
    // Frames are read even in the cancelled cases: a cancel raised in an earlier phase is only
    // acted on at the first poll of the wait, after both frames went out.
    const auto [spec, request] = frames();
    // Only the cases that must go on get an acceptance; a cancelled launch answers without one.
    if (!c.cancelled) acknowledge(request.request_id, 12, 0);
    const Outcome answer = launch.answer();
    EXPECT_EQ(answer.has_value(), !c.cancelled) << c.phase;
    if (c.cancelled) {
      EXPECT_EQ(answer.error(), "Launch cancelled.");
      EXPECT_EQ(recorder_->traces().back(), "launch_err message=Launch cancelled.");
    }
    EXPECT_EQ(engine::clone_engine_handles() != nullptr, !c.cancelled) << c.phase;
    // Every launch, cancelled or not, gives the guard back.
    EXPECT_FALSE(launch_in_progress().load());
  }
}

TEST_F(Mt5Launch, ASessionTheTerminalAcceptedForACancelledLaunchIsStopped) {
  // The acknowledgement and the cancel arrive within one poll: the cancel wins, and the session
  // the terminal started is stopped.
  auto s = services([](LaunchServices& x) { x.timings.ack_poll = std::chrono::milliseconds(300); });
  RunningLaunch first(launch_mt5_session(arguments(), s));
  auto [spec, request] = frames();
  acknowledge(request.request_id, 501, 0);
  launch_cancel_requested().store(true);
  EXPECT_EQ(first.answer().error(), "Launch cancelled.");
  auto stop = command();
  ASSERT_TRUE(stop);
  // The stop command carries the session id the terminal accepted.
  EXPECT_EQ(stop->cmd, 4);
  EXPECT_EQ(stop->session_id, 501u);
  EXPECT_EQ(traced("launch_withdrawn session_id=501"), 1u);

  // Cancelled between the acceptance and the start: no trace of the cancel, no engine, and the
  // accepted session is stopped.
  recorder_->on_trace([](const std::string& line) {
    if (line.starts_with("ack_received")) launch_cancel_requested().store(true);
  });
  RunningLaunch second(launch_mt5_session(arguments(), services()));
  std::tie(spec, request) = frames();
  acknowledge(request.request_id, 502, 0);
  EXPECT_EQ(second.answer().error(), "Launch cancelled.");
  stop = command();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->session_id, 502u);
  EXPECT_EQ(traced("launch_withdrawn session_id=502"), 1u);
  // The second launch answers "Launch cancelled." without tracing it, so the single trace is the
  // first launch's.
  EXPECT_EQ(traced("launch_err message=Launch cancelled."), 1u);  // the first launch's only
  EXPECT_FALSE(engine::clone_engine_handles());
  std::lock_guard lock(cells_->mutex);
  // The session's symbol cell is empty: nothing of either launch is left behind.
  EXPECT_FALSE(cells_->symbol);
}

TEST_F(Mt5Launch, AForeignAcknowledgementIsIgnoredButDoesNotHideADisconnect) {
  // A poll limit this large keeps the wait from timing out, so only the disconnect can end it.
  auto s = services([](LaunchServices& x) { x.timings.ack_poll_limit = 1'000'000; });
  RunningLaunch launch(launch_mt5_session(arguments(), s));
  const auto [spec, request] = frames();
  // An acknowledgement for another request id is ignored and the wait goes on.
  acknowledge(request.request_id + 1, 9, 0);
  ASSERT_TRUE(
      testing::eventually([&] { return recorder_->events(kLaunchProgressEvent).size() == 3; }));
  link::terminal_link_connected().store(false);
  EXPECT_EQ(launch.answer().error(),
            "MT5 disconnected while the session was starting. Reload the EA and try again.");
  EXPECT_EQ(recorder_->traces().back(),
            "launch_err message=MT5 disconnected while the session was starting. Reload the EA "
            "and try again.");
}

TEST_F(Mt5Launch, ALaunchThatTimedOutStopsTheSessionTheTerminalAcceptsLate) {
  auto s = services([](LaunchServices& x) {
    // Three polls without an acknowledgement end the wait, while the late watch keeps listening
    // afterwards for 30 s.
    x.timings.ack_poll_limit = 3;
    x.timings.late_ack_watch = std::chrono::seconds(30);  // generous: the ack follows at once
  });
  RunningLaunch launch(launch_mt5_session(arguments(), s));
  const auto [spec, request] = frames();
  EXPECT_EQ(launch.answer().error(), "launch request timed out waiting for MT5 acknowledgement");
  EXPECT_EQ(recorder_->traces().back(),
            "launch_timeout request_id=" + std::to_string(request.request_id) + " connected=true");
  acknowledge(request.request_id + 7, 600, 0);  // another launch's: left alone
  acknowledge(request.request_id, 601, 0);
  // The first command is the stop for 601, so the foreign acknowledgement for 600 sent before it
  // was left alone.
  const auto stop = command();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->session_id, 601u);
  EXPECT_EQ(stop->cmd, static_cast<std::int32_t>(protocol::SimCommand::Stop));
}

TEST_F(Mt5Launch, SendsGiveUpAfterTheirLimitOrOnAClosedChannel) {
  terminal_ = testing::make_terminal_ends(1);
  // The spec channel already holds a message nobody reads, so the launch's own spec send cannot
  // complete and gives up after send_limit.
  ASSERT_TRUE(terminal_.spec_sender->try_send(protocol::SymbolSpecMessage{}));
  auto s =
      services([](LaunchServices& x) { x.timings.send_limit = std::chrono::milliseconds(20); });
  RunningLaunch stuck(launch_mt5_session(arguments(), s));
  EXPECT_EQ(stuck.answer().error(),
            "MT5 is not responding to the launch request. Check that the Zelk EA is running, then "
            "try again.");
  EXPECT_EQ(recorder_->traces().back(),
            "launch_err message=MT5 is not responding to the launch request. Check that the Zelk "
            "EA is running, then try again.");

  // Dropping the terminal's request end makes the request send fail with channel closed.
  terminal_.requests = {};  // the terminal's end is gone
  RunningLaunch closed(launch_mt5_session(arguments(), services()));
  (void)testing::receive_within(terminal_.specs);
  (void)testing::receive_within(terminal_.specs);
  EXPECT_EQ(closed.answer().error(), "channel closed");

  // No published sender: not connected, without a trace.
  const std::size_t traced = recorder_->traces().size();
  RunningLaunch unpublished(launch_mt5_session(
      arguments(), services([](LaunchServices& x) {
        // With no published spec sender the launch answers not connected before any frame or
        // further trace.
        x.link.symbol_spec = [] {
          return static_cast<const common::Sender<protocol::SymbolSpecMessage>*>(nullptr);
        };
      })));
  EXPECT_EQ(unpublished.answer().error(), "MT5 simulator is not connected");
  EXPECT_EQ(recorder_->traces().size(), traced + 1);  // launch_begin only
}

TEST_F(Mt5Launch, AnEngineThatDidNotStartFailsTheLaunchAndStopsTheTerminalsSession) {
  auto s = services([](LaunchServices& x) {
    // An engine start that returns no handle fails the launch after the terminal accepted, so the
    // accepted session 808 must be stopped.
    x.start_engine = [](engine::EngineStart, engine::EngineServices) {
      return std::shared_ptr<engine::EngineHandles>();
    };
  });
  RunningLaunch launch(launch_mt5_session(arguments(), s));
  const auto [spec, request] = frames();
  acknowledge(request.request_id, 808, 0);
  EXPECT_EQ(launch.answer().error(), kEngineNotRegistered);
  const auto stop = command();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->session_id, 808u);
  EXPECT_EQ(traced("launch_err message=" + std::string(kEngineNotRegistered)), 1u);
  // No launch_ok trace for a session whose engine never started.
  EXPECT_EQ(traced("launch_ok session_id=808"), 0u);
  std::lock_guard lock(cells_->mutex);
  EXPECT_FALSE(cells_->symbol);  // torn down again
}

TEST_F(Mt5Launch, AChallengeSendsItsRuleSetsBalanceAndLeverage) {
  auto args = arguments();
  args.start_date = "2024-01-08";
  args.end_date = "2024-01-19";
  args.challenge_id = "velmora_trailing_training_100k";
  // Balance and leverage here are overridden by the rule set's, which the request frame and the
  // first domain update both carry.
  args.starting_balance = 5;  // not the session's
  args.leverage = 7;
  RunningLaunch launch(launch_mt5_session(args, services()));
  const auto [spec, request] = frames();
  EXPECT_EQ(request.starting_balance, 100'000);
  EXPECT_EQ(request.leverage, 100);
  acknowledge(request.request_id, 31, 0);
  ASSERT_TRUE(launch.answer());
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json frame = Json::parse(recorder_->events("sim://domain-update").front().payload);
  EXPECT_EQ(frame["account"]["balance"], 100'000.0);
  // Only once the engine plays does a domain update carry the rule set's name.
  ASSERT_TRUE(testing::play_running_engine());
  EXPECT_TRUE(recorder_->wait_for_payload("sim://domain-update", "\"rule_set_name\""));
}

}  // namespace
}  // namespace velmora::launch
