// The launch commands through the real dispatcher of a headless application: the arguments as
// the pages send them, an MT5-mode launch against the terminal client tool over the real pipe
// server, and a chart-mode launch that runs and ends when its window closes.
#include "shell/launch_commands.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>

#include "engine/requests.hpp"
#include "host/headless_host.hpp"
#include "host/window_names.hpp"
#include "launch_fixture.hpp"
#include "link/pipe_server.hpp"
#include "shell/session_cells.hpp"
#include "tests/shell/call_command.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;
namespace lt = launch::testing;

// A command's answer: whether it succeeded and its body, error text on failure and JSON text on
// success.
struct Answer {
  bool ok = false;
  std::string body;
};

class LaunchCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the process-wide cells and ends whatever session generation a previous test left
    // current.
    lt::reset_process_cells();
    end_session_state(engine::engine_generation());
    // The workspace sits under APPDATA, which appdata_ points at the temporary folder before SetUp
    // runs; chart launches with a null workspaceDir read their archive from here.
    workspace_ = dir_.path() / "MetaQuotes" / "Terminal" / "Common" / "Files";
    std::filesystem::create_directories(workspace_);
    lt::write_archive(workspace_ / "sim_ticks_EURUSD.zelk", lt::day_ticks());

    host_ = std::make_unique<host::HeadlessHost>();
    AppServices services;
    // The real chart conclusion, so closing the chart window tears the session down as in the
    // application; exiting the process does nothing, so no test can end the run.
    services.conclude_session = conclude_chart_session;
    services.exit_process = [](int) {};
    app_ = std::make_unique<App>(
        *host_, [](std::string_view, const Json&) {}, services,
        [r = recorder_](std::string_view event, std::string payload) {
          r->event(event, std::move(payload));
        });
    // Window events from the host loop reach the application, which is how a closed chart window
    // starts the conclusion.
    host_->set_event_listener(
        [this](host::Window& w, host::WindowEvent& e) { app_->on_window_event(w, e); });

    // Outbound channels of the test's own; the receivers wait here until a test starts a pipe
    // server with them.
    auto [senders, receivers] = link::make_outbound_channels();
    receivers_ = std::make_unique<link::OutboundReceivers>(std::move(receivers));
    senders_ = std::make_shared<link::OutboundSenders>(std::move(senders));
    launch::LaunchServices s = app_launch_services(*app_);
    // The test's own pipe server and channels, not the process's set-once ones.
    s.link = {.symbol_spec = [t = senders_] { return &t->symbol_spec; },
              .launch_request = [t = senders_] { return &t->launch_request; },
              .command = [t = senders_] { return &t->command; }};
    s.trace = [r = recorder_](std::string_view event, std::string_view detail) {
      r->trace(event, detail);
    };
    s.fx_table = [] { return std::make_shared<const zelk::core::FxRateTable>(); };
    // Every engine started is kept so TearDown can stop it and wait for its loop.
    s.start_engine = [engines = engines_](engine::EngineStart start,
                                          engine::EngineServices services) {
      return engines->keep(std::shared_ptr<engine::EngineHandles>(
          engine::start_engine_actor(std::move(start), std::move(services))));
    };
    // Runs each dispatched task at once on the calling thread.
    dispatcher_ = std::make_unique<Dispatcher>([](std::function<void()> t) { t(); });
    // The services go through shared_, which TearDown uses to wait until no launch task still
    // holds them.
    register_launch_commands(*dispatcher_, shared_.share(std::move(s)));

    std::promise<void> ready;
    // The host loop runs on its own thread, creating every configured window plus a chart window;
    // SetUp blocks on the promise until they exist.
    loop_ = std::thread([this, &ready] {
      host_->run([&ready](host::WindowHost& h) {
        for (const auto& config : generated_app_context().windows) {
          ASSERT_TRUE(h.create_window(config));
        }
        host::WindowConfig chart;
        chart.label = std::string(host::kChartWindow);
        chart.page = "ui/chart.html";
        ASSERT_TRUE(h.create_window(chart));
        ready.set_value();
      });
    });
    ready.get_future().wait();
  }

  void TearDown() override {
    // Stops the pipe server only if a test started one, then ends the host loop and joins its
    // thread.
    if (server_) server_->stop();
    host_->exit(0);
    loop_.join();
    // The launch tasks hold the services to their end, and so do the dispatcher's handlers; the
    // engines publish into the application. Both end before the application goes.
    dispatcher_.reset();
    EXPECT_TRUE(shared_.wait_released()) << "a launch task outlives the test";
    EXPECT_TRUE(engines_->stop_and_wait()) << "an engine loop outlives the test";
    end_session_state(engine::engine_generation());
    lt::reset_process_cells();
  }

  // Calls a command as the main window's page does and waits for its answer.
  Answer call(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answered = promise->get_future();
    CommandInvocation c = velmora::testing::invocation(name, Payload(std::move(args)),
                                                       [promise](bool ok, std::string body) {
                                                         promise->set_value({ok, std::move(body)});
                                                       });
    EXPECT_TRUE(dispatcher_->invoke(c));
    if (answered.wait_for(lt::kPatience) != std::future_status::ready) return {false, "<none>"};
    return answered.get();
  }

  // The arguments as a page sends them: JSON text.
  static Json launch_args() {
    // Every optional field is null and preloadDays is 0; dataSource 1 is accepted where the 0 case
    // below is refused.
    return Json::parse(R"({"symbol": "EURUSD", "startDate": "2024-01-09 12:00",
                           "endDate": "2024-01-11", "startingBalance": null, "leverage": null,
                           "preloadDays": 0, "chartTheme": 1, "dataSource": 1,
                           "resumeCheckpoint": null, "challengeId": null, "workspaceDir": null,
                           "archivePath": null})");
  }

  // Progress events in the order emitted, each as target:phase, for example chart:opening_chart.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : recorder_->events(launch::kLaunchProgressEvent)) {
      const Json p = Json::parse(e.payload);
      out.push_back(p["target"].get<std::string>() + ":" + p["phase"].get<std::string>());
    }
    return out;
  }

  velmora::testing::TempDir dir_{"launch-commands"};
  velmora::testing::ScopedEnv appdata_{"APPDATA", dir_.path().string()};
  std::filesystem::path workspace_;
  std::shared_ptr<lt::Recorder> recorder_ = std::make_shared<lt::Recorder>();
  std::unique_ptr<host::HeadlessHost> host_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<link::OutboundSenders> senders_;
  std::unique_ptr<link::OutboundReceivers> receivers_;
  std::unique_ptr<link::LinkServer> server_;
  std::thread loop_;
  std::shared_ptr<engine::testing::StartedEngines> engines_ =
      std::make_shared<engine::testing::StartedEngines>();
  lt::SharedServices shared_;
};

