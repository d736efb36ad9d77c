#pragma once
// Shared helpers of the engine tests: clocks the tests move by hand, a EURUSD instrument, tick
// shorthands, a recorder of the events the engine emits, and archives written by the archive
// writer and read back through the archive reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "archive/tick_reader.hpp"
#include "archive_writer.hpp"
#include "common/runtime.hpp"
#include "domain/state_frame.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_start.hpp"
#include "engine/engine_state.hpp"
#include "engine/frames.hpp"
#include "engine/publish.hpp"
#include "support/temp_dir.hpp"
#include "zelk_core/conversion.hpp"
#include "zelk_core/instruments.hpp"
#include "zelk_core/orders.hpp"

namespace velmora::engine::testing {

namespace aw = velmora::archive_writer;

// Generous: a loaded CI machine may be slow, but an engine that works answers long before this.
inline constexpr auto kPatience = std::chrono::seconds(30);

inline constexpr std::int64_t kDayMs = 86'400'000;
// 2024-01-09 (a Tuesday) 10:00:00 UTC.
inline constexpr std::uint32_t kDay = 19'731;
inline constexpr std::int64_t kT0 = std::int64_t{kDay} * kDayMs + 10 * 3'600'000;

// A wall clock the test sets, and a monotonic clock that stands still unless a step is given:
// with a step, every reading moves it on by that much (a stand-in for slow work). A real
// monotonic clock would let a loaded machine hit the pass budget and cut passes short.
class ManualClocks {
 public:
  explicit ManualClocks(std::int64_t wall_ms = 1'700'000'000'000)
      : wall_(std::make_shared<std::atomic<std::int64_t>>(wall_ms)) {}

  EngineClocks clocks() const {
    auto wall = wall_;
    auto step = step_;
    auto mono = mono_;
    return {
        .wall_msc = [wall] { return wall->load(); },
        .monotonic =
            [step, mono] {
              const auto by = step->load();
              if (by == 0) return common::Clock::time_point(common::Clock::duration(mono->load()));
              return common::Clock::time_point(common::Clock::duration(mono->fetch_add(by) + by));
            }};
  }
  std::int64_t wall() const { return wall_->load(); }
  void set_wall(std::int64_t ms) { wall_->store(ms); }
  void advance_wall(std::int64_t ms) { wall_->fetch_add(ms); }
  // Each monotonic reading advances by `step` from then on.
  void step_monotonic(std::chrono::nanoseconds step) { step_->store(step.count()); }

