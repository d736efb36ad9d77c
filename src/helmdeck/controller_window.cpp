/*
 * Keeps the deck's web view pinned to the top or bottom of the controller window, resizes the deck
 * in the direction it grows, pulls the window back inside a monitor work area, and follows an
 * interactive move or size loop until it goes quiet. All shared state lives in function-local
 * static cells: the installed window and scale, the viewport height and anchoring, the growth
 * direction, a pending place-and-size change, the containment cap and the move-loop stamp and
 * generation. install_controller_viewport must succeed before reposition_controller_viewport does
 * anything. A resize anchors the viewport first, then changes the window, then runs containment,
 * and only then stores the new direction. A move loop starts with begin_controller_move_loop,
 * whose coroutine calls back once configure notifications stop, and that callback is expected to
 * pass its loop id to end_controller_move_loop.
 */
#include "helmdeck/controller_window.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>

#include "common/runtime.hpp"
#include "common/timer.hpp"
#include "helmdeck/deck_geometry.hpp"
#include "host/window_names.hpp"

namespace velmora::helmdeck {
namespace {

// How long configure notifications must stop before a drag counts as over. call_when_quiet checks
// every 50 ms, so its callback fires roughly 200 to 250 ms after the last configure.
constexpr std::uint64_t kMoveLoopQuietMs = 200;

// The window the viewport is installed on (the host's object; a new window is a new object).
struct InstalledViewport {
  std::mutex mutex;
  // A weak pointer, so a closed window's object expires and lock() yields null;
  // controller_viewport_installed then reports false even if a new window reuses the address.
  std::weak_ptr<host::Window> window;
  double scale = 1.0;  // the scale the web view's height was last taken at
};
InstalledViewport& installed() {
  static InstalledViewport cell;
  return cell;
}

// Claimed by contain_controller_window with compare_exchange, so a call made while another pass is
// running, for instance from the configure its own set_position causes, returns at once.
std::atomic<bool>& containment_running() {
  static std::atomic<bool> cell{false};
  return cell;
}
// The correction window of the containment cap; read and written only by the pass that holds
// containment_running.
CorrectionWindow& correction_window() {
  static CorrectionWindow cell;
  return cell;
}

std::atomic<std::uint64_t>& move_loop_last_ms() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}
std::atomic<std::uint64_t>& move_loop_generation() {
  static std::atomic<std::uint64_t> cell{0};
  return cell;
}

// A place-and-size change the deck asked the window manager for, while it may still be half
// applied: a window manager can report the new size before the new place, and that in-between
// rectangle must not be "corrected" (the correction would land after the place and win).
struct PendingRect {
  std::mutex mutex;
  bool set = false;
  host::PhysicalPosition from{};
  host::PhysicalSize size{};
  // Stamped by note_pending_rect. half_applied drops an entry older than kPendingRectMs, so a
  // window manager that never applies the change cannot block containment for good.
  std::uint64_t at_ms = 0;
};
PendingRect& pending_rect() {
  static PendingRect cell;
  return cell;
}
constexpr std::uint64_t kPendingRectMs = 1000;

// Declared ahead because note_pending_rect and half_applied use it before its definition.
std::uint64_t steady_ms();

void note_pending_rect(host::PhysicalPosition from, host::PhysicalSize size) {
  PendingRect& p = pending_rect();
  std::lock_guard lock(p.mutex);
  p.set = true;
  p.from = from;
  p.size = size;
  p.at_ms = steady_ms();
}

// Whether the window shows the asked-for size still at the place it is leaving.
bool half_applied(host::PhysicalPosition position, host::PhysicalSize size) {
  PendingRect& p = pending_rect();
  std::lock_guard lock(p.mutex);
  if (!p.set) return false;
  if (steady_ms() - p.at_ms > kPendingRectMs) {
    p.set = false;
    return false;
  }
  // Example: asked for 400x900 while leaving (100,500). A report of 400x900 still at (100,500) is
  // the in-between state and is left alone. Any other position with that size clears the entry.
  if (size == p.size && position == p.from) return true;
  if (size == p.size) p.set = false;  // the place has followed (or was changed since)
  return false;
}

std::uint64_t steady_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Falls back to 1.0 when the host has no scale or reports NaN, zero or a negative value. Callers
// both multiply and divide by it.
double usable_scale(host::Window& window) {
  const double s = window.scale_factor().value_or(1.0);
  return std::isfinite(s) && s > 0 ? s : 1.0;
}

// The web view's rectangle for the window's inner size: the full deck height, at the top or,
// growing up, with its bottom on the window's bottom. Called by the host with its state locked:
// cells only.
host::PhysicalRect controller_layout(host::PhysicalSize inner, double scale) {
  // Starts from the stored height and recomputes it only when the scale changed. Scale 1.5 gives
  // dpi 144. The clamp to 1e6 keeps lround and the uint32 cast in range.
  std::int32_t height = viewport_height().load();
  {
    InstalledViewport& cell = installed();
    std::lock_guard lock(cell.mutex);
    if (std::isfinite(scale) && scale > 0 && scale != cell.scale) {
      // The resolution changed: the deck keeps its logical height.
      cell.scale = scale;
      const auto dpi = static_cast<std::uint32_t>(std::lround(std::min(scale * 96.0, 1.0e6)));
      if (auto h = viewport_height_for_dpi(dpi)) {
        height = *h;
        viewport_height().store(height);
      }
    }
  }
  // Clamped before narrowing, so a height above INT32_MAX becomes INT32_MAX instead of a negative
  // number.
  const auto inner_height =
      static_cast<std::int32_t>(std::min<std::uint32_t>(inner.height, INT32_MAX));
  const std::int32_t y = viewport_offset(inner_height, height, viewport_bottom_anchored().load());
  // A negative stored height yields a zero-height rectangle instead of wrapping to a huge unsigned
  // value.
  return {{0, y}, {inner.width, static_cast<std::uint32_t>(std::max(height, 0))}};
}

void emit_controller_grow_dir(const DeckContext& context, bool up) {
  // The emitter is optional. The payload is the same "up" or "down" text that
  // resize_controller_deck returns.
  if (context.emit) context.emit(kGrowDirEvent, nlohmann::json(direction_text(up)));
}

// The anchoring of the web view for `up`, applied at once.
void anchor_viewport(host::Window& window, bool up) {
  // Stored before the relayout so that controller_layout, run by the host, reads the new
  // anchoring.
  viewport_bottom_anchored().store(up);
  reposition_controller_viewport(window);
}

}  // namespace

