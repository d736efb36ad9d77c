/*
 * Registers the chart window's commands on the dispatcher and opens the chart window. Each handler
 * reads its arguments, calls into the window host, the bar history or the engine, and answers
 * through the invocation's reply. Any failure is rejected with its own text.
 */
#include "chart/chart_commands.hpp"

#include <memory>

#include "engine/requests.hpp"
#include "host/window_names.hpp"

namespace velmora::chart {

namespace {

// Both results are discarded, so a window that cannot be shown or focused still counts as opened.
void bring_to_front(host::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

host::WindowConfig chart_window_config() {
  host::WindowConfig config;
  config.label = std::string(host::kChartWindow);
  config.page = std::string(kChartPage);
  config.title = std::string(kChartTitle);
  config.background_rgba = kChartBackground;
  return config;
}

}  // namespace

std::expected<void, std::string> open_chart_window(host::WindowHost& host) {
  if (const host::WindowPtr chart = host.get_window(host::kChartWindow)) {
    bring_to_front(*chart);
    return {};
  }
  auto created = host.create_window(chart_window_config());
  if (!created) {
    // Two opens at once: the other one's window is the chart window.
    if (const host::WindowPtr chart = host.get_window(host::kChartWindow)) {
      bring_to_front(*chart);
      return {};
    }
    return std::unexpected(std::move(created.error()));
  }
  bring_to_front(**created);
  return {};
}

void register_chart_commands(shell::Dispatcher& d, host::WindowHost& host,
                             BarHistoryServices bar_services) {
  using shell::CommandInvocation;
  d.set_handler("open_chart_window", [&host](CommandInvocation& c) {
    if (auto opened = open_chart_window(host); !opened) return c.reply.reject(opened.error());
    return c.reply.resolve(nullptr);
  });
  d.set_handler("chart_window_open", [&host](CommandInvocation& c) {
    return c.reply.resolve(host.get_window(host::kChartWindow) != nullptr);
  });
  // The services sit behind one shared pointer to const, so every copy of the handler reads the
  // same services object and none can change it.
  d.set_handler("get_bars", [services = std::make_shared<const BarHistoryServices>(
                                 std::move(bar_services))](CommandInvocation& c) {
    // An argument error answers before the register is touched, so a malformed request never
    // supersedes a load.
    auto request = read_bar_load_request(shell::args_of(c));
    if (!request) return c.reply.reject(request.error());
    auto bars = get_bars(*request, *services);
    if (!bars) return c.reply.reject(bars.error());
    return c.reply.resolve_json(write_bar_points(*bars));
  });
  d.set_handler("chart_report_pointer_price", [](CommandInvocation& c) {
    // A report that fails to parse and a send the engine refuses are both rejected with their own
    // text.
    auto report = shell::args_of(c).required<engine::ChartPointerPriceReport>("report");
    if (!report) return c.reply.reject(report.error());
    if (auto sent = engine::chart_report_pointer_price(*report); !sent)
      return c.reply.reject(sent.error());
    return c.reply.resolve(nullptr);
  });
}

}  // namespace velmora::chart
