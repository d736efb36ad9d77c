// The Helmdeck window's native side against a recording host: the deck resize with the web
// view's anchoring, the direction announcements, containment with its loop cap, the visibility
// watcher's passes and the five controller commands.
#include "helmdeck/controller_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/engine_cell.hpp"
#include "helmdeck/deck_geometry.hpp"
#include "helmdeck/helmdeck.hpp"
#include "host/window_names.hpp"
#include "shell/session_cells.hpp"
#include "tests/helmdeck/recording_host.hpp"
#include "tests/shell/call_command.hpp"

namespace velmora::helmdeck {
namespace {

using host::Monitor;
using host::PhysicalPosition;
using host::PhysicalRect;
using host::PhysicalSize;
using testing::RecordingHost;
using testing::RecordingWindow;

// Builds a monitor whose full area and work area are given separately, so the work area can stop
// short of the screen's bottom edge; every monitor built here shares the name "m".
Monitor monitor(PhysicalRect area, PhysicalRect work, double scale) {
  Monitor m;
  m.name = "m";
  m.area = area;
  m.work_area = work;
  m.scale_factor = scale;
  return m;
}

// One 1920×1080 screen whose work area ends at 1040, so a window may overhang the bottom by 40
// pixels and still be on the screen; every fixture test starts from this layout.
std::vector<Monitor> one_screen() {
  return {monitor({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0)};
}
// Two such screens side by side, the second starting at x = 1920, so their work areas together
// span x from 0 to 3840.
std::vector<Monitor> two_screens() {
  return {monitor({{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0),
          monitor({{1920, 0}, {1920, 1080}}, {{1920, 0}, {1920, 1040}}, 1.0)};
}

// An engine handle that reports a Chart session and does nothing else; installing it lets a test
// see the reveal refused even while the chart-session flag is clear.
class ChartEngine : public engine::EngineHandles {
 public:
  void signal_stop() override {}
  engine::SessionMode session_mode() const override { return engine::SessionMode::Chart; }
  std::expected<void, std::string> store_drag_candidate(
      std::optional<engine::DragCandidate>) override {
    return {};
  }
};

// Exact match against the recorded call names, so "set_size" does not match a name that merely
// contains it.
bool contains(const std::vector<std::string>& calls, const std::string& name) {
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

// Runs the Helmdeck against a recording host whose window calls can be listed, forgotten or made
// to fail; the deck flags are process-wide atomics, so each test resets them before building its
// own host.
class ControllerWindow : public ::testing::Test {
 protected:
  // Tests that need two screens call make again, which replaces the host and Helmdeck built here.
  void SetUp() override { make(one_screen()); }

  // The flags are cleared before the Helmdeck is attached, so nothing it does while attaching sees
  // a previous test's state.
  void make(std::vector<Monitor> monitors) {
    deck_grows_up().store(false);
    viewport_bottom_anchored().store(false);
    controller_first_show_pending().store(false);
    controller_in_size_move().store(false);
    shell::helmdeck_hidden_by_user().store(false);
    shell::current_session_id().store(0);
    shell::set_chart_session_active(false);
    // Taking the engine handle drops one installed by an earlier test, such as ChartEngine, so it
    // cannot turn the next test's session into a chart.
    engine::take_engine_handle();
    // Every test's clock starts far from the last one's, so the containment cap starts afresh.
    clock_ = base_clock_.fetch_add(1'000'000'000);

    host_ = std::make_unique<RecordingHost>(std::move(monitors));
    // The probe answers true until a test calls set(false), which stands for another program
    // coming to the front.
    probe_ = std::make_shared<host::FixedForegroundProbe>(true);
    // The Helmdeck reads the time through this lambda, so a test moves time only by storing into
    // clock_.
    helmdeck_ = std::make_shared<Helmdeck>(probe_, [this] { return clock_.load(); });
    // Each announcement is kept as its name, a space and its payload as JSON, for example
    // controller-grow-dir "up"; the lock is needed because a move loop's timer announces from its
    // own thread.
    helmdeck_->attach(*host_, [this](std::string_view event, const nlohmann::json& payload) {
      std::lock_guard lock(events_mutex_);
      events_.push_back(std::string(event) + " " + payload.dump());
    });
  }

  void TearDown() override {
    // A move loop's timer may still be announcing on its own thread: detaching waits for it
    // and stops any later one from reaching this fixture.
    helmdeck_->detach();
    // Detaching comes first; only then are the session and engine state cleared, after nothing can
    // announce any more.
    shell::current_session_id().store(0);
    shell::set_chart_session_active(false);
    engine::take_engine_handle();
  }

  // The controller window as the set-up step creates and prepares it.
  RecordingWindow& controller() {
    // The first call creates the window; a test that never calls this has no controller window at
    // all, which is how the not-found paths are reached.
    if (auto w = host_->window(host::kControllerWindow)) return *w;
    // A default config is used if the generated app context lists no window with the controller
    // label.
    host::WindowConfig config;
    for (const auto& c : shell::generated_app_context().windows) {
      if (c.label == host::kControllerWindow) config = c;
    }
    EXPECT_TRUE(host_->create_window(config));
    auto w = host_->window(host::kControllerWindow);
    // Preparation installs the viewport and collapses the deck, and forget then clears those
    // calls, so a test's call list holds only what happened after set-up.
    helmdeck_->prepare_controller(*w);
    w->forget();
    return *w;
  }

  // Puts the window somewhere as the user would (not through the deck code).
  void move_to(PhysicalPosition p) { ASSERT_TRUE(controller().inner().set_position(p)); }
  // value() throws if the read failed, which ends the test rather than comparing a made-up
  // position.
  PhysicalPosition position() { return controller().inner().outer_position().value(); }
  PhysicalSize size() { return controller().inner().outer_size().value(); }
  std::int32_t webview_top() { return controller().inner().webview_bounds().value().position.y; }

  // Folds success and failure into one string, so a single EXPECT_EQ checks either "up", "down" or
  // "error: " followed by the message.
  std::string resize(double height) {
    auto r = resize_controller_deck(helmdeck_->context(), kDeckWidth, height);
    return r ? *r : "error: " + r.error();
  }

  // Static so that it outlives each fixture and keeps climbing across the whole run.
  static inline std::atomic<std::uint64_t> base_clock_{1'700'000'000'000};
  std::atomic<std::uint64_t> clock_{0};
  std::unique_ptr<RecordingHost> host_;
  std::shared_ptr<host::FixedForegroundProbe> probe_;
  std::shared_ptr<Helmdeck> helmdeck_;
  // Returns a copy taken under the lock, so a caller can read it while the timer thread may still
  // append.
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }
  std::mutex events_mutex_;
  std::vector<std::string> events_;
};

// 414 is the viewport height at 96 DPI and 74 the collapsed height, so the window shows only part
// of its web view.
TEST_F(ControllerWindow, PreparationInstallsTheViewportAndCollapsesTheDeck) {
  RecordingWindow& w = controller();
  EXPECT_TRUE(controller_viewport_installed(w));
  EXPECT_EQ(viewport_height().load(), 414);
  EXPECT_EQ(size(), (PhysicalSize{950, 74}));
  // Growing down, the top 74 pixels of the 414-pixel web view show.
  EXPECT_EQ(controller().inner().webview_bounds().value(), (PhysicalRect{{0, 0}, {950, 414}}));
  EXPECT_FALSE(deck_grows_up().load());
}

// Worked numbers: collapsed at y = 900 the bottom edge is 974, and opening to 414 keeps it, giving
// 974 − 414 = 560.
TEST_F(ControllerWindow, AGrowHalfAppliedByTheWindowManagerIsNotCorrected) {
  RecordingWindow& w = controller();
  move_to({40, 900});
  EXPECT_EQ(resize(74), "up");
  EXPECT_EQ(resize(414), "up");
  EXPECT_EQ(position(), (PhysicalPosition{40, 560}));
  // The window manager reports the new size at the old place first: 900 + 414 runs off the
  // work area, but the place is on its way, so nothing is corrected.
  move_to({40, 900});
  w.forget();
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(position(), (PhysicalPosition{40, 900}));
  EXPECT_FALSE(contains(w.calls(), "set_position"));
  // Put off the screen anywhere else at that size, it is brought back at once.
  move_to({40, 950});
  contain_controller_window(helmdeck_->context(), w);
  // Corrected to 1040 − 414 = 626, the lowest top that keeps the opened deck inside the work area.
  EXPECT_EQ(position(), (PhysicalPosition{40, 626}));
}

// Collapsed at y = 900 the deck ends at 974, inside the 1040 work area, but opening it there would
// end at 1314, so it grows up.
TEST_F(ControllerWindow, DeckLowOnTheScreenGrowsUpAndKeepsItsBottomEdge) {
  controller();
  move_to({40, 900});
  EXPECT_EQ(resize(74), "up");
  EXPECT_EQ(position(), (PhysicalPosition{40, 900}));
  // 74 − 414 = −340 moves the web view up, so the window's 74 pixels show the bottom of the page.
  EXPECT_EQ(webview_top(), -340);  // the bottom 74 pixels of the web view show

  controller().forget();
  EXPECT_EQ(resize(414), "up");
  EXPECT_EQ(position(), (PhysicalPosition{40, 560}));  // bottom edge 974 kept
  EXPECT_EQ(size(), (PhysicalSize{950, 414}));
  // Opened, the window is as tall as the web view, so no offset is needed.
  EXPECT_EQ(webview_top(), 0);
  const auto calls = controller().calls();
  EXPECT_TRUE(contains(calls, "set_bounds"));  // moved and resized in one request
  EXPECT_FALSE(contains(calls, "set_size"));

  EXPECT_EQ(resize(74), "up");
  EXPECT_EQ(position(), (PhysicalPosition{40, 900}));
  EXPECT_EQ(webview_top(), -340);
}

// At y = 200 the opened deck ends at 614, inside the work area, so the top stays put and only a
// resize is requested.
TEST_F(ControllerWindow, DeckHighOnTheScreenGrowsDownAndOnlyChangesItsSize) {
  controller();
  move_to({40, 200});
  EXPECT_EQ(resize(74), "down");
  controller().forget();
  EXPECT_EQ(resize(414), "down");
  EXPECT_EQ(position(), (PhysicalPosition{40, 200}));
  EXPECT_EQ(size(), (PhysicalSize{950, 414}));
  EXPECT_FALSE(contains(controller().calls(), "set_bounds"));
  EXPECT_EQ(webview_top(), 0);
}

// A refused resize must leave both flags false and the web view at the top, so a later
// announcement starts from the old state.
TEST_F(ControllerWindow, FailedResizeChangesNeitherTheDirectionNorTheAnchoring) {
  controller();
  move_to({40, 900});
  controller().fail("set_size", "the window manager refused");
  EXPECT_EQ(resize(74), "error: the window manager refused");
  EXPECT_FALSE(deck_grows_up().load());
  EXPECT_FALSE(viewport_bottom_anchored().load());
  EXPECT_EQ(webview_top(), 0);

  // Decided up, then an expansion whose one-call and two-call paths both fail.
  controller().fail("set_size", "");
  ASSERT_EQ(resize(74), "up");
  controller().fail("set_bounds", "no atomic move");
  controller().fail("set_size", "no resize");
  ::testing::internal::CaptureStderr();
  // Only the second path's error is returned; the first path's failure reaches stderr alone, and
  // the up decision and the −340 anchoring from the collapse stay as they were.
  EXPECT_EQ(resize(414), "error: no resize");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] the atomic rect change failed (no atomic move); using the two-call "
            "path\n");
  EXPECT_TRUE(deck_grows_up().load());
  EXPECT_TRUE(viewport_bottom_anchored().load());
  EXPECT_EQ(webview_top(), -340);
}

// When the one-call move fails, the window must be resized before it is moved; the search for
// set_position starts at set_size to prove that order.
TEST_F(ControllerWindow, FailedOneCallMoveFallsBackToSizeThenPosition) {
  controller();
  move_to({40, 900});
  ASSERT_EQ(resize(74), "up");
  controller().fail("set_bounds", "no atomic move");
  controller().forget();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(resize(414), "up");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("using the two-call path"),
            std::string::npos);
  EXPECT_EQ(position(), (PhysicalPosition{40, 560}));
  EXPECT_EQ(size(), (PhysicalSize{950, 414}));
  const auto calls = controller().calls();
  const auto sized = std::find(calls.begin(), calls.end(), "set_size");
  ASSERT_NE(sized, calls.end());
  EXPECT_NE(std::find(sized, calls.end(), "set_position"), calls.end());
}

// No controller() call here, so the host has no controller window.
TEST_F(ControllerWindow, MissingWindowFailsTheResize) {
  EXPECT_EQ(resize(74), "error: controller window not found");
}

// An announcement needs a collapsed deck, no move loop in progress and no minimised window, and is
// sent only when the direction differs from the one last stored.
TEST_F(ControllerWindow, AnnouncementsOnlyForACollapsedIdleDeckAndOnlyOnAChange) {
  RecordingWindow& w = controller();
  move_to({40, 900});
  // At y = 900 the collapsed deck would overrun the work area when opened, so "up" is announced
  // and the web view is anchored at −340.
  announce_controller_grow_dir(helmdeck_->context(), w);
  EXPECT_EQ(events(), (std::vector<std::string>{"controller-grow-dir \"up\""}));
  EXPECT_TRUE(deck_grows_up().load());
  EXPECT_EQ(webview_top(), -340);
  announce_controller_grow_dir(helmdeck_->context(), w);
  EXPECT_EQ(events().size(), 1u);  // unchanged: nothing sent

  move_to({40, 100});
  controller_in_size_move().store(true);
  announce_controller_grow_dir(helmdeck_->context(), w);  // the end of the loop announces
  EXPECT_EQ(events().size(), 1u);
  controller_in_size_move().store(false);
  ASSERT_TRUE(w.inner().minimize());
  announce_controller_grow_dir(helmdeck_->context(), w);
  EXPECT_EQ(events().size(), 1u);
  ASSERT_TRUE(w.inner().unminimize());
  // Back at y = 100 with the loop over and the window restored, the opened deck would fit below,
  // so the direction turns to "down".
  announce_controller_grow_dir(helmdeck_->context(), w);
  EXPECT_EQ(events().back(), "controller-grow-dir \"down\"");

  // A 414-pixel window is open, so moving it low sends nothing and the stored direction stays
  // down.
  ASSERT_TRUE(w.inner().set_size(PhysicalSize{950, 414}));  // open: only a collapsed deck decides
  move_to({40, 900});
  announce_controller_grow_dir(helmdeck_->context(), w);
  EXPECT_EQ(events().size(), 2u);
  EXPECT_FALSE(deck_grows_up().load());
}

// The window's right edge at 3500 + 950 = 4450 passes the union's 3840, so it is moved to 3840 −
// 950 = 2890 and one line records the old place, size, areas and target.
TEST_F(ControllerWindow, ContainmentMovesTheWindowBackAndSaysWhere) {
  make(two_screens());
  RecordingWindow& w = controller();
  move_to({3500, 500});
  ::testing::internal::CaptureStderr();
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] containment correction: pos=(3500,500) size=(950,74) areas=[(0, 0, "
            "1920, 1040), (1920, 0, 1920, 1040)] -> (2890,500)\n");
  EXPECT_EQ(position(), (PhysicalPosition{2890, 500}));

  ::testing::internal::CaptureStderr();
  contain_controller_window(helmdeck_->context(), w);  // inside: no move, no line
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Both kinds of skip log the reason and leave the position as it is.
TEST_F(ControllerWindow, ContainmentSkipsMinimisedAndParkedWindows) {
  RecordingWindow& w = controller();
  move_to({5000, 100});
  ASSERT_TRUE(w.inner().minimize());
  ::testing::internal::CaptureStderr();
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] containment skipped: Minimized (minimized=true, pos=(5000,100))\n");
  ASSERT_TRUE(w.inner().unminimize());
  move_to({-32000, -32000});
  ::testing::internal::CaptureStderr();
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] containment skipped: ParkedPosition (minimized=false, "
            "pos=(-32000,-32000))\n");
  EXPECT_EQ(position(), (PhysicalPosition{-32000, -32000}));
}

// Each of the 16 corrections comes 50 ms after the last, all within 750 ms, and puts the window at
// 1920 − 950 = 970; each prints one line.
TEST_F(ControllerWindow, SixteenCorrectionsPerSecondThenTheCap) {
  RecordingWindow& w = controller();
  const std::uint64_t start = clock_.load();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 16; ++i) {
    clock_.store(start + static_cast<std::uint64_t>(i) * 50);
    move_to({5000, 100});
    contain_controller_window(helmdeck_->context(), w);
    EXPECT_EQ(position(), (PhysicalPosition{970, 100})) << i;
  }
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 16);
  // The seventeenth, at 999 ms, is refused: the window stays at x = 5000 and one line says the cap
  // tripped.
  clock_.store(start + 999);
  move_to({5000, 100});
  ::testing::internal::CaptureStderr();
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] containment loop cap tripped: 16 corrections in 1000ms; refusing to "
            "correct until the window expires\n");
  EXPECT_EQ(position(), (PhysicalPosition{5000, 100}));

  clock_.store(start + 1000);  // 1,000 ms after the window's first correction
  contain_controller_window(helmdeck_->context(), w);
  EXPECT_EQ(position(), (PhysicalPosition{970, 100}));
}

