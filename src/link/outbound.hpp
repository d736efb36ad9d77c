#pragma once
// Everything the program sends to the terminal goes through nine bounded channels. The pipe
// server creates them before any client can connect and publishes each sender in a set-once
// cell for the life of the process; producers send through the cell without knowing whether a
// terminal is connected (a message waits in its channel for the next client). The server is the
// one receiver and turns each message into its frame, or its run of frames, written whole.
//
// Producers: read the cell; an empty cell means the server has not started and nothing can be
// sent. Otherwise send in the producer's mode: wait, wait with a time limit, or try once.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "protocol/assembly.hpp"
#include "protocol/records.hpp"

namespace velmora::link {

using DealsList = std::vector<protocol::DealRow>;                     // any length
using PositionsTransfer = std::vector<protocol::PositionsFrame>;      // one whole transfer
using DisplayListTransfer = std::vector<protocol::DisplayListFrame>;  // one whole transfer

inline constexpr std::size_t kCommandCapacity = 128;
inline constexpr std::size_t kRequestCapacity = 32;  // launch, export, symbol spec, purge
inline constexpr std::size_t kSnapshotCapacity = 4;  // deals, positions, display list, calendar

struct OutboundSenders {
  common::Sender<protocol::PipeCommand> command;
  common::Sender<protocol::LaunchRequest> launch_request;
  common::Sender<protocol::ExportRequest> export_request;
  common::Sender<protocol::SymbolSpecMessage> symbol_spec;
  common::Sender<protocol::DirectivePurge> directive_purge;
  common::Sender<DealsList> deals;
  common::Sender<PositionsTransfer> positions;
  common::Sender<DisplayListTransfer> display_list;
  common::Sender<protocol::CalendarSnapshot> calendar;
};

struct OutboundReceivers {
  common::Receiver<protocol::PipeCommand> command;
  common::Receiver<protocol::LaunchRequest> launch_request;
  common::Receiver<protocol::ExportRequest> export_request;
  common::Receiver<protocol::SymbolSpecMessage> symbol_spec;
  common::Receiver<protocol::DirectivePurge> directive_purge;
  common::Receiver<DealsList> deals;
  common::Receiver<PositionsTransfer> positions;
  common::Receiver<DisplayListTransfer> display_list;
  common::Receiver<protocol::CalendarSnapshot> calendar;
};

// The nine channels with their capacities, created in the order of the table above.
std::pair<OutboundSenders, OutboundReceivers> make_outbound_channels();

// A process-wide cell that takes a value once and keeps it for the life of the process.
template <class T>
class SetOnce {
 public:
  // Stores `value` unless the cell already holds one (which it then keeps); answers whether
  // it stored.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_.load()) return false;
    value_.store(new T(std::move(value)), std::memory_order_release);  // never freed
    return true;
  }
  // The value, or null while unset. A set value never moves or changes.
  T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<T*> value_{nullptr};
};

SetOnce<common::Sender<protocol::PipeCommand>>& command_sender();
SetOnce<common::Sender<protocol::LaunchRequest>>& launch_request_sender();
SetOnce<common::Sender<protocol::ExportRequest>>& export_request_sender();
SetOnce<common::Sender<protocol::SymbolSpecMessage>>& symbol_spec_sender();
SetOnce<common::Sender<protocol::DirectivePurge>>& directive_purge_sender();
SetOnce<common::Sender<DealsList>>& deals_sender();
SetOnce<common::Sender<PositionsTransfer>>& positions_sender();
SetOnce<common::Sender<DisplayListTransfer>>& display_list_sender();
SetOnce<common::Sender<protocol::CalendarSnapshot>>& calendar_sender();

// Stores each sender in its cell, in creation order; a cell already set keeps its own.
void publish_outbound_senders(OutboundSenders senders);

// ---- frame writers ----

// The deals frame of `rows` (28,692 bytes): session `active_session_id`, revision the low 32 bits
// of ++`deals_snapshot_revision` (advanced here, even when the write later fails).
std::vector<std::uint8_t> build_deals_frame(std::span<const protocol::DealRow> rows);

// The frames of one list transfer joined for one write; empty for an empty transfer.
template <std::size_t N>
std::vector<std::uint8_t> join_list_frames(std::span<const protocol::ListFrame<N>> frames) {
  std::vector<std::uint8_t> out(frames.size() * (protocol::kHeaderSize + N));
  std::uint8_t* p = out.data();
  for (const protocol::ListFrame<N>& frame : frames) {
    protocol::put_header(p, frame.kind);
    std::copy(frame.body.begin(), frame.body.end(), p + protocol::kHeaderSize);
    p += protocol::kHeaderSize + N;
  }
  return out;
}

}  // namespace velmora::link
