/*
 * Tests a window host that is built from a fixed monitor list and a function that makes each
 * page's URL, and that reports window events to one listener. The fixture starts run() on its own
 * thread and blocks until the setup callback has fired. Every test body therefore calls the host
 * from a thread that is not the main thread. The listener copies each event into seen_ under a
 * mutex, and take_events() hands those copies over. The lifecycle tests drive a host or a MainLoop
 * directly, without the fixture.
 */
#include "host/headless_host.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace velmora::host {
namespace {

// One listener call, copied out so it can be checked after the loop has moved on: whose event it
// was, its kind, size and position, and whether the listener ran on the main thread.
struct Seen {
  std::string label;
  WindowEventKind kind;
  PhysicalSize size;
  PhysicalPosition position;
  bool on_main_thread;
};

// Two monitors side by side: a plain one with a bottom panel and a 2x one with a top panel.
std::vector<Monitor> two_monitors() {
  Monitor left{"left", {{0, 0}, {1920, 1080}}, {{0, 0}, {1920, 1040}}, 1.0};
  // The right monitor starts at x = 1920, so any window whose position has x from 1920 up to 4479
  // is on it. Its work area starts 60 px down and is 60 px shorter: 1440 - 60 = 1380.
  Monitor right{"right", {{1920, 0}, {2560, 1440}}, {{1920, 60}, {2560, 1380}}, 2.0};
  return {left, right};
}

// Starts maximised, so its first geometry is the left work area of 1920x1040. The configured
// 1100x720 is what unmaximize() returns to, and 960x640 is the floor that set_size() is clamped
// to.
WindowConfig main_config() {
  WindowConfig c;
  c.label = "main";
  c.page = "ui/index.html";
  c.inner_size = {1100, 720};
  c.min_inner_size = LogicalSize{960, 640};
  c.maximized = true;
  return c;
}

// Hidden, fixed-size and always on top. Its label equals keep_open_, so the fixture's listener
// cancels every close of it.
WindowConfig controller_config() {
  WindowConfig c;
  c.label = "controller";
  c.page = "ui/controller.html";
  c.inner_size = {950, 414};
  c.visible = false;
  c.resizable = false;
  c.always_on_top = true;
  return c;
}

class HeadlessWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HeadlessHost>(
        two_monitors(), [](std::string_view label, std::string_view page) {
          return "page:" + std::string(label) + "/" + std::string(page);
        });
    // The close is cancelled before the event is recorded, so a cancelled CloseRequested still
    // appears in seen_.
    host_->set_event_listener([this](Window& window, WindowEvent& event) {
      if (event.kind() == WindowEventKind::CloseRequested && window.label() == keep_open_) {
        event.prevent_close();
      }
      // The listener runs on the loop thread while take_events() reads seen_ from the test thread,
      // so both sides take this mutex.
      std::lock_guard lock(mutex_);
      seen_.push_back(
          {window.label(), event.kind(), event.size(), event.position(), host_->is_main_thread()});
    });
    // SetUp waits for the setup callback, so no test starts before the loop is running.
    std::promise<void> ready;
    loop_ = std::thread(
        [this, &ready] { exit_code_ = host_->run([&ready](WindowHost&) { ready.set_value(); }); });
    ready.get_future().wait();
  }

  void TearDown() override {
    // exit(0) makes run() return, which lets the join finish.
    host_->exit(0);
    if (loop_.joinable()) loop_.join();
  }

  // settle() must report success before the record is read. std::exchange returns seen_ and leaves
  // it empty, so each call yields only the events recorded since the previous call.
  std::vector<Seen> take_events() {
    EXPECT_TRUE(host_->settle());
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

  // On failure the test is marked failed with the host's error text and nullptr is returned.
  WindowPtr make(const WindowConfig& config) {
    auto created = host_->create_window(config);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : nullptr;
  }

  std::unique_ptr<HeadlessHost> host_;
  std::thread loop_;
  int exit_code_ = -1;
  // The label of the window whose close the fixture's listener cancels.
  std::string keep_open_ = "controller";
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(HeadlessWindows, MaximisedWindowFillsWorkAreaAndRestoresToItsConfiguredSize) {
  WindowPtr main = make(main_config());
  EXPECT_EQ(main->url(), "page:main/ui/index.html");
  EXPECT_EQ(*main->is_maximized(), true);
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1920, 1040}));
  EXPECT_EQ(*main->outer_position(), (PhysicalPosition{0, 0}));
  // Creation delivers no event, so every later take_events() call sees only what the calls in
  // between caused.
  EXPECT_TRUE(take_events().empty()) << "creating a window delivers no event";

  ASSERT_TRUE(main->unmaximize());
  EXPECT_EQ(*main->is_maximized(), false);
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1100, 720}));
  auto events = take_events();
  // Unmaximising keeps the top-left corner at 0,0, so the only event is a Resized to the restore
  // size.
  ASSERT_EQ(events.size(), 1u) << "same corner: only a resize";
  EXPECT_EQ(events[0].kind, WindowEventKind::Resized);
  EXPECT_EQ(events[0].size, (PhysicalSize{1100, 720}));
  EXPECT_TRUE(events[0].on_main_thread);

  // The minimum size holds for programmatic sizes too.
  ASSERT_TRUE(main->set_size(LogicalSize{500, 300}));
  // At scale 1.0, 500x300 lies below the 960x640 minimum on both axes, so both axes are raised to
  // it.
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{960, 640}));

  ASSERT_TRUE(main->set_position(PhysicalPosition{100, 50}));
  ASSERT_TRUE(main->maximize());
  events = take_events();
  std::vector<WindowEventKind> kinds;
  for (const auto& e : events) kinds.push_back(e.kind);
  // These events have built up since the last take: the clamped resize, the move to 100,50, then
  // the maximise, which moves the window back to 0,0 and resizes it to the work area.
  EXPECT_EQ(kinds,
            (std::vector<WindowEventKind>{WindowEventKind::Resized, WindowEventKind::Moved,
                                          WindowEventKind::Moved, WindowEventKind::Resized}));
  EXPECT_EQ(events.back().size, (PhysicalSize{1920, 1040}));

  // Geometry set while maximised is what the window comes back to.
  ASSERT_TRUE(main->set_size(PhysicalSize{1000, 700}));
  // While the window is maximised, set_size only replaces the restore geometry, so there is no
  // event and the visible size stays 1920x1040.
  EXPECT_TRUE(take_events().empty());
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1920, 1040}));
  ASSERT_TRUE(main->unmaximize());
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1000, 700}));
  EXPECT_EQ(*main->outer_position(), (PhysicalPosition{100, 50}));
}

