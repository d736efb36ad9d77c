#pragma once
// Shared pieces of the launch tests: a workspace folder with an archive written by the archive
// writer, launch services whose windows, cells and logs are recorded, terminal senders the test
// holds the other end of, and the process cells put back after each test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive_writer.hpp"
#include "common/channel.hpp"
#include "common/runtime.hpp"
#include "engine/engine_cell.hpp"
#include "engine/requests.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_cells.hpp"
#include "launch/launch_services.hpp"
#include "link/link_cells.hpp"
#include "support/temp_dir.hpp"
#include "tests/engine/engine_fixtures.hpp"
#include "zelk_core/fx_table.hpp"

namespace velmora::launch::testing {

namespace aw = velmora::archive_writer;

inline constexpr auto kPatience = std::chrono::seconds(30);
inline constexpr std::int64_t kDayMs = 86'400'000;
// 2024-01-09, a Tuesday.
inline constexpr std::uint32_t kDay = 19'731;
inline constexpr std::int64_t kDayStart = std::int64_t{kDay} * kDayMs;

// Ticks of `days` days from kDay, one every 10 s from 08:00 to 18:00, the bid walking by a point.
inline std::vector<aw::WriterTick> day_ticks(std::uint32_t days = 3,
                                             std::int32_t base_points = 110'000) {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t d = 0; d < days; ++d) {
    const std::uint32_t first = (kDay + d) * 86'400u + 8 * 3'600u;
    for (std::uint32_t i = 0; i < 3'600; ++i) {
      const std::int32_t bid = base_points + static_cast<std::int32_t>(i % 50);
      out.push_back({first + i * 10, bid, bid + 12});
    }
  }
  return out;
}

inline void write_archive(const std::filesystem::path& path,
                          const std::vector<aw::WriterTick>& ticks, std::uint32_t digits = 5) {
  aw::TickArchiveOptions options;
  options.digits = digits;
  ASSERT_TRUE(aw::write_file(path, aw::archive_from_ticks(ticks, options)));
}

// A valid archive (header and day table) whose days hold no block.
inline void write_empty_archive(const std::filesystem::path& path) {
  aw::ArchiveSpec spec;
  spec.start_day = kDay;
  spec.end_day = kDay + 2;
  ASSERT_TRUE(aw::write_file(path, aw::build_archive(spec)));
}

