#pragma once
// The Helmdeck's native side as the application sees it: the visibility watcher, the five
// controller window commands and the set-up step's controller slots.
//
// The watcher decides every 150 ms (a plain delay after each pass) whether the deck is to be
// seen: only while an MT5-mode session runs, the user has not hidden it, no chart-mode session
// is active, and this program or the MT5 terminal has the foreground. The first show of a new
// session places it at the top right of the primary monitor.
#include <cstdint>
#include <functional>
#include <memory>

#include "helmdeck/controller_window.hpp"
#include "host/foreground.hpp"
#include "shell/app.hpp"
#include "shell/dispatcher.hpp"

namespace velmora::helmdeck {

// What one watcher keeps between its passes.
struct WatcherState {
  std::uint64_t last_session_id = 0;
  bool shown = false;  // this watcher showed the window and has not hidden it since
};

class Helmdeck : public std::enable_shared_from_this<Helmdeck> {
 public:
  // `now_ms`: the wall clock in milliseconds since 1970 (the containment cap's clock).
  explicit Helmdeck(std::shared_ptr<host::ForegroundProbe> probe,
                    std::function<std::uint64_t()> now_ms = {});

  // Joins the application: its window host and its event channel to every page. Before the
  // set-up step runs and before any command.
  void attach(host::WindowHost& host, shell::EventEmitter emit);
  void attach(shell::App& app) { attach(app.host(), app.emit()); }
  const DeckContext& context() const { return context_; }

  // Fills the set-up step's controller slots: prepare (viewport, deck collapsed to 950 × 74),
  // the watcher, and containment plus direction on every move or resize of the controller.
  void add_services(shell::AppServices& services);
  // reveal_controller_window, hide_controller_window, get_controller_grow_dir,
  // set_controller_size and start_dragging_controller_window (the last replaces the
  // dispatcher's own, to mark the start of the user's move loop).
  void register_commands(shell::Dispatcher& dispatcher);

  // The set-up step's preparation of the controller window.
  void prepare_controller(host::Window& controller);
  // Starts the watcher on the shared runtime; it runs until the process ends.
  void start_watcher();
  // One pass of the watcher. Not on the host's main thread: window work is carried there.
  void visibility_pass(WatcherState& state);

 private:
  std::shared_ptr<host::ForegroundProbe> probe_;
  DeckContext context_;
};

// The line written when the web view's zoom cannot be reset.
void report_zoom_failure(std::string_view error);

}  // namespace velmora::helmdeck