// ---- the visibility watcher ----

class VisibilityWatcher : public ControllerWindow {
 protected:
  void pass() { helmdeck_->visibility_pass(state_); }
  bool visible() { return controller().inner().is_visible().value(); }
  WatcherState state_;
};

// No session id has been stored, so the pass hides a shown deck and records it as not shown.
TEST_F(VisibilityWatcher, WithoutASessionTheDeckIsHidden) {
  ASSERT_TRUE(controller().inner().show());
  pass();
  EXPECT_FALSE(visible());
  EXPECT_FALSE(state_.shown);
}

// A session beginning (id 0 to 7) clears the user's hide, places the deck once at the top right
// and resets its zoom to 1.0.
TEST_F(VisibilityWatcher, ASessionClearsTheUsersHideAndPlacesTheDeckOnce) {
  controller();
  shell::helmdeck_hidden_by_user().store(true);
  move_to({100, 600});
  shell::current_session_id().store(7);
  pass();
  EXPECT_FALSE(shell::helmdeck_hidden_by_user().load());
  EXPECT_TRUE(visible());
  EXPECT_EQ(position(), (PhysicalPosition{958, 0}));  // 1920 − 950 − 12
  EXPECT_EQ(controller().zoom(), 1.0);
  EXPECT_FALSE(controller_first_show_pending().load());

  // Another program in front: hidden; back: shown again where it was, zoom reset again.
  move_to({300, 300});
  // The probe now says another program is in front, so the pass hides the deck.
  probe_->set(false);
  pass();
  EXPECT_FALSE(visible());
  probe_->set(true);
  controller().forget();
  pass();
  EXPECT_TRUE(visible());
  EXPECT_EQ(position(), (PhysicalPosition{300, 300}));
  EXPECT_TRUE(contains(controller().calls(), "set_zoom"));

  // Shown and visible: no window command at all.
  controller().forget();
  pass();
  // In a steady state the pass only queries the window: every recorded call name starts with is_.
  for (const std::string& call : controller().calls()) {
    EXPECT_TRUE(call.starts_with("is_")) << call;
  }
}

