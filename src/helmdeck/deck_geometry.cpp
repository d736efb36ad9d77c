/*
 * Carries out the Helmdeck's geometry rules as functions over physical pixels that keep no state
 * of their own. Logical lengths are scaled and rounded by to_physical. Positions are widened to
 * 64-bit Box edges for their arithmetic and narrowed back by saturate_i32, so a position plus a
 * size cannot overflow. plan_deck_resize and announced_direction share one test for the upward
 * direction. containment_target clamps first into the union of the work areas, then into the
 * nearest one. admit_correction keeps the rate cap in a CorrectionWindow the caller owns.
 */
#include "helmdeck/deck_geometry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmora::helmdeck {
namespace {

// A scale that is NaN, infinite, zero or negative counts as 1, so sizes scaled by it stay
// meaningful.
double usable_scale(double scale) {
  return std::isfinite(scale) && scale > 0 ? scale : 1.0;
}

// Clamps rather than wraps: 3,000,000,000 becomes 2,147,483,647.
std::int32_t saturate_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Right and bottom are exclusive: a 1920-wide area at x 0 holds x 0 to 1919.
struct Box {
  std::int64_t left, top, right, bottom;
};

Box box_of(const host::PhysicalRect& r) {
  return {r.position.x, r.position.y, r.position.x + static_cast<std::int64_t>(r.size.width),
          r.position.y + static_cast<std::int64_t>(r.size.height)};
}

// `value` limited to lo … hi, or lo when the range is empty (the window is larger than it).
std::int64_t fit(std::int64_t value, std::int64_t lo, std::int64_t hi) {
  // Example: a 1000-wide window in an area from 0 to 1920 gives hi 920, so a window at x 1500
  // lands at 920.
  return hi < lo ? lo : std::clamp(value, lo, hi);
}

}  // namespace

std::uint32_t to_physical(double value) {
  if (std::isnan(value) || value < 0) return 0;
  // std::round takes halves away from zero, so 74 × 1.25 = 92.5 gives 93.
  const double r = std::round(value);
  // The comparison is made in double because converting a value beyond the uint32 range is
  // undefined; anything at or above the maximum is capped.
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return r >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(r);
}

double top_right_x(std::uint32_t monitor_width, double monitor_scale, double deck_width) {
  // Example: a 2560-pixel monitor at scale 2 is 1280 logical pixels wide, so x = 1280 − 950 − 12 =
  // 318; a monitor narrower than the deck plus both margins gives 12.
  const double x = monitor_width / monitor_scale - deck_width - kPlacementMargin;
  return x < kPlacementMargin ? kPlacementMargin : x;
}

std::int32_t viewport_offset(std::int32_t inner_height, std::int32_t view_height,
                             bool bottom_anchored) {
  if (!bottom_anchored) return 0;
  // Example: inner 148 and view 828 give −680, so the web view starts 680 pixels above the
  // window's top and its bottom meets the window's bottom; an inner height at least the view's
  // gives 0.
  const std::int64_t y = static_cast<std::int64_t>(inner_height) - view_height;
  return y < 0 ? saturate_i32(y) : 0;
}

std::optional<std::int32_t> viewport_height_for_dpi(std::uint32_t dpi) {
  if (dpi == 0) return std::nullopt;
  // Example: 144 DPI gives 414 × 144 / 96 = 621.
  const double h = std::round(static_cast<double>(dpi) * kDeckHeight / 96.0);
  if (std::isnan(h) || h <= 0) return std::nullopt;
  // The cap at 4e18 keeps the conversion to int64 defined before saturation narrows the value to
  // int32.
  return saturate_i32(static_cast<std::int64_t>(std::min(h, 4.0e18)));
}

