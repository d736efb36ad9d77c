/*
 * Creates the nine outbound channels and hands their receivers to the caller. Their senders are
 * published into per-type cells that the rest of the program reaches through accessor functions.
 * The file also builds deals snapshot frames, each stamped with the active session id and a new
 * revision.
 */
#include "link/outbound.hpp"

#include "link/link_cells.hpp"

namespace velmora::link {

std::pair<OutboundSenders, OutboundReceivers> make_outbound_channels() {
  // Commands have their own capacity; the one-off requests share kRequestCapacity, and the
  // snapshots and transfers share kSnapshotCapacity.
  auto [command_tx, command_rx] = common::make_channel<protocol::PipeCommand>(kCommandCapacity);
  auto [launch_tx, launch_rx] = common::make_channel<protocol::LaunchRequest>(kRequestCapacity);
  auto [export_tx, export_rx] = common::make_channel<protocol::ExportRequest>(kRequestCapacity);
  auto [spec_tx, spec_rx] = common::make_channel<protocol::SymbolSpecMessage>(kRequestCapacity);
  auto [purge_tx, purge_rx] = common::make_channel<protocol::DirectivePurge>(kRequestCapacity);
  auto [deals_tx, deals_rx] = common::make_channel<DealsList>(kSnapshotCapacity);
  auto [positions_tx, positions_rx] = common::make_channel<PositionsTransfer>(kSnapshotCapacity);
  auto [display_tx, display_rx] = common::make_channel<DisplayListTransfer>(kSnapshotCapacity);
  auto [calendar_tx, calendar_rx] =
      common::make_channel<protocol::CalendarSnapshot>(kSnapshotCapacity);
  // Positional initialisation: each struct's member order must follow this order, and since the
  // nine element types differ, a mismatch fails to compile rather than crossing channels.
  return {
      OutboundSenders{std::move(command_tx), std::move(launch_tx), std::move(export_tx),
                      std::move(spec_tx), std::move(purge_tx), std::move(deals_tx),
                      std::move(positions_tx), std::move(display_tx), std::move(calendar_tx)},
      OutboundReceivers{std::move(command_rx), std::move(launch_rx), std::move(export_rx),
                        std::move(spec_rx), std::move(purge_rx), std::move(deals_rx),
                        std::move(positions_rx), std::move(display_rx), std::move(calendar_rx)}};
}

namespace {
// One cell per element type (the nine types differ).
template <class T>
SetOnce<common::Sender<T>>& sender_cell() {
  // Each instantiation of the template has its own static, so the nine accessors below reach nine
  // separate cells.
  static SetOnce<common::Sender<T>> cell;
  return cell;
}
}  // namespace

SetOnce<common::Sender<protocol::PipeCommand>>& command_sender() {
  return sender_cell<protocol::PipeCommand>();
}
SetOnce<common::Sender<protocol::LaunchRequest>>& launch_request_sender() {
  return sender_cell<protocol::LaunchRequest>();
}
SetOnce<common::Sender<protocol::ExportRequest>>& export_request_sender() {
  return sender_cell<protocol::ExportRequest>();
}
SetOnce<common::Sender<protocol::SymbolSpecMessage>>& symbol_spec_sender() {
  return sender_cell<protocol::SymbolSpecMessage>();
}
SetOnce<common::Sender<protocol::DirectivePurge>>& directive_purge_sender() {
  return sender_cell<protocol::DirectivePurge>();
}
SetOnce<common::Sender<DealsList>>& deals_sender() {
  return sender_cell<DealsList>();
}
SetOnce<common::Sender<PositionsTransfer>>& positions_sender() {
  return sender_cell<PositionsTransfer>();
}
SetOnce<common::Sender<DisplayListTransfer>>& display_list_sender() {
  return sender_cell<DisplayListTransfer>();
}
SetOnce<common::Sender<protocol::CalendarSnapshot>>& calendar_sender() {
  return sender_cell<protocol::CalendarSnapshot>();
}

// Moves each sender into its accessor's cell, so later callers of command_sender() and the others
// reach the channels whose receivers make_outbound_channels returned.
void publish_outbound_senders(OutboundSenders senders) {
  command_sender().set(std::move(senders.command));
  launch_request_sender().set(std::move(senders.launch_request));
  export_request_sender().set(std::move(senders.export_request));
  symbol_spec_sender().set(std::move(senders.symbol_spec));
  directive_purge_sender().set(std::move(senders.directive_purge));
  deals_sender().set(std::move(senders.deals));
  positions_sender().set(std::move(senders.positions));
  display_list_sender().set(std::move(senders.display_list));
  calendar_sender().set(std::move(senders.calendar));
}

std::vector<std::uint8_t> build_deals_frame(std::span<const protocol::DealRow> rows) {
  const std::uint64_t session = active_session_id();
  // fetch_add answers the old value, so with the counter at 0 this frame gets revision 1 and the
  // next gets 2; the 64-bit count is cut to 32 bits for the frame.
  const auto revision = static_cast<std::uint32_t>(deals_snapshot_revision().fetch_add(1) + 1);
  // The frame has one fixed size, header plus the whole snapshot body, whatever the number of
  // rows.
  std::vector<std::uint8_t> frame(protocol::kHeaderSize + protocol::kDealsSnapshotSize);
  protocol::put_header(frame.data(), protocol::FrameKind::DealsSnapshot);
  protocol::encode_deals_snapshot(
      session, revision, rows,
      std::span<std::uint8_t, protocol::kDealsSnapshotSize>(frame.data() + protocol::kHeaderSize,
                                                            protocol::kDealsSnapshotSize));
  return frame;
}

}  // namespace velmora::link
