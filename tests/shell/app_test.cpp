// Window mode against the headless host: the set-up step, the window-event listener and the
// commands that act on windows.
#include "shell/app.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "call_command.hpp"
#include "engine/engine_cell.hpp"
#include "host/headless_host.hpp"
#include "shell/session_cells.hpp"
#include "shell/trace.hpp"
#include "shell/tray.hpp"
#include "shell/window_commands.hpp"
#include "support/temp_dir.hpp"
#include "workstation/main_window_commands.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;

class CountingTray : public TrayBackend {
 public:
  bool add_icon() override { return ++adds, true; }
  void remove_icon() override { ++removes; }
  std::atomic<int> adds{0}, removes{0};
};

class FakeEngine : public engine::EngineHandles {
 public:
  explicit FakeEngine(engine::SessionMode mode) : mode_(mode) {}
  void signal_stop() override { ++stops; }
  engine::SessionMode session_mode() const override { return mode_; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate> c) override {
    if (closed) return std::unexpected(std::string("channel closed"));
    candidate = c;
    return {};
  }
  engine::SessionMode mode_;
  std::optional<engine::DragCandidate> candidate;
  bool closed = false;
  std::atomic<int> stops{0};
};

struct Answer {
  bool ok = false;
  std::string body;
};

class ShellApp : public ::testing::Test {
 protected:
  // Each test gets its own APPDATA directory, and the process-wide session and tray cells are
  // reset first, because they outlive a fixture and would otherwise carry one test's state into
  // the next.
  void SetUp() override {
    dir_ = velmora::testing::fresh_dir("app");
    appdata_ = std::make_unique<velmora::testing::ScopedEnv>("APPDATA", dir_.string());
    // Ending the session for the current generation clears whatever an earlier test left
    // installed.
    end_session_state(engine::engine_generation());
    tray_ = std::make_shared<CountingTray>();
    set_tray_backend(tray_);
    tray_icon_present().store(false);
    minimize_to_tray_enabled().store(false);
    helmdeck_hidden_by_user().store(false);

    host_ = std::make_unique<host::HeadlessHost>();
    // Side effects are swapped for recorders: spawned tasks are queued rather than run, so a test
    // decides when background work happens, and exit_process records its code instead of ending
    // the process.
    AppServices services;
    services.start_link_server = [this](std::string_view pipe) { pipe_name_ = pipe; };
    services.prepare_controller = [this](host::Window& w) { prepared_ = w.label(); };
    services.conclude_session = [this](std::shared_ptr<engine::EngineHandles> h,
                                       std::uint64_t gen) {
      std::lock_guard lock(mutex_);
      concluded_.emplace_back(h, gen);
    };
    services.spawn = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back(std::move(task));
    };
    services.exit_process = [this](int code) {
      exit_codes_.push_back(code);
      exit_steps_.push_back("exit");
    };
    // Queued checkpoint saves are waited for once the engine is stopped, before the exit.
    services.flush_checkpoints_at_exit = [this] {
      // Records whether the engine is still active at flush time, so the close test can prove the
      // engine was stopped before checkpoints were flushed.
      exit_steps_.push_back(engine::engine_is_active() ? "flush with engine" : "flush");
    };
    // App emits from the host's loop thread, so events are appended under mutex_ and read back by
    // take_events.
    app_ = std::make_unique<App>(
        *host_,
        [this](std::string_view event, const Json& payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(std::string(event), payload);
        },
        services);
    // Routes every window event to the App; without this, close and resize handling would never
    // run.
    host_->set_event_listener(
        [this](host::Window& w, host::WindowEvent& e) { app_->on_window_event(w, e); });
    // Tasks run inline, so a command's reply is already written when invoke returns and run() can
    // return it directly.
    dispatcher_ = std::make_unique<Dispatcher>([](std::function<void()> t) { t(); });
    register_window_commands(*dispatcher_, *host_,
                             [this](std::optional<std::string> tf) { bar_tf_ = tf; });
    workstation::register_main_window_commands(*dispatcher_, *app_);