std::optional<WorkArea> work_area_for(std::span<const host::Monitor> monitors,
                                      const std::optional<host::Monitor>& primary,
                                      host::PhysicalPosition position, host::PhysicalSize size) {
  // The centre uses integer halves of the size. Monitors are tried in list order, so a centre on
  // overlapping areas goes to the first of them.
  const std::int64_t cx = position.x + static_cast<std::int64_t>(size.width / 2);
  const std::int64_t cy = position.y + static_cast<std::int64_t>(size.height / 2);
  for (const host::Monitor& m : monitors) {
    const Box b = box_of(m.work_area);
    if (b.left <= cx && cx < b.right && b.top <= cy && cy < b.bottom) {
      return WorkArea{m.work_area, m.scale_factor};
    }
  }
  // A centre outside every work area takes the primary's; with no primary there is none, and
  // plan_deck_resize then lets the deck grow down.
  if (!primary) return std::nullopt;
  return WorkArea{primary->work_area, primary->scale_factor};
}

ResizePlan plan_deck_resize(bool grows_up, double window_scale, host::LogicalSize target,
                            host::PhysicalPosition position, host::PhysicalSize current,
                            const std::optional<WorkArea>& work_area) {
  const double s = usable_scale(window_scale);
  ResizePlan plan;
  // The target is scaled by the window's own factor, while the panel allowance below uses the
  // monitor's factor.
  plan.target = {to_physical(target.width * s), to_physical(target.height * s)};
  // These defaults are the whole plan when there is no work area: the top stays and grows_up is
  // false.
  plan.top = position.y;
  if (!work_area) return plan;  // grows down

  const double m = work_area->scale;
  const std::int64_t y = position.y;
  const std::int64_t th = plan.target.height;
  const std::int64_t ch = current.height;
  const std::int64_t area_top = work_area->area.position.y;
  const std::int64_t area_bottom = area_top + static_cast<std::int64_t>(work_area->area.size.height);
  std::int64_t top = y;
  // The target and the bar are compared in the window's own pixels: one scale for both, so a
  // window whose scale differs from its monitor's still recognises the collapse.
  if (plan.target.height == to_physical(kCollapsedHeight * s)) {
    // Example at scale 1 with a work area from 0 to 1040: a deck open upward at y 500, 414 high,
    // collapses to 74 with its top at 500 + 340 = 840; since 840 + 74 + 340 = 1254 > 1040 and 840
    // − 340 = 500 ≥ 0, it stays up.
    const std::int64_t expand = to_physical(kPanelHeight * m);
    if (grows_up && th < ch) top = y + ch - th;  // the bottom edge stays
    // Up only when opening downward would pass the work area's bottom and the panel still fits
    // above; a deck that fits either way grows down.
    plan.grows_up = top + th + expand > area_bottom && top - expand >= area_top;
  } else {
    // Example: growing up from 74 to 414 at y 840 moves the top to 840 + 74 − 414 = 500, so the
    // bottom stays at 914.
    if (grows_up) top = y + ch - th;  // the bottom edge stays, whether it grows or shrinks
    plan.grows_up = grows_up;
  }
  plan.top = saturate_i32(top);
  return plan;
}

std::optional<bool> announced_direction(double window_scale, host::PhysicalPosition position,
                                        host::PhysicalSize size, const WorkArea& work_area) {
  // An open deck's height differs from the bar's, so only a collapsed deck reaches the same test
  // plan_deck_resize uses, taken at the window's current top.
  if (size.height != to_physical(kCollapsedHeight * usable_scale(window_scale))) {
    return std::nullopt;
  }
  const std::int64_t expand = to_physical(kPanelHeight * work_area.scale);
  const std::int64_t y = position.y;
  const std::int64_t top = work_area.area.position.y;
  const std::int64_t bottom = top + static_cast<std::int64_t>(work_area.area.size.height);
  return y - expand >= top && y + static_cast<std::int64_t>(size.height) + expand > bottom;
}

