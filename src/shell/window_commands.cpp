/*
 * Registers the window and engine commands on the dispatcher and reads drag candidates from JSON.
 * Each window handler looks up its window by name on the host and rejects when the window is
 * absent or the host action fails; otherwise it resolves null. The bar subscription handler
 * forwards the timeframe to the sink given at registration. The drag candidate handler reads its
 * argument, checks the engine state, and then stores the candidate in the running engine.
 */
#include "shell/window_commands.hpp"

#include <fmt/format.h>

#include <iostream>

#include "host/window_names.hpp"
#include "shell/session_cells.hpp"

namespace velmora::shell {

std::expected<engine::DragCandidate, std::string> read_drag_candidate(const Json& v) {
  engine::DragCandidate c;
  // The array form is positional: ticket, then is_sl, then price, e.g. [42, true, 1.25] gives
  // ticket 42, a stop-loss flag set and price 1.25.
  if (v.is_array()) {
    if (v.size() != 3)
      return std::unexpected(fmt::format("invalid length {}, expected 3 elements", v.size()));
    auto ticket = json_to<std::uint64_t>(v[0]);
    if (!ticket) return std::unexpected(ticket.error());
    auto is_sl = json_to<bool>(v[1]);
    if (!is_sl) return std::unexpected(is_sl.error());
    auto price = json_to<double>(v[2]);
    if (!price) return std::unexpected(price.error());
    return engine::DragCandidate{*ticket, *is_sl, *price};
  }
  if (!v.is_object())
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct DragCandidate", describe_json_value(v)));
  bool seen_ticket = false, seen_sl = false, seen_price = false;
  // Unknown keys are skipped, while each known key must convert; the first failed conversion ends
  // the read with its error.
  for (auto it = v.begin(); it != v.end(); ++it) {
    // nlohmann keeps the last of repeated keys; the bridge's reader refuses repeats before here.
    if (it.key() == "target_ticket") {
      auto t = json_to<std::uint64_t>(*it);
      if (!t) return std::unexpected(t.error());
      c.target_ticket = *t, seen_ticket = true;
    } else if (it.key() == "is_sl") {
      auto b = json_to<bool>(*it);
      if (!b) return std::unexpected(b.error());
      c.is_sl = *b, seen_sl = true;
    } else if (it.key() == "proposed_price") {
      auto p = json_to<double>(*it);
      if (!p) return std::unexpected(p.error());
      c.proposed_price = *p, seen_price = true;
    }
  }
  // Missing fields are checked in the order ticket, is_sl, price, so only the first missing one is
  // named.
  if (!seen_ticket) return std::unexpected("missing field `target_ticket`");
  if (!seen_sl) return std::unexpected("missing field `is_sl`");
  if (!seen_price) return std::unexpected("missing field `proposed_price`");
  return c;
}

void register_window_commands(Dispatcher& d, host::WindowHost& host,
                              BarSubscriptionSink apply_bar_subscription) {
  d.set_handler("close_chart_window", [&host](CommandInvocation& c) {
    const host::WindowPtr chart = host.get_window(host::kChartWindow);
    if (!chart) return c.reply.reject("chart window not found");
    if (auto r = chart->close(); !r) return c.reply.reject(r.error());
    return c.reply.resolve(nullptr);
  });
  d.set_handler("start_dragging_controller_window", [&host](CommandInvocation& c) {
    const host::WindowPtr controller = host.get_window(host::kControllerWindow);
    if (!controller) return c.reply.reject("controller window not found");
    if (auto r = controller->start_dragging(); !r) return c.reply.reject(r.error());
    return c.reply.resolve(nullptr);
  });
  d.set_handler("toggle_fullscreen_main_window", [&host](CommandInvocation& c) {
    const host::WindowPtr main = host.get_window(host::kMainWindow);
    if (!main) {
      std::cerr << "[CMD ERROR] toggle_fullscreen_main_window failed: main window not found\n";
      return c.reply.reject("main window not found");
    }
    // An unknown fullscreen state counts as not fullscreen, so the toggle then asks for
    // fullscreen.
    const bool target = !main->is_fullscreen().value_or(false);
    if (auto r = main->set_fullscreen(target); !r) {
      std::cerr << "[CMD ERROR] toggle_fullscreen_main_window failed: " << r.error() << "\n";
      return c.reply.reject(r.error());
    }
    // The shared fullscreen flag changes only after the window has accepted the new state.
    main_window_fullscreen().exchange(target);
    return c.reply.resolve(nullptr);
  });
  d.set_handler("set_bar_subscription",
                [apply = std::move(apply_bar_subscription)](CommandInvocation& c) {
                  auto timeframe = args_of(c).optional<std::string>("timeframe");
                  if (!timeframe) return c.reply.reject(timeframe.error());
                  // An absent timeframe is forwarded as none; with no sink the call still
                  // resolves.
                  if (apply) apply(*timeframe);
                  return c.reply.resolve(nullptr);
                });
  d.set_handler("update_drag_candidate", [](CommandInvocation& c) {
    auto candidate =
        args_of(c).optional_record<engine::DragCandidate>("candidate", read_drag_candidate);
    if (!candidate) return c.reply.reject(candidate.error());
    // Without running engine handles there is nowhere to store the candidate, so the call is
    // rejected as standby.
    const auto engine = engine::clone_engine_handles();
    if (!engine) return c.reply.reject("Engine is in standby");
    // Only setting a candidate is refused during a Chart session; clearing it with no candidate
    // still goes through to the engine.
    if (candidate->has_value() && engine->session_mode() == engine::SessionMode::Chart) {
      return c.reply.reject("Helmdeck drag candidate rejected while Chart session is active");
    }
    if (auto r = engine->store_drag_candidate(*candidate); !r) return c.reply.reject(r.error());
    return c.reply.resolve(nullptr);
  });
}

}  // namespace velmora::shell
