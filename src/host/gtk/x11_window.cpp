/*
 * Asks the X server itself, through Xlib, for the map state of a GDK toplevel, rather than GDK's
 * state, which changes only when events arrive. Both queries return none when the window is null,
 * is not an X11 window, or the server request fails.
 */
#include "host/gtk/x11_window.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velmora::host {

namespace {

std::optional<XWindowAttributes> attributes_of(GdkWindow* window) {
  if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes) == 0) {
    return std::nullopt;
  }
  return attributes;
}

}  // namespace

std::optional<bool> x11_viewable(GdkWindow* window) {
  const auto attributes = attributes_of(window);
  if (!attributes) return std::nullopt;
  return attributes->map_state == IsViewable;
}

std::optional<bool> x11_withdrawn(GdkWindow* window) {
  const auto attributes = attributes_of(window);
  if (!attributes) return std::nullopt;
  // Any map state other than IsUnmapped is not withdrawn.
  if (attributes->map_state != IsUnmapped) return false;
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &root, &parent, &children,
                 &count) == 0) {
    return std::nullopt;
  }
  if (children != nullptr) XFree(children);
  // An unmapped window still inside a reparenting window manager's frame has the frame as its
  // parent, so it counts as withdrawn only once its parent is the root again.
  return parent == root;
}

}  // namespace velmora::host
