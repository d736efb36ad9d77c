#pragma once
// The Helmdeck's geometry decisions, in physical pixels and free of any window: where the deck
// is first placed, where the web view sits inside the window, which way the deck grows, and
// where a window that left the work areas is brought back to. The window code feeds them what
// the window host reports and carries their answers out.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/window_host.hpp"

namespace velmora::helmdeck {

// The deck in logical pixels: its width, the bar alone, the panel that opens beside the bar, and
// both together (the web view's height).
inline constexpr double kDeckWidth = 950;
inline constexpr double kCollapsedHeight = 74;
inline constexpr double kPanelHeight = 340;
inline constexpr double kDeckHeight = 414;
// The first placement keeps this far (logical pixels) from the monitor's right edge.
inline constexpr double kPlacementMargin = 12;

// A length in whole physical pixels: rounded half away from zero; below 0 or not a number gives
// 0, above 4,294,967,295 gives 4,294,967,295.
std::uint32_t to_physical(double value);

// The logical x of the first placement: the monitor's width in logical pixels less the deck and
// the margin, at least the margin. (y is 0.)
double top_right_x(std::uint32_t monitor_width, double monitor_scale, double deck_width);

// Top of the web view (height `view_height`) inside a window whose inner area is `inner_height`
// high: 0, except that a deck growing up keeps the web view's bottom on the window's bottom
// while the window is lower than the web view.
std::int32_t viewport_offset(std::int32_t inner_height, std::int32_t view_height,
                             bool bottom_anchored);
// The web view's height at a resolution of `dpi` (96 = scale 1): 414 × dpi / 96 rounded half away
// from zero; none for a DPI of 0 (the height then stays).
std::optional<std::int32_t> viewport_height_for_dpi(std::uint32_t dpi);

// A monitor's work area and scale factor.
struct WorkArea {
  host::PhysicalRect area;
  double scale = 1.0;
  bool operator==(const WorkArea&) const = default;
};

// The work area of the first monitor that holds the window's centre, else the primary's.
std::optional<WorkArea> work_area_for(std::span<const host::Monitor> monitors,
                                      const std::optional<host::Monitor>& primary,
                                      host::PhysicalPosition position, host::PhysicalSize size);

// What a deck resize does.
struct ResizePlan {
  host::PhysicalSize target;  // the new inner size
  std::int32_t top = 0;       // the new top edge (the left edge never changes)
  bool grows_up = false;      // the direction after the resize
  bool operator==(const ResizePlan&) const = default;
};

// The resize of the deck to `target` (logical pixels) from a window at `position` with outer
// size `current`, whose own scale factor is `window_scale`. Only a collapse to the bar decides
// the direction: up when the opened deck would end below the work area and the panel fits
// above; a deck growing up keeps its bottom edge. Without a work area the deck grows down.
ResizePlan plan_deck_resize(bool grows_up, double window_scale, host::LogicalSize target,
                            host::PhysicalPosition position, host::PhysicalSize current,
                            const std::optional<WorkArea>& work_area);

// The direction a collapsed deck at `position` with outer size `size` takes after the user moved
// it; none when the deck is open (only a collapsed deck decides).
std::optional<bool> announced_direction(double window_scale, host::PhysicalPosition position,
                                        host::PhysicalSize size, const WorkArea& work_area);

// Where containment puts a window at `position` with outer size `size`: first inside the union of
// the work areas; then, when its centre lies on none of them, inside the one nearest the centre.
// None when there is no work area or the window has no width or height. The answer may equal
// `position` (nothing to correct).
std::optional<host::PhysicalPosition> containment_target(
    host::PhysicalPosition position, host::PhysicalSize size,
    std::span<const host::PhysicalRect> work_areas);

// The work areas as the correction line lists them: "[(l, t, w, h), (l, t, w, h)]".
std::string describe_work_areas(std::span<const host::PhysicalRect> work_areas);

// The loop cap of containment: at most 16 corrections in a window of 1,000 ms that the first of
// them opens.
struct CorrectionWindow {
  std::uint64_t start_ms = 0;
  std::uint32_t count = 0;
};
inline constexpr std::uint32_t kMaxCorrectionsPerWindow = 16;
// Admits a correction at `now_ms` (milliseconds since 1970; the window moves on) or refuses it
// (the window is left as it was).
bool admit_correction(CorrectionWindow& window, std::uint64_t now_ms);

// What one pass of the visibility watcher does to the window.
enum class VisibilityStep {
  Nothing,
  Hide,     // hidden (and no longer counted as shown)
  Restore,  // shown already but minimised: unminimise and show
  Show,     // zoom reset, first placement when pending, unminimise, show
};
struct VisibilityFacts {
  bool foreground = false;  // this program or the terminal is in front
  bool hidden_by_user = false;
  std::uint64_t session_id = 0;
  bool chart_session = false;
  bool shown = false;  // the watcher showed it last and has not hidden it since
  bool visible = false;
  bool minimized = false;
};
VisibilityStep visibility_step(const VisibilityFacts& facts);

}  // namespace velmora::helmdeck