TEST_F(LaunchCommands, ArgumentsAreCheckedAsThePagesSendThem) {
  // Each case changes one field of otherwise valid arguments and names the exact error text
  // expected.
  const struct {
    std::function<void(Json&)> change;
    const char* text;
  } cases[] = {
      {[](Json& a) { a.erase("endDate"); },
       "command emit_chart_launch_request missing required key endDate"},
      {[](Json& a) { a["leverage"] = Json::parse("100.5"); },
       "invalid args `leverage` for command `emit_chart_launch_request`: invalid type: floating "
       "point `100.5`, expected i32"},
      {[](Json& a) { a["leverage"] = "100"; },
       "invalid args `leverage` for command `emit_chart_launch_request`: invalid type: string "
       "\"100\", expected i32"},
      {[](Json& a) { a["leverage"] = Json::parse("3000000000"); },
       "invalid args `leverage` for command `emit_chart_launch_request`: invalid value: integer "
       "`3000000000`, expected i32"},
      {[](Json& a) { a["symbol"] = 5; },
       "invalid args `symbol` for command `emit_chart_launch_request`: invalid type: integer `5`, "
       "expected a string"},
      {[](Json& a) { a["startingBalance"] = Json::parse("0"); },
       "Session launch blocked: Starting balance must be between $1 and $10,000,000."},
      {[](Json& a) { a["dataSource"] = Json::parse("0"); },
       "Broker data source is no longer supported. Select a Velmora archive."},
      {[](Json& a) { a["startDate"] = "01/03/2024"; },
       "invalid date '01/03/2024': expected YYYY-MM-DD or YYYY-MM-DD HH:MM"},
  };
  // 3000000000 is rejected as a value because it exceeds the i32 maximum 2147483647, while 100.5
  // and "100" fail on their type.
  for (const auto& c : cases) {
    Json args = launch_args();
    c.change(args);
    const Answer a = call("emit_chart_launch_request", args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, c.text);
  }
  // No rejected call got as far as a progress phase or left the launch flag set.
  EXPECT_TRUE(phases().empty());
  EXPECT_FALSE(launch::launch_in_progress().load());

  // Cancelling with no launch running still answers JSON null and raises the cancel flag.
  const Answer cancel = call("cancel_launch", Json::object());
  EXPECT_TRUE(cancel.ok);
  EXPECT_EQ(cancel.body, "null");
  EXPECT_TRUE(launch::launch_cancel_requested().load());
}

