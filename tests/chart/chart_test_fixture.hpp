#pragma once
// The chart commands as the chart page reaches them: the real dispatcher with the chart's, the
// window and the session commands, the headless window host with the application's window-event
// listener, engines that really run (or are built and never served), and archives written by
// the archive writer into a workspace folder of the test's own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "archive/bars.hpp"
#include "archive/tick_reader.hpp"
#include "archive_writer.hpp"
#include "chart/chart_commands.hpp"
#include "common/days.hpp"
#include "common/runtime.hpp"
#include "engine/bar_emitter.hpp"
#include "engine/engine_start.hpp"
#include "engine_fixtures.hpp"
#include "host/headless_host.hpp"
#include "launch/conclude.hpp"
#include "shell/app.hpp"
#include "shell/counted_pool.hpp"
#include "shell/launch_commands.hpp"
#include "shell/session_cells.hpp"
#include "shell/session_commands.hpp"
#include "shell/window_commands.hpp"
#include "support/temp_dir.hpp"

namespace velmora::chart::testing {

using engine::SessionMode;
using engine::testing::kDay;
using engine::testing::kDayMs;
using engine::testing::kPatience;
using engine::testing::kT0;
using nlohmann::json;
namespace aw = velmora::archive_writer;

struct Answer {
  bool ok = false;
  std::string body;  // JSON text of a success, or the failure text
};

// One call's answer, which may come from any thread.
class AnswerSlot {
 public:
  host::Reply::Sink sink() {
    return [this](bool ok, std::string body) {
      std::lock_guard lock(mutex_);
      answers_.push_back({ok, std::move(body)});
      cv_.notify_all();
    };
  }
  Answer wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kPatience, [this] { return !answers_.empty(); })) {
      ADD_FAILURE() << "the command did not answer";
      return {false, "(no answer)"};
    }
    EXPECT_EQ(answers_.size(), 1u);
    return answers_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

