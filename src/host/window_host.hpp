#pragma once
// The window-host interface: windows looked up by label, their operations and the four window
// events the application reacts to. Every back end runs window work on its main loop thread;
// the operations may be called from any thread (they are carried over to that thread and waited
// for), and the event listener is always called on it.
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::host {

// A failure of a window operation: the host's own text, shown to the user unchanged.
template <class T = void>
using Result = std::expected<T, std::string>;

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
// A rectangle of the desktop in physical pixels.
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
  bool contains(PhysicalPosition p) const {
    return p.x >= position.x && p.y >= position.y &&
           static_cast<std::int64_t>(p.x) < position.x + static_cast<std::int64_t>(size.width) &&
           static_cast<std::int64_t>(p.y) < position.y + static_cast<std::int64_t>(size.height);
  }
};

struct Monitor {
  std::string name;
  PhysicalRect area;       // the whole screen
  PhysicalRect work_area;  // the screen less panels and docks
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

// Conversions at a scale factor; physical values are rounded half away from zero and clamped.
PhysicalSize to_physical(LogicalSize size, double scale);
LogicalSize to_logical(PhysicalSize size, double scale);
PhysicalPosition to_physical(LogicalPosition position, double scale);
LogicalPosition to_logical(PhysicalPosition position, double scale);

// What a window is created with. Sizes are of the inner (content) area, in logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // application-relative page, such as "ui/index.html"
  std::string title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalSize> min_inner_size;
  std::optional<LogicalSize> max_inner_size;
  std::optional<LogicalPosition> position;  // none: the system's default placement
  bool center = false;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool shadow = true;
  bool skip_taskbar = false;
  bool transparent = false;
  bool focus = true;
  bool focusable = true;
  std::uint32_t background_rgba = 0x131722FF;
  // The web view will be given a place and size of its own (set_webview_layout), which may be
  // larger than the window.
  bool webview_placed = false;
};

enum class WindowEventKind { Resized, Moved, CloseRequested, Destroyed };

class WindowEvent {
 public:
  static WindowEvent resized(PhysicalSize size) { return {WindowEventKind::Resized, size, {}}; }
  static WindowEvent moved(PhysicalPosition pos) { return {WindowEventKind::Moved, {}, pos}; }
  static WindowEvent close_requested() { return {WindowEventKind::CloseRequested, {}, {}}; }
  static WindowEvent destroyed() { return {WindowEventKind::Destroyed, {}, {}}; }

