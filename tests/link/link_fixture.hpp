#pragma once
// The terminal cells are process-wide: each test starts from empty cells and records what the
// link traces and announces.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_cell.hpp"
#include "link/link_cells.hpp"
#include "link/link_hooks.hpp"
#include "link/outbound.hpp"
#include "link/terminal_input.hpp"
#include "support/temp_dir.hpp"

namespace velmora::link::testing {

// A running engine as the link sees it: only its session mode matters here.
class FakeEngine : public engine::EngineHandles {
 public:
  explicit FakeEngine(engine::SessionMode mode) : mode_(mode) {}
  void signal_stop() override {}
  engine::SessionMode session_mode() const override { return mode_; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }

 private:
  engine::SessionMode mode_;
};

class LinkCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_cells();
    set_link_hooks({.trace =
                        [this](std::string_view event, std::string_view detail) {
                          const std::string line = trace_line(event, detail);
                          std::function<void(std::string_view)> observer;
                          {
                            std::lock_guard lock(mutex_);
                            traces_.push_back(line);
                            observer = trace_observer_;
                          }
                          cv_.notify_all();
                          if (observer) observer(line);
                        },
                    .emit_state_update =
                        [this](const protocol::SimWireState& state) {
                          std::function<void()> observer;
                          {
                            std::lock_guard lock(mutex_);
                            emitted_.push_back(state);
                            observer = emit_observer_;
                          }
                          cv_.notify_all();
                          if (observer) observer();
                        }});
  }
  void TearDown() override {
    set_link_hooks({});
    engine::take_engine_handle();
    reset_cells();
  }

  static std::string trace_line(std::string_view event, std::string_view detail) {
    return std::string(event) + " " + std::string(detail);
  }

  static void reset_cells() {
    terminal_link_connected().store(false);
    current_session_id().store(0);
    latest_terminal_state().store(std::nullopt);
    launch_ack_slot().store(std::nullopt);
    export_ack_slot().store(std::nullopt);
    deals_snapshot_revision().store(0);
    terminal_input_queue().clear();
    while (engine_wake().try_acquire()) {
    }
  }

  std::vector<std::string> traces() {
    std::lock_guard lock(mutex_);
    return traces_;
  }
  std::vector<protocol::SimWireState> emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // Runs (on the link's own thread, outside its locks) for every trace line or state emitted.
  void on_trace(std::function<void(std::string_view line)> observer) {
    std::lock_guard lock(mutex_);
    trace_observer_ = std::move(observer);
  }
  void on_emit(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    emit_observer_ = std::move(observer);
  }

  // Waits (generously) until a trace line equal to `line` was written.
  bool wait_for_trace(const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] {
      return std::find(traces_.begin(), traces_.end(), line) != traces_.end();
    });
  }
  std::size_t count_trace(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::count(traces_.begin(), traces_.end(), line);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> traces_;
  std::vector<protocol::SimWireState> emitted_;
  std::function<void(std::string_view)> trace_observer_;
  std::function<void()> emit_observer_;
};

// A link server's test: the cells above, a private runtime folder as XDG_RUNTIME_DIR (where the
// server's socket "TestLink.sock" goes) and the outbound channels a server takes.
class LinkServerTest : public LinkCellsTest {
 protected:
  explicit LinkServerTest(const std::string& tag)
      : runtime_(tag), xdg_("XDG_RUNTIME_DIR", runtime_.path().string()) {}

  void SetUp() override {
    LinkCellsTest::SetUp();
    auto [senders, receivers] = make_outbound_channels();
    tx_ = std::move(senders);
    rx_ = std::move(receivers);
  }

  std::filesystem::path socket() const { return runtime_.path() / "TestLink.sock"; }

  velmora::testing::TempDir runtime_;
  velmora::testing::ScopedEnv xdg_;
  OutboundSenders tx_;
  OutboundReceivers rx_;
};

// Waits (generously) for a condition that another thread makes true.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velmora::link::testing