TEST_F(HeadlessWindows, FullscreenCoversTheMonitorAndReturnsToTheStateBefore) {
  WindowPtr main = make(main_config());
  ASSERT_TRUE(main->set_fullscreen(true));
  EXPECT_EQ(*main->is_fullscreen(), true);
  // Fullscreen covers the monitor's full bounds of 1920x1080, including the 40 px panel that the
  // work area leaves out.
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1920, 1080}));
  ASSERT_TRUE(main->set_fullscreen(false));
  EXPECT_EQ(*main->is_maximized(), true) << "leaving fullscreen keeps the maximised state";
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1920, 1040}));
  ASSERT_TRUE(main->unmaximize());
  EXPECT_EQ(*main->inner_size(), (PhysicalSize{1100, 720}));
}

TEST_F(HeadlessWindows, MonitorScaleAndWorkAreasFollowTheWindow) {
  WindowPtr controller = make(controller_config());
  EXPECT_EQ(*controller->is_visible(), false);
  EXPECT_EQ(*controller->is_always_on_top(), true);
  EXPECT_EQ(*controller->scale_factor(), 1.0);

  ASSERT_TRUE(controller->set_position(PhysicalPosition{2200, 200}));
  // x = 2200 lies on the right monitor, so the scale becomes that monitor's 2.0.
  EXPECT_EQ(*controller->scale_factor(), 2.0);
  auto monitor = *controller->current_monitor();
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->name, "right");
  EXPECT_EQ(monitor->work_area, (PhysicalRect{{1920, 60}, {2560, 1380}}));

  // Logical sizes are taken at the scale of the monitor the window is on.
  ASSERT_TRUE(controller->set_size(LogicalSize{950, 74}));
  // At scale 2, the logical 950x74 becomes 1900x148 physical, and inner_size_logical divides it
  // back.
  EXPECT_EQ(*controller->inner_size(), (PhysicalSize{1900, 148}));
  EXPECT_EQ(*inner_size_logical(*controller), (LogicalSize{950, 74}));
  ASSERT_TRUE(controller->set_position(LogicalPosition{1000, 100}));
  // The logical 1000,100 doubles to 2000,200, which is still on the right monitor, so the scale
  // stays 2.
  EXPECT_EQ(*controller->outer_position(), (PhysicalPosition{2000, 200}));
  EXPECT_EQ(*outer_position_logical(*controller), (LogicalPosition{1000, 100}));

  auto monitors = host_->available_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_EQ(host_->primary_monitor()->name, "left");
}