// Only a change from 0 counts as a new session, so going from 7 to 8 neither clears the user's
// hide nor places the deck again.
TEST_F(VisibilityWatcher, ASessionIdChangingWithoutZeroIsNotANewSession) {
  controller();
  shell::current_session_id().store(7);
  pass();
  ASSERT_TRUE(visible());
  shell::helmdeck_hidden_by_user().store(true);
  move_to({300, 300});
  shell::current_session_id().store(8);
  pass();
  EXPECT_TRUE(shell::helmdeck_hidden_by_user().load());
  EXPECT_FALSE(visible());
  shell::helmdeck_hidden_by_user().store(false);
  pass();
  EXPECT_EQ(position(), (PhysicalPosition{300, 300}));  // not placed again
}

// A shown deck found minimised is restored rather than shown anew.
TEST_F(VisibilityWatcher, AMinimisedDeckIsRestored) {
  controller();
  shell::current_session_id().store(7);
  pass();
  ASSERT_TRUE(controller().inner().minimize());
  pass();
  EXPECT_FALSE(controller().inner().is_minimized().value());
  EXPECT_TRUE(visible());
}

TEST_F(VisibilityWatcher, AChartSessionKeepsTheDeckHidden) {
  controller();
  shell::current_session_id().store(7);
  shell::set_chart_session_active(true);
  pass();
  EXPECT_FALSE(visible());
}

