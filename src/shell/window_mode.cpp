#include "shell/window_mode.hpp"

#include <pthread.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "checkpoints/checkpoint_writer.hpp"
#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "engine/bar_emitter.hpp"
#include "engine/checkpoint_port.hpp"
#include "host/assets.hpp"
#include "host/window_names.hpp"
#include "shell/archive_commands.hpp"
#include "shell/bridge_port.hpp"
#include "shell/calendar_commands.hpp"
#include "shell/checkpoint_commands.hpp"
#include "shell/instance_guard.hpp"
#include "shell/launch_commands.hpp"
#include "shell/session_commands.hpp"
#include "shell/shell_commands.hpp"
#include "shell/termination.hpp"
#include "shell/trace.hpp"
#include "shell/window_commands.hpp"

namespace velmora::shell {

bool run_on_large_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8u * 1024 * 1024);
  pthread_t thread;
  auto* body = new std::function<void()>(fn);
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
        (*f)();
        return nullptr;
      },
      body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete body;
    return false;
  }
  pthread_join(thread, nullptr);
  return true;
}

namespace {

// The outcome of the single-instance check: go on (keeping the guard, when there is one), or
// end with `exit_code` because another instance runs.
struct InstanceClaim {
  std::optional<InstanceGuard> guard;
  std::optional<int> exit_code;
};

InstanceClaim claim_single_instance(bool print_workstation_url) {
  InstanceClaim claim;
  std::string refused_runtime_dir;
  auto dir = runtime_dir(&refused_runtime_dir);
  if (!refused_runtime_dir.empty()) std::cerr << "[WARN] " << refused_runtime_dir << "\n";
  if (!dir) {
    std::cerr << "[WARN] single-instance guard unavailable: " << dir.error() << "\n";
    return claim;
  }
  claim.guard.emplace(InstanceGuard::acquire(*dir));
  if (claim.guard->outcome() == InstanceGuard::Outcome::SecondInstance) {
    trace_event("singleton_exit", "reason=second_instance");
    const FirstInstance first = look_for_first_instance(*dir, 10, std::chrono::milliseconds(100));
    if (!first.has_main_window) {
      std::cerr << "[WARN] Another instance of Companion is running without an accessible GUI "
                   "window.\n";
    } else if (print_workstation_url && !first.workstation_url.empty()) {
      // Without a window of its own the user reaches the program only through this address,
      // which may have scrolled away with the first start's output.
      std::cout << "Workstation: " << first.workstation_url << std::endl;
    }
    claim.exit_code = 0;
  } else if (claim.guard->outcome() == InstanceGuard::Outcome::Unguarded) {
    std::cerr << "[WARN] single-instance guard unavailable: " << claim.guard->problem() << "\n";
  }
  return claim;
}

// The compiled-in configuration, built on an 8 MiB stack; none after reporting the failure.
std::optional<AppContext> build_app_context() {
  std::optional<AppContext> context;
  if (!run_on_large_stack([&context] {
        try {
          context = generated_app_context();
        } catch (...) {
          common::report_panic(common::exception_message(std::current_exception()));
        }
      })) {
    common::report_panic("unable to create thread with 8MiB stack");
    return std::nullopt;
  }
  if (!context) {
    std::cerr << "[main] the generated application context failed during creation\n";
  }
  return context;
}

void spawn_blocking(std::function<void()> task) {
  common::spawn_blocking(std::move(task));
}

// Saves the engine handed over just before the exit (the pause autosave among them) are written
// before the process ends, within a short limit.
void flush_checkpoints_at_exit() {
  const engine::CheckpointPort port = engine::checkpoint_port();
  if (port.flush && !port.flush(checkpoints::kCheckpointExitFlushLimit)) {
    std::cerr << "[WARN] checkpoint saves still queued at exit may be lost\n";
  }
}

// Every command of this build, then the table frozen: from here on the dispatcher only runs.
void register_commands(Dispatcher& dispatcher, host::WindowHost& host, App& app,
                       WindowModeParts& parts) {
  if (!parts.picker) parts.picker = std::make_shared<NoFilePicker>();
  register_shell_commands(dispatcher, *parts.picker);
  register_window_commands(dispatcher, host, [](std::optional<std::string> timeframe) {
    engine::apply_bar_subscription(std::move(timeframe));
  });
  register_archive_commands(dispatcher);
  register_calendar_commands(dispatcher);
  register_checkpoint_commands(dispatcher, checkpoint_services(parts.picker));
  register_session_commands(dispatcher);
  register_launch_commands(dispatcher, app);
  if (parts.register_commands) parts.register_commands(dispatcher, app);
  dispatcher.freeze();
}

// Starts the bridge with the dispatcher as its command hook and the host's loop as the thread
// where commands run. The pages keep the user's settings in the web view's storage, which
// belongs to the page's origin: the last run's port is reused so the settings survive a restart.
[[nodiscard]] std::expected<std::unique_ptr<host::Bridge>, std::string> start_bridge(
    Dispatcher& dispatcher, host::WindowHost& host) {
  host::BridgeOptions options;
  options.assets = host::web_assets();
  options.on_command = dispatcher.bridge_hook();
  options.run_commands_on = [&host](std::function<void()> task) {
    return host.post(std::move(task));
  };
  const std::filesystem::path port_file = bridge_port_file();
  options.port = read_bridge_port(port_file).value_or(0);
  auto bridge = host::Bridge::start(options);
  if (!bridge && options.port != 0) {
    options.port = 0;  // taken by something else now: any free port will do
    bridge = host::Bridge::start(options);
  }
  if (bridge) write_bridge_port(port_file, (*bridge)->port());
  return bridge;
}

// Runs the host's loop to its end: the start windows, the set-up step, then the main window's
// address published for a second start (and printed for the user when asked).
int run_host(host::WindowHost& host, const host::Bridge& bridge, App& app,
             const AppContext& context, const InstanceGuard* guard, bool print_workstation_url) {
  return host.run([&](host::WindowHost& h) {
    for (const host::WindowConfig& config : context.windows) {
      if (auto created = h.create_window(config); !created) {
        std::cerr << "[main] window " << config.label
                  << " could not be created: " << created.error() << "\n";
      }
    }
    app.setup();
    const std::string workstation_url = bridge.page_url(host::kMainWindow, host::kMainPage);
    if (guard)
      guard->publish_main_window(h.get_window(host::kMainWindow) != nullptr, workstation_url);
    if (print_workstation_url) std::cout << "Workstation: " << workstation_url << std::endl;
  });
}

}  // namespace