    std::promise<void> ready;
    // The host loop gets its own thread; its start callback creates the configured windows and
    // calls setup, and SetUp blocks on `ready` so no test starts before setup has finished.
    loop_ = std::thread([this, &ready] {
      host_->run([this, &ready](host::WindowHost& h) {
        for (const auto& config : generated_app_context().windows)
          ASSERT_TRUE(h.create_window(config));
        app_->setup();
        ready.set_value();
      });
    });
    ready.get_future().wait();
  }

  // The loop is stopped and joined before the tray backend is replaced, so no window work still
  // reaches this fixture's CountingTray.
  void TearDown() override {
    host_->exit(0);
    loop_.join();
    set_tray_backend(std::make_shared<HeadlessTray>());
    std::filesystem::remove_all(dir_);
  }

  // Sends one command through the dispatcher as the main page would; the EXPECT on invoke fails if
  // the name is not registered.
  Answer run(const std::string& name, Json args = Json::object()) {
    Answer a;
    CommandInvocation c = velmora::testing::invocation(name, Payload(std::move(args)),
                                                       [&a](bool ok, std::string body) {
                                                         a = {ok, std::move(body)};
                                                       });
    EXPECT_TRUE(dispatcher_->invoke(c));
    return a;
  }

  // settle lets the host finish its pending work first, so events caused by the last action are
  // included; the list is then emptied.
  std::vector<std::pair<std::string, Json>> take_events() {
    EXPECT_TRUE(host_->settle());
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  // Tasks are moved out under the lock and run after it is released, because a task that emits an
  // event locks mutex_ itself.
  void run_spawned_tasks() {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

  std::filesystem::path dir_;
  std::unique_ptr<velmora::testing::ScopedEnv> appdata_;
  std::shared_ptr<CountingTray> tray_;
  std::unique_ptr<host::HeadlessHost> host_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread loop_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::pair<std::shared_ptr<engine::EngineHandles>, std::uint64_t>> concluded_;
  std::vector<int> exit_codes_;
  std::vector<std::string> exit_steps_;
  std::string pipe_name_, prepared_;
  // Starts as "unset" so a call that clears the subscription (nullopt) can be told apart from no
  // call at all.
  std::optional<std::string> bar_tf_ = "unset";
};

// After setup the link pipe is named, the controller is prepared but hidden, main is maximized and
// the tray icon is added once. The state announcement waits in a spawned task.
TEST_F(ShellApp, SetupPreparesTheStartWindowsAndAnnouncesOnce) {
  EXPECT_EQ(pipe_name_, "\\\\.\\pipe\\ZelkSimController");
  EXPECT_EQ(prepared_, "controller");
  EXPECT_FALSE(host_->get_window("controller")->is_visible().value());
  const auto main = host_->get_window("main");
  EXPECT_TRUE(main->is_maximized().value());
  EXPECT_EQ(tray_->adds.load(), 1);
  EXPECT_TRUE(take_events().empty());
  run_spawned_tasks();  // the announcement sleeps 250 ms, then emits the state once
  const auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "main://window-state");
  EXPECT_EQ(events[0].second, (Json{{"maximized", true}}));
}

// Only size changes announce the main window's state: unmaximizing restores 1100x720 and emits
// maximized false, while a move emits nothing.
TEST_F(ShellApp, MainWindowResizesAnnounceItsStateAndMovesDoNot) {
  const auto main = host_->get_window("main");
  ASSERT_TRUE(main->unmaximize());
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (Json{{"maximized", false}}));
  EXPECT_EQ(main->inner_size().value(), (host::PhysicalSize{1100, 720}));
  ASSERT_TRUE(main->set_position(host::PhysicalPosition{10, 20}));
  EXPECT_TRUE(take_events().empty());

  EXPECT_TRUE(run("toggle_maximize_main_window").ok);
  events = take_events();
  // At least one event: the command emits first, and the resize it causes may add more.
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events.front().second, (Json{{"maximized", true}}));  // the command's own emit
  EXPECT_EQ(run("get_main_window_maximized").body, "true");
}