TEST_F(VisibilityWatcher, ARevealWithoutASessionIsUndoneByTheNextPass) {
  controller();
  ASSERT_TRUE(controller().inner().show());  // as a reveal leaves it
  pass();
  EXPECT_FALSE(visible());
}

// With its size unreadable the placement assumes the deck width, still giving 1920 − 950 − 12 =
// 958; the zoom failure is logged and the deck is shown anyway.
TEST_F(VisibilityWatcher, FirstShowWithoutASizeAssumesTheDeckWidthAndAZoomFailureIsSaid) {
  controller();
  controller().fail("outer_size", "no size");
  controller().fail("set_zoom", "no zoom here");
  shell::current_session_id().store(7);
  ::testing::internal::CaptureStderr();
  pass();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[controller] set_zoom(1.0) failed: no zoom here; the frontend CSS-zoom shield will "
            "compensate\n");
  EXPECT_EQ(position(), (PhysicalPosition{958, 0}));
  EXPECT_TRUE(visible());
}

// Without a window the pass still records session 7 and marks the first show pending, so the
// placement waits for a window to exist.
TEST_F(VisibilityWatcher, NoControllerWindowEndsThePass) {
  shell::current_session_id().store(7);
  pass();  // nothing to show; the session still counts as begun
  EXPECT_EQ(state_.last_session_id, 7u);
  EXPECT_TRUE(controller_first_show_pending().load());
}

