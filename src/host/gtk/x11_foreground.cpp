/*
 * Answers whether the window in front belongs to this process or to a terminal, by asking the X
 * server over a private XCB connection. foreground_is_terminal_or_self opens that connection under
 * the mutex when it first needs it, and keeps it until the connection reports an error. It reads
 * _NET_ACTIVE_WINDOW from the root window, climbs to the frame just below the root, and reads
 * _NET_WM_PID from the client window and then from its frame. The pid is compared with own_pid_,
 * then the WM_CLASS strings of the window and of the frame are checked, and last the process's
 * executable and argv[0] from procfs.
 */
#include "host/gtk/x11_foreground.hpp"

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

namespace velmora::host {
namespace {

// Passes only_if_exists as 0, so the server creates the atom if none has that name; a failed reply
// gives XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, std::string_view name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// A property's bytes; none when the window or the property does not exist.
std::optional<std::vector<std::uint8_t>> property(xcb_connection_t* c, xcb_window_t window,
                                                  xcb_atom_t name, xcb_atom_t type,
                                                  std::uint32_t max_words) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, window, name, type, 0, max_words), nullptr);
  if (reply == nullptr) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  // A reply typed XCB_ATOM_NONE means the property is absent, so `out` stays empty; a property of
  // another type than asked comes back with no value and gives an empty vector instead.
  if (reply->type != XCB_ATOM_NONE) {
    const auto* data = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
    const int length = xcb_get_property_value_length(reply);
    out.emplace(data, data + std::max(0, length));
  }
  std::free(reply);
  return out;
}

std::optional<std::uint32_t> cardinal(xcb_connection_t* c, xcb_window_t window, xcb_atom_t name,
                                      xcb_atom_t type) {
  auto bytes = property(c, window, name, type, 1);
  // Asks for one 32-bit word; anything shorter than four bytes, such as the empty vector from a
  // type mismatch, counts as no value.
  if (!bytes || bytes->size() < 4) return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, bytes->data(), 4);
  return value;
}

// The two WM_CLASS strings (instance and class) of a window.
std::vector<std::string> window_classes(xcb_connection_t* c, xcb_window_t window) {
  std::vector<std::string> out;
  auto bytes = property(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256);
  if (!bytes) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // WM_CLASS is NUL-separated: "a\0b\0" yields "a", then "b", and the text is then empty; without
  // the final NUL, "a\0b" still yields "b" by the npos break.
  while (!text.empty()) {
    const auto end = text.find('\0');
    out.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

bool has_terminal_class(xcb_connection_t* c, xcb_window_t window) {
  for (const std::string& name : window_classes(c, window)) {
    if (is_terminal_class(name)) return true;
  }
  return false;
}

// The ancestor just below the root: the window manager's frame around a client window.
xcb_window_t top_level(xcb_connection_t* c, xcb_window_t window) {
  // Capped at 64 steps, so a tree that never reaches the root cannot loop forever; a failed query
  // returns the window reached so far.
  for (int depth = 0; depth < 64; ++depth) {
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (tree == nullptr) return window;
    const xcb_window_t parent = tree->parent;
    const xcb_window_t root = tree->root;
    std::free(tree);
    if (parent == XCB_WINDOW_NONE || parent == root) return window;
    window = parent;
  }
  return window;
}

}  // namespace

// Owns the XCB connection and disconnects it on destruction; the root window and both atoms are
// looked up once, when it is made.
struct X11ForegroundProbe::Connection {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t net_active_window = XCB_ATOM_NONE;
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;

  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

std::string process_executable(std::uint32_t pid) {
  char buf[4096];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink does not NUL-terminate, so exactly n bytes are taken; a failure or an empty result
  // gives "".
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string process_argv0(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string argv0;
  // cmdline holds the arguments separated by NUL, so reading up to the first NUL yields argv[0].
  if (!in || !std::getline(in, argv0, '\0')) return {};
  return argv0;
}

X11ForegroundProbe::X11ForegroundProbe(std::string display_name, std::uint32_t own_pid)
    : display_name_(std::move(display_name)),
      own_pid_(own_pid != 0 ? own_pid : static_cast<std::uint32_t>(::getpid())) {}

X11ForegroundProbe::~X11ForegroundProbe() = default;

std::optional<bool> X11ForegroundProbe::foreground_is_terminal_or_self() {
  std::lock_guard lock(mutex_);
  // A connection that has failed is dropped so a fresh one is made below; a failed connect returns
  // none and leaves connection_ empty, so the next call tries again.
  if (connection_ && xcb_connection_has_error(connection_->c) != 0) connection_.reset();
  if (!connection_) {
    auto fresh = std::make_unique<Connection>();
    int screen_number = 0;
    fresh->c = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), &screen_number);
    if (xcb_connection_has_error(fresh->c) != 0) return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(fresh->c));
    // Steps to the screen number that xcb_connect chose; if that number is past the last screen,
    // none is returned.
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) return std::nullopt;
    fresh->root = it.data->root;
    fresh->net_active_window = intern(fresh->c, "_NET_ACTIVE_WINDOW");
    fresh->net_wm_pid = intern(fresh->c, "_NET_WM_PID");
    connection_ = std::move(fresh);
  }
  xcb_connection_t* c = connection_->c;

  // Without the window manager's active window nobody can tell what is in front.
  const auto active =
      cardinal(c, connection_->root, connection_->net_active_window, XCB_ATOM_WINDOW);
  // No _NET_ACTIVE_WINDOW at all means no window manager publishes it: none. An active window of
  // NONE means nothing is focused: false.
  if (!active) return std::nullopt;
  const xcb_window_t window = *active;
  if (window == XCB_WINDOW_NONE) return false;
  const xcb_window_t frame = top_level(c, window);

  // _NET_WM_PID may sit on the client window or on its frame; the frame is read only when the
  // client has none.
  std::uint32_t pid = cardinal(c, window, connection_->net_wm_pid, XCB_ATOM_CARDINAL).value_or(0);
  if (pid == 0 && frame != window) {
    pid = cardinal(c, frame, connection_->net_wm_pid, XCB_ATOM_CARDINAL).value_or(0);
  }
  // An active window whose process cannot be found is answered false, not none.
  if (pid == 0) return false;
  if (pid == own_pid_) return true;
  if (has_terminal_class(c, window)) return true;
  if (frame != window && has_terminal_class(c, frame)) return true;
  // The process's own files last: they cost a few system calls.
  return is_terminal_image(process_executable(pid)) || is_terminal_image(process_argv0(pid));
}

}  // namespace velmora::host