int run_window_mode(WindowModeParts parts) {
  catch_termination_signals();  // main has done it already; tests and other callers may not
  InstanceClaim instance = claim_single_instance(parts.print_workstation_url);
  if (instance.exit_code) return *instance.exit_code;
  const std::optional<AppContext> context = build_app_context();
  if (!context) return 101;

  // The host, the application and the dispatcher exist before the bridge accepts a connection,
  // so the first call finds the whole command table. The bridge is reached only through these
  // two closures, and neither runs before the host's loop does.
  std::unique_ptr<host::Bridge> bridge;
  std::unique_ptr<host::WindowHost> host =
      parts.make_host([&bridge](std::string_view label, std::string_view page) {
        return bridge ? bridge->page_url(label, page) : std::string();
      });
  if (!host) {
    common::report_panic("running the window host failed: no window host");
    return 101;
  }
  AppServices services;
  services.spawn = spawn_blocking;
  services.flush_checkpoints_at_exit = flush_checkpoints_at_exit;
  services.conclude_session = conclude_chart_session;
  if (parts.add_services) parts.add_services(services);
  App app(
      *host,
      [&bridge](std::string_view event, const nlohmann::json& payload) {
        if (bridge) bridge->emit(event, payload);
      },
      std::move(services),
      [&bridge](std::string_view event, std::string payload) {
        if (bridge) bridge->emit_serialized(event, std::move(payload));
      });
  Dispatcher dispatcher(spawn_blocking);
  register_commands(dispatcher, *host, app, parts);
  host->set_event_listener(
      [&app](host::Window& w, host::WindowEvent& e) { app.on_window_event(w, e); });

  auto started = start_bridge(dispatcher, *host);
  if (!started) {
    common::report_panic("running the window host failed: " + started.error());
    return 101;
  }
  bridge = std::move(*started);
  // Checkpoint results reach the windows as the writer reports them, keys in their own order.
  checkpoints::set_checkpoint_event_sink(
      [bridge = bridge.get()](std::string_view event, std::string payload_json) {
        bridge->emit_serialized(event, std::move(payload_json));
      });

  // SIGINT, SIGTERM and SIGHUP run the same exit sequence as closing the main window.
  watch_termination_signals([host = host.get(), &app] {
    if (!host->post([&app] { app.exit_sequence(); })) app.exit_sequence();
  });
  const int code =
      run_host(*host, *bridge, app, *context, instance.guard ? &*instance.guard : nullptr,
               parts.print_workstation_url);
  // No call may reach the dispatcher, the application or the host once they go; a save still
  // written afterwards is only not announced.
  if (parts.host_ended) parts.host_ended();
  checkpoints::set_checkpoint_event_sink({});
  bridge->stop();
  return code;
}

}  // namespace velmora::shell
