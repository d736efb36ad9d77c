#pragma once

#include <gdk/gdk.h>

#include <optional>

namespace velmora::host {

// What the X server says of a toplevel now, asked of the server rather than of GDK, which learns
// of a change only when its event arrives. Nothing when the window is not on X.

// Shown: it and every window around it mapped.
std::optional<bool> x11_viewable(GdkWindow* window);

// Let go of by the window manager: unmapped and back on the root window (a reparenting window
// manager keeps a window in its frame until it has finished with it).
std::optional<bool> x11_withdrawn(GdkWindow* window);

}  // namespace velmora::host
