// Window mode in the process, on the headless host: the order of its start and the one
// call/answer path from a page through the bridge to the dispatcher.
#include "shell/window_mode.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "domain/state_frame.hpp"
#include "engine/bar_emitter.hpp"
#include "host/headless_host.hpp"
#include "shell/session_cells.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"
#include "tests/host/bridge_client.hpp"
#include "workstation/main_window_commands.hpp"

namespace velmora::shell {
namespace {

using Json = nlohmann::json;
using host::testing::Page;

// "http://127.0.0.1:<port>/<token>/ui/index.html" split into the port and "/<token>".
std::pair<std::uint16_t, std::string> port_and_token(const std::string& url) {
  const std::string origin = "http://127.0.0.1:";
  const std::size_t slash = url.find('/', origin.size());
  const std::size_t next = url.find('/', slash + 1);
  return {static_cast<std::uint16_t>(std::stoi(url.substr(origin.size(), slash - origin.size()))),
          url.substr(slash, next - slash)};
}

// The next frame that is not an event; the events read on the way are kept. The main window's
// state is announced once a quarter second after start, in among the answers.
Json next_non_event(Page& page, std::vector<Json>& events) {
  for (;;) {
    Json frame = page.read();
    if (frame["kind"] != "event") return frame;
    events.push_back(std::move(frame));
  }
}

class WindowModeInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = velmora::testing::fresh_dir("window-mode");
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    env_.emplace_back(std::make_unique<velmora::testing::ScopedEnv>("APPDATA", dir_.string()));
    env_.emplace_back(
        std::make_unique<velmora::testing::ScopedEnv>("XDG_RUNTIME_DIR", (dir_ / "run").string()));
    env_.emplace_back(std::make_unique<velmora::testing::ScopedEnv>("XDG_CONFIG_HOME",
                                                                    (dir_ / "config").string()));
    set_tray_backend(std::make_shared<HeadlessTray>());
  }
  void TearDown() override {
    tray_icon_present().store(false);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::vector<std::unique_ptr<velmora::testing::ScopedEnv>> env_;
};

// The bridge accepts a page only once the host, the application and the whole command table
// are in place; calls then go from the page to the command and back with nothing between.
TEST_F(WindowModeInProcess, PagesReachTheBridgeOnlyOnceTheCommandTableIsFrozen) {
  host::HeadlessHost* headless = nullptr;
  std::function<std::string(std::string_view, std::string_view)> page_url;
  std::string url_while_making_the_host = "<not asked>";
  Dispatcher* dispatcher = nullptr;
  bool frozen_while_registering = true;
  std::promise<void> running;

  WindowModeParts parts;
  parts.make_host = [&](auto resolver) -> std::unique_ptr<host::WindowHost> {
    url_while_making_the_host = resolver("main", "ui/index.html");
    page_url = resolver;
    auto made = std::make_unique<host::HeadlessHost>(host::default_headless_monitors(), resolver);
    headless = made.get();
    return made;
  };
  parts.register_commands = [&](Dispatcher& d, App& app) {
    dispatcher = &d;
    workstation::register_main_window_commands(d, app);
    frozen_while_registering = d.frozen();
    // A task that talks on the channel the page passed, then answers.
    d.set_handler("archive_start_job", [](CommandInvocation& c) {
      auto reference = args_of(c).required<std::string>("onEvent");
      if (!reference) return c.reply.reject(reference.error());
      auto channel = c.reply.channel(*reference);
      if (!channel) return c.reply.reject(channel.error());
      channel->send(Json{{"step", 1}});
      return c.reply.resolve("done");
    });
  };
  // The set-up's tasks run on threads of the test, joined before window mode ends: the main
  // window's announcement would otherwise outlive the application it belongs to.
  std::vector<std::thread> tasks;
  parts.add_services = [&](AppServices& services) {
    services.start_link_server = [&](std::string_view) { running.set_value(); };
    services.spawn = [&](std::function<void()> task) { tasks.emplace_back(std::move(task)); };
    services.exit_process = [](int) { ADD_FAILURE() << "the test never closes the main window"; };
  };

  std::promise<int> ended;
  std::thread mode([&] { ended.set_value(run_window_mode(std::move(parts))); });
  auto finished = ended.get_future();
  if (running.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "window mode did not start";
    mode.join();
    return;  // it ended early, with its reason on the error stream
  }

  EXPECT_EQ(url_while_making_the_host, "") << "the bridge already served pages";
  EXPECT_FALSE(frozen_while_registering);
  ASSERT_NE(dispatcher, nullptr);
  EXPECT_TRUE(dispatcher->frozen());
  EXPECT_THROW(dispatcher->set_handler("get_ipc_status", [](CommandInvocation&) {}),
               std::logic_error);

  const std::string url = page_url("main", "ui/index.html");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  const auto [port, token] = port_and_token(url);
  Page page;
  ASSERT_EQ(page.open(port, token + "/bridge?window=main",
                      {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}),
            101u);
  EXPECT_EQ(page.read(), (Json{{"kind", "hello"}, {"window", "main"}}));
  page.listen(1, "main://window-state");
  std::vector<Json> events;

  // A checkpoint to export. This host has no save dialog: an export is refused as such, never
  // answered as if the trader had cancelled one.
  const std::filesystem::path workspace = dir_ / "ws";
  std::filesystem::create_directories(workspace / "checkpoints");
  const std::filesystem::path checkpoint = workspace / "checkpoints" / "c.json";
  std::ofstream(checkpoint, std::ios::binary) << domain::write_state_frame_pretty({});
  const Json export_args = {{"filePath", checkpoint.string()}, {"customDir", workspace.string()}};

  struct Case {
    const char* what;
    std::string cmd;
    Json args;
    Json answer;
  } cases[] = {
      {"a command on the host thread",
       "chart_mode_available",
       nullptr,
       {{"kind", "answer"}, {"id", 10}, {"ok", true}, {"value", true}}},
      {"a name near a command",
       "chart_mode_availablE",
       nullptr,
       {{"kind", "answer"},
        {"id", 11},
        {"ok", false},
        {"error", "Command chart_mode_availablE not found"}}},
      {"a task on the blocking pool",
       "get_archive_populated_days",
       {{"filePath", "x.txt"}},
       {{"kind", "answer"},
        {"id", 12},
        {"ok", false},
        {"error", "archive path must have a .zelk extension"}}},
      {"a command with no handler in this build",
       "get_bars",
       Json::object(),
       {{"kind", "answer"},
        {"id", 13},
        {"ok", false},
        {"error", "get_bars is not available in this build"}}},
      {"a command of the build's own",
       "get_main_window_maximized",
       nullptr,
       {{"kind", "answer"}, {"id", 14}, {"ok", true}, {"value", true}}},
      {"the chart's bar subscription",
       "set_bar_subscription",
       {{"timeframe", "H4"}},
       {{"kind", "answer"}, {"id", 15}, {"ok", true}, {"value", nullptr}}},
      {"a CSV export without a save dialog",
       "export_checkpoint_trades_csv",
       export_args,
       {{"kind", "answer"}, {"id", 16}, {"ok", false}, {"error", "No save dialog is available"}}},
      {"a saved report without a save dialog",
       "save_checkpoint_report",
       export_args,
       {{"kind", "answer"}, {"id", 17}, {"ok", false}, {"error", "No save dialog is available"}}},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    page.send({{"kind", "invoke"}, {"id", id++}, {"cmd", c.cmd}, {"args", c.args}});
    EXPECT_EQ(next_non_event(page, events), c.answer);
  }
  EXPECT_TRUE(std::filesystem::is_empty(workspace / "reports"));  // nothing written
  EXPECT_EQ(engine::current_bar_subscription(), "H4");  // the engine's live bars follow it
  engine::apply_bar_subscription(std::nullopt);

  page.send({{"kind", "invoke"},
             {"id", 20},
             {"cmd", "archive_start_job"},
             {"args", {{"onEvent", "__CHANNEL__:7"}}}});
  EXPECT_EQ(next_non_event(page, events),
            (Json{{"kind", "channel"}, {"channel", 7}, {"message", {{"step", 1}}}}));
  EXPECT_EQ(next_non_event(page, events),
            (Json{{"kind", "answer"}, {"id", 20}, {"ok", true}, {"value", "done"}}));

  // The event the command emits reaches the page before its answer.
  events.clear();
  page.send({{"kind", "invoke"}, {"id", 21}, {"cmd", "toggle_maximize_main_window"}});
  EXPECT_EQ(next_non_event(page, events),
            (Json{{"kind", "answer"}, {"id", 21}, {"ok", true}, {"value", nullptr}}));
  EXPECT_NE(std::find(events.begin(), events.end(),
                      Json{{"kind", "event"},
                           {"event", "main://window-state"},
                           {"payload", {{"maximized", false}}}}),
            events.end())
      << Json(events);

  page.close();
  for (std::thread& task : tasks) task.join();
  ASSERT_NE(headless, nullptr);
  headless->exit(0);
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  mode.join();
  EXPECT_EQ(finished.get(), 0);
}

}  // namespace
}  // namespace velmora::shell