// Closing main stops the engine once, advances the engine generation, removes the tray icon,
// flushes and then exits with 0, and writes the exit reason as the last trace line.
TEST_F(ShellApp, ClosingTheMainWindowEndsTheProcessWithZero) {
  // The trace file is fixed at its first use in the process; an earlier test may own it.
  std::filesystem::create_directories(trace_log_path().parent_path());
  auto engine = std::make_shared<FakeEngine>(engine::SessionMode::Mt5);
  const auto gen = engine::install_engine_handles(engine);
  ASSERT_TRUE(host_->get_window("main")->close());
  ASSERT_TRUE(host_->settle());
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(exit_steps_, (std::vector<std::string>{"flush", "exit"}));
  EXPECT_EQ(tray_->removes.load(), 1);
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_GT(engine::engine_generation(), gen);
  std::ifstream trace(trace_log_path());
  std::string line, last;
  while (std::getline(trace, line)) last = line;
  EXPECT_TRUE(last.ends_with(" process_exit reason=main_close")) << last;
}

// A close request on the controller is turned into a hide: the window still exists, the
// user-hidden flag is set and the process keeps running.
TEST_F(ShellApp, TheHelmdeckCloseOnlyHidesIt) {
  const auto controller = host_->get_window("controller");
  ASSERT_TRUE(controller->show());
  ASSERT_TRUE(controller->close());
  ASSERT_TRUE(host_->settle());
  EXPECT_NE(host_->get_window("controller"), nullptr);
  EXPECT_FALSE(controller->is_visible().value());
  EXPECT_TRUE(helmdeck_hidden_by_user().load());
  EXPECT_TRUE(exit_codes_.empty());
}

// With no chart session the command answers null and only closes the window, so a second call
// finds no window. With a session the cells clear at once, but the engine is concluded in a
// spawned task, once for the given generation.
TEST_F(ShellApp, ClosingTheChartWindowConcludesAChartSessionOnce) {
  host::WindowConfig chart;
  chart.label = "chart";
  chart.page = "ui/chart.html";
  ASSERT_TRUE(host_->create_window(chart));
  EXPECT_EQ(run("close_chart_window").body, "null");  // no chart session: nothing changes
  ASSERT_TRUE(host_->settle());
  EXPECT_TRUE(concluded_.empty());
  EXPECT_EQ(run("close_chart_window").body, "chart window not found");

  ASSERT_TRUE(host_->create_window(chart));
  auto engine = std::make_shared<FakeEngine>(engine::SessionMode::Chart);
  const auto gen = engine::install_engine_handles(engine);
  current_session_id().store(8);
  set_active_session_symbol("EURUSD");
  set_chart_session_active(true);
  set_chart_session_archive(std::filesystem::path("/ws/sim_ticks_EURUSD.zelk"));
  EXPECT_TRUE(run("close_chart_window").ok);
  ASSERT_TRUE(host_->settle());
  EXPECT_FALSE(chart_session_active());
  EXPECT_EQ(chart_session_archive(), std::nullopt);
  EXPECT_EQ(current_session_id().load(), 0u);
  // The stop count stays 0 here because concluding the engine is queued work, not part of closing
  // the window.
  EXPECT_EQ(engine->stops.load(), 0);  // cleared at once, before the engine concludes
  run_spawned_tasks();
  ASSERT_EQ(concluded_.size(), 1u);  // CloseRequested and Destroyed: concluded once
  EXPECT_EQ(concluded_[0].first, engine);
  EXPECT_EQ(concluded_[0].second, gen);
}

// Each toggle flips both the shared fullscreen cell and the real window state, so the two stay in
// step.
TEST_F(ShellApp, FullscreenToggleRoundTripsWithItsCell) {
  EXPECT_TRUE(run("toggle_fullscreen_main_window").ok);
  EXPECT_TRUE(main_window_fullscreen().load());
  EXPECT_TRUE(host_->get_window("main")->is_fullscreen().value());
  EXPECT_TRUE(run("toggle_fullscreen_main_window").ok);
  EXPECT_FALSE(main_window_fullscreen().load());
  EXPECT_FALSE(host_->get_window("main")->is_fullscreen().value());
}

