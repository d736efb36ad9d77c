// The GTK host's windows: one GTK window with one WebKitGTK view each, their operations, the
// window manager's answers, the edge grips of frameless windows and the events they deliver.
// Showing, hiding and placing in step with the window manager is window_showing.cpp's.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <iostream>

#include "host/gtk/gtk_host.hpp"
#include "host/gtk/gtk_host_core.hpp"
#include "host/gtk/window_showing.hpp"

namespace velmora::host {
namespace {

constexpr const char* kWindowDestroyedText = "the window has been destroyed";
constexpr const char* kHostGoneText = "the window host has shut down";

// How long a window reports a requested state that the window manager has not confirmed.
constexpr gint64 kPendingStateMicros = 1'000'000;
// Width of the grip band along the edges of a frameless resizable window (logical pixels).
constexpr double kResizeBand = 5;

// The scheme, host and port of an address, with the '/' after them ("http://h:1/").
std::string origin_prefix(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto path = url.find('/', scheme + 3);
  if (path == std::string_view::npos) return std::string(url) + "/";
  return std::string(url.substr(0, path + 1));
}

const char* edge_cursor_name(int edge) {
  static constexpr const char* kNames[] = {"nw-resize", "n-resize",  "ne-resize", "w-resize",
                                           "e-resize",  "sw-resize", "s-resize",  "se-resize"};
  return edge >= 0 && edge < 8 ? kNames[edge] : "default";
}

}  // namespace

PhysicalRect visible_part(PhysicalRect r, PhysicalSize inner) {
  const std::int64_t left = std::max<std::int64_t>(r.position.x, 0);
  const std::int64_t top = std::max<std::int64_t>(r.position.y, 0);
  const std::int64_t right =
      std::min<std::int64_t>(std::int64_t{r.position.x} + r.size.width, inner.width);
  const std::int64_t bottom =
      std::min<std::int64_t>(std::int64_t{r.position.y} + r.size.height, inner.height);
  if (right <= left || bottom <= top) return {};
  return {{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
          {static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)}};
}

std::optional<int> resize_edge_at(double x, double y, double width, double height, double band) {
  if (!(x >= 0 && y >= 0 && x < width && y < height)) return std::nullopt;
  const bool west = x < band;
  const bool east = x >= width - band;
  const bool north = y < band;
  const bool south = y >= height - band;
  if (north && west) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (north && east) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (south && west) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (south && east) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (north) return GDK_WINDOW_EDGE_NORTH;
  if (south) return GDK_WINDOW_EDGE_SOUTH;
  if (west) return GDK_WINDOW_EDGE_WEST;
  if (east) return GDK_WINDOW_EDGE_EAST;
  return std::nullopt;
}

class GtkHostWindow final : public Window, public std::enable_shared_from_this<GtkHostWindow> {
 public:
  using Core = GtkHost::Core;

  GtkHostWindow(std::weak_ptr<Core> core, WindowConfig config, std::string url)
      : core_(std::move(core)), config_(std::move(config)), url_(std::move(url)) {}

  const std::string& label() const override { return config_.label; }
  std::string url() const override { return url_; }
  WebKitWebView* web_view() const { return view_ != nullptr ? WEBKIT_WEB_VIEW(view_) : nullptr; }