std::optional<host::PhysicalPosition> containment_target(
    host::PhysicalPosition position, host::PhysicalSize size,
    std::span<const host::PhysicalRect> work_areas) {
  if (work_areas.empty() || size.width == 0 || size.height == 0) return std::nullopt;
  const std::int64_t w = size.width;
  const std::int64_t h = size.height;
  // The union starts from the first area and grows to the bounding box of all of them, which can
  // include gaps that no monitor covers.
  Box all = box_of(work_areas.front());
  for (const host::PhysicalRect& r : work_areas) {
    const Box b = box_of(r);
    all = {std::min(all.left, b.left), std::min(all.top, b.top), std::max(all.right, b.right),
           std::max(all.bottom, b.bottom)};
  }
  // Example: one area 1920 × 1080 at the origin and a 950 × 74 window at (1900, −20) give (970,
  // 0); the centre (1445, 37) lies inside, so that is the answer.
  const std::int64_t x1 = fit(position.x, all.left, all.right - w);
  const std::int64_t y1 = fit(position.y, all.top, all.bottom - h);
  const std::int64_t cx = x1 + w / 2;
  const std::int64_t cy = y1 + h / 2;
  for (const host::PhysicalRect& r : work_areas) {
    const Box b = box_of(r);
    if (b.left <= cx && cx < b.right && b.top <= cy && cy < b.bottom) {
      return host::PhysicalPosition{saturate_i32(x1), saturate_i32(y1)};
    }
  }
  // The centre fell into a gap between monitors: the nearest work area takes the window.
  const Box* nearest = nullptr;
  std::vector<Box> boxes;
  boxes.reserve(work_areas.size());
  for (const host::PhysicalRect& r : work_areas) boxes.push_back(box_of(r));
  std::int64_t best = 0;
  for (const Box& b : boxes) {
    // The distance along an axis is 0 when the centre already lies within the box on that axis;
    // the +1 accounts for the exclusive right and bottom edges. On a tie the earlier area is kept.
    const std::int64_t dx = std::max({b.left - cx, cx + 1 - b.right, std::int64_t{0}});
    const std::int64_t dy = std::max({b.top - cy, cy + 1 - b.bottom, std::int64_t{0}});
    // Squares of screen distances stay far below 2^63.
    const std::int64_t d = dx * dx + dy * dy;
    if (nearest == nullptr || d < best) {
      nearest = &b;
      best = d;
    }
  }
  // Example: areas (0, 0, 1920, 1080) and (1920, 0, 1920, 600), window 950 × 414 at (2500, 900).
  // The union clamp gives (2500, 666), and the centre (2975, 873) lies below the second area. That
  // area is nearest at 274 pixels, so the window goes to (2500, 186).
  const std::int64_t x2 = fit(x1, nearest->left, nearest->right - w);
  const std::int64_t y2 = fit(y1, nearest->top, nearest->bottom - h);
  return host::PhysicalPosition{saturate_i32(x2), saturate_i32(y2)};
}

std::string describe_work_areas(std::span<const host::PhysicalRect> work_areas) {
  std::string out = "[";
  for (std::size_t i = 0; i < work_areas.size(); ++i) {
    const host::PhysicalRect& r = work_areas[i];
    if (i > 0) out += ", ";
    out += fmt::format("({}, {}, {}, {})", r.position.x, r.position.y, r.size.width,
                       r.size.height);
  }
  out += "]";
  return out;
}

bool admit_correction(CorrectionWindow& window, std::uint64_t now_ms) {
  // A clock that went back counts as no elapsed time, so the current window goes on.
  const std::uint64_t elapsed = now_ms > window.start_ms ? now_ms - window.start_ms : 0;
  // Example: a window opened at 5,000 admits up to 16 corrections through 5,999; at 6,000 a new
  // window opens with this correction as its first. A count of 0 always opens a new window.
  if (window.count != 0 && elapsed <= 999) {
    if (window.count >= kMaxCorrectionsPerWindow) return false;
    ++window.count;
    return true;
  }
  window = {now_ms, 1};
  return true;
}

VisibilityStep visibility_step(const VisibilityFacts& f) {
  // Wanted only while in front, not hidden by the user, with a session and no Chart session.
  const bool wanted = f.foreground && !f.hidden_by_user && f.session_id != 0 && !f.chart_session;
  // An unwanted window is hidden when it is either marked shown or actually visible.
  if (!wanted) return f.shown || f.visible ? VisibilityStep::Hide : VisibilityStep::Nothing;
  // Shown, visible and minimised gives a restore; any mismatch between shown and visible gives a
  // full Show.
  if (f.shown && f.visible) return f.minimized ? VisibilityStep::Restore : VisibilityStep::Nothing;
  return VisibilityStep::Show;
}

}  // namespace velmora::helmdeck
