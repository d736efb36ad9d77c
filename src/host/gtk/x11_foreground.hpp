#pragma once
// The foreground test on X11: the window manager's active window (_NET_ACTIVE_WINDOW), its
// process (_NET_WM_PID), the WM_CLASS of the window and of its top-level frame, and the
// process's executable and argv[0] from procfs. The terminal runs under Wine on Linux: its
// process is the Wine loader, so argv[0] and the window class (Wine names both after
// "terminal64.exe") are what show it.
//
// It keeps its own connection to the display (XCB, so a window that vanishes between two
// requests is an answer rather than a fatal X error), apart from GTK's.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/foreground.hpp"

namespace velmora::host {

class X11ForegroundProbe final : public ForegroundProbe {
 public:
  // Connects to `display_name` (empty: $DISPLAY) at the first query, and again after the
  // connection broke. `own_pid` 0 means this process.
  explicit X11ForegroundProbe(std::string display_name = {}, std::uint32_t own_pid = 0);
  ~X11ForegroundProbe() override;
  X11ForegroundProbe(const X11ForegroundProbe&) = delete;
  X11ForegroundProbe& operator=(const X11ForegroundProbe&) = delete;

  // None without a display, or when no window manager publishes the active window.
  std::optional<bool> foreground_is_terminal_or_self() override;

  struct Connection;

 private:
  std::mutex mutex_;
  std::string display_name_;
  std::uint32_t own_pid_;
  std::unique_ptr<Connection> connection_;
};

// The executable and argv[0] of a process, from procfs ("" when unreadable).
std::string process_executable(std::uint32_t pid);
std::string process_argv0(std::uint32_t pid);

}  // namespace velmora::host
