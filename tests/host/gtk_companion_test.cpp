// companion with the desktop back end on a throw-away X display with a window manager: its two
// start windows as the window manager sees them, the window-state event on the bridge, the
// Helmdeck's close, the end of the process when the Workstation closes, and the tray icon as a
// tray host sees it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "tests/host/bridge_client.hpp"
#include "tests/shell/run_process.hpp"
// X11 last: its macros (None, Status, ...) must not reach the headers above.
#include "tests/host/gtk_desktop.hpp"
#include "tests/host/screen_picture.hpp"

namespace velmora::host::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kMainTitle = "Velmora Simulator MT5 \u2014 Workstation";
constexpr const char* kControllerTitle = "Velmora Helmdeck";

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One companion process on the test desktop, with its own data folders.
class Companion {
 public:
  // `env` adds to or replaces the test's settings (companion takes an empty value as unset).
  explicit Companion(const std::string& tag,
                     std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = velmora::testing::fresh_dir("companion-" + tag);
    fs::permissions(dir_, fs::perms::owner_all);  // it is the runtime folder too: private
    std::vector<std::pair<std::string, std::string>> settings{
        {"VELMORA_HOST", "gtk"},
        {"VELMORA_PRINT_URL", "1"},
        {"APPDATA", dir_.string()},
        {"XDG_RUNTIME_DIR", dir_.string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()}};
    for (const auto& [name, value] : env) {
      std::erase_if(settings, [&](const auto& s) { return s.first == name; });
      settings.emplace_back(name, value);
    }
    process_ = velmora::testing::start_process(COMPANION_EXE, {}, settings, dir_);
  }
  ~Companion() {
    if (!ended_ && process_.pid > 0) {
      ::kill(process_.pid, SIGKILL);
      velmora::testing::wait_process(process_);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool started() const { return process_.pid > 0; }
  pid_t pid() const { return process_.pid; }

  // Waits for the printed Workstation address and takes the bridge's port and token from it.
  bool read_address() {
    static const std::regex kAddress(
        R"(Workstation: http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/ui/index\.html)");
    std::smatch m;
    std::string out;
    const bool found = eventually([&] {
      out = read_text(process_.out_path);
      return std::regex_search(out, m, kAddress);
    });
    if (!found) return false;
    port_ = static_cast<std::uint16_t>(std::stoi(m[1].str()));
    token_ = m[2].str();
    return true;
  }

  // Opens a page connection for a window, as the window's page does.
  std::unique_ptr<Page> open_page(const std::string& label) {
    auto page = std::make_unique<Page>();
    const unsigned status = page->open(port_, "/" + token_ + "/bridge?window=" + label,
                                       {{"Origin", "http://127.0.0.1:" + std::to_string(port_)}});
    if (status != 101) return nullptr;
    page->read();  // hello
    return page;
  }

  // Whether the process has ended, collecting its exit code and output once it has.
  bool has_ended() {
    if (ended_) return true;
    int status = 0;
    if (::waitpid(process_.pid, &status, WNOHANG) != process_.pid) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    err_ = read_text(process_.err_path);
    ended_ = true;
    return true;
  }
  int exit_code() const { return exit_code_; }
  std::string err() const { return ended_ ? err_ : read_text(process_.err_path); }
  std::string trace() const {
    return read_text(dir_ / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log");
  }
  // Sends the signal (SIGTERM unless told) and waits (bounded) for the end of the process;
  // false when it is still running.
  bool terminate(int sig = SIGTERM) {
    ::kill(process_.pid, sig);
    return eventually([&] { return has_ended(); });
  }

 private:
  fs::path dir_;
  velmora::testing::RunningProcess process_;
  std::uint16_t port_ = 0;
  std::string token_;
  bool ended_ = false;
  int exit_code_ = -1;
  std::string err_;
};

// Reads events until one with that name and payload arrives (other frames are skipped).
bool wait_for_event(Page& page, const std::string& event, const Json& payload) {
  for (int frames = 0; frames < 50; ++frames) {
    Json frame;
    try {
      frame = page.read();  // gives up after a few seconds without a frame
    } catch (const std::exception&) {
      return false;
    }
    if (frame.value("kind", "") == "event" && frame.value("event", "") == event &&
        frame["payload"] == payload) {
      return true;
    }
  }
  return false;
}

// Main window up and maximised, its page drawn (more than the bare background on screen).
::Window wait_for_workstation(XProbe& x) {
  ::Window main = 0;
  const bool up = eventually([&] {
    if (main == 0) main = x.find(kMainTitle);
    return main != 0 && x.viewable(main) && x.maximized(main);
  });
  if (!up) return 0;
  const bool drawn = eventually([&] { return x.colours_in(x.geometry(main)) > 2; });
  return drawn ? main : 0;
}

TEST(GtkCompanion, WindowsStatesEventsAndTheCloseOfEachWindow) {
  StandInTrayHost tray(desktop().bus_address());
  Companion app("windows");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_address()) << app.err();
  XProbe x(desktop().display());

  // The Workstation: shown maximised over the whole work area, at least 960 x 640.
  const ::Window main = wait_for_workstation(x);
  ASSERT_NE(main, 0u) << app.err();
  const auto screen = x.root_geometry();
  const auto full = x.geometry(main);
  EXPECT_EQ(full.width, screen.width);
  EXPECT_EQ(full.height, screen.height);
  const auto hints = x.size_hints(main);
  ASSERT_TRUE(hints.min.has_value());
  EXPECT_EQ(*hints.min, std::make_pair(960, 640));
  EXPECT_FALSE(hints.max.has_value());

  // The Helmdeck: created (its page loads) but not shown.
  const ::Window controller = x.find(kControllerTitle);
  ASSERT_NE(controller, 0u);
  EXPECT_FALSE(x.viewable(controller));

  // A picture of the running Workstation, kept with the build: its page drawn on the screen,
  // with the navigation down its left edge (the current screen's accent bar and icon).
  const fs::path shot = fs::path(VELMORA_ARTIFACT_DIR) / "workstation.png";
  const Area window{full.x, full.y, full.width, full.height};
  // Below the window bar (whose logo has the accent colour too), as wide as the collapsed
  // navigation.
  const Area navigation{full.x, full.y + 40, 64, full.height - 40};
  constexpr Rgb kAccent = Rgb::hex(0x39c6a3);
  std::optional<ScreenPicture> picture;
  const bool navigation_drawn = eventually([&] {
    picture = ScreenPicture::take(desktop().display(), shot);
    return picture && picture->count_near(navigation, kAccent, 12) >= 30;
  });
  ASSERT_TRUE(picture) << "no picture of the display";
  EXPECT_TRUE(navigation_drawn) << "no navigation in " << shot;
  EXPECT_GT(picture->colours_in(window), 40u) << shot;

  auto page = app.open_page("main");
  ASSERT_TRUE(page);
  page->listen(1, "main://window-state");

  // The Helmdeck's close button only hides it. The close goes first; the restore after it is
  // handled later by the same loop, so once its event is out the close has been dealt with.
  x.request_close(controller);
  x.request_maximized(main, false);
  ASSERT_TRUE(wait_for_event(*page, "main://window-state", Json{{"maximized", false}}));
  EXPECT_TRUE(x.exists(controller));
  EXPECT_FALSE(x.viewable(controller));
  EXPECT_FALSE(app.has_ended());

  // Restored: 1100 x 720.
  EXPECT_TRUE(eventually([&] {
    const auto g = x.geometry(main);
    return !x.maximized(main) && g.width == 1100 && g.height == 720;
  })) << x.geometry(main).width
      << "x" << x.geometry(main).height;

  // It cannot be made smaller than 960 x 640 (the move shows that the request was handled).
  x.move_resize(main, 40, 30, 500, 300);
  ASSERT_TRUE(eventually([&] {
    const auto g = x.geometry(main);
    return g.x == 40 && g.y == 30;
  }));
  const auto small = x.geometry(main);
  EXPECT_GE(small.width, 960);
  EXPECT_GE(small.height, 640);

  // Maximised again by the window manager: the page hears it.
  x.request_maximized(main, true);
  ASSERT_TRUE(wait_for_event(*page, "main://window-state", Json{{"maximized", true}}));

  // The tray icon: one, active, with its title and menu.
  ASSERT_TRUE(eventually([&] { return !tray.items().empty(); })) << app.err();
  EXPECT_EQ(tray.item_text_property("Status"), "Active");
  EXPECT_EQ(tray.item_text_property("Title"), "Velmora Workstation");
  const auto menu = tray.menu();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0].second, "Open Workstation");
  EXPECT_EQ(menu[1].second, "Quit");