TEST_F(HeadlessWindows, VisibilityMinimiseFocusAndDragging) {
  WindowPtr main = make(main_config());
  WindowPtr controller = make(controller_config());
  EXPECT_EQ(*main->is_focused(), true);
  // start_dragging() fails while the window is hidden and succeeds once it is shown.
  EXPECT_FALSE(controller->start_dragging()) << "a hidden window cannot be dragged";
  ASSERT_TRUE(controller->show());
  ASSERT_TRUE(controller->set_focus());
  // Focusing the controller takes focus away from the main window, which had it since it was
  // created.
  EXPECT_EQ(*main->is_focused(), false);
  EXPECT_TRUE(controller->start_dragging());
  ASSERT_TRUE(main->minimize());
  EXPECT_EQ(*main->is_minimized(), true);
  ASSERT_TRUE(main->maximize());
  EXPECT_EQ(*main->is_minimized(), false) << "maximising brings a minimised window back";
  ASSERT_TRUE(controller->hide());
  EXPECT_EQ(*controller->is_visible(), false);
}

TEST_F(HeadlessWindows, CloseCanBeCancelledOtherwiseTheWindowIsDestroyed) {
  WindowPtr main = make(main_config());
  WindowPtr controller = make(controller_config());

  ASSERT_TRUE(controller->close());
  auto events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, WindowEventKind::CloseRequested);
  // The listener cancelled the close, so only CloseRequested is seen and the lookup still returns
  // the same window object.
  EXPECT_EQ(host_->get_window("controller"), controller) << "a cancelled close keeps the window";

  ASSERT_TRUE(main->close());
  events = take_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, WindowEventKind::CloseRequested);
  EXPECT_EQ(events[1].kind, WindowEventKind::Destroyed);
  EXPECT_EQ(host_->get_window("main"), nullptr);
  EXPECT_EQ(host_->labels(), std::vector<std::string>{"controller"});
  // The test still holds its WindowPtr to the destroyed window, but calls through it now return
  // the error text instead of a value.
  auto gone = main->is_maximized();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "the window has been destroyed");

  // The label is free again, and destroy() skips the close request.
  WindowPtr again = make(main_config());
  // Reusing the label proves the table entry is gone. destroy() delivers only Destroyed, with no
  // CloseRequested before it.
  ASSERT_TRUE(again->destroy());
  events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, WindowEventKind::Destroyed);
}

