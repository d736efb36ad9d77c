#pragma once
// The Helmdeck window's native side: the web view kept at the full deck height inside the window
// (the viewport), the deck's resize and grow direction, its containment inside the work areas,
// its first placement and the user's move loop. Everything here runs on the window host's main
// thread, except where a function says otherwise.
//
// The web view's place is worked out here (950 × 414 at the grow direction's offset); the GTK
// host gives the view only the part of it inside the window, as WebKitGTK draws nothing of a
// view that reaches past its window. On X11 the window manager's move loop has no begin and end
// messages, so the loop is taken as begun when a drag starts and as ended 200 ms after the last
// move or resize of the window.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "host/window_host.hpp"

namespace velmora::helmdeck {

// The direction event, sent to every web view with the JSON string "up" or "down" when the
// direction changes.
inline constexpr std::string_view kGrowDirEvent = "controller-grow-dir";

// What the window code needs of the application: its windows, its event channel to the pages
// and the wall clock of the containment cap (milliseconds since 1970).
struct DeckContext {
  host::WindowHost* host = nullptr;
  std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
  std::function<std::uint64_t()> now_ms;
};

// Process-wide cells of the Helmdeck window.
// Set when a session begins and by a reveal; taken by the watcher when it shows the window,
// which then places it at the top right of the primary monitor.
std::atomic<bool>& controller_first_show_pending();
// The direction last decided: true = up. "down" before any decision.
std::atomic<bool>& deck_grows_up();
// The web view is pinned to the window's bottom edge (the deck grows up).
std::atomic<bool>& viewport_bottom_anchored();
// The web view's height in physical pixels (the full deck); 0 before the viewport is installed.
std::atomic<std::int32_t>& viewport_height();
// True during the user's move of the window.
std::atomic<bool>& controller_in_size_move();

// "up" or "down".
std::string_view direction_text(bool up);

// Keeps the controller's web view at the window's current inner height (the full deck: the
// window is 414 logical pixels high when this runs) and gives it its place by the grow
// direction from here on. Does nothing when already installed on this window; a failure prints
// "[controller] viewport not installed: {}; the webview resizes with the window".
void install_controller_viewport(host::WindowHost& host, host::Window& window);
// Whether the viewport is installed on `window`.
bool controller_viewport_installed(const host::Window& window);
// Places the web view again after a change of direction (no-op when not installed).
void reposition_controller_viewport(host::Window& window);

// Resizes the deck to `width` × `height` logical pixels and answers the direction ("up" or
// "down"), or the failure text. A collapse to the bar decides the direction afresh; a deck that
// grows up keeps its bottom edge. The direction cell and the web view's anchoring change
// together, or neither does when the resize fails.
[[nodiscard]] std::expected<std::string, std::string> resize_controller_deck(
    const DeckContext& context, double width, double height);

// After the collapsed deck was moved or resized: decides the direction for its new place and
// tells the pages when it changed. Waits while the user's move loop runs.
void announce_controller_grow_dir(const DeckContext& context, host::Window& window);

// Brings the window back inside the work areas when it left them (at most 16 corrections per
// second; re-entry returns at once).
void contain_controller_window(const DeckContext& context, host::Window& window);

// Moves the window to the top right of the primary monitor, `width` logical pixels wide.
void place_controller_top_right(host::WindowHost& host, host::Window& window, double width);
// The window's outer width in logical pixels; 950 when it cannot be read.
double controller_logical_width(host::Window& window);

// The user's move loop: begun when a drag of the window starts; every move or resize of the
// window during it is noted; 200 ms after the last one `when_quiet` is called with the loop's
// number, on a runtime thread, to carry end_controller_move_loop to the main thread.
void begin_controller_move_loop(std::function<void(std::uint64_t loop)> when_quiet);
void note_controller_configure();
// Ends the loop `loop` (unless a newer drag began one since) and announces the direction.
void end_controller_move_loop(const DeckContext& context, std::uint64_t loop);
// Whether a loop whose last move or resize was at `last` has ended at `now`.
bool move_loop_quiet(std::uint64_t last_ms, std::uint64_t now_ms);

}  // namespace velmora::helmdeck
