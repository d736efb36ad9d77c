#include "shell/window_mode.hpp"

#include <pthread.h>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "common/panic.hpp"
#include "common/runtime.hpp"
#include "host/assets.hpp"
#include "host/window_names.hpp"
#include "shell/archive_commands.hpp"
#include "shell/bridge_port.hpp"
#include "shell/instance_guard.hpp"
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

int run_window_mode(WindowModeParts parts) {
  catch_termination_signals();  // main has done it already; tests and other callers may not
  std::optional<InstanceGuard> guard;
  std::string refused_runtime_dir;
  auto dir = runtime_dir(&refused_runtime_dir);
  if (!refused_runtime_dir.empty()) std::cerr << "[WARN] " << refused_runtime_dir << "\n";
  if (dir) {
    guard.emplace(InstanceGuard::acquire(*dir));
    if (guard->outcome() == InstanceGuard::Outcome::SecondInstance) {
      trace_event("singleton_exit", "reason=second_instance");
      const FirstInstance first = look_for_first_instance(*dir, 10, std::chrono::milliseconds(100));
      if (!first.has_main_window) {
        std::cerr << "[WARN] Another instance of Companion is running without an accessible GUI "
                     "window.\n";
      } else if (parts.print_workstation_url && !first.workstation_url.empty()) {
        // Without a window of its own the user reaches the program only through this address,
        // which may have scrolled away with the first start's output.
        std::cout << "Workstation: " << first.workstation_url << std::endl;
      }
      return 0;
    }
    if (guard->outcome() == InstanceGuard::Outcome::Unguarded) {
      std::cerr << "[WARN] single-instance guard unavailable: " << guard->problem() << "\n";
    }
  } else {
    std::cerr << "[WARN] single-instance guard unavailable: " << dir.error() << "\n";
  }

  std::optional<AppContext> context;
  if (!run_on_large_stack([&context] {
        try {
          context = generated_app_context();
        } catch (...) {
          common::report_panic(common::exception_message(std::current_exception()));
        }
      })) {
    common::report_panic("unable to create thread with 8MiB stack");
    return 101;
  }
  if (!context) {
    std::cerr << "[main] the generated application context failed during creation\n";
    return 101;
  }

  // The bridge first (its address is needed for the pages), then the host and the dispatcher.
  host::WindowHost* host_ptr = nullptr;
  Dispatcher* dispatcher_ptr = nullptr;
  host::BridgeOptions options;
  options.assets = host::web_assets();
  options.on_command = [&dispatcher_ptr](host::Invocation& call) {
    CommandInvocation inv{call.command, std::move(call.payload), call.label,
                          Reply([reply = call.reply](bool ok, std::string body) {
                            if (ok) {
                              reply.resolve_json(std::move(body));
                            } else {
                              reply.reject(body);
                            }
                          })};
    inv.open_channel = [reply = call.reply](std::string_view ref) { return reply.channel(ref); };
    if (dispatcher_ptr->invoke(inv)) return true;
    inv.reply.dismiss();  // the bridge answers an unknown name itself
    return false;
  };
  options.run_commands_on = [&host_ptr](std::function<void()> task) {
    return host_ptr->post(std::move(task));
  };
  // The pages keep the user's settings in the web view's storage, which belongs to the page's
  // origin: reuse the last port so the settings survive a restart.
  const std::filesystem::path port_file = bridge_port_file();
  options.port = read_bridge_port(port_file).value_or(0);
  auto bridge = host::Bridge::start(options);
  if (!bridge && options.port != 0) {
    options.port = 0;  // taken by something else now: any free port will do
    bridge = host::Bridge::start(options);
  }
  if (bridge) write_bridge_port(port_file, (*bridge)->port());
  if (!bridge) {
    common::report_panic("running the window host failed: " + bridge.error());
    return 101;
  }
  host::Bridge& b = **bridge;
  std::unique_ptr<host::WindowHost> host = parts.make_host(
      [&b](std::string_view label, std::string_view page) { return b.page_url(label, page); });
  if (!host) {
    common::report_panic("running the window host failed: no window host");
    return 101;
  }
  host_ptr = host.get();

  Dispatcher dispatcher(
      [](std::function<void()> task) { common::spawn_blocking(std::move(task)); });
  dispatcher_ptr = &dispatcher;
  AppServices services;
  services.spawn = [](std::function<void()> task) { common::spawn_blocking(std::move(task)); };
  if (parts.add_services) parts.add_services(services);
  App app(
      *host,
      [&b](std::string_view event, const nlohmann::json& payload) { b.emit(event, payload); },
      std::move(services));
  if (!parts.picker) parts.picker = std::make_shared<NoFilePicker>();
  register_shell_commands(dispatcher, *parts.picker);
  register_window_commands(dispatcher, *host, {});
  register_archive_commands(dispatcher);
  if (parts.register_commands) parts.register_commands(dispatcher, app);
  host->set_event_listener(
      [&app](host::Window& w, host::WindowEvent& e) { app.on_window_event(w, e); });
  // SIGINT and SIGTERM run the same exit sequence as closing the main window.
  watch_termination_signals([host = host.get(), &app] {
    if (!host->post([&app] { app.exit_sequence(); })) app.exit_sequence();
  });

  return host->run([&](host::WindowHost& h) {
    for (const host::WindowConfig& config : context->windows) {
      if (auto created = h.create_window(config); !created) {
        std::cerr << "[main] window " << config.label
                  << " could not be created: " << created.error() << "\n";
      }
    }
    app.setup();
    const std::string workstation_url = b.page_url(host::kMainWindow, host::kMainPage);
    if (guard)
      guard->publish_main_window(h.get_window(host::kMainWindow) != nullptr, workstation_url);
    if (parts.print_workstation_url) std::cout << "Workstation: " << workstation_url << std::endl;
  });
}

}  // namespace velmora::shell
