#pragma once
// The desktop back end on Linux: every window a GTK window holding one WebKitGTK view that loads
// its page from the bridge. GTK runs on X11 only (XWayland on Wayland desktops), because the
// Helmdeck needs window placement, keep-above and the foreground window, which Wayland withholds.
//
// Threads: GTK is single-threaded, so the thread that calls init_gtk() and run() is the host's
// main thread and does all window work. Operations from other threads are carried over to it and
// waited for; events reach the listener on it.
//
// Window state: the window manager answers maximise, fullscreen and minimise requests later. Until
// it has (at most about a second), a window reports the state it was asked for, so a request
// followed at once by a query sees its own effect.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/headless_host.hpp"
#include "host/window_host.hpp"

namespace velmora::host {

// Forces the X11 back end (GDK_BACKEND=x11) and initialises GTK once for the process, naming the
// program (its X11 class). False when no display can be opened. Call it on the thread that will
// run the host, before other threads start.
bool init_gtk(std::string_view program_name);

// The edge of a frameless window that a press at (x, y) inside a width x height window resizes
// from, given the width of the grip band; none away from the edges. Values are GdkWindowEdge
// numbers (0 north-west, 1 north, 2 north-east, 3 west, 4 east, 5 south-west, 6 south,
// 7 south-east).
std::optional<int> resize_edge_at(double x, double y, double width, double height, double band);

// The part of a web view's place `r` that lies inside a window's inner area of size `inner`
// (empty, at 0,0, when none does).
PhysicalRect visible_part(PhysicalRect r, PhysicalSize inner);

class GtkHost final : public WindowHost {
 public:
  struct Core;

  // init_gtk() must have succeeded. `developer_tools` lets the pages' inspector open.
  explicit GtkHost(PageUrlResolver page_url = {}, bool developer_tools = default_developer_tools());
  ~GtkHost() override;
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  [[nodiscard]] Result<WindowPtr> create_window(const WindowConfig& config) override;
  WindowPtr get_window(std::string_view label) override;
  std::vector<std::string> labels() override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;
  void set_event_listener(WindowEventListener listener) override;
  // Tasks run in the order posted.
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  int run(std::function<void(WindowHost&)> on_ready) override;
  void exit(int exit_code) override;

  // Runs window work on the main thread and waits for it (at once when called there). Fails
  // once the host has stopped.
  [[nodiscard]] Result<> run_on_main_now(std::function<void()> task);

  // Called on the main thread when a window becomes minimised by any means (the system's minimise
  // cannot be refused on X11, so a hide to the tray has to follow it).
  void set_minimized_listener(std::function<void(Window&)> listener);

  // On in debug builds, off in release builds.
  static bool default_developer_tools();

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::host
