// The Helmdeck on a throw-away X display with a window manager: the real controller window
// collapsing to its bar and opening to the full deck in both directions, with its web view kept
// at the deck's height, and the X11 foreground probe finding stand-in terminal windows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "helmdeck/controller_window.hpp"
#include "helmdeck/deck_geometry.hpp"
#include "helmdeck/helmdeck.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/x11_foreground.hpp"
#include "host/window_names.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"
// X11 last: its macros (None, Status, ...) must not reach the headers above.
#include "tests/host/gtk_desktop.hpp"

namespace velmora::host::testing {
namespace {

namespace fs = std::filesystem;
using helmdeck::Helmdeck;

::testing::Environment* const kDesktop =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

constexpr const char* kControllerTitle = "Velmora Helmdeck";

WindowConfig controller_config() {
  for (const WindowConfig& c : shell::generated_app_context().windows) {
    if (c.label == kControllerWindow) return c;
  }
  ADD_FAILURE() << "no controller window in the application context";
  return {};
}

class ControllerOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gtk("companion-test")); }

  void SetUp() override {
    helmdeck::deck_grows_up().store(false);
    helmdeck::viewport_bottom_anchored().store(false);
    host_ = std::make_unique<GtkHost>();
    x_ = std::make_unique<XProbe>(desktop().display());
    helmdeck_ = std::make_shared<Helmdeck>(std::make_shared<FixedForegroundProbe>(true));
    helmdeck_->attach(*host_, [](std::string_view, const nlohmann::json&) {});
  }
  void TearDown() override {
    host_.reset();
    x_.reset();
  }

  // Runs the host's loop on this thread and `steps` on a worker; the loop ends after them.
  void drive(const std::function<void()>& steps) {
    std::thread worker;
    const int code = host_->run([&](WindowHost& h) {
      auto created = h.create_window(controller_config());
      ASSERT_TRUE(created) << created.error();
      helmdeck_->prepare_controller(**created);  // the set-up step, on the main thread
      worker = std::thread([&] {
        steps();
        host_->exit(7);
      });
    });
    worker.join();
    EXPECT_EQ(code, 7);
  }

  std::string resize(double height) {
    std::string out;
    // The deck's code runs on the host's main thread, as the commands do.
    EXPECT_TRUE(host_->run_on_main_now([&] {
      auto r = helmdeck::resize_controller_deck(helmdeck_->context(), helmdeck::kDeckWidth, height);
      out = r ? *r : "error: " + r.error();
    }));
    return out;
  }

  // The window's geometry as the X server has it, once it is (x, y, height).
  bool settles_at(::Window w, int x, int y, int height) {
    return eventually([&] {
      const auto g = x_->geometry(w);
      return g.x == x && g.y == y && g.width == 950 && g.height == height;
    });
  }
  // The web view's top inside the window, once it is `y` (GTK lays the window out after the
  // X server reports its new size).
  bool webview_settles_at(Window& window, std::int32_t y) {
    const bool settled = eventually([&] {
      auto r = window.webview_bounds();
      return r && r->position.y == y && r->size == PhysicalSize{950, 414};
    });
    if (!settled) {
      auto r = window.webview_bounds();
      if (r) {
        ADD_FAILURE() << "web view at (" << r->position.x << ", " << r->position.y << ") "
                      << r->size.width << "x" << r->size.height;
      }
    }
    return settled;
  }
  std::string geometry_text(::Window w) {
    const auto g = x_->geometry(w);
    return fmt::format("({}, {}) {}x{}", g.x, g.y, g.width, g.height);
  }

  std::unique_ptr<GtkHost> host_;
  std::unique_ptr<XProbe> x_;
  std::shared_ptr<Helmdeck> helmdeck_;
};

TEST_F(ControllerOnDesktop, TheDeckOpensAndCollapsesInBothDirections) {
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->show());
    ::Window w = 0;
    ASSERT_TRUE(eventually([&] {
      if (w == 0) w = x_->find(kControllerTitle);
      return w != 0 && x_->viewable(w);
    }));
    ASSERT_TRUE(helmdeck::controller_viewport_installed(*controller));
    EXPECT_EQ(helmdeck::viewport_height().load(), 414);

    // Low on a 1000-pixel screen: the deck grows up, its bottom edge staying at 874.
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 800}));
    ASSERT_TRUE(settles_at(w, 100, 800, 74)) << geometry_text(w);
    EXPECT_EQ(resize(74), "up");
    EXPECT_TRUE(webview_settles_at(*controller, -340));
    EXPECT_EQ(resize(414), "up");
    EXPECT_TRUE(settles_at(w, 100, 460, 414)) << geometry_text(w);
    EXPECT_TRUE(webview_settles_at(*controller, 0));
    EXPECT_EQ(resize(74), "up");
    EXPECT_TRUE(settles_at(w, 100, 800, 74)) << geometry_text(w);
    EXPECT_TRUE(webview_settles_at(*controller, -340));

    // High on the screen: down, the top edge staying.
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 100}));
    ASSERT_TRUE(settles_at(w, 100, 100, 74)) << geometry_text(w);
    EXPECT_EQ(resize(74), "down");
    EXPECT_TRUE(webview_settles_at(*controller, 0));
    EXPECT_EQ(resize(414), "down");
    EXPECT_TRUE(settles_at(w, 100, 100, 414)) << geometry_text(w);
    EXPECT_EQ(resize(74), "down");
    EXPECT_TRUE(settles_at(w, 100, 100, 74)) << geometry_text(w);

    // A picture of the collapsed deck, for people.
    const char* dir = std::getenv("E2E_ARTIFACTS_DIR");
    const fs::path out = fs::path(dir != nullptr ? dir : VELMORA_ARTIFACT_DIR);
    std::error_code ec;
    fs::create_directories(out, ec);
    const std::string shot = "import -display " + desktop().display() + " -window root " +
                             (out / "helmdeck-collapsed.png").string() + " 2>/dev/null";
    (void)std::system(shot.c_str());
  });
}

