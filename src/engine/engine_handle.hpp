#pragma once
// The running session's handle: the sending ends of the engine's queues, the cells shared with
// the prefetch thread, the session mode, the engine session id and the stop signal. The process
// cell, the engine loop and the relay task each hold a reference; the queues therefore stay open
// while the engine runs, and the engine is ended by its stop signal, not by its queues closing.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/async_mutex.hpp"
#include "common/channel.hpp"
#include "common/watch.hpp"
#include "engine/engine_cell.hpp"
#include "engine/engine_records.hpp"
#include "engine/prefetch.hpp"

namespace velmora::engine {

// The purge-target queue's receiving end, shared through the handle behind an asynchronous lock
// so that the relay task waits for targets without blocking a thread.
struct PurgeTargetEnd {
  common::AsyncMutex lock;
  common::Receiver<std::uint64_t> receiver;
};

class EngineHandle final : public EngineHandles {
 public:
  struct Ends {
    common::Sender<EngineRequest> requests;
    common::WatchSender<std::optional<DragCandidate>> drag_candidate;
    common::Sender<ChartPointerPriceReport> pointer_reports;
    common::Sender<PrefetchChunk> prefetch;
    std::shared_ptr<PurgeTargetEnd> purge_targets;
    common::Sender<StateQueryReply> state_queries;
    std::shared_ptr<PrefetchCells> cells;
    common::WatchSender<bool> stop;
  };

  EngineHandle(Ends ends, SessionMode mode, std::uint64_t engine_session_id);

  // Sets the stop signal to true and releases its sending end; later calls do nothing.
  void signal_stop() override;
  SessionMode session_mode() const override;
  void set_session_mode(SessionMode mode);
  // Wakes the loop after storing; "channel closed" once the loop has gone.
  [[nodiscard]] std::expected<void, std::string> store_drag_candidate(
      std::optional<DragCandidate> candidate) override;

  std::uint64_t engine_session_id() const override { return engine_session_id_; }
  common::Sender<EngineRequest> request_sender() const override { return requests_; }
  common::Sender<StateQueryReply> state_query_sender() const override { return state_queries_; }
  common::Sender<ChartPointerPriceReport> pointer_report_sender() const override {
    return pointer_reports_;
  }
  common::Sender<PrefetchChunk> prefetch_sender() const override { return prefetch_; }
  std::shared_ptr<PrefetchCells> prefetch_cells() const override { return cells_; }

  const std::shared_ptr<PurgeTargetEnd>& purge_targets() const { return purge_targets_; }

 private:
  common::Sender<EngineRequest> requests_;
  std::mutex drag_mutex_;  // one writer at a time keeps the candidate and its wake-up in order
  common::WatchSender<std::optional<DragCandidate>> drag_candidate_;
  common::Sender<ChartPointerPriceReport> pointer_reports_;
  common::Sender<PrefetchChunk> prefetch_;
  std::shared_ptr<PurgeTargetEnd> purge_targets_;
  common::Sender<StateQueryReply> state_queries_;
  std::shared_ptr<PrefetchCells> cells_;
  std::atomic<std::uint8_t> session_mode_;
  const std::uint64_t engine_session_id_;
  std::mutex stop_mutex_;
  std::optional<common::WatchSender<bool>> stop_;
};

}  // namespace velmora::engine
