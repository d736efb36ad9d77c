/*
 * Connects the launch commands to the dispatcher. app_launch_services fills a LaunchServices with
 * the App's emitter, window host and session functions. register_launch_commands installs handlers
 * that read LaunchArguments, spawn the chosen flow as a coroutine and answer the reply with its
 * outcome. Cancellation only sets a shared flag. conclude_chart_session spawns the end-of-session
 * task without waiting for it.
 */
#include "shell/launch_commands.hpp"

#include "common/runtime.hpp"
#include "host/window_names.hpp"
#include "launch/chart_launch.hpp"
#include "launch/conclude.hpp"
#include "launch/launch_arguments.hpp"
#include "launch/launch_cells.hpp"
#include "launch/mt5_launch.hpp"
#include "shell/folders.hpp"
#include "shell/session_cells.hpp"
#include "shell/trace.hpp"

namespace velmora::shell {

namespace {

using Services = std::shared_ptr<const launch::LaunchServices>;
using Flow = common::Task<std::expected<std::string, std::string>> (*)(launch::LaunchArguments,
                                                                       Services);

// A missing window, or one the host refuses to show or hide, is no failure of a launch.
void with_controller(host::WindowHost& host, bool show) {
  // A null window pointer skips the call, and the result of show or hide is discarded.
  if (const host::WindowPtr controller = host.get_window(host::kControllerWindow)) {
    (void)(show ? controller->show() : controller->hide());
  }
}

common::Task<void> answer_launch(Flow flow, launch::LaunchArguments args, Services services,
                                 host::Reply reply) {
  // The reply is held by value in the coroutine, so it is answered after the handler has returned.
  // The success text resolves it and the error text rejects it.
  auto running = flow(std::move(args), std::move(services));
  const auto outcome = co_await std::move(running);
  if (outcome) {
    reply.resolve(*outcome);
  } else {
    reply.reject(outcome.error());
  }
}

CommandHandler launch_handler(Flow flow, Services services) {
  return [flow, services](CommandInvocation& c) {
    auto args = args_of(c).read<launch::LaunchArguments>();
    // Unreadable arguments are rejected at once, and no flow is started.
    if (!args) {
      c.reply.reject(args.error());
      return;
    }
    // The handler returns as soon as the task is spawned, and the answer comes when the flow
    // finishes.
    common::spawn(answer_launch(flow, std::move(*args), services, c.reply));
  };
}

}  // namespace

launch::LaunchServices app_launch_services(App& app) {
  launch::LaunchServices s;
  s.emit = app.emit_serialized();
  s.trace = [](std::string_view event, std::string_view detail) { trace_event(event, detail); };
  s.workspace_dir = workspace_dir;
  host::WindowHost& host = app.host();
  // These lambdas capture the window host by reference, so the host must outlive every use of the
  // services.
  s.show_controller = [&host] { with_controller(host, true); };
  s.hide_controller = [&host] { with_controller(host, false); };
  s.set_active_session_symbol = set_active_session_symbol;
  s.set_chart_session_archive = set_chart_session_archive;
  s.set_chart_session_active = set_chart_session_active;
  s.chart_session_active = chart_session_active;
  s.set_helmdeck_hidden_by_user = [](bool hidden) { helmdeck_hidden_by_user().store(hidden); };
  s.end_session_state = end_session_state;
  s.chart_archive_current = is_active_chart_archive;
  return launch::with_defaults(std::move(s));
}

void register_launch_commands(Dispatcher& d, Services services) {
  // Both launch handlers share one services object through copies of the shared pointer.
  d.set_handler("emit_launch_request", launch_handler(&launch::launch_mt5_session, services));
  d.set_handler("emit_chart_launch_request",
                launch_handler(&launch::launch_chart_session, services));
  d.set_handler("cancel_launch", [](CommandInvocation& c) {
    // Only the shared flag is set, and the call is answered with null at once without waiting for
    // any launch to stop.
    launch::launch_cancel_requested().store(true);
    c.reply.resolve(nullptr);
  });
}

void register_launch_commands(Dispatcher& d, App& app) {
  // The services are built once per registration and kept read-only behind a shared pointer to
  // const.
  register_launch_commands(
      d, std::make_shared<const launch::LaunchServices>(app_launch_services(app)));
}

void conclude_chart_session(std::shared_ptr<engine::EngineHandles> handles,
                            std::uint64_t generation) {
  // The task is spawned and not awaited, so this returns before the session is concluded.
  common::spawn(launch::conclude_session_task(std::move(handles), generation, end_session_state));
}

}  // namespace velmora::shell
