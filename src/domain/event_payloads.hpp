#pragma once
// Payloads of the windows' events besides the state frame: the candles of the live chart
// ("sim://bar-update"). The terminal's own state record is written by the link.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/json/record.hpp"

namespace velmora::domain {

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