 private:
  std::shared_ptr<std::atomic<std::int64_t>> wall_;
  std::shared_ptr<std::atomic<std::int64_t>> step_ = std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> mono_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

inline zelk::core::ConversionContext eurusd() {
  return zelk::core::conversion_context_new(*zelk::core::find_instrument("EURUSD"), 1.0, 1.1);
}

inline EngineStart start_at(std::int64_t start_msc, std::int64_t end_msc = 0) {
  EngineStart s;
  s.engine_session_id = 7'000;
  s.starting_balance = 100'000;
  s.leverage = 100;
  s.instrument = eurusd();
  s.start_msc = start_msc;
  s.end_msc = end_msc;
  s.first_quote = Quote{1.10000, 1.10010};
  s.fx_table = std::make_shared<const zelk::core::FxRateTable>();
  return s;
}

inline archive::TickRecord tick_at(std::int64_t time_msc, double bid, double ask) {
  return {.time_msc = time_msc,
          .bid = bid,
          .ask = ask,
          .second = static_cast<std::uint32_t>(time_msc / 1000)};
}

// `count` ticks from `first`, `step_ms` apart, the bid walking up a point per tick.
inline std::vector<archive::TickRecord> tick_run(std::int64_t first, std::int64_t step_ms,
                                                 std::size_t count, double bid = 1.10000) {
  std::vector<archive::TickRecord> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double b = bid + static_cast<double>(i % 100) * 0.00001;
    out.push_back(tick_at(first + static_cast<std::int64_t>(i) * step_ms, b, b + 0.0001));
  }
  return out;
}

// Hands ticks to the engine as the prefetch thread would (epoch 0), optionally followed by the
// end-of-range marker.
inline void feed(const common::Sender<PrefetchChunk>& sender,
                 const std::vector<archive::TickRecord>& ticks, bool end = false,
                 std::uint64_t epoch = 0) {
  auto s = sender;
  if (!ticks.empty()) {
    ASSERT_TRUE(s.try_send(PrefetchTicks{ticks, epoch}));
  }
  if (end) {
    ASSERT_TRUE(s.try_send(PrefetchEnd{epoch}));
  }
}

// Events the engine emitted, in order; any thread may emit.
class EventLog {
 public:
  EventSink sink() {
    return [this](std::string_view event, std::string payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
      cv_.notify_all();
    };
  }
  std::size_t count(std::string_view event = kDomainUpdateEvent) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == event ? 1 : 0;
    return n;
  }
  // The payload of the newest event of that name (empty when there is none).
  std::string last(std::string_view event) const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->first == event) return it->second;
    }
    return {};
  }
  // The domain updates as frames.
  std::vector<domain::StateFrame> frames() const {
    std::lock_guard lock(mutex_);
    std::vector<domain::StateFrame> out;
    for (const auto& e : events_) {
      if (e.first != kDomainUpdateEvent) continue;
      auto frame = domain::read_state_frame(e.second);
      EXPECT_TRUE(frame) << frame.error();
      if (frame) out.push_back(std::move(*frame));
    }
    return out;
  }
  // Waits until a domain update satisfies `done`; the last frame, or a test failure.
  domain::StateFrame wait_for_frame(const std::function<bool(const domain::StateFrame&)>& done,
                                    const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::size_t checked = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      for (; checked < events_.size(); ++checked) {
        if (events_[checked].first != kDomainUpdateEvent) continue;
        auto frame = domain::read_state_frame(events_[checked].second);
        if (frame && done(*frame)) return std::move(*frame);
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
        ADD_FAILURE() << "no domain update showed " << what;
        return {};
      }
    }
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Polls `done` until it holds; false after the patience ran out.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The engine loops a test started. A loop publishes into what its test handed it (an event log,
// a terminal) until it ends, so a fixture calls `stop_and_wait` before those go: it stops the
// running engine and waits until every loop started here has ended. The loop and its relay keep
// the engine's handle to their last step, so a handle nobody else holds is gone once they are.
// `keep` may be called from the task that starts an engine (a launch's start_engine service).
class StartedEngines {
 public:
  template <class Handle>
  std::shared_ptr<Handle> keep(std::shared_ptr<Handle> handle) {
    std::lock_guard lock(mutex_);
    started_.push_back(handle);
    return handle;
  }
  // The test must hold no handle of its own by then.
  [[nodiscard]] bool stop_and_wait() {
    take_engine_handle();
    const bool ended = eventually([this] {
      std::lock_guard lock(mutex_);
      return std::all_of(started_.begin(), started_.end(),
                         [](const std::weak_ptr<EngineHandles>& h) { return h.expired(); });
    });
    std::lock_guard lock(mutex_);
    started_.clear();
    return ended;
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<EngineHandles>> started_;
};

inline domain::SimIntent intent_of(domain::SimAction action, std::uint64_t client_request_id = 0,
                                   std::uint64_t target_session_id = 0) {
  domain::SimIntent intent;
  intent.origin = domain::IntentOrigin::Helmdeck;
  intent.client_request_id = client_request_id;
  intent.target_session_id = target_session_id;
  intent.action = std::move(action);
  return intent;
}

template <class T>
T run_task(common::Task<T> task) {
  auto outcome = common::block_on(std::move(task));
  EXPECT_TRUE(outcome.has_value()) << outcome.error();
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// An archive written by the archive writer, with EURUSD-like prices (5 digits).
class ArchiveFile {
 public:
  explicit ArchiveFile(const std::vector<aw::WriterTick>& ticks) {
    path_ = dir_.path() / "sim_ticks_EURUSD.zelk";
    EXPECT_TRUE(aw::write_file(path_, aw::archive_from_ticks(ticks)));
  }
  const std::filesystem::path& path() const { return path_; }
  archive::TickArchive open() const {
    auto a = archive::open_tick_archive_path(path_);
    EXPECT_TRUE(a) << a.error().message;
    return std::move(*a);
  }
  // Every tick of a day, as the reader decodes it.
  std::vector<archive::TickRecord> day(std::uint32_t day) const {
    return archive::read_archive_day(open(), day);
  }

 private:
  velmora::testing::TempDir dir_{"engine"};
  std::filesystem::path path_;
};

// One writer tick a second from `first_second`, the bid walking through 40 points.
inline std::vector<aw::WriterTick> writer_ticks(std::uint32_t first_second, std::uint32_t count) {
  std::vector<aw::WriterTick> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t bid = 110'000 + static_cast<std::int32_t>(i % 40);
    out.push_back({first_second + i, bid, bid + 10});
  }
  return out;
}

// A checkpoint of a session started at kT0 that holds one bought lot (opened at 1.1001 with its
// stop at `stop`) and whose clock stands at `clock`.
inline EngineFrame checkpoint_holding_a_buy(std::int64_t clock, double stop) {
  ManualClocks clocks;
  EngineParts original = build_engine(start_at(kT0), clocks.clocks());
  auto opened = zelk::core::broker_open_order(original.state.account,
                                              {.symbol = "EURUSD",
                                               .side = zelk::core::VirtualOrderType::Buy,
                                               .volume = 1.0,
                                               .price = 1.1001,
                                               .stop_loss = stop,
                                               .take_profit = 0,
                                               .seconds = static_cast<std::uint32_t>(kT0 / 1000),
                                               .time_msc = kT0,
                                               .bid = 1.1,
                                               .ask = 1.1001});
  EXPECT_TRUE(opened);
  original.state.sim_time_msc = clock;
  capture_engine_frame(original.state);
  return original.state.frames.newest();
}

}  // namespace velmora::engine::testing