  // Closing the Workstation ends the program with 0, the icon removed once on the way.
  x.request_close(main);
  ASSERT_TRUE(eventually([&] { return app.has_ended(); })) << app.err();
  EXPECT_EQ(app.exit_code(), 0) << app.err();
  EXPECT_TRUE(app.trace().ends_with(" process_exit reason=main_close\n")) << app.trace();
  EXPECT_EQ(tray.items().size(), 1u);
  EXPECT_EQ(tray.statuses(), std::vector<std::string>{"Passive"});
}

TEST(GtkCompanion, TrayMenuOpensTheWorkstationAndQuits) {
  StandInTrayHost tray(desktop().bus_address());
  Companion app("tray");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_address()) << app.err();
  XProbe x(desktop().display());
  const ::Window main = wait_for_workstation(x);
  ASSERT_NE(main, 0u) << app.err();
  ASSERT_TRUE(eventually([&] { return tray.menu().size() == 2; })) << app.err();

  // Hidden into the tray, then back through "Open Workstation".
  auto page = app.open_page("main");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->call(1, "hide_main_window_to_tray")["ok"], true);
  // Unmapped at once; the window manager withdraws it (WM_STATE) a moment later.
  EXPECT_TRUE(eventually([&] { return !x.viewable(main) && x.wm_state(main) == 0; }))
      << "hidden, not minimised: WM_STATE " << x.wm_state(main);
  ASSERT_TRUE(tray.click("Open Workstation"));
  EXPECT_TRUE(eventually([&] { return x.viewable(main); }));

  // With minimise-to-tray on, a minimise by the system ends hidden in the tray instead.
  EXPECT_EQ(page->call(2, "set_tray_preferences",
                       {{"minimizeToTray", true}, {"minimizeOnLaunch", false}})["ok"],
            true);
  XIconifyWindow(x.display(), main, DefaultScreen(x.display()));
  XFlush(x.display());
  EXPECT_TRUE(eventually([&] { return !x.viewable(main) && x.wm_state(main) == 0; }))
      << x.wm_state(main);
  ASSERT_TRUE(tray.click("Open Workstation"));
  EXPECT_TRUE(eventually([&] { return x.viewable(main) && x.wm_state(main) == NormalState; }))
      << "viewable " << x.viewable(main) << ", WM_STATE " << x.wm_state(main);

  // "Quit" removes the icon, then the close of the Workstation ends the program.
  ASSERT_TRUE(tray.click("Quit"));
  ASSERT_TRUE(eventually([&] { return app.has_ended(); })) << app.err();
  EXPECT_EQ(app.exit_code(), 0) << app.err();
  EXPECT_TRUE(app.trace().ends_with(" process_exit reason=main_close\n")) << app.trace();
  EXPECT_EQ(tray.items().size(), 1u);
  EXPECT_EQ(tray.statuses(), std::vector<std::string>{"Passive"});
}