TEST_F(HeadlessWindows, LabelsAreUniqueAndLookedUpExactly) {
  make(main_config());
  auto twice = host_->create_window(main_config());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a window labelled main already exists");
  // Lookup is exact: a different case or a trailing space finds nothing.
  EXPECT_EQ(host_->get_window("Main"), nullptr);
  EXPECT_EQ(host_->get_window("main "), nullptr);
  EXPECT_NE(host_->get_window("main"), nullptr);
}

TEST_F(HeadlessWindows, ListenerMayUseTheHostAndWorkCanBePosted) {
  WindowPtr main = make(main_config());
  std::promise<bool> maximised_in_listener;
  bool answered = false;
  // This replaces the fixture's listener. The listener asks the window for its state from inside
  // an event. The answered flag sets the promise once, because setting a std::promise twice
  // throws.
  host_->set_event_listener([&](Window& window, WindowEvent& event) {
    if (event.kind() == WindowEventKind::Resized && !answered) {
      answered = true;
      maximised_in_listener.set_value(*window.is_maximized());
    }
  });
  ASSERT_TRUE(main->unmaximize());
  // The listener saw the window already unmaximised when the Resized event reached it.
  EXPECT_FALSE(maximised_in_listener.get_future().get());

  std::promise<bool> on_main;
  // The posted work runs on the loop thread, while the test thread itself is not the main thread.
  ASSERT_TRUE(host_->post([&] { on_main.set_value(host_->is_main_thread()); }));
  EXPECT_TRUE(on_main.get_future().get());
  EXPECT_FALSE(host_->is_main_thread());

  bool ran_on_main = false;
  ASSERT_TRUE(host_->run_on_main([&] { ran_on_main = host_->is_main_thread(); }));
  // ran_on_main is read straight after the call with no other synchronisation, so this relies on
  // run_on_main returning only after the work has run.
  EXPECT_TRUE(ran_on_main);
}

TEST(HeadlessHostLifecycle, SetupRunsFirstOnTheMainThreadAndExitEndsTheLoop) {
  HeadlessHost host;
  // Before run() the setup phase works directly on the calling thread.
  WindowConfig early;
  early.label = "early";
  // Before run(), create_window and hide work directly on the calling thread.
  ASSERT_TRUE(host.create_window(early));
  WindowPtr window = host.get_window("early");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->hide());

  bool ready_on_main = false;
  std::vector<std::string> order;
  host.post([&] { order.push_back("posted"); });
  int code = host.run([&](WindowHost& h) {
    ready_on_main = h.is_main_thread();
    order.push_back("ready");
    h.post([&h] { h.exit(7); });
  });
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ready_on_main);
  // The setup callback runs before work posted before run(). The exit posted from inside the
  // callback runs after both, and its 7 becomes run()'s return value.
  EXPECT_EQ(order, (std::vector<std::string>{"ready", "posted"}));
  auto after = window->show();
  ASSERT_FALSE(after);
  // Once the loop has stopped, window calls fail with kLoopStoppedText, post() returns false, and
  // run_on_main fails without running its work.
  EXPECT_EQ(after.error(), kLoopStoppedText);
  EXPECT_FALSE(host.post([] {}));
  bool ran = false;
  auto late = host.run_on_main([&] { ran = true; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "the window host has exited");
  EXPECT_FALSE(ran);
}

TEST(HeadlessHostLifecycle, CallsWaitingOnTheLoopFailWhenItStops) {
  MainLoop loop;
  std::thread runner([&] { loop.run(); });
  // run_sync waits for the loop thread and returns the function's value.
  auto value = loop.run_sync([] { return 41 + 1; });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  // An exception thrown by the work comes back as an error carrying its what() text.
  auto thrown = loop.run_sync([]() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "boom");
  loop.quit(0);
  runner.join();
  // After quit() and the join, run_sync fails with kLoopStoppedText.
  auto late = loop.run_sync([] { return 1; });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kLoopStoppedText);
}

}  // namespace
}  // namespace velmora::host