// ---- the foreground probe ----

// A stand-in window started through a link called `program`, with WM_CLASS `window_class`.
class StandIn {
 public:
  StandIn(const fs::path& dir, const std::string& program, const std::string& window_class,
          const std::string& title) {
    link_ = dir / program;
    fs::create_symlink(STANDIN_EXE, link_);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    child_ = Child::spawn({link_.string(), window_class, title},
                          {{"DISPLAY", desktop().display()}}, fds[1]);
    ::close(fds[1]);
    const std::string id = read_line(fds[0], std::chrono::seconds(15));
    ::close(fds[0]);
    if (id.empty()) throw std::runtime_error("the stand-in window did not start");
    window_ = static_cast<::Window>(std::stoul(id));
  }

  ::Window window() const { return window_; }

 private:
  fs::path link_;
  Child child_;
  ::Window window_ = 0;
};

class ForegroundOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override { x_ = std::make_unique<XProbe>(desktop().display()); }

  ::Window active_window() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    ::Window out = 0;
    if (XGetWindowProperty(x_->display(), x_->root(), x_->atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                           XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      if (n == 1) out = reinterpret_cast<::Window*>(data)[0];
      XFree(data);
    }
    return out;
  }

  // Asks the window manager to bring `w` to the front and waits until it reports it there.
  bool bring_to_front(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = x_->atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // on behalf of the user (a pager)
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(x_->display(), x_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XFlush(x_->display());
    return eventually([&] { return active_window() == w; });
  }

  velmora::testing::TempDir dir_;
  std::unique_ptr<XProbe> x_;
};

TEST_F(ForegroundOnDesktop, FindsTheTerminalByItsWindowClassOrItsProgramName) {
  struct Case {
    const char* name;
    const char* program;  // the link it is started through: its argv[0]
    const char* window_class;
    bool terminal;
  } cases[] = {
      {"Wine's terminal", "terminal64.exe", "terminal64.exe", true},
      {"argv[0] alone", "terminal64.exe", "Standin", true},
      {"the class alone", "standin-mq", "MetaQuotes::MetaTrader::5.00", true},
      {"another program", "standin-other", "Standin", false},
  };
  X11ForegroundProbe probe(desktop().display());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_.path() / c.program / c.window_class;
    fs::create_directories(dir);
    StandIn standin(dir, c.program, c.window_class, std::string("Stand-in ") + c.name);
    ASSERT_TRUE(bring_to_front(standin.window()));
    EXPECT_EQ(probe.foreground_is_terminal_or_self(), c.terminal);
  }
}

TEST_F(ForegroundOnDesktop, AWindowOfThisProcessCountsAsSelf) {
  const fs::path dir = dir_.path() / "self";
  fs::create_directories(dir);
  StandIn standin(dir, "standin-self", "Standin", "Stand-in self");
  ASSERT_TRUE(bring_to_front(standin.window()));
  EXPECT_EQ(X11ForegroundProbe(desktop().display()).foreground_is_terminal_or_self(), false);
  // The same window seen by a probe that takes the stand-in's process for its own.
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::uint32_t pid = 0;
  ASSERT_EQ(XGetWindowProperty(x_->display(), standin.window(), x_->atom("_NET_WM_PID"), 0, 1,
                               False, XA_CARDINAL, &type, &format, &n, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  pid = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[0]);
  XFree(data);
  EXPECT_EQ(X11ForegroundProbe(desktop().display(), pid).foreground_is_terminal_or_self(), true);
}

TEST(ForegroundWithoutDisplay, CannotTell) {
  X11ForegroundProbe probe(":99999");
  EXPECT_EQ(probe.foreground_is_terminal_or_self(), std::nullopt);
  FallbackForegroundProbe fallback(std::make_unique<X11ForegroundProbe>(":99999"));
  EXPECT_EQ(fallback.foreground_is_terminal_or_self(), true);
}

}  // namespace
}  // namespace velmora::host::testing