TEST(GtkCompanion, WithoutATrayHostHidingToTheTrayMinimises) {
  Companion app("notray");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_address()) << app.err();
  XProbe x(desktop().display());
  const ::Window main = wait_for_workstation(x);
  ASSERT_NE(main, 0u) << app.err();

  auto page = app.open_page("main");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->call(1, "hide_main_window_to_tray")["ok"], true);
  // Minimised (iconic), so the taskbar can still bring it back.
  EXPECT_TRUE(eventually([&] { return x.wm_state(main) == IconicState; }));
  EXPECT_TRUE(x.net_wm_state(main).contains("_NET_WM_STATE_HIDDEN"));

  ::kill(app.pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return app.has_ended(); }));
  EXPECT_EQ(app.exit_code(), 0) << app.err();
}

TEST(GtkCompanion, VelmoraHostChoosesTheBackEnd) {
  {
    // Forced headless on a desktop: the address for a browser, and no window on the display.
    SCOPED_TRACE("headless");
    Companion app("headless", {{"VELMORA_HOST", "headless"}});
    ASSERT_TRUE(app.read_address()) << app.err();
    auto page = app.open_page("main");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->call(1, "get_main_window_maximized")["value"], true);  // the in-memory window
    XProbe x(desktop().display());
    EXPECT_EQ(x.find(kMainTitle), 0u);
    ::kill(app.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return app.has_ended(); }));
    EXPECT_EQ(app.exit_code(), 0);
  }
  {
    // Chosen by itself when a display is there.
    SCOPED_TRACE("display");
    Companion app("display", {{"VELMORA_HOST", ""}});
    ASSERT_TRUE(app.read_address()) << app.err();
    XProbe x(desktop().display());
    EXPECT_NE(wait_for_workstation(x), 0u);
    ::kill(app.pid(), SIGTERM);
    ASSERT_TRUE(eventually([&] { return app.has_ended(); }));
    EXPECT_EQ(app.exit_code(), 0);
  }
  {
    // Forced onto a display that cannot be opened: a clear failure, not a silent fallback.
    SCOPED_TRACE("no display");
    Companion app("nodisplay", {{"DISPLAY", ":4242"}});
    ASSERT_TRUE(eventually([&] { return app.has_ended(); }));
    EXPECT_EQ(app.exit_code(), 1);
    EXPECT_NE(app.err().find("VELMORA_HOST=gtk, but no X11 display could be opened"),
              std::string::npos)
        << app.err();
  }
}

