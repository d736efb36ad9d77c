/*
 * Builds nlohmann JSON values for chart candles and the bar-update payload. Each closed bar
 * becomes an object in the bars array in span order, and the forming bar becomes an object or
 * null, alongside the timeframe name.
 */
#include "domain/event_payloads.hpp"

namespace velmora::domain {

nlohmann::json write_bar_point(const BarPoint& bar) {
  nlohmann::json value = nlohmann::json::object();
  value["t_msc"] = bar.t_msc;
  value["o"] = bar.o;
  value["h"] = bar.h;
  value["l"] = bar.l;
  value["c"] = bar.c;
  value["gap"] = bar.gap;
  return value;
}

nlohmann::json bar_update_value(std::span<const BarPoint> closed,
                                const std::optional<BarPoint>& forming,
                                std::string_view timeframe) {
  nlohmann::json value = nlohmann::json::object();
  nlohmann::json bars = nlohmann::json::array();
  for (const BarPoint& bar : closed) bars.push_back(write_bar_point(bar));
  value["bars"] = std::move(bars);
  // With no forming candle, the key is written as an explicit null rather than left out.
  value["forming"] = forming ? write_bar_point(*forming) : nlohmann::json(nullptr);
  value["timeframe"] = std::string(timeframe);
  return value;
}

}  // namespace velmora::domain