TEST_F(LaunchCommands, AChartLaunchRunsUntilItsWindowCloses) {
  Json args = launch_args();
  args["startingBalance"] = Json::parse("25000");  // an integer is a balance too
  const Answer a = call("emit_chart_launch_request", args);
  ASSERT_TRUE(a.ok) << a.body;
  // The body is a JSON string holding the status text with the session id the shell now holds.
  EXPECT_EQ(
      a.body,
      Json("Session active (id=" + std::to_string(active_session_id()) + ", status=0)").dump());
  EXPECT_EQ(phases(), (std::vector<std::string>{"chart:validating_archive", "chart:opening_chart",
                                                "chart:starting_engine"}));
  EXPECT_TRUE(chart_session_active());
  EXPECT_EQ(active_session_symbol().value(), "EURUSD");
  EXPECT_EQ(chart_session_archive(), workspace_ / "sim_ticks_EURUSD.zelk");
  // A chart-mode launch leaves the controller window hidden.
  EXPECT_FALSE(host_->get_window(host::kControllerWindow)->is_visible().value());

  // The first domain update carries the starting balance as a float, the integer 25000 becoming
  // 25000.0.
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));
  const Json frame = Json::parse(recorder_->events("sim://domain-update").front().payload);
  EXPECT_EQ(frame["account"]["balance"], 25'000.0);
  // The session answers the windows' intents.
  EXPECT_TRUE(lt::play_running_engine());
  // After the play intent, a later frame must show playback_state 2.
  EXPECT_TRUE(recorder_->wait_for_payload("sim://domain-update", "\"playback_state\":2"));

  // Closing the chart window concludes the session and tears it down.
  const std::uint64_t generation = engine::engine_generation();
  ASSERT_TRUE(host_->get_window(host::kChartWindow)->close());
  // The conclusion runs as a task: the engine answers after it has handed over its last saves.
  EXPECT_TRUE(lt::eventually([] { return !chart_session_active(); }));
  // The session id is cleared by the same conclusion, a step after the flag.
  EXPECT_TRUE(lt::eventually([] { return active_session_id() == 0u; }));
  EXPECT_TRUE(lt::eventually([] { return engine::clone_engine_handles() == nullptr; }));
  EXPECT_GT(engine::engine_generation(), generation);
  EXPECT_FALSE(chart_session_archive());

  // A second launch is free to go.
  const Answer again = call("emit_chart_launch_request", launch_args());
  EXPECT_TRUE(again.ok) << again.body;
}