// SIGINT, SIGTERM and SIGHUP run the exit sequence whichever thread the kernel gives them to: the
// libraries' own threads (JavaScriptCore starts one before main in optimised builds) included.
// The program catches them from the start of main, which its first trace line marks.
TEST(GtkCompanion, SignalsAtAnyMomentAfterStartRunTheExitSequence) {
  struct Moment {
    const char* what;
    std::chrono::milliseconds after_start;
    bool after_workstation;
    int sig;
  } moments[] = {
      {"at once: GTK not started", 0ms, false, SIGTERM},
      {"150 ms: windows being made", 150ms, false, SIGTERM},
      {"600 ms: pages loading", 600ms, false, SIGTERM},
      {"1500 ms, Ctrl+C", 1500ms, false, SIGINT},
      {"600 ms, its terminal window closed", 600ms, false, SIGHUP},
      {"Workstation drawn", 0ms, true, SIGTERM},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    Companion app("signal");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(
        eventually([&] { return app.trace().find(" process_start ") != std::string::npos; }, 30s));
    std::this_thread::sleep_for(m.after_start);
    if (m.after_workstation) {
      XProbe x(desktop().display());
      ASSERT_NE(wait_for_workstation(x), 0u) << app.err();
    }
    ASSERT_TRUE(app.terminate(m.sig)) << app.err();
    EXPECT_EQ(app.exit_code(), 0) << app.err();
    EXPECT_TRUE(app.trace().ends_with(" process_exit reason=main_close\n")) << app.trace();
  }
}

// An open file chooser holds nothing up: an asynchronous command is answered and SIGTERM ends
// the program while it waits for the user.
TEST(GtkCompanion, AnOpenChooserHoldsUpNeitherCommandsNorTheExit) {
  Companion app("chooser");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.read_address()) << app.err();
  XProbe x(desktop().display());
  ASSERT_NE(wait_for_workstation(x), 0u) << app.err();
  auto page = app.open_page("main");
  ASSERT_TRUE(page);

  page->send(
      {{"kind", "invoke"}, {"id", 1}, {"cmd", "pick_file"}, {"args", {{"filterExt", {"zelk"}}}}});
  ASSERT_TRUE(eventually([&] { return x.find_dialog() != 0; })) << app.err();
  auto pending = std::async(std::launch::async, [&page] {
    return page->call(2, "get_download_bounds", {{"symbol", "EURUSD"}});
  });
  if (pending.wait_for(15s) != std::future_status::ready) {
    ::kill(app.pid(), SIGKILL);  // ends the connection, and with it the read
    pending.wait();
    FAIL() << "get_download_bounds was not answered while the chooser was open";
  }
  Json bounds;
  ASSERT_NO_THROW(bounds = pending.get());
  EXPECT_EQ(bounds["id"], 2) << bounds.dump();
  EXPECT_EQ(bounds["ok"], true) << bounds.dump();
  EXPECT_EQ(bounds["value"]["symbol"], "EURUSD") << bounds.dump();
  EXPECT_NE(x.find_dialog(), 0u);  // still open, its call unanswered

  ASSERT_TRUE(app.terminate()) << app.err();
  EXPECT_EQ(app.exit_code(), 0) << app.err();
  EXPECT_TRUE(app.trace().ends_with(" process_exit reason=main_close\n")) << app.trace();
}

}  // namespace
}  // namespace velmora::host::testing