// ---- the commands ----

class ControllerCommands : public ControllerWindow {
 protected:
  void SetUp() override {
    ControllerWindow::SetUp();
    dispatcher_ = std::make_unique<shell::Dispatcher>([](std::function<void()> task) { task(); });
    helmdeck_->register_commands(*dispatcher_);
  }
  velmora::testing::CallResult run(const std::string& name, shell::Json args = nullptr) {
    return velmora::testing::call_command(*dispatcher_, name, std::move(args));
  }
  std::unique_ptr<shell::Dispatcher> dispatcher_;
};

// A chart session is recognised either by the flag or by the engine handle's session mode; either
// way the user's hide stays set.
TEST_F(ControllerCommands, RevealIsRefusedDuringAChartSession) {
  controller();
  shell::helmdeck_hidden_by_user().store(true);
  shell::set_chart_session_active(true);
  auto r = run("reveal_controller_window");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "Floating Helmdeck is unavailable while a Chart session is active.");
  EXPECT_TRUE(shell::helmdeck_hidden_by_user().load());

  shell::set_chart_session_active(false);  // the flag is clear, but the engine runs a chart
  engine::install_engine_handles(std::make_shared<ChartEngine>());
  r = run("reveal_controller_window");
  EXPECT_EQ(r.body, "Floating Helmdeck is unavailable while a Chart session is active.");
  EXPECT_TRUE(shell::helmdeck_hidden_by_user().load());
}