std::atomic<bool>& controller_first_show_pending() {
  static std::atomic<bool> cell{false};
  return cell;
}
std::atomic<bool>& deck_grows_up() {
  static std::atomic<bool> cell{false};
  return cell;
}
std::atomic<bool>& viewport_bottom_anchored() {
  static std::atomic<bool> cell{false};
  return cell;
}
std::atomic<std::int32_t>& viewport_height() {
  static std::atomic<std::int32_t> cell{0};
  return cell;
}
std::atomic<bool>& controller_in_size_move() {
  static std::atomic<bool> cell{false};
  return cell;
}

std::string_view direction_text(bool up) {
  return up ? "up" : "down";
}

bool controller_viewport_installed(const host::Window& window) {
  InstalledViewport& cell = installed();
  std::lock_guard lock(cell.mutex);
  const auto current = cell.window.lock();
  // Installed means the same live object and a positive height. A failed install resets the height
  // to 0, so this reads false afterwards.
  return current && current.get() == &window && viewport_height().load() > 0;
}

void install_controller_viewport(host::WindowHost& host, host::Window& window) {
  if (controller_viewport_installed(window)) return;
  auto fail = [](std::string_view why) {
    std::cerr << "[controller] viewport not installed: " << why
              << "; the webview resizes with the window\n";
  };
  // The cell keeps a weak pointer, so the window must be the host's own shared object and not a
  // copy or a stale reference.
  const host::WindowPtr shared = host.get_window(window.label());
  if (!shared || shared.get() != &window) return fail("the controller window is not the host's");
  const auto inner = window.inner_size();
  if (!inner) return fail(inner.error());
  // Zero is rejected, and so is anything above INT32_MAX, because the height is kept in an int32
  // cell.
  if (inner->height == 0 || inner->height > INT32_MAX) {
    return fail("the controller window reported a degenerate height");
  }
  const double scale = usable_scale(window);
  {
    InstalledViewport& cell = installed();
    std::lock_guard lock(cell.mutex);
    cell.window = shared;
    cell.scale = scale;
  }
  // Stored before the layout callback is installed, so its first run has a height. On failure it
  // goes back to 0, which marks the viewport as not installed.
  viewport_height().store(static_cast<std::int32_t>(inner->height));
  if (auto r = window.set_webview_layout(&controller_layout); !r) {
    viewport_height().store(0);
    return fail(r.error());
  }
}