  WindowEventKind kind() const { return kind_; }
  PhysicalSize size() const { return size_; }              // Resized: the new inner size
  PhysicalPosition position() const { return position_; }  // Moved: the new outer position
  // CloseRequested only: keeps the window open. Has no effect on other kinds.
  void prevent_close() { close_prevented_ = kind_ == WindowEventKind::CloseRequested; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEvent(WindowEventKind kind, PhysicalSize size, PhysicalPosition position)
      : kind_(kind), size_(size), position_(position) {}
  WindowEventKind kind_;
  PhysicalSize size_;
  PhysicalPosition position_;
  bool close_prevented_ = false;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // The address the window's page is loaded from (empty when the host has no page server).
  virtual std::string url() const = 0;

  [[nodiscard]] virtual Result<> show() = 0;
  [[nodiscard]] virtual Result<> hide() = 0;
  [[nodiscard]] virtual Result<bool> is_visible() = 0;
  [[nodiscard]] virtual Result<> set_focus() = 0;
  [[nodiscard]] virtual Result<bool> is_focused() = 0;

  [[nodiscard]] virtual Result<> minimize() = 0;
  [[nodiscard]] virtual Result<> unminimize() = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() = 0;
  [[nodiscard]] virtual Result<> maximize() = 0;
  [[nodiscard]] virtual Result<> unmaximize() = 0;
  [[nodiscard]] virtual Result<bool> is_maximized() = 0;
  [[nodiscard]] virtual Result<> set_fullscreen(bool fullscreen) = 0;
  [[nodiscard]] virtual Result<bool> is_fullscreen() = 0;
  [[nodiscard]] virtual Result<> set_always_on_top(bool on_top) = 0;
  [[nodiscard]] virtual Result<bool> is_always_on_top() = 0;

  // Starts the system's move of the window with the mouse, from the button held down now.
  [[nodiscard]] virtual Result<> start_dragging() = 0;
  // Asks the window to close as if the user had clicked its close button: CloseRequested is
  // delivered first and may keep the window open; otherwise it is destroyed (Destroyed follows).
  [[nodiscard]] virtual Result<> close() = 0;
  // Destroys the window without asking (only Destroyed is delivered).
  [[nodiscard]] virtual Result<> destroy() = 0;

  [[nodiscard]] virtual Result<PhysicalSize> inner_size() = 0;
  [[nodiscard]] virtual Result<PhysicalSize> outer_size() = 0;
  [[nodiscard]] virtual Result<> set_size(LogicalSize size) = 0;
  [[nodiscard]] virtual Result<> set_size(PhysicalSize size) = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position() = 0;
  [[nodiscard]] virtual Result<> set_position(LogicalPosition position) = 0;
  [[nodiscard]] virtual Result<> set_position(PhysicalPosition position) = 0;
  [[nodiscard]] virtual Result<double> scale_factor() = 0;
  // The monitor that holds the window's centre (the primary one when none does).
  [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() = 0;

  // Moves (outer position) and resizes (inner size) the window in one request, so that nobody
  // sees the one without the other: a window whose bottom edge must stay put while it grows.
  [[nodiscard]] virtual Result<> set_bounds(PhysicalPosition position, PhysicalSize size) = 0;
  // The page zoom of the web view (1.0 = 100 %).
  [[nodiscard]] virtual Result<> set_zoom(double zoom) = 0;

  // Where the web view sits inside the window's inner area, in physical pixels, given the inner
  // size and the scale factor. Called on the main loop thread, with the host's state locked:
  // it must not call back into the host.
  using WebViewLayout = std::function<PhysicalRect(PhysicalSize inner, double scale)>;
  // Gives the web view a place and size of its own instead of filling the window, so a resize
  // uncovers or covers part of an unchanged page. The host applies `layout` whenever the inner
  // size or the scale changes and on relayout_webview(); an empty one fills the window again.
  [[nodiscard]] virtual Result<> set_webview_layout(WebViewLayout layout) = 0;
  [[nodiscard]] virtual Result<> relayout_webview() = 0;
  // The web view's rectangle relative to the inner area, in physical pixels.
  [[nodiscard]] virtual Result<PhysicalRect> webview_bounds() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

// Logical forms of the physical getters, at the window's current scale factor.
[[nodiscard]] Result<LogicalSize> inner_size_logical(Window& window);
[[nodiscard]] Result<LogicalPosition> outer_position_logical(Window& window);
// Called on the host's main loop thread for every event of every window.
using WindowEventListener = std::function<void(Window& window, WindowEvent& event)>;

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Creates a window; a label already in use fails.
  [[nodiscard]] virtual Result<WindowPtr> create_window(const WindowConfig& config) = 0;
  // The window of that label (exact, case-sensitive), or null.
  virtual WindowPtr get_window(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;

  virtual std::vector<Monitor> available_monitors() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;

  // The one event listener; set it before run().
  virtual void set_event_listener(WindowEventListener listener) = 0;

  // Queues work onto the main loop thread; false once the host has exited.
  virtual bool post(std::function<void()> task) = 0;
  virtual bool is_main_thread() const = 0;
  // Runs work on the main loop thread and waits for it (at once when called there). Fails when
  // the host exits before the work ran. Never call it from a task the main thread waits for.
  [[nodiscard]] Result<> run_on_main(std::function<void()> task);

  // Runs the main loop on the calling thread (that thread becomes the host's main thread):
  // `on_ready` runs first, on it; returns the exit code given to exit().
  virtual int run(std::function<void(WindowHost&)> on_ready) = 0;
  // Ends run(); may be called from any thread.
  virtual void exit(int exit_code) = 0;
};

}  // namespace velmora::host
