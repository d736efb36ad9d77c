/*
 * Ties the Helmdeck window to the application. A Helmdeck object holds the DeckContext passed to
 * the window code and registers the shell services called at window set-up and on configure, along
 * with the page commands. The watch service starts a coroutine that wakes every 150 ms and runs
 * visibility_pass through run_blocking, where visibility_step picks hide, restore or show from the
 * session cells, the foreground probe and the window's state. pass_mutex_ guards the host pointer
 * among detach, the visibility pass and the move-loop callback, which runs on a runtime thread.
 * Until attach sets the host, the services return and the commands reject.
 */
#include "helmdeck/helmdeck.hpp"

#include <chrono>
#include <iostream>

#include "common/runtime.hpp"
#include "common/timer.hpp"
#include "engine/engine_cell.hpp"
#include "helmdeck/deck_geometry.hpp"
#include "host/window_names.hpp"
#include "shell/session_cells.hpp"

namespace velmora::helmdeck {
namespace {

using shell::CommandInvocation;

// The watcher's poll interval: a change in foreground or session reaches the window after about
// this long plus one pass.
constexpr auto kWatchDelay = std::chrono::milliseconds(150);
constexpr std::string_view kChartSessionRefusal =
    "Floating Helmdeck is unavailable while a Chart session is active.";

std::uint64_t wall_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock before 1970 reads as 0 rather than wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

bool chart_session_running() {
  // Either the shell's cell or the engine's own session mode counts; with no engine handle only
  // the shell's cell decides.
  if (shell::chart_session_active()) return true;
  const auto engine = engine::clone_engine_handles();
  return engine && engine->session_mode() == engine::SessionMode::Chart;
}

// The controller window as the set-up step creates it.
host::WindowConfig controller_config() {
  // The set-up step's own config for the controller label wins; the fields below apply only when
  // none is listed.
  for (const host::WindowConfig& config : shell::generated_app_context().windows) {
    if (config.label == host::kControllerWindow) return config;
  }
  host::WindowConfig config;
  config.label = std::string(host::kControllerWindow);
  config.page = std::string(host::kControllerPage);
  config.title = "Velmora Helmdeck";
  config.inner_size = {kDeckWidth, kDeckHeight};
  config.visible = false;
  config.webview_placed = true;
  return config;
}

common::Task<void> watch_controller_visibility(std::shared_ptr<Helmdeck> helmdeck) {
  // The state lives in the coroutine frame, so shown and the last session id carry over between
  // passes; the loop never ends, and its shared_ptr keeps the Helmdeck alive while it runs.
  WatcherState state;
  for (;;) {
    co_await common::sleep_for(kWatchDelay);
    // The lambda captures by reference; each pass is awaited before the loop goes on.
    auto pass = [&helmdeck, &state] { helmdeck->visibility_pass(state); };
    (void)co_await common::run_blocking(std::move(pass));
  }
}

}  // namespace

void report_zoom_failure(std::string_view error) {
  std::cerr << "[controller] set_zoom(1.0) failed: " << error
            << "; the frontend CSS-zoom shield will compensate\n";
}

Helmdeck::Helmdeck(std::shared_ptr<host::ForegroundProbe> probe,
                   std::function<std::uint64_t()> now_ms)
    : probe_(std::move(probe)) {
  // An empty clock function falls back to the wall clock, so context_.now_ms is never empty.
  context_.now_ms = now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(wall_ms);
}

void Helmdeck::attach(host::WindowHost& host, shell::EventEmitter emit) {
  context_.host = &host;
  context_.emit = std::move(emit);
}

void Helmdeck::detach() {
  // Taking the lock makes a visibility pass or move-loop callback that already passed its null
  // check finish before the host is cleared.
  std::lock_guard lock(pass_mutex_);
  context_.host = nullptr;
}

void Helmdeck::add_services(shell::AppServices& services) {
  // Weak captures keep the services from extending the Helmdeck's life; once it is gone they do
  // nothing.
  std::weak_ptr<Helmdeck> weak = weak_from_this();
  services.prepare_controller = [weak](host::Window& controller) {
    if (auto self = weak.lock()) self->prepare_controller(controller);
  };
  services.watch_controller_visibility = [weak] {
    if (auto self = weak.lock()) self->start_watcher();
  };
  services.contain_controller = [weak](host::Window& controller) {
    auto self = weak.lock();
    if (!self || self->context_.host == nullptr) return;
    // The configure is noted first so a running move loop's quiet timer restarts; containment then
    // moves the window back if it left the work areas, and the direction is announced last, from
    // the corrected place.
    note_controller_configure();
    contain_controller_window(self->context_, controller);
    announce_controller_grow_dir(self->context_, controller);
  };
}

void Helmdeck::prepare_controller(host::Window& controller) {
  if (context_.host == nullptr) return;
  install_controller_viewport(*context_.host, controller);
  (void)resize_controller_deck(context_, kDeckWidth, kCollapsedHeight);
}

void Helmdeck::start_watcher() {
  // shared_from_this needs the Helmdeck to be owned by a shared_ptr already; each call spawns one
  // more watcher.
  common::spawn(watch_controller_visibility(shared_from_this()));
}

void Helmdeck::visibility_pass(WatcherState& state) {
  std::lock_guard lock(pass_mutex_);
  if (context_.host == nullptr) return;
  const std::uint64_t session = shell::active_session_id();
  // Only the change from no session to a session counts; a switch straight from one session id to
  // another keeps the user's hide and the placement.
  if (session != 0 && state.last_session_id == 0) {
    // A session has begun: the user's earlier hide no longer holds, and the deck is placed anew.
    shell::helmdeck_hidden_by_user().store(false);
    controller_first_show_pending().store(true);
  }
  state.last_session_id = session;

  VisibilityFacts facts;
  facts.session_id = session;
  facts.hidden_by_user = shell::helmdeck_hidden_by_user().load();
  // With no probe, or a foreground that cannot be read, the window counts as not in front and is
  // hidden.
  facts.foreground = probe_ && probe_->foreground_is_terminal_or_self().value_or(false);
  facts.chart_session = shell::chart_session_active();
  const host::WindowPtr window = context_.host->get_window(host::kControllerWindow);
  if (!window) return;
  facts.shown = state.shown;
  // When visibility cannot be read, it is taken from the watcher's own record.
  facts.visible = window->is_visible().value_or(state.shown);
  facts.minimized = window->is_minimized().value_or(false);

  switch (visibility_step(facts)) {
    case VisibilityStep::Nothing:
      return;
    case VisibilityStep::Hide:
      (void)window->hide();
      state.shown = false;
      return;
    case VisibilityStep::Restore:
      (void)window->unminimize();
      (void)window->show();
      state.shown = true;
      return;
    case VisibilityStep::Show:
      // A zoom failure is reported and the show goes on.
      if (auto zoomed = window->set_zoom(1.0); !zoomed) report_zoom_failure(zoomed.error());
      // exchange reads and clears the pending flag in one step, so each pending request places the
      // window once.
      if (controller_first_show_pending().exchange(false)) {
        place_controller_top_right(*context_.host, *window, controller_logical_width(*window));
      }
      if (facts.minimized) (void)window->unminimize();
      (void)window->show();
      state.shown = true;
      return;
  }
}

void Helmdeck::register_commands(shell::Dispatcher& d) {
  std::weak_ptr<Helmdeck> weak = weak_from_this();
  // The commands run on the host's main thread and never overlap.
  auto with_self = [weak](auto body) {
    // Each handler is wrapped so that a Helmdeck that is gone, or one without a host, rejects
    // before the body runs.
    return [weak, body](CommandInvocation& c) {
      auto self = weak.lock();
      if (!self || self->context_.host == nullptr) {
        return (void)c.reply.reject("controller window not found");
      }
      body(*self, c);
    };
  };

  d.set_handler("reveal_controller_window", with_self([](Helmdeck& self, CommandInvocation& c) {
                  // Refused while either the shell or the engine reports a Chart session.
                  if (chart_session_running()) return (void)c.reply.reject(kChartSessionRefusal);
                  shell::helmdeck_hidden_by_user().store(false);
                  host::WindowHost& host = *self.context_.host;
                  host::WindowPtr window = host.get_window(host::kControllerWindow);
                  if (!window) {
                    // A missing window is created from controller_config; a failed creation
                    // rejects with the host's text.
                    auto created = host.create_window(controller_config());
                    if (!created) return (void)c.reply.reject(created.error());
                    window = *created;
                  }
                  install_controller_viewport(host, *window);
                  (void)resize_controller_deck(self.context_, kDeckWidth, kCollapsedHeight);
                  if (auto zoomed = window->set_zoom(1.0); !zoomed)
                    report_zoom_failure(zoomed.error());
                  // Not taken back here: the watcher places the window again when it next shows it.
                  controller_first_show_pending().exchange(true);
                  // Placed now as well, so the window shows at the top right without waiting for
                  // the watcher's next pass.
                  place_controller_top_right(host, *window, controller_logical_width(*window));
                  if (auto shown = window->show(); !shown)
                    return (void)c.reply.reject(shown.error());
                  (void)window->set_focus();
                  c.reply.resolve(nullptr);
                }));

  d.set_handler("hide_controller_window", [weak](CommandInvocation& c) {
    shell::helmdeck_hidden_by_user().store(true);  // also when the window is missing
    auto self = weak.lock();
    const host::WindowPtr window = self && self->context_.host != nullptr
                                       ? self->context_.host->get_window(host::kControllerWindow)
                                       : nullptr;
    if (!window) return (void)c.reply.reject("controller window not found");
    if (auto hidden = window->hide(); !hidden) return (void)c.reply.reject(hidden.error());
    c.reply.resolve(nullptr);
  });

  d.set_handler("get_controller_grow_dir", [](CommandInvocation& c) {
    // Answers the cell as it stands, without deciding the direction anew.
    c.reply.resolve(direction_text(deck_grows_up().load()));
  });

  d.set_handler("set_controller_size", with_self([](Helmdeck& self, CommandInvocation& c) {
                  const auto args = shell::args_of(c);
                  auto width = args.required<double>("width");
                  if (!width) return (void)c.reply.reject(width.error());
                  auto height = args.required<double>("height");
                  if (!height) return (void)c.reply.reject(height.error());
                  // The reply on success is the direction text, "up" or "down".
                  auto direction = resize_controller_deck(self.context_, *width, *height);
                  if (!direction) return (void)c.reply.reject(direction.error());
                  c.reply.resolve(*direction);
                }));

  d.set_handler(
      "start_dragging_controller_window", with_self([](Helmdeck& self, CommandInvocation& c) {
        const host::WindowPtr window = self.context_.host->get_window(host::kControllerWindow);
        if (!window) return (void)c.reply.reject("controller window not found");
        // The move loop begins only after the host accepted the drag, so a refused drag leaves no
        // loop waiting to end.
        if (auto r = window->start_dragging(); !r) return (void)c.reply.reject(r.error());
        // The loop's end is carried to the main thread while the host is still there.
        begin_controller_move_loop([weak = self.weak_from_this()](std::uint64_t loop) {
          auto helmdeck = weak.lock();
          if (!helmdeck) return;
          // This runs on a runtime thread; the lock keeps detach from clearing the host between
          // the check and the post.
          std::lock_guard lock(helmdeck->pass_mutex_);
          if (helmdeck->context_.host == nullptr) return;
          helmdeck->context_.host->post([weak, loop] {
            // The main-thread task checks again, since the Helmdeck may be gone or detached by the
            // time it runs.
            auto on_main = weak.lock();
            if (on_main && on_main->context_.host != nullptr) {
              end_controller_move_loop(on_main->context_, loop);
            }
          });
        });
        c.reply.resolve(nullptr);
      }));
}

}  // namespace velmora::helmdeck