void reposition_controller_viewport(host::Window& window) {
  if (!controller_viewport_installed(window)) return;
  if (!window.relayout_webview()) {
    std::cerr << "[controller] viewport reposition failed; the webview may sit at its last "
                 "offset\n";
  }
}

std::expected<std::string, std::string> resize_controller_deck(const DeckContext& context,
                                                               double width, double height) {
  const host::WindowPtr window = context.host->get_window(host::kControllerWindow);
  if (!window) return std::unexpected(std::string("controller window not found"));
  const bool prev_up = deck_grows_up().load();
  const double s = usable_scale(*window);
  // Logical size times scale. For example, 360x800 at scale 1.25 asks for to_physical(450) x
  // to_physical(1000).
  const host::PhysicalSize target{to_physical(width * s), to_physical(height * s)};
  const host::PhysicalPosition position =
      window->outer_position().value_or(host::PhysicalPosition{0, 0});
  // With no known size the target stands in, so the work-area lookup still has a rectangle.
  const host::PhysicalSize current = window->outer_size().value_or(target);
  const std::vector<host::Monitor> monitors = context.host->available_monitors();
  const std::optional<WorkArea> area =
      work_area_for(monitors, context.host->primary_monitor(), position, current);
  const ResizePlan plan = plan_deck_resize(prev_up, s, {width, height}, position, current, area);

  // The web view is pinned to its new edge before the new size arrives; a failed resize puts it
  // back, so the anchoring never disagrees with the direction.
  anchor_viewport(*window, plan.grows_up);
  auto resize_failed = [&](std::string error) -> std::expected<std::string, std::string> {
    anchor_viewport(*window, prev_up);
    return std::unexpected(std::move(error));
  };
  // If the top stays put, a plain logical resize is enough. Otherwise place and size change
  // together, and the pending rect is noted first so containment does not correct the report where
  // only the size has arrived.
  if (plan.top == position.y) {
    if (auto r = window->set_size(host::LogicalSize{width, height}); !r) {
      return resize_failed(r.error());
    }
  } else {
    note_pending_rect(position, plan.target);
    if (auto r = window->set_bounds({position.x, plan.top}, plan.target); !r) {
      std::cerr << "[controller] the atomic rect change failed (" << r.error()
                << "); using the two-call path\n";
      // Two-call fallback: size first, then position. A failed position is ignored, because the
      // size has already been applied by then.
      if (auto sized = window->set_size(host::LogicalSize{width, height}); !sized) {
        return resize_failed(sized.error());
      }
      (void)window->set_position(host::PhysicalPosition{position.x, plan.top});
    }
  }
  // The direction is stored only after the resize succeeded. Every failure path above restores the
  // previous anchoring instead.
  contain_controller_window(context, *window);
  deck_grows_up().store(plan.grows_up);
  return std::string(direction_text(plan.grows_up));
}

void announce_controller_grow_dir(const DeckContext& context, host::Window& window) {
  if (controller_in_size_move().load()) return;  // the end of the loop announces
  const bool prev_up = deck_grows_up().load();
  const auto position = window.outer_position();
  const auto size = window.outer_size();
  if (!position || !size) return;
  if (window.is_minimized().value_or(false)) return;
  // Positions at or below -32000 on either axis are treated as parked and skipped, the same test
  // containment uses.
  if (position->x <= -32000 || position->y <= -32000) return;
  const std::vector<host::Monitor> monitors = context.host->available_monitors();
  const auto area = work_area_for(monitors, context.host->primary_monitor(), *position, *size);
  if (!area) return;
  const auto up = announced_direction(usable_scale(window), *position, *size, *area);
  // Acts only when the announced direction differs from the stored one, so repeated configures
  // emit nothing new.
  if (!up || *up == prev_up) return;
  deck_grows_up().store(*up);
  anchor_viewport(window, *up);
  emit_controller_grow_dir(context, *up);
}

