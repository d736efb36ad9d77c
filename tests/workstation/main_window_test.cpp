// The Workstation's close with an archive job running, the tray preferences the Settings screen
// sends, and hiding to the tray where no icon can be shown; against the headless host.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "download/archive_job.hpp"
#include "download/job_helpers.hpp"
#include "download/job_state.hpp"
#include "engine/engine_cell.hpp"
#include "host/headless_host.hpp"
#include "shell/app.hpp"
#include "shell/call_command.hpp"
#include "shell/trace.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"
#include "workstation/main_window_commands.hpp"

namespace velmora::workstation {
namespace {

using Json = nlohmann::json;

class Tray : public shell::TrayBackend {
 public:
  bool add_icon() override { return ++adds, accepts; }
  void remove_icon() override { ++removes; }
  bool can_hide_to_tray() const override { return has_host; }
  std::atomic<int> adds{0}, removes{0};
  bool accepts = true;
  bool has_host = true;
};

class Engine : public engine::EngineHandles {
 public:
  void signal_stop() override { ++stops; }
  engine::SessionMode session_mode() const override { return engine::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }
  std::atomic<int> stops{0};
};

std::string trace_text() {
  std::ifstream in(shell::trace_log_path());
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velmora::testing::fresh_dir("workstation");
    appdata_ = std::make_unique<velmora::testing::ScopedEnv>("APPDATA", dir_.string());
    // The trace file is fixed at its first use in the process.
    std::filesystem::create_directories(shell::trace_log_path().parent_path());
    engine::take_engine_handle();
    tray_ = std::make_shared<Tray>();
    shell::set_tray_backend(tray_);
    shell::tray_icon_present().store(false);
    shell::minimize_to_tray_enabled().store(false);
    // No job runs; a job that starts clears the exit request, as the download client does.
    download::archive_job_running().store(false);
    download::archive_exit_requested().store(false);
    download::archive_cancel_flag().store(false);

    shell::AppServices services;
    services.spawn = [](std::function<void()>) {};
    services.exit_process = [this](int code) { record("exit " + std::to_string(code)); };
    services.flush_checkpoints_at_exit = [this] {
      record(engine::engine_is_active() ? "flush with engine" : "flush");
    };
    // The real wait on a clock that moves only when the wait sleeps.
    services.wait_for_archive_jobs_at_exit = [this] {
      wait_for_archive_jobs_before_exit([this] {
        download::wait_for_archive_jobs_at_exit(
            [this](std::chrono::milliseconds d) {
              now_ += d;
              ++sleeps_;
              if (stop_job_after_ == sleeps_) download::archive_job_running().store(false);
            },
            [this] { return now_; });
      });
    };
    app_ = std::make_unique<shell::App>(
        host_, [](std::string_view, const Json&) {}, std::move(services));
    host_.set_event_listener(
        [this](host::Window& w, host::WindowEvent& e) { app_->on_window_event(w, e); });
    register_main_window_commands(dispatcher_, *app_);
  }

  void TearDown() override {
    if (loop_.joinable()) {
      host_.exit(0);
      loop_.join();
    }
    download::archive_job_running().store(false);
    download::archive_exit_requested().store(false);
    download::archive_cancel_flag().store(false);
    shell::set_tray_backend(std::make_shared<shell::HeadlessTray>());
    std::filesystem::remove_all(dir_);
  }

  // Runs the host with the main window (or without it) and the set-up step.
  void start(bool with_main = true) {
    std::promise<void> ready;
    loop_ = std::thread([this, with_main, &ready] {
      host_.run([this, with_main, &ready](host::WindowHost& h) {
        if (with_main) {
          host::WindowConfig main = shell::generated_app_context().windows.front();
          main.maximized = false;
          ASSERT_TRUE(h.create_window(main));
        }
        app_->setup();
        ready.set_value();
      });
    });
    ready.get_future().wait();
  }

  velmora::testing::CallResult run(const std::string& name, Json args = Json::object()) {
    return velmora::testing::call_command(dispatcher_, name, std::move(args));
  }
  void record(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }

  std::filesystem::path dir_;
  std::unique_ptr<velmora::testing::ScopedEnv> appdata_;
  std::shared_ptr<Tray> tray_;
  host::HeadlessHost host_;
  std::unique_ptr<shell::App> app_;
  shell::Dispatcher dispatcher_{[](std::function<void()> t) { t(); }};
  std::thread loop_;
  std::chrono::steady_clock::time_point now_{};
  int sleeps_ = 0;
  int stop_job_after_ = -1;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

// A job that ignores the stop request holds the close for its 3 seconds once: the exit sequence
// that follows (and the destruction's own event) do not wait again, and the engine is stopped
// and its saves written before the process ends.
TEST_F(MainWindow, CloseWaitsThreeSecondsForAStuckArchiveJobOnceAndEndsTheProcess) {
  start();
  auto engine = std::make_shared<Engine>();
  engine::install_engine_handles(engine);
  download::archive_job_running().store(true);
  const std::size_t exits_before = count_of(trace_text(), "process_exit reason=main_close");

  EXPECT_EQ(run("close_main_window").body, "null");
  ASSERT_TRUE(host_.settle());
  EXPECT_TRUE(download::archive_exit_requested().load());
  EXPECT_TRUE(download::archive_cancel_flag().load());
  EXPECT_EQ(sleeps_, 60);  // 50 ms polls until 3 whole seconds have passed
  EXPECT_EQ(now_, std::chrono::steady_clock::time_point{} + std::chrono::seconds(3));
  EXPECT_EQ(steps(), (std::vector<std::string>{"flush", "exit 0"}));
  EXPECT_EQ(engine->stops.load(), 1);
  EXPECT_EQ(host_.get_window("main"), nullptr);
  EXPECT_EQ(tray_->adds.load(), 1);
  EXPECT_EQ(tray_->removes.load(), 1);
  EXPECT_FALSE(shell::tray_icon_present().load());
  EXPECT_EQ(count_of(trace_text(), "process_exit reason=main_close"), exits_before + 1);
}

TEST_F(MainWindow, CloseGoesOnAsSoonAsTheJobHasStopped) {
  start();
  download::archive_job_running().store(true);
  stop_job_after_ = 4;
  EXPECT_EQ(run("close_main_window").body, "null");
  ASSERT_TRUE(host_.settle());
  EXPECT_EQ(sleeps_, 4);
  EXPECT_EQ(steps(), (std::vector<std::string>{"flush", "exit 0"}));
}

// Without the main window the job has been asked to stop and the icon is gone, and the process
// goes on.
TEST_F(MainWindow, CloseWithoutTheMainWindowFailsAfterTheWaitAndTheIconRemoval) {
  start(false);
  shell::add_tray_icon();
  download::archive_job_running().store(true);
  stop_job_after_ = 1;
  EXPECT_EQ(run("close_main_window").body, "main window not found");
  EXPECT_TRUE(download::archive_exit_requested().load());
  EXPECT_EQ(sleeps_, 1);
  EXPECT_EQ(tray_->removes.load(), 1);
  EXPECT_TRUE(steps().empty());
}

// The once-only rule holds for one job: a job started after the exit wait gave up is waited for
// in full again.
TEST_F(MainWindow, TheExitWaitSkipsOnlyAJobThatAlreadyIgnoredAWholeWait) {
  int waits = 0;
  const auto wait = [&waits] {
    ++waits;
    download::archive_exit_requested().store(true);  // the stop flags as the real wait raises them
  };
  download::archive_job_running().store(true);
  wait_for_archive_jobs_before_exit(wait);
  wait_for_archive_jobs_before_exit(wait);
  EXPECT_EQ(waits, 1);
  download::archive_exit_requested().store(false);  // a new job has started
  wait_for_archive_jobs_before_exit(wait);
  EXPECT_EQ(waits, 2);
  download::archive_job_running().store(false);  // the job ended: later waits run (and end) at once
  wait_for_archive_jobs_before_exit(wait);
  EXPECT_EQ(waits, 3);
}

// What the Settings screen sends: both keys required and boolean; only the first is kept.
TEST_F(MainWindow, TrayPreferencesNeedTwoBooleansAndKeepMinimiseToTray) {
  start();
  const struct {
    Json args;
    std::string answer;  // the start of the answer
    bool flag_after;
  } cases[] = {
      {{{"minimizeToTray", true}, {"minimizeOnLaunch", false}}, "null", true},
      {{{"minimizeToTray", false}},
       "command set_tray_preferences missing required key "
       "minimizeOnLaunch",
       true},
      {{{"minimizeToTray", false}, {"minimizeOnLaunch", "0"}},
       "invalid args `minimizeOnLaunch` for command `set_tray_preferences`",
       true},
      {{{"minimizeToTray", 0u}, {"minimizeOnLaunch", true}},
       "invalid args `minimizeToTray` for command `set_tray_preferences`",
       true},
      {{{"minimizeToTray", nullptr}, {"minimizeOnLaunch", true}},
       "invalid args `minimizeToTray` for command `set_tray_preferences`",
       true},
      {{{"minimizeToTray", false}, {"minimizeOnLaunch", true}}, "null", false},
  };
  for (const auto& c : cases) {
    const auto got = run("set_tray_preferences", c.args);
    EXPECT_EQ(got.body.substr(0, c.answer.size()), c.answer) << c.args;
    EXPECT_EQ(shell::minimize_to_tray_enabled().load(), c.flag_after) << c.args;
  }
}

// A window hidden without an icon could not be brought back: it is minimised instead.
TEST_F(MainWindow, HidingToTheTrayMinimisesWhenNoIconCanBeShown) {
  const struct {
    bool accepts, has_host;
    bool hidden;
  } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
  start();
  const auto main = host_.get_window("main");
  for (const auto& c : cases) {
    tray_->accepts = c.accepts;
    tray_->has_host = c.has_host;
    shell::remove_tray_icon();
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(main->unminimize());
    EXPECT_EQ(run("hide_main_window_to_tray").body, "null");
    EXPECT_EQ(!main->is_visible().value(), c.hidden) << c.accepts << c.has_host;
    EXPECT_EQ(main->is_minimized().value(), !c.hidden) << c.accepts << c.has_host;
  }
}

}  // namespace
}  // namespace velmora::workstation
