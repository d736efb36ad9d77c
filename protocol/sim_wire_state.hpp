/*
 * Declares the state record with its members in wire order, so each member's offset in the struct
 * equals its offset on the wire; records.cpp reads and writes those same offsets field by field.
 */
#pragma once
// The terminal's state record as it crosses the link: 128 bytes, little-endian, copied as is.
#include <cstddef>
#include <cstdint>

namespace velmora::protocol {

struct SimWireState {
  std::uint64_t session_id = 0;
  std::int64_t sim_time_msc = 0;
  double bid = 0;
  double ask = 0;
  double balance = 0;
  double equity = 0;
  double margin = 0;
  double free_margin = 0;
  double floating_pnl = 0;
  double total_pnl = 0;
  double target_risk_cash = 0;
  std::int32_t playback_state = 0;
  std::int32_t speed = 0;
  std::int32_t digits = 0;
  std::int32_t open_positions = 0;
  std::int32_t day_of_week = 0;
  std::int32_t hour = 0;
  std::int32_t minute = 0;
  std::int32_t second = 0;
  std::int32_t staging_status = 0;
  std::int32_t wire_version = 0;

  bool operator==(const SimWireState&) const = default;
};

// Eleven eight-byte members (88 bytes), then ten four-byte members (40 bytes), make 128 bytes with
// no padding; the offset checks pin both ends of the i32 run.
static_assert(sizeof(SimWireState) == 128);
static_assert(offsetof(SimWireState, target_risk_cash) == 80);
static_assert(offsetof(SimWireState, playback_state) == 88);
static_assert(offsetof(SimWireState, wire_version) == 124);

}  // namespace velmora::protocol