// Ticks every 10 minutes, all day, on the `days` days that end with kDay (the engine's day,
// whose replay clock stands at 10:00): bars after the clock exist in the archive but must never
// reach the chart. The bid drifts so neighbouring bars differ.
inline std::vector<aw::WriterTick> history_ticks(std::uint32_t days) {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t d = kDay + 1 - days; d <= kDay; ++d) {
    for (std::uint32_t i = 0; i < 144; ++i) {
      const auto bid = static_cast<std::int32_t>(110'000 + (d % 97) * 13 + (i * 7) % 61);
      out.push_back({d * 86'400u + i * 600u + 17u, bid, bid + 12});
    }
  }
  return out;
}

// Every second from the day before kDay up to 10:00 on kDay: more one-second bars than one load
// may hold.
inline std::vector<aw::WriterTick> dense_ticks() {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t s = 0; s < 34 * 3'600; ++s) {
    const auto bid = static_cast<std::int32_t>(110'000 + (s * 7) % 83);
    out.push_back({(kDay - 1) * 86'400u + s, bid, bid + 12});
  }
  return out;
}

// The bars of `tf` built from every valid tick of the archive at or before `end`.
inline std::vector<archive::BarPoint> reference_bars(const std::filesystem::path& path,
                                                     std::string_view tf_name, std::int64_t end) {
  auto a = archive::open_tick_archive_path(path);
  EXPECT_TRUE(a);
  const auto tf = archive::find_timeframe(tf_name);
  EXPECT_TRUE(tf);
  std::map<std::int64_t, std::optional<archive::BarAccumulator>> m;
  for (std::uint32_t d = a->start_day; d <= a->end_day; ++d) {
    for (const archive::TickRecord& t : archive::read_archive_day(*a, d)) {
      if (t.time_msc <= end && archive::is_valid_price(t.bid))
        archive::fold_tick(m[archive::bucket_start(*tf, t.time_msc)], t.time_msc, t.bid);
    }
  }
  std::vector<archive::BarPoint> out;
  for (const auto& [bucket, acc] : m) out.push_back(archive::to_bar_point(bucket, *acc));
  return out;
}

inline std::vector<archive::BarPoint> parse_bars(const std::string& body) {
  std::vector<archive::BarPoint> out;
  for (const json& b : json::parse(body)) {
    out.push_back({b.at("t_msc").get<std::int64_t>(), b.at("o").get<double>(),
                   b.at("h").get<double>(), b.at("l").get<double>(), b.at("c").get<double>(),
                   b.at("gap").get<bool>()});
  }
  return out;
}

class ChartCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = std::make_unique<velmora::testing::ScopedEnv>("APPDATA", dir_.path().string());
    reset_cells();
    workspace_ = dir_.path() / "MetaQuotes" / "Terminal" / "Common" / "Files";
    std::filesystem::create_directories(workspace_);

    shell::AppServices services;
    services.conclude_session = [this](std::shared_ptr<engine::EngineHandles> handles,
                                       std::uint64_t generation) {
      std::lock_guard lock(mutex_);
      window_conclusions_.emplace_back(std::move(handles), generation);
    };
    services.spawn = [](std::function<void()> task) { task(); };
    services.exit_process = [](int) { ADD_FAILURE() << "the process would have ended"; };
    app_ = std::make_unique<shell::App>(
        host_, [](std::string_view, const json&) {}, std::move(services));
    host_.set_event_listener(
        [this](host::Window& w, host::WindowEvent& e) { app_->on_window_event(w, e); });
    shell::register_window_commands(dispatcher_, host_, engine::apply_bar_subscription);
    shell::SessionServices session = shell::default_session_services();
    session.trace = [](std::string_view, std::string_view) {};
    shell::register_session_commands(dispatcher_, std::move(session));
    register_chart_commands(dispatcher_, host_);

    std::promise<void> ready;
    loop_ = std::thread(
        [this, &ready] { host_.run([&ready](host::WindowHost&) { ready.set_value(); }); });
    ready.get_future().wait();
  }

  void TearDown() override {
    EXPECT_TRUE(pool_.wait_idle()) << "a command task outlives the test";
    reset_cells();
    host_.exit(0);
    loop_.join();
    {
      std::lock_guard lock(mutex_);
      window_conclusions_.clear();  // the handles a window close handed on
    }
    EXPECT_TRUE(engines_.stop_and_wait()) << "an engine loop outlives the test";
    reset_cells();
    idle_.clear();
  }

  static void reset_cells() {
    shell::end_session_state(engine::engine_generation());
    shell::set_chart_session_active(false);
    shell::set_chart_session_archive(std::nullopt);
    shell::set_active_session_symbol(std::nullopt);
    shell::current_session_id().store(0);
  }

  std::filesystem::path write_archive(const std::string& name,
                                      const std::vector<aw::WriterTick>& ticks) {
    const auto path = workspace_ / name;
    EXPECT_TRUE(aw::write_file(path, aw::archive_from_ticks(ticks)));
    return path;
  }

  // A running engine loop whose simulated clock stands at kT0; answers its generation.
  std::uint64_t start_engine(SessionMode mode, std::uint64_t session_id = 7'000) {
    engine::EngineStart start = engine::testing::start_at(kT0);
    start.mode = mode;
    start.engine_session_id = session_id;
    engines_.keep(engine::start_engine_actor(std::move(start),
                                             {.emit = events_.sink(), .clocks = clocks_.clocks()}));
    return engine::engine_generation();
  }
  // The cells a chart launch publishes for its session.
  static void publish_chart_session(const std::filesystem::path& archive) {
    shell::set_active_session_symbol("EURUSD");
    shell::set_chart_session_archive(archive);
    shell::set_chart_session_active(true);
    shell::current_session_id().store(7'000);
  }
  // An engine that is registered but never serves its queues.
  engine::EngineParts& install_idle_engine(SessionMode mode, std::uint64_t session_id = 7'000) {
    engine::EngineStart start = engine::testing::start_at(kT0);
    start.mode = mode;
    start.engine_session_id = session_id;
    idle_.push_back(engine::build_engine(std::move(start), clocks_.clocks()));
    engine::install_engine_handles(idle_.back().handle);
    return idle_.back();
  }

  Answer call(shell::Dispatcher& d, std::string_view command, json args,
              std::string_view window = "chart") {
    AnswerSlot slot;
    shell::CommandInvocation c{std::string(window), std::string(command),
                               shell::Payload(std::move(args)),
                               host::Reply::with_sink(std::string(command), slot.sink())};
    EXPECT_TRUE(d.invoke(c));
    return slot.wait();
  }
  Answer call(std::string_view command, json args = json::object(),
              std::string_view window = "chart") {
    return call(dispatcher_, command, std::move(args), window);
  }

  std::vector<std::pair<std::shared_ptr<engine::EngineHandles>, std::uint64_t>>
  window_conclusions() {
    std::lock_guard lock(mutex_);
    return window_conclusions_;
  }

  velmora::testing::TempDir dir_{"chart"};
  std::unique_ptr<velmora::testing::ScopedEnv> appdata_;
  std::filesystem::path workspace_;
  host::HeadlessHost host_{host::default_headless_monitors(),
                           [](std::string_view label, std::string_view page) {
                             return "page:" + std::string(label) + "/" + std::string(page);
                           }};
  std::unique_ptr<shell::App> app_;
  velmora::testing::CountedPool pool_;
  shell::Dispatcher dispatcher_{pool_.spawner()};
  std::thread loop_;
  engine::testing::ManualClocks clocks_;
  engine::testing::EventLog events_;
  engine::testing::StartedEngines engines_;
  std::list<engine::EngineParts> idle_;
  std::mutex mutex_;
  std::vector<std::pair<std::shared_ptr<engine::EngineHandles>, std::uint64_t>> window_conclusions_;
};

}  // namespace velmora::chart::testing