// Runs the terminal client tool with `script` against `pipe`; answers what it printed.
std::future<std::string> run_terminal(const std::string& pipe, const std::string& script) {
  // Runs on its own thread so the terminal tool and the launch proceed together; the future yields
  // everything the tool printed.
  return std::async(std::launch::async, [pipe, script] {
    // Pipe and script go inside single quotes for the shell, so neither may itself contain a
    // single quote.
    const std::string command =
        std::string(TERMINAL_CLIENT) + " --pipe '" + pipe + "' -c '" + script + "'";
    FILE* out = ::popen(command.c_str(), "r");
    // If the process cannot be started the answer is an empty string, on which the later finds
    // fail.
    if (out == nullptr) return std::string();
    std::string text;
    char buffer[4096];
    // Reads 4096-byte chunks until fread returns 0 at end of output; pclose then waits for the
    // tool to exit.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), out)) > 0;) {
      text.append(buffer, n);
    }
    ::pclose(out);
    return text;
  });
}

TEST_F(LaunchCommands, AnMt5LaunchIsAcknowledgedByTheTerminalAndStartsTheEngine) {
  // The runtime directory points into the test's temporary folder while this test runs.
  velmora::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir_.path().string());
  link::LinkServerOptions options;
  options.pipe_name = "\\\\.\\pipe\\LaunchCommandsTest";
  // The server takes the test's outbound receivers, so the symbol spec and launch request sent
  // over senders_ reach the terminal tool.
  server_ = link::LinkServer::start(std::move(options), std::move(*receivers_));
  // The script connects, acknowledges with status 0 and session 4242, waits up to 60000 for a
  // launch request, runs for 300, then prints finished.
  auto terminal = run_terminal("\\\\.\\pipe\\LaunchCommandsTest",
                               "connect; auto_ack status=0 session=4242; "
                               "wait launch_request 60000; run 300; echo finished");
  ASSERT_TRUE(lt::eventually([] { return link::terminal_link_connected().load(); }));

  Json args = launch_args();
  args["workspaceDir"] = workspace_.string() + "/";
  const Answer a = call("emit_launch_request", args);
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "\"Session active (id=4242, status=0)\"");
  EXPECT_EQ(phases(), (std::vector<std::string>{"mt5:validating_archive", "mt5:dispatching_mt5",
                                                "mt5:awaiting_mt5", "mt5:opening_chart",
                                                "mt5:starting_engine"}));
  // In this mode the controller stays visible and the chart-session flag stays off, unlike the
  // chart launch.
  EXPECT_TRUE(host_->get_window(host::kControllerWindow)->is_visible().value());
  EXPECT_FALSE(chart_session_active());
  EXPECT_EQ(active_session_id(), 4242u);  // learnt by the link from the acknowledgement
  EXPECT_EQ(active_session_symbol().value(), "EURUSD");
  const auto engine = engine::clone_engine_handles();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->session_mode(), engine::SessionMode::Mt5);
  ASSERT_TRUE(recorder_->wait_for_event("sim://domain-update"));

  // Blocks until the tool exits, so all of its output is in hand.
  const std::string printed = terminal.get();
  const auto progress = Json::parse(recorder_->events(launch::kLaunchProgressEvent)[0].payload);
  // The launch's request id, taken from its first progress event, must appear in each message the
  // tool printed.
  const std::string request_id = progress["request_id_text"].get<std::string>();
  EXPECT_NE(printed.find("symbol_spec request=" + request_id +
                         " point=1e-05 tick_size=1e-05 tick_value=1 contract_size=1e+05"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("launch_request request=" + request_id), std::string::npos) << printed;
  // Start is 19731 days of 86400000 ms plus noon, 1704801600000; the end day counts in full,
  // ending at 1705017599999, one millisecond before day 19734 begins.
  EXPECT_NE(printed.find(" start=1704801600000 end=1705017599999 balance=10000 constant=1 "
                         "preload_days=0 leverage=100 chart_theme=1 symbol=\"EURUSD\""),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("sent ack request=" + request_id + " session=4242 status=0 result=1"),
            std::string::npos)
      << printed;
  const auto traces = recorder_->traces();
  // The trace log opens with the launch's request id and symbol and closes with its success
  // carrying the session id.
  EXPECT_EQ(traces.front(), "launch_begin request_id=" + request_id + " symbol=EURUSD");
  EXPECT_EQ(traces.back(), "launch_ok session_id=4242");
}

}  // namespace
}  // namespace velmora::shell