void contain_controller_window(const DeckContext& context, host::Window& window) {
  bool idle = false;
  if (!containment_running().compare_exchange_strong(idle, true)) return;
  // Releases the flag on every return below, including the early ones.
  struct Release {
    ~Release() { containment_running().store(false); }
  } release;

  const auto position = window.outer_position();
  const auto size = window.outer_size();
  const std::vector<host::Monitor> monitors = context.host->available_monitors();
  if (!position || !size) return;
  const bool minimized = window.is_minimized().value_or(false);
  const bool parked = position->x <= -32000 || position->y <= -32000;
  if (minimized || parked) {
    std::cerr << fmt::format("[controller] containment skipped: {} (minimized={}, pos=({},{}))\n",
                             minimized ? "Minimized" : "ParkedPosition", minimized, position->x,
                             position->y);
    return;
  }
  std::vector<host::PhysicalRect> areas;
  areas.reserve(monitors.size());
  for (const host::Monitor& m : monitors) areas.push_back(m.work_area);
  const auto target = containment_target(*position, *size, areas);
  // Nothing to do when no target is found or the window is already where the target puts it.
  if (!target || *target == *position) return;
  if (half_applied(*position, *size)) return;  // the next configure brings the new place

  // Without a clock the cap sees time 0 for every pass. admit_correction decides whether this
  // correction is allowed.
  const std::uint64_t now = context.now_ms ? context.now_ms() : 0;
  CorrectionWindow& cap = correction_window();
  if (!admit_correction(cap, now)) {
    std::cerr << fmt::format(
        "[controller] containment loop cap tripped: {} corrections in {}ms; refusing to correct "
        "until the window expires\n",
        cap.count, 1000);
    return;
  }
  std::cerr << fmt::format(
      "[controller] containment correction: pos=({},{}) size=({},{}) areas={} -> ({},{})\n",
      position->x, position->y, size->width, size->height, describe_work_areas(areas), target->x,
      target->y);
  (void)window.set_position(*target);
}

void place_controller_top_right(host::WindowHost& host, host::Window& window, double width) {
  const std::optional<host::Monitor> primary = host.primary_monitor();
  if (!primary) return;
  // Computed from the primary monitor's width and scale. The window is placed at logical y 0.
  const double x = top_right_x(primary->area.size.width, primary->scale_factor, width);
  (void)window.set_position(host::LogicalPosition{x, 0});
}

double controller_logical_width(host::Window& window) {
  const auto size = window.outer_size();
  // Falls back to kDeckWidth when the host cannot report a size.
  if (!size) return kDeckWidth;
  return size->width / usable_scale(window);
}

bool move_loop_quiet(std::uint64_t last_ms, std::uint64_t now_ms) {
  // The first test keeps the unsigned subtraction from wrapping when a configure was stamped after
  // `now_ms` was read. Example: last 1000, now 1150 is not quiet; now 1200 is quiet.
  return now_ms >= last_ms && now_ms - last_ms >= kMoveLoopQuietMs;
}

void note_controller_configure() {
  // Stamps only while a loop is running, so configures outside a drag do not postpone anything.
  if (controller_in_size_move().load()) move_loop_last_ms().store(steady_ms());
}

namespace {

common::Task<void> call_when_quiet(std::function<void(std::uint64_t)> when_quiet,
                                   std::uint64_t loop) {
  for (;;) {
    co_await common::sleep_for(std::chrono::milliseconds(50));
    if (move_loop_generation().load() != loop) co_return;  // a newer drag owns the loop
    if (!move_loop_quiet(move_loop_last_ms().load(), steady_ms())) continue;
    when_quiet(loop);
    co_return;
  }
}

}  // namespace

void begin_controller_move_loop(std::function<void(std::uint64_t loop)> when_quiet) {
  move_loop_last_ms().store(steady_ms());
  controller_in_size_move().store(true);
  // Each loop gets a new generation starting at 1. Any earlier waiting coroutine sees the mismatch
  // and exits without calling back.
  const std::uint64_t loop = move_loop_generation().fetch_add(1) + 1;
  common::spawn(call_when_quiet(std::move(when_quiet), loop));
}

void end_controller_move_loop(const DeckContext& context, std::uint64_t loop) {
  // A stale loop id is ignored. The exchange ensures only one end call announces, even if two
  // arrive for the same loop.
  if (move_loop_generation().load() != loop) return;
  if (!controller_in_size_move().exchange(false)) return;
  if (const host::WindowPtr window = context.host->get_window(host::kControllerWindow)) {
    announce_controller_grow_dir(context, *window);
  }
}

}  // namespace velmora::helmdeck