  // Creates the GTK window and its web view (main thread).
  void build(Core& core) {
    GtkWindow* w = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    window_ = GTK_WIDGET(w);
    showing_ = std::make_shared<WindowShowing>(window_, config_.focus && config_.focusable);
    gtk_window_set_title(w, config_.title.c_str());
    gtk_window_set_decorated(w, config_.decorations);
    gtk_window_set_deletable(w, config_.closable);
    gtk_window_set_skip_taskbar_hint(w, config_.skip_taskbar);
    gtk_window_set_keep_above(w, config_.always_on_top);
    always_on_top_ = config_.always_on_top;
    gtk_window_set_accept_focus(w, config_.focusable);
    gtk_window_set_focus_on_map(w, config_.focus && config_.focusable);
    if (core.icon != nullptr) gtk_window_set_icon(w, core.icon);
    const int width = std::max(1, static_cast<int>(std::lround(config_.inner_size.width)));
    const int height = std::max(1, static_cast<int>(std::lround(config_.inner_size.height)));
    gtk_window_set_default_size(w, width, height);
    // A window the user may not resize stays resizable for GTK, pinned by its size hints: GTK's own
    // fixed-size mode sizes it from its content and would never let the program shrink it.
    fixed_size_ = {width, height};
    apply_geometry_hints();
    if (config_.position) {
      (void)move(*config_.position);
    } else if (config_.center) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    set_background(core);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core.developer_tools);
    view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "settings", settings,
                                    "is-controlled-by-automation", core.automation, nullptr));
    g_object_unref(settings);
    const std::uint32_t rgba = config_.background_rgba;
    const GdkRGBA colour{((rgba >> 24) & 0xFF) / 255.0, ((rgba >> 16) & 0xFF) / 255.0,
                         ((rgba >> 8) & 0xFF) / 255.0, (rgba & 0xFF) / 255.0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &colour);
    // The web view sits in a layout container from the start: it clips the view to the window
    // and lets it keep a size and place of its own when its owner asks (a plain window child
    // always fills the window). The view is never moved to another container once realised.
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(w), layout_);
    gtk_layout_put(GTK_LAYOUT(layout_), view_, 0, 0);
    gtk_widget_show(view_);
    gtk_widget_show(layout_);
    connect_signals();

    if (config_.fullscreen) {
      request(fullscreen_pending_, true);
      gtk_window_fullscreen(w);
    }
    if (config_.maximized) {
      request(maximized_pending_, true);
      gtk_window_maximize(w);
    }
    // Realised at once, so a window that starts hidden exists on the display (found by title,
    // its page loaded) before it is first shown.
    gtk_widget_realize(window_);
    apply_window_functions();
    lay_out_webview();  // the page lays itself out for the window's size before it is shown
    last_size_ = to_physical(LogicalSize{static_cast<double>(width), static_cast<double>(height)},
                             gtk_widget_get_scale_factor(window_));
    page_origin_ = origin_prefix(url_);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), url_.empty() ? "about:blank" : url_.c_str());
    if (config_.visible) showing_->shown_at_creation();
  }

  // Destroys the widgets without events (the host is going away).
  void tear_down() {
    if (destroyed_) return;
    destroyed_ = true;
    if (window_ != nullptr) {
      disconnect_signals();
      GtkWidget* w = window_;
      window_ = view_ = layout_ = nullptr;
      showing_->forget();
      gtk_widget_destroy(w);
    }
  }

  // Showing and hiding wait for the window manager (see window_showing.hpp); the program sees
  // the state it asked for at once.
  [[nodiscard]] Result<> show() override {
    return with([&](Core&) -> Result<> {
      showing_->show();
      return {};
    });
  }
  [[nodiscard]] Result<> hide() override {
    return with([&](Core&) -> Result<> {
      press_.held = false;
      showing_->hide();
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_visible() override {
    return with([&](Core&) -> Result<bool> { return showing_->wanted_shown(); });
  }
  [[nodiscard]] Result<> set_focus() override {
    return with([&](Core&) -> Result<> {
      if (config_.focusable) showing_->focus();
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_focused() override {
    return with(
        [&](Core&) -> Result<bool> { return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE; });
  }

  [[nodiscard]] Result<> minimize() override {
    return with([&](Core&) -> Result<> {
      request(minimized_pending_, true);
      gtk_window_iconify(GTK_WINDOW(window_));
      return {};
    });
  }
  [[nodiscard]] Result<> unminimize() override {
    return with([&](Core&) -> Result<> {
      request(minimized_pending_, false);
      gtk_window_deiconify(GTK_WINDOW(window_));
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_minimized() override {
    return with([&](Core&) -> Result<bool> { return minimized(); });
  }
  [[nodiscard]] Result<> maximize() override {
    return with([&](Core&) -> Result<> {
      request(maximized_pending_, true);
      gtk_window_maximize(GTK_WINDOW(window_));
      return {};
    });
  }
  [[nodiscard]] Result<> unmaximize() override {
    return with([&](Core&) -> Result<> {
      request(maximized_pending_, false);
      gtk_window_unmaximize(GTK_WINDOW(window_));
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_maximized() override {
    return with([&](Core&) -> Result<bool> { return maximized(); });
  }
  [[nodiscard]] Result<> set_fullscreen(bool fullscreen) override {
    return with([&](Core&) -> Result<> {
      request(fullscreen_pending_, fullscreen);
      if (fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
      } else {
        gtk_window_unfullscreen(GTK_WINDOW(window_));
      }
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_fullscreen() override {
    return with([&](Core&) -> Result<bool> { return fullscreen(); });
  }
  [[nodiscard]] Result<> set_always_on_top(bool on_top) override {
    return with([&](Core&) -> Result<> {
      gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
      always_on_top_ = on_top;
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_always_on_top() override {
    return with([&](Core&) -> Result<bool> { return always_on_top_; });
  }

  [[nodiscard]] Result<> start_dragging() override {
    return with([&](Core&) -> Result<> {
      if (!gtk_widget_get_visible(window_) || minimized()) {
        return std::unexpected(std::string("the window is not visible"));
      }
      if (!press_.held) {
        return std::unexpected(std::string("no mouse button is held down on the window"));
      }
      // The window manager takes the pointer from here; the release is not seen by the page.
      press_.held = false;
      gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button),
                                 static_cast<gint>(press_.x_root), static_cast<gint>(press_.y_root),
                                 press_.time);
      return {};
    });
  }

  [[nodiscard]] Result<> close() override {
    return with([&](Core&) -> Result<> {
      // Sends the window a close request from the main loop, as the window manager would.
      gtk_window_close(GTK_WINDOW(window_));
      return {};
    });
  }
  [[nodiscard]] Result<> destroy() override {
    return with([&](Core&) -> Result<> {
      gtk_widget_destroy(window_);
      return {};
    });
  }

  [[nodiscard]] Result<PhysicalSize> inner_size() override {
    return with([&](Core&) -> Result<PhysicalSize> { return current_inner_size(); });
  }
  [[nodiscard]] Result<PhysicalSize> outer_size() override {
    return with([&](Core&) -> Result<PhysicalSize> {
      // Until the window manager has mapped the window, X reports the frame it is still
      // building (1x1 at first): the window's own size stands in.
      if (!showing_->on_screen()) return current_inner_size();
      GdkWindow* gdk = gtk_widget_get_window(window_);
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return to_physical(
          LogicalSize{static_cast<double>(frame.width), static_cast<double>(frame.height)},
          scale());
    });
  }
  [[nodiscard]] Result<> set_size(LogicalSize size) override {
    return with([&](Core&) -> Result<> { return resize(size); });
  }
  [[nodiscard]] Result<> set_size(PhysicalSize size) override {
    return with([&](Core&) -> Result<> { return resize(to_logical(size, scale())); });
  }
  [[nodiscard]] Result<PhysicalPosition> outer_position() override {
    return with([&](Core&) -> Result<PhysicalPosition> { return current_outer_position(); });
  }
  [[nodiscard]] Result<> set_position(LogicalPosition position) override {
    return with([&](Core&) -> Result<> { return move(position); });
  }
  [[nodiscard]] Result<> set_position(PhysicalPosition position) override {
    return with([&](Core&) -> Result<> { return move(to_logical(position, scale())); });
  }
  [[nodiscard]] Result<double> scale_factor() override {
    return with([&](Core&) -> Result<double> { return scale(); });
  }
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() override {
    return with([&](Core&) -> Result<std::optional<Monitor>> {
      GdkDisplay* display = gtk_widget_get_display(window_);
      GdkWindow* gdk = gtk_widget_get_window(window_);
      GdkMonitor* monitor =
          gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
      if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
      if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
        monitor = gdk_display_get_monitor(display, 0);
      }
      if (monitor == nullptr) return std::optional<Monitor>();
      int index = 0;
      for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        if (gdk_display_get_monitor(display, i) == monitor) index = i;
      }
      return std::optional<Monitor>(to_monitor(monitor, index));
    });
  }

  [[nodiscard]] Result<> set_bounds(PhysicalPosition position, PhysicalSize size) override {
    return with([&](Core&) -> Result<> {
      const double s = scale();
      if (auto r = resize(to_logical(size, s)); !r) return r;
      const LogicalPosition at = to_logical(position, s);
      const int x = static_cast<int>(std::lround(at.x));
      const int y = static_cast<int>(std::lround(at.y));
      GdkWindow* gdk = gtk_widget_get_window(window_);
      if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
        // GTK sends a resize alone at its next layout pass; the window manager gets place and
        // size together here instead (with the size hints first, which it checks them against).
        const LogicalSize wanted = to_logical(size, s);
        int w = std::max(1, static_cast<int>(std::lround(wanted.width)));
        int h = std::max(1, static_cast<int>(std::lround(wanted.height)));
        if (!config_.resizable) {
          w = fixed_size_.first;
          h = fixed_size_.second;
          GdkGeometry geometry{};
          geometry.min_width = geometry.max_width = w;
          geometry.min_height = geometry.max_height = h;
          gdk_window_set_geometry_hints(
              gdk, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        }
        gdk_window_move_resize(gdk, x, y, w, h);
      }
      // GTK keeps the place it was last told, for its own later requests.
      showing_->place(x, y);
      return {};
    });
  }
  [[nodiscard]] Result<> set_zoom(double zoom) override {
    return with([&](Core&) -> Result<> {
      if (!(std::isfinite(zoom) && zoom > 0)) {
        return std::unexpected(std::string("the zoom factor must be above 0"));
      }
      webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view_), zoom);
      return {};
    });
  }
  [[nodiscard]] Result<> set_webview_layout(WebViewLayout layout) override {
    return with([&](Core&) -> Result<> {
      webview_layout_ = std::move(layout);
      lay_out_webview();
      return {};
    });
  }
  [[nodiscard]] Result<> relayout_webview() override {
    return with([&](Core&) -> Result<> {
      lay_out_webview();
      return {};
    });
  }
  [[nodiscard]] Result<PhysicalRect> webview_bounds() override {
    return with([&](Core&) -> Result<PhysicalRect> {
      // As laid out: a change shows here after GTK's next layout pass.
      GtkAllocation a{};
      gtk_widget_get_allocation(view_, &a);
      const double s = scale();
      return PhysicalRect{
          to_physical(LogicalPosition{static_cast<double>(a.x), static_cast<double>(a.y)}, s),
          to_physical(LogicalSize{static_cast<double>(std::max(0, a.width)),
                                  static_cast<double>(std::max(0, a.height))},
                      s)};
    });
  }

  bool destroyed_ = false;

 private:
  // Places the web view by the owner's layout for the inner area's current size.
  void lay_out_webview() {
    if (layout_ == nullptr) return;
    int w = gtk_widget_get_allocated_width(layout_);
    int h = gtk_widget_get_allocated_height(layout_);
    if (!gtk_widget_get_realized(layout_) || w <= 1 || h <= 1) {
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    }
    lay_out_webview(w, h);
  }
  void lay_out_webview(int inner_width, int inner_height) {
    const double s = scale();
    const PhysicalSize inner = to_physical(
        LogicalSize{static_cast<double>(inner_width), static_cast<double>(inner_height)}, s);
    PhysicalRect r = webview_layout_ ? webview_layout_(inner, s) : PhysicalRect{{0, 0}, inner};
    // WebKitGTK draws nothing of a web view that reaches past its window (and other renderers
    // stall its page), so the view takes only the part of its place that lies in the window.
    r = visible_part(r, inner);
    const LogicalPosition at = to_logical(r.position, s);
    const LogicalSize size = to_logical(r.size, s);
    const std::pair<int, int> place{static_cast<int>(std::lround(at.x)),
                                    static_cast<int>(std::lround(at.y))};
    const std::pair<int, int> extent{std::max(1, static_cast<int>(std::lround(size.width))),
                                     std::max(1, static_cast<int>(std::lround(size.height)))};
    // Only a change is applied: each one costs the page a layout pass.
    if (place != webview_at_) {
      webview_at_ = place;
      gtk_layout_move(GTK_LAYOUT(layout_), view_, place.first, place.second);
    }
    if (extent != webview_size_) {
      webview_size_ = extent;
      gtk_widget_set_size_request(view_, extent.first, extent.second);
    }
  }

  static void on_layout_allocate(GtkWidget*, GdkRectangle* allocation, GtkHostWindow* self) {
    if (self->destroyed_ || self->layout_ == nullptr) return;
    self->lay_out_webview(allocation->width, allocation->height);
    // The layout has just placed its children where they were; a resize queued from inside
    // its allocation would be lost, so the web view takes its new place here and now.
    GtkAllocation now{};
    gtk_widget_get_allocation(self->view_, &now);
    const GtkAllocation wanted{self->webview_at_.first, self->webview_at_.second,
                               self->webview_size_.first, self->webview_size_.second};
    if (wanted.width > 0 && (now.x != wanted.x || now.y != wanted.y || now.width != wanted.width ||
                             now.height != wanted.height)) {
      GtkAllocation a = wanted;
      gtk_widget_size_allocate(self->view_, &a);
    }
  }
  static void on_scale(GObject*, GParamSpec*, GtkHostWindow* self) {
    if (self->destroyed_) return;
    self->lay_out_webview();
  }

  // A state asked of the window manager and not yet confirmed.
  struct Pending {
    bool target = false;
    gint64 until = 0;  // monotonic time in microseconds; 0: nothing pending
  };
  struct Press {
    guint button = 0;
    double x_root = 0;
    double y_root = 0;
    guint32 time = 0;
    bool held = false;
  };

  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, Core&> {
    using R = std::invoke_result_t<F, Core&>;
    auto core = core_.lock();
    if (!core) return R(std::unexpected(std::string(kHostGoneText)));
    return core->call([&]() -> R {
      if (destroyed_) return R(std::unexpected(std::string(kWindowDestroyedText)));
      return fn(*core);
    });
  }

  static void request(Pending& pending, bool target) {
    pending.target = target;
    pending.until = g_get_monotonic_time() + kPendingStateMicros;
  }
  bool state_or_pending(GdkWindowState bit, const Pending& pending) const {
    if (pending.until != 0 && g_get_monotonic_time() < pending.until) return pending.target;
    return (state_ & bit) != 0;
  }
  bool maximized() const {
    return state_or_pending(GDK_WINDOW_STATE_MAXIMIZED, maximized_pending_);
  }
  bool fullscreen() const {
    return state_or_pending(GDK_WINDOW_STATE_FULLSCREEN, fullscreen_pending_);
  }
  bool minimized() const {
    return state_or_pending(GDK_WINDOW_STATE_ICONIFIED, minimized_pending_);
  }

  double scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }

  PhysicalSize current_inner_size() const {
    int w = 0;
    int h = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
    return to_physical(LogicalSize{static_cast<double>(w), static_cast<double>(h)}, scale());
  }
  PhysicalPosition current_outer_position() {
    std::pair<int, int> place;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (const auto standing = showing_->standing_place()) {
      place = *standing;
    } else if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      place = {frame.x, frame.y};
    } else {
      place = showing_->queried_place();
    }
    return to_physical(
        LogicalPosition{static_cast<double>(place.first), static_cast<double>(place.second)},
        scale());
  }

  [[nodiscard]] Result<> resize(LogicalSize size) {
    int w = std::max(1, static_cast<int>(std::lround(size.width)));
    int h = std::max(1, static_cast<int>(std::lround(size.height)));
    if (config_.min_inner_size) {
      w = std::max(w, static_cast<int>(std::lround(config_.min_inner_size->width)));
      h = std::max(h, static_cast<int>(std::lround(config_.min_inner_size->height)));
    }
    if (config_.max_inner_size) {
      w = std::min(w, static_cast<int>(std::lround(config_.max_inner_size->width)));
      h = std::min(h, static_cast<int>(std::lround(config_.max_inner_size->height)));
    }
    if (!config_.resizable) {
      fixed_size_ = {w, h};
      apply_geometry_hints();
    }
    gtk_window_resize(GTK_WINDOW(window_), w, h);
    return {};
  }

  [[nodiscard]] Result<> move(LogicalPosition position) {
    showing_->place(static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
  }

  void apply_geometry_hints() {
    GdkGeometry geometry{};
    int mask = 0;
    if (!config_.resizable) {
      geometry.min_width = geometry.max_width = fixed_size_.first;
      geometry.min_height = geometry.max_height = fixed_size_.second;
      gtk_window_set_geometry_hints(
          GTK_WINDOW(window_), nullptr, &geometry,
          static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
      return;
    }
    if (config_.min_inner_size) {
      geometry.min_width = static_cast<int>(std::lround(config_.min_inner_size->width));
      geometry.min_height = static_cast<int>(std::lround(config_.min_inner_size->height));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (config_.max_inner_size) {
      geometry.max_width = static_cast<int>(std::lround(config_.max_inner_size->width));
      geometry.max_height = static_cast<int>(std::lround(config_.max_inner_size->height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) {
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                    static_cast<GdkWindowHints>(mask));
    }
  }

  // The window manager's buttons and menu entries that the window does not offer.
  void apply_window_functions() {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return;
    int removed = 0;
    if (!config_.maximizable) removed |= GDK_FUNC_MAXIMIZE;
    if (!config_.minimizable) removed |= GDK_FUNC_MINIMIZE;
    if (!config_.closable) removed |= GDK_FUNC_CLOSE;
    if (!config_.resizable) removed |= GDK_FUNC_RESIZE;
    // With GDK_FUNC_ALL set, the other bits name the functions taken away.
    if (removed != 0)
      gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
  }

  void set_background(Core&) {
    const std::uint32_t rgba = config_.background_rgba;
    const std::string css =
        fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", (rgba >> 24) & 0xFF,
                    (rgba >> 16) & 0xFF, (rgba >> 8) & 0xFF, (rgba & 0xFF) / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }

  // Frameless resizable windows get grips along their edges, except while maximised or
  // fullscreen, when the edges act as part of the page.
  bool edge_resizing_allowed() const {
    return config_.resizable && !config_.decorations && !maximized() && !fullscreen();
  }
  // From the pointer's place on the screen and the window's size as last configured (the page's
  // layout may lag behind a resize by a frame).
  std::optional<int> edge_at(double x_root, double y_root) const {
    if (!edge_resizing_allowed()) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr) return std::nullopt;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    return resize_edge_at(x_root - x, y_root - y, gdk_window_get_width(gdk),
                          gdk_window_get_height(gdk), kResizeBand);
  }
  void set_edge_cursor(std::optional<int> edge) {
    if (edge == cursor_edge_) return;
    cursor_edge_ = edge;
    GdkWindow* gdk = gtk_widget_get_window(view_);
    if (gdk == nullptr) return;
    GdkCursor* cursor =
        edge ? gdk_cursor_new_from_name(gtk_widget_get_display(view_), edge_cursor_name(*edge))
             : nullptr;
    gdk_window_set_cursor(gdk, cursor);
    if (cursor != nullptr) g_object_unref(cursor);
  }

  void connect_signals() {
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkHostWindow::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkHostWindow::on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkHostWindow::on_configure), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkHostWindow::on_window_state),
                     this);
    // Pointer events on the page are seen before the page gets them; those on the window around it
    // (where the page's layout lags behind a resize) reach the window.
    for (GtkWidget* widget : {view_, window_}) {
      gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
      g_signal_connect(widget, "event", G_CALLBACK(&GtkHostWindow::on_pointer), this);
    }
    g_signal_connect(view_, "notify::zoom-level", G_CALLBACK(&GtkHostWindow::on_zoom), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkHostWindow::on_decide_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkHostWindow::on_page_ended),
                     this);
    g_signal_connect(layout_, "size-allocate", G_CALLBACK(&GtkHostWindow::on_layout_allocate),
                     this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkHostWindow::on_scale), this);
  }
  void disconnect_signals() {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (layout_ != nullptr) g_signal_handlers_disconnect_by_data(layout_, this);
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
  }

  // Handlers: GTK calls them on the main thread; nothing may throw through GTK.
  static gboolean on_delete(GtkWidget*, GdkEvent*, GtkHostWindow* self) {
    auto core = self->core_.lock();
    if (!core) return FALSE;
    WindowEvent event = WindowEvent::close_requested();
    core->deliver(self->shared_from_this(), event);
    return event.close_prevented() ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, GtkHostWindow* self) {
    if (self->destroyed_) return;
    std::shared_ptr<GtkHostWindow> keep = self->shared_from_this();
    self->destroyed_ = true;
    self->disconnect_signals();
    self->window_ = self->view_ = self->layout_ = nullptr;
    self->showing_->forget();
    auto core = self->core_.lock();
    if (!core) return;
    core->windows.remove(keep);
    core->queue_event(keep, WindowEvent::destroyed());
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, GtkHostWindow* self) {
    auto core = self->core_.lock();
    if (!core) return FALSE;
    const double s = self->scale();
    const PhysicalSize size = to_physical(
        LogicalSize{static_cast<double>(event->width), static_cast<double>(event->height)}, s);
    const PhysicalPosition position = self->current_outer_position();
    if (position != self->last_position_) {
      self->last_position_ = position;
      core->queue_event(self->shared_from_this(), WindowEvent::moved(position));
    }
    if (size != self->last_size_) {
      self->last_size_ = size;
      core->queue_event(self->shared_from_this(), WindowEvent::resized(size));
    }
    return FALSE;
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, GtkHostWindow* self) {
    auto core = self->core_.lock();
    if (!core) return FALSE;
    const GdkWindowState changed = event->changed_mask;
    self->state_ = event->new_window_state;
    if (changed & GDK_WINDOW_STATE_MAXIMIZED) self->maximized_pending_ = {};
    if (changed & GDK_WINDOW_STATE_FULLSCREEN) self->fullscreen_pending_ = {};
    if (changed & GDK_WINDOW_STATE_ICONIFIED) self->minimized_pending_ = {};
    if (changed & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
      self->set_edge_cursor(std::nullopt);
      // The window manager may announce the state after the new geometry: report it as a resize
      // too, so a listener reading the state on resizes sees the final one.
      core->queue_event(self->shared_from_this(), WindowEvent::resized(self->current_inner_size()));
    }
    if ((changed & GDK_WINDOW_STATE_ICONIFIED) &&
        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED)) {
      core->queue_minimized(self->shared_from_this());
    }
    return FALSE;
  }

  static gboolean on_pointer(GtkWidget*, GdkEvent* event, GtkHostWindow* self) {
    switch (event->type) {
      case GDK_BUTTON_PRESS:
        return self->on_press(event->button);
      case GDK_BUTTON_RELEASE:
        self->press_.held = false;
        return FALSE;
      case GDK_MOTION_NOTIFY: {
        const GdkEventMotion& m = event->motion;
        const auto edge =
            (m.state & GDK_BUTTON1_MASK) != 0 ? std::nullopt : self->edge_at(m.x_root, m.y_root);
        self->set_edge_cursor(edge);
        return edge ? TRUE : FALSE;
      }
      case GDK_LEAVE_NOTIFY:
        self->set_edge_cursor(std::nullopt);
        return FALSE;
      default:
        return FALSE;
    }
  }

  gboolean on_press(const GdkEventButton& event) {
    press_ = {event.button, event.x_root, event.y_root, event.time, true};
    if (event.button != GDK_BUTTON_PRIMARY) return FALSE;
    if (auto edge = edge_at(event.x_root, event.y_root)) {
      press_.held = false;
      gtk_window_begin_resize_drag(GTK_WINDOW(window_), static_cast<GdkWindowEdge>(*edge),
                                   static_cast<gint>(event.button), static_cast<gint>(event.x_root),
                                   static_cast<gint>(event.y_root), event.time);
      return TRUE;  // the page never sees a press on a grip
    }
    return FALSE;
  }

  // Zoom stays at 100 %: the pages lay themselves out for it.
  static void on_zoom(GObject* view, GParamSpec*, GtkHostWindow*) {
    if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != 1.0) {
      webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), 1.0);
    }
  }

  // The windows show only the program's own pages: no navigation elsewhere, no new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, GtkHostWindow* self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string_view uri = webkit_uri_request_get_uri(request);
    const bool own = uri == "about:blank" ||
                     (!self->page_origin_.empty() && uri.starts_with(self->page_origin_));
    if (own) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A page whose web process died is loaded again, so the window does not stay blank.
  static void on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            GtkHostWindow* self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    std::cerr << "[host] the page of window " << self->label() << " stopped ("
              << (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash")
              << "); loading it again\n";
    webkit_web_view_reload(view);
  }

  std::weak_ptr<Core> core_;
  WindowConfig config_;
  std::string url_;
  std::string page_origin_;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  GdkWindowState state_ = static_cast<GdkWindowState>(0);
  Pending maximized_pending_;
  Pending fullscreen_pending_;
  Pending minimized_pending_;
  bool always_on_top_ = false;
  std::pair<int, int> fixed_size_;  // the size of a window the user may not resize
  Press press_;
  std::optional<int> cursor_edge_;
  PhysicalSize last_size_;
  PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
  std::shared_ptr<WindowShowing> showing_;
  GtkWidget* layout_ = nullptr;  // the web view's container
  WebViewLayout webview_layout_;
  std::pair<int, int> webview_at_{0, 0};      // logical pixels
  std::pair<int, int> webview_size_{-1, -1};  // logical pixels; none given yet
};

void GtkHost::Core::deliver(const std::shared_ptr<GtkHostWindow>& window, WindowEvent& event) {
  WindowEventListener handler;
  {
    std::lock_guard lock(mutex);
    handler = listener;
  }
  if (handler) run_contained([&] { handler(*window, event); });
}

void GtkHost::Core::queue_event(std::shared_ptr<GtkHostWindow> window, WindowEvent event) {
  // Delivered from the loop after the work that caused it, never inside a window operation.
  push_urgent([weak = weak_from_this(), window = std::move(window), event]() mutable {
    if (auto core = weak.lock()) core->deliver(window, event);
  });
}

void GtkHost::Core::queue_minimized(std::shared_ptr<GtkHostWindow> window) {
  push_urgent([weak = weak_from_this(), window = std::move(window)] {
    auto core = weak.lock();
    if (!core || window->destroyed_) return;
    std::function<void(Window&)> handler;
    {
      std::lock_guard lock(core->mutex);
      handler = core->minimized_listener;
    }
    if (handler) run_contained([&] { handler(*window); });
  });
}

void tear_down_windows(GtkHost::Core& core) {
  for (const auto& window : core.windows.take_all()) window->tear_down();
}

Result<WindowPtr> GtkHost::create_window(const WindowConfig& config) {
  std::weak_ptr<Core> weak = core_;
  return core_->call([&]() -> Result<WindowPtr> {
    if (auto free = core_->windows.check_new(config.label); !free) {
      return std::unexpected(std::move(free.error()));
    }
    std::string url = core_->page_url ? core_->page_url(config.label, config.page) : std::string();
    auto window = std::make_shared<GtkHostWindow>(weak, config, std::move(url));
    core_->windows.add(window);
    window->build(*core_);
    return WindowPtr(window);
  });
}

WindowPtr GtkHost::get_window(std::string_view label) {
  auto found = core_->call([&]() -> Result<WindowPtr> { return core_->windows.find(label); });
  return found ? *found : nullptr;
}

std::vector<std::string> GtkHost::labels() {
  auto found =
      core_->call([&]() -> Result<std::vector<std::string>> { return core_->windows.labels(); });
  return found ? *found : std::vector<std::string>{};
}

WebKitWebView* window_web_view(GtkHostWindow& window) {
  return window.web_view();
}

}  // namespace velmora::host
