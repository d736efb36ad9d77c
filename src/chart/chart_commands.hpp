#pragma once
// The chart window's own commands: `open_chart_window` and `chart_window_open` (the window
// labelled "chart" is created on demand and is the chart session's life), `get_bars` (history
// bars, bar_history.hpp) and `chart_report_pointer_price` (the dragged stop or target line's
// price, handed to the engine without waiting). `close_chart_window` and
// `set_bar_subscription` are the dispatcher's own (shell/window_commands.hpp).
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

#include "chart/bar_history.hpp"
#include "common/json/record.hpp"
#include "engine/engine_records.hpp"
#include "host/window_host.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::engine {

// The report as the page sends it: an object with these keys (any order, others ignored), or
// an array of the five values in this order. A price may be written as an integer.
constexpr auto describe(std::type_identity<ChartPointerPriceReport>) {
  using R = ChartPointerPriceReport;
  using json::member;
  return json::record<R>("ChartPointerPriceReport", member("session_id", &R::session_id),
                         member("revision", &R::revision), member("ticket", &R::ticket),
                         member("is_sl", &R::is_sl), member("price", &R::price));
}

}  // namespace velmora::engine

namespace velmora::chart {

inline constexpr std::string_view kChartPage = "ui/chart.html";
inline constexpr std::string_view kChartTitle = "Velmora Chart";
// The page's own background, on the window and its web view, so nothing white shows first.
inline constexpr std::uint32_t kChartBackground = 0x131722FF;

// Shows and focuses the window labelled "chart", creating it first when there is none. Show and
// focus failures are ignored; a creation failure answers the host's text. A window that another
// call created meanwhile counts as existing.
[[nodiscard]] std::expected<void, std::string> open_chart_window(host::WindowHost& host);

// `host` must outlive the dispatcher.
void register_chart_commands(shell::Dispatcher& dispatcher, host::WindowHost& host,
                             BarHistoryServices bar_services = default_bar_history_services());

}  // namespace velmora::chart