// The reveal collapses an open deck from 414 to 74, places it at 958, 0, resets zoom, shows and
// focuses it, and marks the first show pending so the watcher places it again; a command with no
// value answers "null".
TEST_F(ControllerCommands, RevealCollapsesZoomsPlacesShowsAndFocuses) {
  controller();
  move_to({40, 600});
  ASSERT_TRUE(controller().inner().set_size(PhysicalSize{950, 414}));
  shell::helmdeck_hidden_by_user().store(true);
  auto r = run("reveal_controller_window");
  EXPECT_TRUE(r.ok) << r.body;
  EXPECT_EQ(r.body, "null");
  EXPECT_FALSE(shell::helmdeck_hidden_by_user().load());
  EXPECT_TRUE(controller_first_show_pending().load());  // the watcher places it again
  EXPECT_EQ(size(), (PhysicalSize{950, 74}));
  EXPECT_EQ(position(), (PhysicalPosition{958, 0}));
  EXPECT_EQ(controller().zoom(), 1.0);
  EXPECT_TRUE(controller().inner().is_visible().value());
  EXPECT_TRUE(controller().inner().is_focused().value());
}

// With no window, the reveal creates one from the app context's controller config and prepares it
// as controller() does; once creation fails, its message becomes the command's error.
TEST_F(ControllerCommands, RevealCreatesAMissingWindowLikeTheSetUpStep) {
  auto r = run("reveal_controller_window");
  EXPECT_TRUE(r.ok) << r.body;
  const auto created = host_->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].label, "controller");
  EXPECT_EQ(created[0].page, "ui/controller.html");
  EXPECT_EQ(created[0].title, "Velmora Helmdeck");
  EXPECT_EQ(created[0].inner_size, (host::LogicalSize{950, 414}));
  auto w = host_->window("controller");
  EXPECT_TRUE(controller_viewport_installed(*w));
  EXPECT_EQ(viewport_height().load(), 414);
  EXPECT_EQ(w->inner().outer_size().value(), (PhysicalSize{950, 74}));
  EXPECT_TRUE(w->inner().is_visible().value());

  host_->fail_create("no display");
  ASSERT_TRUE(w->inner().destroy());
  r = run("reveal_controller_window");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "no display");
}

