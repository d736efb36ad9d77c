/*
 * Implements a window host with no display: each HeadlessWindow keeps its geometry, visibility and
 * flags in memory and answers queries from them. All shared state lives in Core, which the host
 * holds strongly and each window holds weakly. Every window operation goes through with() and then
 * Core::call, which takes the mutex on the loop thread, or on the caller's thread before the loop
 * runs. Changes that listeners must hear of are posted to the loop as events and delivered without
 * the lock. pending_events counts the events not yet delivered, so settle() can wait until none
 * remain.
 */
#include "host/headless_host.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "host/window_table.hpp"

namespace velmora::host {
namespace {

constexpr const char* kWindowDestroyedText = "the window has been destroyed";
constexpr const char* kHostGoneText = "the window host has shut down";

[[nodiscard]] Result<> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

class HeadlessWindow;

struct HeadlessHost::Core {
  MainLoop loop;
  std::mutex mutex;  // guards everything below and every window's state
  std::vector<Monitor> monitors;
  WindowTable<HeadlessWindow> windows;
  WindowEventListener listener;
  PageUrlResolver page_url;
  // Counts events that have been posted but not yet delivered; settle() loops until it reaches
  // zero.
  std::atomic<int> pending_events{0};

  // Runs a window operation under the model's lock, on the main loop thread while the loop runs
  // (directly before it starts: the setup phase is single-threaded).
  template <class F>
  auto call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    // Once the loop has stopped, no operation runs; each fails with kLoopStoppedText.
    if (loop.stopped()) return R(std::unexpected(std::string(kLoopStoppedText)));
    // Off the loop thread, run_sync blocks the caller until the loop thread has run fn. Because
    // std::mutex is not recursive, fn must not call `call` again.
    if (!loop.running() || loop.is_loop_thread()) {
      std::lock_guard lock(mutex);
      return fn();
    }
    auto outcome = loop.run_sync([&]() -> R {
      std::lock_guard lock(mutex);
      return fn();
    });
    if (!outcome) return R(std::unexpected(outcome.error()));
    return std::move(*outcome);
  }

  // Never empty: the constructor and set_monitors both replace an empty list with the default
  // monitor.
  const Monitor& primary() const { return monitors.front(); }

  const Monitor& monitor_at(const PhysicalRect& rect) const {
    // The centre is computed in 64 bits so large sizes cannot overflow: a rect at 100,50 of
    // 800×600 has its centre at 500,350. If no monitor contains the centre, the primary monitor is
    // used.
    PhysicalPosition centre{
        static_cast<std::int32_t>(rect.position.x + static_cast<std::int64_t>(rect.size.width) / 2),
        static_cast<std::int32_t>(rect.position.y +
                                  static_cast<std::int64_t>(rect.size.height) / 2)};
    for (const Monitor& m : monitors) {
      if (m.area.contains(centre)) return m;
    }
    return primary();
  }