// With no engine every call is refused as standby. A Chart-mode engine refuses a candidate but
// accepts null. In Mt5 mode the candidate may come as a positional array, missing fields are
// named, and a store failure is returned as the answer text.
TEST_F(ShellApp, DragCandidateRules) {
  const Json candidate{{"target_ticket", 7}, {"is_sl", true}, {"proposed_price", 1.0842}};
  EXPECT_EQ(run("update_drag_candidate", {{"candidate", candidate}}).body, "Engine is in standby");
  EXPECT_EQ(run("update_drag_candidate").body, "Engine is in standby");

  auto chart_engine = std::make_shared<FakeEngine>(engine::SessionMode::Chart);
  engine::install_engine_handles(chart_engine);
  EXPECT_EQ(run("update_drag_candidate", {{"candidate", candidate}}).body,
            "Helmdeck drag candidate rejected while Chart session is active");
  EXPECT_EQ(run("update_drag_candidate", {{"candidate", nullptr}}).body, "null");

  auto mt5_engine = std::make_shared<FakeEngine>(engine::SessionMode::Mt5);
  engine::install_engine_handles(mt5_engine);
  // The array [9, false, 1.5] maps by position to target_ticket, is_sl and proposed_price.
  EXPECT_EQ(run("update_drag_candidate", {{"candidate", Json::array({9, false, 1.5})}}).body,
            "null");
  EXPECT_EQ(mt5_engine->candidate, (engine::DragCandidate{9, false, 1.5}));
  const Answer missing =
      run("update_drag_candidate", {{"candidate", {{"target_ticket", 1}, {"is_sl", false}}}});
  EXPECT_EQ(missing.body,
            "invalid args `candidate` for command `update_drag_candidate`: missing field "
            "`proposed_price`");
  mt5_engine->closed = true;
  EXPECT_EQ(run("update_drag_candidate", {{"candidate", candidate}}).body, "channel closed");
}

// set_tray_preferences needs both keys, and a refused call leaves the flag unchanged. Minimize
// only minimizes until minimize-to-tray is on; after that it hides the window and reuses the icon
// added at setup.
TEST_F(ShellApp, TrayPreferenceAndMinimise) {
  const Answer rejected = run("set_tray_preferences", {{"minimizeToTray", true}});
  EXPECT_EQ(rejected.body, "command set_tray_preferences missing required key minimizeOnLaunch");
  EXPECT_FALSE(minimize_to_tray_enabled().load());

  EXPECT_TRUE(run("minimize_main_window").ok);
  EXPECT_TRUE(host_->get_window("main")->is_minimized().value());
  ASSERT_TRUE(host_->get_window("main")->unminimize());

  EXPECT_TRUE(
      run("set_tray_preferences", {{"minimizeToTray", true}, {"minimizeOnLaunch", false}}).ok);
  EXPECT_TRUE(run("minimize_main_window").ok);
  EXPECT_FALSE(host_->get_window("main")->is_visible().value());
  EXPECT_EQ(tray_->adds.load(), 1);  // the icon was there already: no second one
}

// A missing timeframe clears the subscription to nullopt; once the controller is destroyed,
// commands aimed at it answer "controller window not found".
TEST_F(ShellApp, BarSubscriptionAndMissingWindows) {
  EXPECT_EQ(run("set_bar_subscription", {{"timeframe", "M5"}}).body, "null");
  EXPECT_EQ(bar_tf_, "M5");
  EXPECT_EQ(run("set_bar_subscription").body, "null");
  EXPECT_EQ(bar_tf_, std::nullopt);

  ASSERT_TRUE(host_->get_window("controller")->destroy());
  ASSERT_TRUE(host_->settle());
  EXPECT_EQ(run("start_dragging_controller_window").body, "controller window not found");
}

}  // namespace
}  // namespace velmora::shell