// The flag is set before the window is looked up, so the user's hide holds even when the command
// fails.
TEST_F(ControllerCommands, HideSetsTheFlagEvenWithoutAWindow) {
  auto r = run("hide_controller_window");
  EXPECT_EQ(r.body, "controller window not found");
  EXPECT_TRUE(shell::helmdeck_hidden_by_user().load());

  shell::helmdeck_hidden_by_user().store(false);
  ASSERT_TRUE(controller().inner().show());
  r = run("hide_controller_window");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(shell::helmdeck_hidden_by_user().load());
  EXPECT_FALSE(controller().inner().is_visible().value());
  controller().fail("hide", "cannot hide");
  EXPECT_EQ(run("hide_controller_window").body, "cannot hide");
}

// Before any decision the direction is "down"; set_controller_size answers with the direction,
// needs a numeric width and height, and fails without a window.
TEST_F(ControllerCommands, GrowDirectionAndSize) {
  EXPECT_EQ(run("get_controller_grow_dir").body, "\"down\"");
  EXPECT_EQ(run("set_controller_size", {{"width", 950}, {"height", 74}}).body,
            "controller window not found");
  controller();
  move_to({40, 900});
  EXPECT_EQ(run("set_controller_size", {{"width", 950}, {"height", 74}}).body, "\"up\"");
  EXPECT_EQ(run("get_controller_grow_dir").body, "\"up\"");
  EXPECT_EQ(run("set_controller_size", {{"width", 950}, {"height", 414}}).body, "\"up\"");
  // Expanding while up keeps the collapsed deck's bottom edge, 900 + 74 = 974.
  EXPECT_EQ(position().y + static_cast<std::int32_t>(size().height), 974);  // bottom kept
  EXPECT_FALSE(run("set_controller_size", {{"width", 950}}).ok);
  EXPECT_FALSE(run("set_controller_size", {{"width", "wide"}, {"height", 74}}).ok);
}

// Dragging a hidden window is refused without marking a move loop; a shown one marks the loop, and
// announcements wait until its timer ends it.
TEST_F(ControllerCommands, DraggingMarksTheMoveLoopUntilTheWindowRests) {
  EXPECT_EQ(run("start_dragging_controller_window").body, "controller window not found");
  controller();
  EXPECT_FALSE(run("start_dragging_controller_window").ok);  // hidden: nothing to drag
  EXPECT_FALSE(controller_in_size_move().load());
  ASSERT_TRUE(controller().inner().show());
  move_to({40, 900});
  EXPECT_TRUE(run("start_dragging_controller_window").ok);
  EXPECT_TRUE(controller_in_size_move().load());
  announce_controller_grow_dir(helmdeck_->context(), controller());
  EXPECT_TRUE(events().empty());  // waits for the end of the loop
  // 200 ms after the last move the loop ends and the direction is announced.
  for (int i = 0; i < 500 && events().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(controller_in_size_move().load());
  EXPECT_EQ(events(), (std::vector<std::string>{"controller-grow-dir \"up\""}));
  EXPECT_EQ(deck_grows_up().load(), true);
}

// The first argument is the last move's time and the second the time of the check; the loop is
// quiet once 200 ms or more have passed, so 199 is not enough and 200 is.
TEST(MoveLoop, EndsTwoHundredMillisecondsAfterTheLastMove) {
  EXPECT_FALSE(move_loop_quiet(1000, 1000));
  EXPECT_FALSE(move_loop_quiet(1000, 1199));
  EXPECT_TRUE(move_loop_quiet(1000, 1200));
  EXPECT_FALSE(move_loop_quiet(1000, 900));  // a later move than the check
}

}  // namespace
}  // namespace velmora::helmdeck
