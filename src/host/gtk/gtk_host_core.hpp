#pragma once
// The GTK host's shared state, for its parts: the main loop and lifecycle (gtk_host.cpp) and the
// windows (gtk_window.cpp). Private to the back end.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "host/gtk/gtk_host.hpp"
#include "host/main_loop.hpp"
#include "host/window_table.hpp"

namespace velmora::host {

inline constexpr const char* kNotMainThreadText =
    "window work before the host runs must be done on the host's main thread";

// Runs a task that must not throw into GTK: an escaping exception is reported as a panic.
void run_contained(const std::function<void()>& task);

// A GDK monitor in physical pixels; unnamed monitors are called "monitor-<index>".
Monitor to_monitor(GdkMonitor* monitor, int index);

class GtkHostWindow;

// The web view of a window (main thread; null before it is built or after it went).
WebKitWebView* window_web_view(GtkHostWindow& window);

struct GtkHost::Core : std::enable_shared_from_this<GtkHost::Core> {
  std::thread::id gtk_thread;
  PageUrlResolver page_url;
  bool developer_tools = false;
  // Test runs only: the web views answer a WebDriver (see gtk_automation.cpp).
  bool automation = false;
  GdkPixbuf* icon = nullptr;

  mutable std::mutex mutex;                  // guards the queues, the flags and the listeners
  std::deque<std::function<void()>> posted;  // post()
  std::deque<std::function<void()>> urgent;  // window work from other threads, window events
  bool dispatch_scheduled = false;
  bool running = false;
  bool stopped = false;
  bool in_main = false;
  int exit_code = 0;
  WindowEventListener listener;
  std::function<void(Window&)> minimized_listener;

  // Main thread only.
  WindowTable<GtkHostWindow> windows;

  bool on_gtk_thread() const { return std::this_thread::get_id() == gtk_thread; }

  void schedule_locked() {
    if (dispatch_scheduled || stopped) return;
    dispatch_scheduled = true;
    // A fresh source each time: one that is running a task which waits in a nested loop is not
    // dispatched again, but a new one is.
    g_idle_add_full(G_PRIORITY_DEFAULT, &Core::dispatch,
                    new std::shared_ptr<Core>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Core>*>(data); });
  }

  static gboolean dispatch(gpointer data) {
    Core& core = **static_cast<std::shared_ptr<Core>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(core.mutex);
      core.dispatch_scheduled = false;
      batch.swap(core.urgent);
      for (auto& task : core.posted) batch.push_back(std::move(task));
      core.posted.clear();
    }
    for (auto& task : batch) run_contained(task);
    return G_SOURCE_REMOVE;
  }

  bool push_urgent(std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    urgent.push_back(std::move(task));
    schedule_locked();
    return true;
  }

  // Runs window work on the main thread: at once there, else carried over and waited for.
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    {
      std::lock_guard lock(mutex);
      if (stopped) return R(std::unexpected(std::string(kLoopStoppedText)));
      if (!running && !on_gtk_thread()) return R(std::unexpected(std::string(kNotMainThreadText)));
    }
    if (on_gtk_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    const bool queued = push_urgent([promise, &fn] {
      try {
        promise->set_value(fn());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    if (!queued) return R(std::unexpected(std::string(kLoopStoppedText)));
    try {
      return future.get();
    } catch (const std::future_error&) {
      return R(std::unexpected(std::string(kLoopStoppedText)));  // dropped unrun at exit
    } catch (const std::exception& e) {
      return R(std::unexpected(std::string(e.what())));
    }
  }

  void deliver(const std::shared_ptr<GtkHostWindow>& window, WindowEvent& event);
  void queue_event(std::shared_ptr<GtkHostWindow> window, WindowEvent event);
  void queue_minimized(std::shared_ptr<GtkHostWindow> window);
};

// Lets a WebDriver started by a test take the windows' web views, when the test asked for it.
// Answers whether automation is on.
bool enable_automation(GtkHost::Core& core);

// Destroys every window's widgets without events (the host is going away; main thread).
void tear_down_windows(GtkHost::Core& core);

}  // namespace velmora::host
