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

namespace velmora::domain {

// The terminal's view of the running session. Every value is the terminal's own and is
// written unchanged (`playback_state` is the terminal's plain integer).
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

constexpr auto describe(std::type_identity<SimWireState>) {
  using R = SimWireState;
  using json::member;
  return json::record<R>(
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
