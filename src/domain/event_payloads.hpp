#pragma once
// Payloads of the windows' events besides the state frame: the terminal state mirrored from the
// MT5 terminal ("sim://state-update", `get_sim_state`) and the candles of the live chart
// ("sim://bar-update").
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "domain/json_record.hpp"
#include "protocol/sim_wire_state.hpp"

namespace velmora::domain {

// The terminal's view of the running session: the link's own 128-byte record. Every value is
// the terminal's own and is written unchanged (`playback_state` is the terminal's plain integer).
using SimWireState = protocol::SimWireState;

}  // namespace velmora::domain

// Found by argument-dependent lookup, so it lives beside the record.
namespace velmora::protocol {
constexpr auto describe(std::type_identity<SimWireState>) {
  using R = SimWireState;
  using velmora::domain::json::member;
  return velmora::domain::json::record<R>(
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

namespace velmora::domain {

std::string write_wire_state(const SimWireState& state);

// One candle of the chart. Its compact text (`get_bars`) keeps this member order.
struct BarPoint {
  std::int64_t t_msc = 0;
  double o = 0;
  double h = 0;
  double l = 0;
  double c = 0;
  bool gap = false;

  bool operator==(const BarPoint&) const = default;
};

constexpr auto describe(std::type_identity<BarPoint>) {
  using R = BarPoint;
  using json::member;
  return json::record<R>("BarPoint", member("t_msc", &R::t_msc), member("o", &R::o),
                         member("h", &R::h), member("l", &R::l), member("c", &R::c),
                         member("gap", &R::gap));
}

// The bar as an in-memory JSON value; its members come out sorted by name
// (c, gap, h, l, o, t_msc) when the value is written.
nlohmann::json write_bar_point(const BarPoint& bar);

// Payload of "sim://bar-update": {"bars": [...], "forming": bar or null, "timeframe": name}.
nlohmann::json bar_update_value(std::span<const BarPoint> closed,
                                const std::optional<BarPoint>& forming, std::string_view timeframe);

}  // namespace velmora::domain