  // Called with the lock held; the event is delivered later on the loop thread, without it.
  void queue_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event);
  void deliver(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event);
  void destroy_locked(const std::shared_ptr<HeadlessWindow>& window);
};

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  using Core = HeadlessHost::Core;

  HeadlessWindow(std::weak_ptr<Core> core, WindowConfig config, std::string url)
      : core_(std::move(core)), config_(std::move(config)), url_(std::move(url)) {}

  const std::string& label() const override { return config_.label; }
  std::string url() const override { return url_; }

  // Initial state, before the window is published (no events: nothing has changed yet).
  void place(const Core& core) {
    const Monitor& primary = core.primary();
    // The logical inner size is scaled by the primary monitor's factor, then clamped to the
    // configured minimum and maximum.
    rect_.size =
        clamp_size(to_physical(config_.inner_size, primary.scale_factor), primary.scale_factor);
    const PhysicalRect& work = primary.work_area;
    if (config_.position) {
      rect_.position = to_physical(*config_.position, primary.scale_factor);
    } else if (config_.center) {
      // Centred in the work area: a 1920×1040 work area at 0,0 and an 800×600 window give 560,220.
      // A window larger than the work area gets a negative offset.
      rect_.position = {static_cast<std::int32_t>(
                            work.position.x +
                            (static_cast<std::int64_t>(work.size.width) - rect_.size.width) / 2),
                        static_cast<std::int32_t>(
                            work.position.y +
                            (static_cast<std::int64_t>(work.size.height) - rect_.size.height) / 2)};
    } else {
      rect_.position = work.position;
    }
    // restore_rect_ is taken before fullscreen or maximise replaces rect_, so leaving either state
    // returns to the configured place.
    restore_rect_ = rect_;
    webview_rect_ = {{0, 0}, rect_.size};
    visible_ = config_.visible;
    always_on_top_ = config_.always_on_top;
    focused_ = config_.visible && config_.focus && config_.focusable;
    // Fullscreen wins over maximised. The monitor is chosen by the centre of the rect just placed.
    if (config_.fullscreen) {
      fullscreen_ = true;
      rect_ = core.monitor_at(rect_).area;
    } else if (config_.maximized) {
      maximized_ = true;
      rect_ = core.monitor_at(rect_).work_area;
    }
  }

  [[nodiscard]] Result<> show() override {
    return with([&](Core&) -> Result<> {
      visible_ = true;
      return {};
    });
  }
  [[nodiscard]] Result<> hide() override {
    return with([&](Core&) -> Result<> {
      visible_ = false;
      focused_ = false;
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_visible() override {
    return with([&](Core&) -> Result<bool> { return visible_; });
  }
  [[nodiscard]] Result<> set_focus() override {
    return with([&](Core& core) -> Result<> {
      if (!config_.focusable) return {};
      // Leaves at most one focused window. On a window that is not focusable, the call succeeds
      // and changes nothing.
      core.windows.for_each([](HeadlessWindow& other) { other.focused_ = false; });
      focused_ = true;
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_focused() override {
    return with([&](Core&) -> Result<bool> { return focused_; });
  }

  [[nodiscard]] Result<> minimize() override {
    return with([&](Core&) -> Result<> {
      minimized_ = true;
      focused_ = false;
      return {};
    });
  }
  [[nodiscard]] Result<> unminimize() override {
    return with([&](Core&) -> Result<> {
      minimized_ = false;
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_minimized() override {
    return with([&](Core&) -> Result<bool> { return minimized_; });
  }

  [[nodiscard]] Result<> maximize() override {
    return with([&](Core& core) -> Result<> {
      minimized_ = false;
      if (maximized_) return {};
      // While fullscreen, restore_rect_ already holds the normal rect and rect_ holds the monitor
      // area, so only the flag changes. Leaving fullscreen later then goes to the work area.
      if (!fullscreen_) restore_rect_ = rect_;
      maximized_ = true;
      if (!fullscreen_) apply_rect(core, core.monitor_at(rect_).work_area);
      return {};
    });
  }
  [[nodiscard]] Result<> unmaximize() override {
    return with([&](Core& core) -> Result<> {
      if (!maximized_) return {};
      maximized_ = false;
      // While fullscreen, only the flag is cleared; leaving fullscreen then returns to
      // restore_rect_.
      if (!fullscreen_) apply_rect(core, restore_rect_);
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_maximized() override {
    return with([&](Core&) -> Result<bool> { return maximized_; });
  }

  [[nodiscard]] Result<> set_fullscreen(bool fullscreen) override {
    return with([&](Core& core) -> Result<> {
      if (fullscreen == fullscreen_) return {};
      if (fullscreen) {
        // Coming from maximised, restore_rect_ keeps the normal rect that maximize saved, not the
        // work area.
        if (!maximized_) restore_rect_ = rect_;
        fullscreen_ = true;
        minimized_ = false;
        apply_rect(core, core.monitor_at(rect_).area);
      } else {
        fullscreen_ = false;
        apply_rect(core, maximized_ ? core.monitor_at(rect_).work_area : restore_rect_);
      }
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_fullscreen() override {
    return with([&](Core&) -> Result<bool> { return fullscreen_; });
  }

  [[nodiscard]] Result<> set_always_on_top(bool on_top) override {
    return with([&](Core&) -> Result<> {
      always_on_top_ = on_top;
      return {};
    });
  }
  [[nodiscard]] Result<bool> is_always_on_top() override {
    return with([&](Core&) -> Result<bool> { return always_on_top_; });
  }

  // Only checks that the window can be dragged; nothing moves.
  [[nodiscard]] Result<> start_dragging() override {
    return with([&](Core&) -> Result<> {
      if (!visible_ || minimized_) return fail("the window is not visible");
      return {};
    });
  }

  [[nodiscard]] Result<> close() override {
    return with([&](Core& core) -> Result<> {
      // Only queues the request: deliver destroys the window afterwards unless the listener
      // prevents the close.
      core.queue_event(shared_from_this(), WindowEvent::close_requested());
      return {};
    });
  }
  [[nodiscard]] Result<> destroy() override {
    return with([&](Core& core) -> Result<> {
      core.destroy_locked(shared_from_this());
      return {};
    });
  }

  // There are no decorations, so the inner size and the outer size are the same rect.
  [[nodiscard]] Result<PhysicalSize> inner_size() override {
    return with([&](Core&) -> Result<PhysicalSize> { return rect_.size; });
  }
  [[nodiscard]] Result<PhysicalSize> outer_size() override {
    return with([&](Core&) -> Result<PhysicalSize> { return rect_.size; });
  }
  [[nodiscard]] Result<> set_size(LogicalSize size) override {
    return with([&](Core& core) -> Result<> {
      return resize(core, to_physical(size, core.monitor_at(rect_).scale_factor));
    });
  }
  [[nodiscard]] Result<> set_size(PhysicalSize size) override {
    return with([&](Core& core) -> Result<> { return resize(core, size); });
  }
  [[nodiscard]] Result<PhysicalPosition> outer_position() override {
    return with([&](Core&) -> Result<PhysicalPosition> { return rect_.position; });
  }
  [[nodiscard]] Result<> set_position(LogicalPosition position) override {
    return with([&](Core& core) -> Result<> {
      return move(core, to_physical(position, core.monitor_at(rect_).scale_factor));
    });
  }
  [[nodiscard]] Result<> set_position(PhysicalPosition position) override {
    return with([&](Core& core) -> Result<> { return move(core, position); });
  }
  [[nodiscard]] Result<double> scale_factor() override {
    return with([&](Core& core) -> Result<double> { return core.monitor_at(rect_).scale_factor; });
  }
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor() override {
    return with([&](Core& core) -> Result<std::optional<Monitor>> {
      return std::optional<Monitor>(core.monitor_at(rect_));
    });
  }

  [[nodiscard]] Result<> set_bounds(PhysicalPosition position, PhysicalSize size) override {
    return with([&](Core& core) -> Result<> {
      size = clamp_size(size, core.monitor_at(rect_).scale_factor);
      // While maximised or fullscreen, only the rect to restore to changes, and it takes effect on
      // leaving that state.
      if (maximized_ || fullscreen_) {
        restore_rect_ = {position, size};
      } else {
        apply_rect(core, {position, size});
      }
      return {};
    });
  }
  [[nodiscard]] Result<> set_zoom(double zoom) override {
    return with([&](Core&) -> Result<> {
      // The negated form also rejects NaN, which fails every comparison, together with infinities,
      // zero and negative values.
      if (!(std::isfinite(zoom) && zoom > 0)) return fail("the zoom factor must be above 0");
      zoom_ = zoom;
      return {};
    });
  }
  [[nodiscard]] Result<> set_webview_layout(WebViewLayout layout) override {
    return with([&](Core& core) -> Result<> {
      webview_layout_ = std::move(layout);
      lay_out_webview(core);
      return {};
    });
  }
  [[nodiscard]] Result<> relayout_webview() override {
    return with([&](Core& core) -> Result<> {
      lay_out_webview(core);
      return {};
    });
  }
  [[nodiscard]] Result<PhysicalRect> webview_bounds() override {
    return with([&](Core&) -> Result<PhysicalRect> { return webview_rect_; });
  }
  // Set by Core under the mutex; once it is true, every operation through with() fails with
  // kWindowDestroyedText.
  bool destroyed_ = false;

 private:
  void lay_out_webview(Core& core) {
    // The layout callback gets the window size and its monitor's scale; without one, the web view
    // fills the window.
    webview_rect_ = webview_layout_
                        ? webview_layout_(rect_.size, core.monitor_at(rect_).scale_factor)
                        : PhysicalRect{{0, 0}, rect_.size};
  }

  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, Core&> {
    using R = std::invoke_result_t<F, Core&>;
    auto core = core_.lock();
    // Once the host's Core is gone, operations fail with kHostGoneText. The destroyed check runs
    // inside call, under the lock.
    if (!core) return R(std::unexpected(std::string(kHostGoneText)));
    return core->call([&]() -> R {
      if (destroyed_) return R(std::unexpected(std::string(kWindowDestroyedText)));
      return fn(*core);
    });
  }

  // The minimum is applied before the maximum, so the maximum wins when they conflict: a minimum
  // of 500 and a maximum of 400 give 400.
  PhysicalSize clamp_size(PhysicalSize size, double scale) const {
    if (config_.min_inner_size) {
      PhysicalSize min = to_physical(*config_.min_inner_size, scale);
      size.width = std::max(size.width, min.width);
      size.height = std::max(size.height, min.height);
    }
    if (config_.max_inner_size) {
      PhysicalSize max = to_physical(*config_.max_inner_size, scale);
      size.width = std::min(size.width, max.width);
      size.height = std::min(size.height, max.height);
    }
    return size;
  }

  [[nodiscard]] Result<> resize(Core& core, PhysicalSize size) {
    size = clamp_size(size, core.monitor_at(rect_).scale_factor);
    if (maximized_ || fullscreen_) {
      restore_rect_.size = size;
    } else {
      apply_rect(core, {rect_.position, size});
    }
    return {};
  }

  [[nodiscard]] Result<> move(Core& core, PhysicalPosition position) {
    if (maximized_ || fullscreen_) {
      restore_rect_.position = position;
    } else {
      apply_rect(core, {position, rect_.size});
    }
    return {};
  }

  // The web view is laid out again every time, but moved and resized events are queued only for
  // the parts that changed, so setting the same rect sends none.
  void apply_rect(Core& core, PhysicalRect rect) {
    PhysicalRect old = rect_;
    rect_ = rect;
    lay_out_webview(core);
    if (old.position != rect.position) {
      core.queue_event(shared_from_this(), WindowEvent::moved(rect.position));
    }
    if (old.size != rect.size) {
      core.queue_event(shared_from_this(), WindowEvent::resized(rect.size));
    }
  }

  std::weak_ptr<Core> core_;
  WindowConfig config_;
  std::string url_;
  PhysicalRect rect_;
  PhysicalRect restore_rect_;
  bool visible_ = true;
  bool focused_ = false;
  bool minimized_ = false;
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool always_on_top_ = false;
  double zoom_ = 1.0;
  WebViewLayout webview_layout_;
  PhysicalRect webview_rect_;
};

void HeadlessHost::Core::queue_event(std::shared_ptr<HeadlessWindow> window, WindowEvent event) {
  // The counter goes up before posting, so settle() cannot see zero between the post and the
  // delivery; a post that fails takes the count back.
  pending_events.fetch_add(1);
  bool posted =
      loop.post([this, window = std::move(window), event]() mutable { deliver(window, event); });
  if (!posted) pending_events.fetch_sub(1);
}

void HeadlessHost::Core::deliver(const std::shared_ptr<HeadlessWindow>& window, WindowEvent event) {
  // Decrements on every way out of deliver, including an exception thrown by the handler.
  struct Done {
    std::atomic<int>& counter;
    ~Done() { counter.fetch_sub(1); }
  } done{pending_events};
  WindowEventListener handler;
  {
    std::lock_guard lock(mutex);
    // The listener is copied under the lock and called without it, so the handler can call window
    // operations, which take the lock, without deadlocking.
    handler = listener;
  }
  if (handler) handler(*window, event);
  if (event.kind() == WindowEventKind::CloseRequested && !event.close_prevented()) {
    std::lock_guard lock(mutex);
    // A close that is not prevented destroys the window. destroy_locked returns early on a
    // destroyed window, so repeated closes give one destroyed event.
    destroy_locked(window);
  }
}

void HeadlessHost::Core::destroy_locked(const std::shared_ptr<HeadlessWindow>& window) {
  // A second destroy does nothing. The destroyed event is queued after the flag is set, so the
  // listener receives a window whose operations already fail.
  if (window->destroyed_) return;
  window->destroyed_ = true;
  windows.remove(window);
  queue_event(window, WindowEvent::destroyed());
}

std::vector<Monitor> default_headless_monitors() {
  Monitor m;
  m.name = "headless-0";
  // One 1920×1080 monitor at scale 1, with a work area 40 pixels shorter.
  m.area = {{0, 0}, {1920, 1080}};
  m.work_area = {{0, 0}, {1920, 1040}};
  m.scale_factor = 1.0;
  return {m};
}

HeadlessHost::HeadlessHost(std::vector<Monitor> monitors, PageUrlResolver page_url)
    : core_(std::make_shared<Core>()) {
  core_->monitors = monitors.empty() ? default_headless_monitors() : std::move(monitors);
  core_->page_url = std::move(page_url);
}

HeadlessHost::~HeadlessHost() {
  // The loop is stopped first; every window still in the table is then marked destroyed under the
  // lock, so later calls on it fail.
  core_->loop.quit(0);
  // Windows still held elsewhere fail their operations from now on.
  std::lock_guard lock(core_->mutex);
  for (const auto& window : core_->windows.take_all()) window->destroyed_ = true;
}

Result<WindowPtr> HeadlessHost::create_window(const WindowConfig& config) {
  // The window holds only a weak reference, so windows kept elsewhere do not keep Core alive.
  std::weak_ptr<Core> weak = core_;
  return core_->call([&]() -> Result<WindowPtr> {
    // A label rejected by check_new, such as one already in use, returns that error and creates
    // nothing.
    if (auto free = core_->windows.check_new(config.label); !free) {
      return std::unexpected(std::move(free.error()));
    }
    std::string url = core_->page_url ? core_->page_url(config.label, config.page) : std::string();
    auto window = std::make_shared<HeadlessWindow>(weak, config, std::move(url));
    // Placed before it is added to the table, so no one sees the window before its geometry is
    // set.
    window->place(*core_);
    core_->windows.add(window);
    return WindowPtr(window);
  });
}

WindowPtr HeadlessHost::get_window(std::string_view label) {
  auto found = core_->call([&]() -> Result<WindowPtr> { return core_->windows.find(label); });
  // Any failure, including a stopped loop or an unknown label, gives nullptr.
  return found ? *found : nullptr;
}

std::vector<std::string> HeadlessHost::labels() {
  auto found =
      core_->call([&]() -> Result<std::vector<std::string>> { return core_->windows.labels(); });
  return found ? *found : std::vector<std::string>{};
}

std::vector<Monitor> HeadlessHost::available_monitors() {
  // Monitors are read under the lock on the calling thread, without going through the loop.
  std::lock_guard lock(core_->mutex);
  return core_->monitors;
}

std::optional<Monitor> HeadlessHost::primary_monitor() {
  std::lock_guard lock(core_->mutex);
  return core_->primary();
}

void HeadlessHost::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(core_->mutex);
  core_->monitors = monitors.empty() ? default_headless_monitors() : std::move(monitors);
}

void HeadlessHost::set_event_listener(WindowEventListener listener) {
  std::lock_guard lock(core_->mutex);
  core_->listener = std::move(listener);
}

bool HeadlessHost::post(std::function<void()> task) {
  return core_->loop.post(std::move(task));
}

bool HeadlessHost::is_main_thread() const {
  return core_->loop.is_loop_thread();
}

int HeadlessHost::run(std::function<void(WindowHost&)> on_ready) {
  return core_->loop.run([this, on_ready = std::move(on_ready)] {
    if (on_ready) on_ready(*this);
  });
}

void HeadlessHost::exit(int exit_code) {
  core_->loop.quit(exit_code);
}

Result<> HeadlessHost::settle() {
  // Refused on the loop thread, since run_sync there would wait on the thread that has to run it.
  if (core_->loop.is_loop_thread()) {
    return std::unexpected(std::string("settle() cannot wait on the main loop thread"));
  }
  // Each round runs an empty task on the loop and repeats while events remain, because delivering
  // one can queue more: a close queues the destroyed event.
  do {
    auto done = core_->loop.run_sync([] {});
    if (!done) return done;
  } while (core_->pending_events.load() > 0);
  return {};
}

}  // namespace velmora::host
