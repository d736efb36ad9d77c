#pragma once
// The headless back end: an in-memory model of windows on a configurable screen, for tests and
// for running without a display (the pages are then opened in a browser). It keeps the state a
// desktop would (geometry, maximised, fullscreen, minimised, visibility, always-on-top, focus)
// and delivers the same events, on its main loop thread, after the operation that caused them.
//
// Model rules: windows have no frame (outer = inner); maximising fills the work area of the
// window's monitor and fullscreen the whole monitor, both restored to the earlier geometry;
// size and position set while maximised or fullscreen become the restored geometry; sizes are
// kept within the window's minimum and maximum; start_dragging has no pointer to follow and
// only checks that the window is visible.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/main_loop.hpp"
#include "host/window_host.hpp"

namespace velmora::host {

// Builds the address a window's page is loaded from: (label, page) -> URL.
using PageUrlResolver = std::function<std::string(std::string_view label, std::string_view page)>;

// One 1920 x 1080 monitor at scale 1 with a 40-pixel panel at the bottom.
std::vector<Monitor> default_headless_monitors();

class HeadlessHost final : public WindowHost {
 public:
  // The first monitor is the primary one; an empty list means the default screen.
  explicit HeadlessHost(std::vector<Monitor> monitors = default_headless_monitors(),
                        PageUrlResolver page_url = {});
  ~HeadlessHost() override;

  [[nodiscard]] Result<WindowPtr> create_window(const WindowConfig& config) override;
  WindowPtr get_window(std::string_view label) override;
  std::vector<std::string> labels() override;
  std::vector<Monitor> available_monitors() override;
  std::optional<Monitor> primary_monitor() override;
  void set_event_listener(WindowEventListener listener) override;
  bool post(std::function<void()> task) override;
  bool is_main_thread() const override;
  int run(std::function<void(WindowHost&)> on_ready) override;
  void exit(int exit_code) override;

  // Replaces the screen (as when a monitor is plugged in or removed). Windows keep their place.
  void set_monitors(std::vector<Monitor> monitors);
  // Waits until every event caused so far (and the events those caused) has been delivered.
  // Not on the main thread; fails once the loop has stopped.
  [[nodiscard]] Result<> settle();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::host
