#pragma once
// The terminal's state record as the windows see it ("sim://state-update", `get_sim_state`).
// Every value is the terminal's own and is written unchanged (`playback_state` is the
// terminal's plain integer).
#include <string>
#include <type_traits>

#include "common/json/record.hpp"
#include "protocol/sim_wire_state.hpp"

// Found by argument-dependent lookup, so it lives beside the record.
namespace velmora::protocol {
constexpr auto describe(std::type_identity<SimWireState>) {
  using R = SimWireState;
  using velmora::json::member;
  return velmora::json::record<R>(
      "SimWireState", member("session_id", &R::session_id),
      member("sim_time_msc", &R::sim_time_msc), member("bid", &R::bid), member("ask", &R::ask),
      member("balance", &R::balance), member("equity", &R::equity), member("margin", &R::margin),
      member("free_margin", &R::free_margin), member("floating_pnl", &R::floating_pnl),
      member("total_pnl", &R::total_pnl), member("target_risk_cash", &R::target_risk_cash),
      member("playback_state", &R::playback_state), member("speed", &R::speed),
      member("digits", &R::digits), member("open_positions", &R::open_positions),
      member("day_of_week", &R::day_of_week), member("hour", &R::hour),
      member("minute", &R::minute), member("second", &R::second),
      member("staging_status", &R::staging_status), member("wire_version", &R::wire_version));
}

}  // namespace velmora::protocol

namespace velmora::link {

std::string write_wire_state(const protocol::SimWireState& state);

}  // namespace velmora::link
