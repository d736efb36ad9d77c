/*
 * Initialises GTK once per process, turns GDK monitors into physical-pixel records and runs the
 * host's lifecycle on the thread that initialised GTK. The constructor records that thread and,
 * only when built on it, loads the icon and may turn on automation. run() calls on_ready, enters
 * gtk_main, then marks the core stopped and drops queued tasks. exit() stops the core and quits
 * the loop from an idle source on the main thread. Monitor queries from other threads go through
 * Core::call to reach the main thread.
 */
#include "host/gtk/gtk_host.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <iostream>

#include "common/panic.hpp"
#include "host/gtk/app_icon.hpp"
#include "host/gtk/gtk_host_core.hpp"

namespace velmora::host {
namespace {

// Stays a default id, equal to no thread, until init_gtk succeeds, so on_gtk_thread() is false on
// every thread before then.
std::thread::id& gtk_thread_id() {
  static std::thread::id id;
  return id;
}

}  // namespace

void run_contained(const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    common::report_panic(common::exception_message(std::current_exception()));
  }
}

Monitor to_monitor(GdkMonitor* monitor, int index) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  // A scale below 1 is clamped to 1, so GDK's logical coordinates times the scale give physical
  // pixels. A 1920x1080 monitor at scale 2 becomes 3840x2160. Negative sizes clamp to 0 before the
  // unsigned cast.
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  auto rect = [scale](const GdkRectangle& r) {
    return PhysicalRect{{r.x * scale, r.y * scale},
                        {static_cast<std::uint32_t>(std::max(0, r.width * scale)),
                         static_cast<std::uint32_t>(std::max(0, r.height * scale))}};
  };
  Monitor m;
  const char* model = gdk_monitor_get_model(monitor);
  m.name = model != nullptr && *model != '\0' ? model : fmt::format("monitor-{}", index);
  m.area = rect(geometry);
  m.work_area = rect(work);
  m.scale_factor = scale;
  return m;
}

bool init_gtk(std::string_view program_name) {
  static std::once_flag once;
  static bool ok = false;
  // Later calls return the first result even with another program name, and a failed start is
  // never retried.
  std::call_once(once, [&] {
    // Placement, keep-above and the foreground window need X11; on Wayland this means XWayland.
    ::setenv("GDK_BACKEND", "x11", 1);
    g_set_prgname(std::string(program_name).c_str());
    ok = gtk_init_check(nullptr, nullptr);
    if (ok) gtk_thread_id() = std::this_thread::get_id();
  });
  return ok;
}

bool GtkHost::default_developer_tools() {
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

GtkHost::GtkHost(PageUrlResolver page_url, bool developer_tools) : core_(std::make_shared<Core>()) {
  core_->gtk_thread = gtk_thread_id();
  core_->page_url = std::move(page_url);
  core_->developer_tools = developer_tools;
  // The icon and automation touch GTK objects, so a host built off the GTK thread gets neither.
  if (core_->on_gtk_thread()) {
    core_->icon = app_icon_pixbuf(256);
    if (enable_automation(*core_)) std::cerr << "[host] web views open to the test's WebDriver\n";
  }
}

GtkHost::~GtkHost() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopped = true;
    core_->listener = nullptr;
    core_->minimized_listener = nullptr;
  }
  if (!core_->on_gtk_thread()) return;  // GTK objects may only be touched on their thread
  tear_down_windows(*core_);
  if (core_->icon != nullptr) g_object_unref(core_->icon);
  core_->icon = nullptr;
}

std::vector<Monitor> GtkHost::available_monitors() {
  auto found = core_->call([]() -> Result<std::vector<Monitor>> {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      // The primary monitor first, as callers take the first one as primary.
      if (m == primary) {
        // The primary monitor is moved to the front. With three monitors and index 2 primary, the
        // order is 2, 0, 1.
        out.insert(out.begin(), to_monitor(m, i));
      } else {
        out.push_back(to_monitor(m, i));
      }
    }
    return out;
  });
  // A failed call gives an empty list. That happens once the host has stopped, or from another
  // thread before run().
  return found ? *found : std::vector<Monitor>{};
}

std::optional<Monitor> GtkHost::primary_monitor() {
  std::vector<Monitor> all = available_monitors();
  if (all.empty()) return std::nullopt;
  return all.front();
}

void GtkHost::set_event_listener(WindowEventListener listener) {
  std::lock_guard lock(core_->mutex);
  core_->listener = std::move(listener);
}

void GtkHost::set_minimized_listener(std::function<void(Window&)> listener) {
  std::lock_guard lock(core_->mutex);
  core_->minimized_listener = std::move(listener);
}

bool GtkHost::post(std::function<void()> task) {
  std::lock_guard lock(core_->mutex);
  if (core_->stopped) return false;
  core_->posted.push_back(std::move(task));
  core_->schedule_locked();
  return true;
}

bool GtkHost::is_main_thread() const {
  std::lock_guard lock(core_->mutex);
  return core_->running && core_->on_gtk_thread();
}

Result<> GtkHost::run_on_main_now(std::function<void()> task) {
  return core_->call([&]() -> Result<> {
    task();
    return {};
  });
}

int GtkHost::run(std::function<void(WindowHost&)> on_ready) {
  {
    std::lock_guard lock(core_->mutex);
    // A second run, or a run after exit(), returns the stored exit code without entering the loop.
    if (core_->running || core_->stopped) return core_->exit_code;
    if (!core_->on_gtk_thread()) {
      std::cerr << "[host] the GTK host must run on the thread that initialised GTK\n";
      return 101;
    }
    core_->running = true;
  }
  // If on_ready calls exit(), stopped is already set, so the loop is never entered. in_main stays
  // false and exit's idle callback quits nothing.
  if (on_ready) run_contained([&] { on_ready(*this); });
  bool enter = false;
  {
    std::lock_guard lock(core_->mutex);
    enter = !core_->stopped;
    core_->in_main = enter;
  }
  // Returns once exit's idle callback has called gtk_main_quit.
  if (enter) gtk_main();
  std::deque<std::function<void()>> dropped_posted;
  std::deque<std::function<void()>> dropped_urgent;
  int code = 0;
  {
    std::lock_guard lock(core_->mutex);
    core_->in_main = false;
    core_->running = false;
    core_->stopped = true;
    // These tasks never run; post() already refuses new ones because stopped is set.
    dropped_posted.swap(core_->posted);
    dropped_urgent.swap(core_->urgent);
    code = core_->exit_code;
  }
  // Dropped outside the lock: their captures may post or wake waiters in their destructors.
  dropped_posted.clear();
  dropped_urgent.clear();
  return code;
}

void GtkHost::exit(int exit_code) {
  {
    std::lock_guard lock(core_->mutex);
    // Only the first exit() counts, and its code is the one run() returns.
    if (core_->stopped) return;
    core_->stopped = true;
    core_->exit_code = exit_code;
  }
  // gtk_main_quit must run on the main thread, and only for this host's loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        // The heap-held shared_ptr keeps the core alive until the source is removed; the destroy
        // notify then deletes it.
        Core& core = **static_cast<std::shared_ptr<Core>*>(data);
        bool quit = false;
        {
          std::lock_guard lock(core.mutex);
          quit = core.in_main;
          // Cleared under the lock so gtk_main_quit runs at most once, and only while this host is
          // inside gtk_main.
          core.in_main = false;
        }
        if (quit) gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Core>(core_),
      [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
}

}  // namespace velmora::host