// Everything a launch did outside itself, in order where order matters.
class Recorder {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void event(std::string_view name, std::string payload) {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(name), std::move(payload)});
    cv_.notify_all();
  }
  void trace(std::string_view name, std::string_view detail) {
    std::function<void(const std::string&)> observer;
    const std::string line = std::string(name) + " " + std::string(detail);
    {
      std::lock_guard lock(mutex_);
      traces_.push_back(line);
      observer = trace_observer_;
    }
    cv_.notify_all();
    if (observer) observer(line);
  }
  void err(std::string_view line) {
    std::lock_guard lock(mutex_);
    err_lines_.emplace_back(line);
  }
  void note(std::string what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(std::move(what));
  }

  std::vector<Event> events(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> traces() const {
    std::lock_guard lock(mutex_);
    return traces_;
  }
  std::vector<std::string> err_lines() const {
    std::lock_guard lock(mutex_);
    return err_lines_;
  }
  std::vector<std::string> notes() const {
    std::lock_guard lock(mutex_);
    return notes_;
  }
  // Runs for every trace line, on the launch's thread, outside the recorder's lock.
  void on_trace(std::function<void(const std::string&)> observer) {
    std::lock_guard lock(mutex_);
    trace_observer_ = std::move(observer);
  }
  bool wait_for_event(std::string_view name, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      std::size_t n = 0;
      for (const Event& e : events_) n += e.name == name ? 1 : 0;
      return n >= count;
    });
  }
  // Waits for an event of that name whose payload holds `text`.
  bool wait_for_payload(std::string_view name, std::string_view text) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const Event& e : events_) {
        if (e.name == name && e.payload.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  bool wait_for_trace_prefix(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const std::string& t : traces_) {
        if (t.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> traces_;
  std::vector<std::string> err_lines_;
  std::vector<std::string> notes_;
  std::function<void(const std::string&)> trace_observer_;
};

// The shell's session cells as a launch sets them.
struct SessionCells {
  std::mutex mutex;
  std::optional<std::string> symbol;
  std::optional<std::filesystem::path> chart_archive;
  bool chart_active = false;
  bool helmdeck_hidden = true;
};

// The ends of the terminal senders the test holds.
struct TerminalEnds {
  common::Receiver<protocol::SymbolSpecMessage> specs;
  common::Receiver<protocol::LaunchRequest> requests;
  common::Receiver<protocol::PipeCommand> commands;
  std::shared_ptr<common::Sender<protocol::SymbolSpecMessage>> spec_sender;
  std::shared_ptr<common::Sender<protocol::LaunchRequest>> request_sender;
  std::shared_ptr<common::Sender<protocol::PipeCommand>> command_sender;
};

inline TerminalEnds make_terminal_ends(std::size_t capacity = 32) {
  auto [spec_tx, spec_rx] = common::make_channel<protocol::SymbolSpecMessage>(capacity);
  auto [request_tx, request_rx] = common::make_channel<protocol::LaunchRequest>(capacity);
  auto [command_tx, command_rx] = common::make_channel<protocol::PipeCommand>(128);
  return {std::move(spec_rx),
          std::move(request_rx),
          std::move(command_rx),
          std::make_shared<common::Sender<protocol::SymbolSpecMessage>>(std::move(spec_tx)),
          std::make_shared<common::Sender<protocol::LaunchRequest>>(std::move(request_tx)),
          std::make_shared<common::Sender<protocol::PipeCommand>>(std::move(command_tx))};
}

template <class T>
std::optional<T> receive_within(common::Receiver<T>& rx,
                                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto item = rx.blocking_receive_for(limit);
  if (!item) return std::nullopt;
  return std::move(*item);
}

inline void reset_process_cells() {
  engine::take_engine_handle();
  launch_in_progress().store(false);
  launch_cancel_requested().store(false);
  link::terminal_link_connected().store(false);
  link::current_session_id().store(0);
  link::latest_terminal_state().store(std::nullopt);
  link::launch_ack_slot().store(std::nullopt);
}

// Sets the running engine playing (origin SystemScheduler, which steers either mode).
inline bool play_running_engine() {
  const auto engine = engine::clone_engine_handles();
  if (!engine) return false;
  domain::SimIntent intent;
  intent.origin = domain::IntentOrigin::SystemScheduler;
  intent.action = domain::actions::SetPlaybackState{domain::PlaybackState::Playing};
  auto result = common::block_on(engine::send_engine_request(intent, engine->request_sender()));
  return result.has_value() && std::holds_alternative<domain::outcomes::Accepted>(result->outcome);
}

inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The launch services a test shared with its launches. A launch, and the tasks it leaves behind
// (a watch for a late acceptance, the stop of a withdrawn session), hold them to their end, so
// a fixture waits, before what the services record into goes, until nobody else holds any.
class SharedServices {
 public:
  std::shared_ptr<const LaunchServices> share(LaunchServices s) {
    auto shared = std::make_shared<const LaunchServices>(std::move(s));
    std::lock_guard lock(mutex_);
    shared_.push_back(shared);
    return shared;
  }
  // The test must hold none of its own by then.
  [[nodiscard]] bool wait_released() {
    const bool released = eventually([this] {
      std::lock_guard lock(mutex_);
      return std::all_of(shared_.begin(), shared_.end(),
                         [](const std::weak_ptr<const LaunchServices>& s) { return s.expired(); });
    });
    std::lock_guard lock(mutex_);
    shared_.clear();
    return released;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<const LaunchServices>> shared_;
};

// A workspace folder holding sim_ticks_EURUSD.zelk, launch services that record what the launch
// does and take the workspace as the default folder, and the process cells reset around it. The
// engine loops the launches start, and the tasks they leave, end before the test does.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_cells();
    workspace_ = dir_.path() / "Common" / "Files";
    std::filesystem::create_directories(workspace_);
    write_archive(workspace_ / "sim_ticks_EURUSD.zelk", day_ticks());
  }
  void TearDown() override {
    // The tasks first: a launch still running could start an engine after the wait for them.
    EXPECT_TRUE(shared_.wait_released()) << "a launch task outlives the test";
    EXPECT_TRUE(engines_->stop_and_wait()) << "an engine loop outlives the test";
    reset_process_cells();
  }

  // The recorded services, changed by `change`, shared with the launches the test runs.
  std::shared_ptr<const LaunchServices> services(
      const std::function<void(LaunchServices&)>& change = {}) {
    LaunchServices s = recorded_services();
    if (change) change(s);
    return shared_.share(std::move(s));
  }

  // Services with every window, cell and log recorded; the terminal senders are the test's own.
  LaunchServices recorded_services() {
    LaunchServices s;
    s.emit = [r = recorder_](std::string_view name, std::string payload) {
      r->event(name, std::move(payload));
    };
    s.trace = [r = recorder_](std::string_view name, std::string_view detail) {
      r->trace(name, detail);
    };
    s.err_line = [r = recorder_](std::string_view line) { r->err(line); };
    s.workspace_dir = [dir = workspace_]() -> std::expected<std::string, std::string> {
      return dir.string();
    };
    s.show_controller = [r = recorder_] { r->note("show controller"); };
    s.hide_controller = [r = recorder_] { r->note("hide controller"); };
    s.set_active_session_symbol = [c = cells_](std::optional<std::string> v) {
      std::lock_guard lock(c->mutex);
      c->symbol = std::move(v);
    };
    s.set_chart_session_archive = [c = cells_](std::optional<std::filesystem::path> v) {
      std::lock_guard lock(c->mutex);
      c->chart_archive = std::move(v);
    };
    s.set_chart_session_active = [c = cells_](bool v) {
      std::lock_guard lock(c->mutex);
      c->chart_active = v;
    };
    s.chart_session_active = [c = cells_] {
      std::lock_guard lock(c->mutex);
      return c->chart_active;
    };
    s.set_helmdeck_hidden_by_user = [c = cells_](bool v) {
      std::lock_guard lock(c->mutex);
      c->helmdeck_hidden = v;
    };
    s.end_session_state = [c = cells_, r = recorder_](std::uint64_t generation) {
      r->note("end session");
      if (!engine::take_engine_handle_if(generation)) return false;
      std::lock_guard lock(c->mutex);
      c->symbol.reset();
      c->chart_archive.reset();
      c->chart_active = false;
      link::current_session_id().store(0);
      return true;
    };
    s.fx_table = [] { return std::make_shared<const zelk::core::FxRateTable>(); };
    s.start_engine = [engines = engines_](engine::EngineStart start,
                                          engine::EngineServices services) {
      return engines->keep(std::shared_ptr<engine::EngineHandles>(
          engine::start_engine_actor(std::move(start), std::move(services))));
    };
    s.link = {.symbol_spec = [t = terminal_.spec_sender] { return t.get(); },
              .launch_request = [t = terminal_.request_sender] { return t.get(); },
              .command = [t = terminal_.command_sender] { return t.get(); }};
    s.timings.ack_poll = std::chrono::milliseconds(5);
    // No watch for a late acceptance unless a test asks for one: the fixture waits for it.
    s.timings.late_ack_watch = std::chrono::milliseconds(0);
    s.timings.bar_cache_warm = {.initial_delay = std::chrono::milliseconds(0),
                                .batch_pause = std::chrono::milliseconds(0)};
    return with_defaults(std::move(s));
  }

  LaunchArguments arguments(std::string symbol = "EURUSD") const {
    LaunchArguments a;
    a.symbol = std::move(symbol);
    a.start_date = "2024-01-09 12:00";
    a.end_date = "2024-01-11";
    a.data_source = 1;
    return a;
  }

  velmora::testing::TempDir dir_{"launch"};
  std::filesystem::path workspace_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::shared_ptr<SessionCells> cells_ = std::make_shared<SessionCells>();
  TerminalEnds terminal_ = make_terminal_ends();
  // Shared with the start_engine service, which may outlive a copy of the services.
  std::shared_ptr<engine::testing::StartedEngines> engines_ =
      std::make_shared<engine::testing::StartedEngines>();
  SharedServices shared_;
};

using Outcome = std::expected<std::string, std::string>;

// Runs a launch flow on the runtime; the test waits for its answer with `answer`.
class RunningLaunch {
 public:
  explicit RunningLaunch(common::Task<Outcome> flow)
      : result_(common::spawn_with_result(std::move(flow))) {}
  Outcome answer() {
    auto got = result_.blocking_receive_for(kPatience);
    if (!got) return std::unexpected(std::string("<no answer>"));
    if (!*got) return std::unexpected("<task failed> " + got->error());
    return std::move(**got);
  }

 private:
  common::OneshotReceiver<common::TaskResult<Outcome>> result_;
};

}  // namespace velmora::launch::testing
