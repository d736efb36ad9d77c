// The Helmdeck on a throw-away X display with a window manager: the real controller window
// collapsing to its bar and opening to the full deck in both directions, with its web view kept
// at the deck's height, and the X11 foreground probe finding stand-in terminal windows.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "helmdeck/controller_window.hpp"
#include "helmdeck/deck_geometry.hpp"
#include "helmdeck/helmdeck.hpp"
#include "host/assets.hpp"
#include "host/bridge.hpp"
#include "host/gtk/gtk_host.hpp"
#include "host/gtk/x11_foreground.hpp"
#include "host/window_names.hpp"
#include "shell/app.hpp"
#include "shell/session_cells.hpp"
#include "support/temp_dir.hpp"
#include "tests/host/bridge_client.hpp"
#include "tests/shell/run_process.hpp"
// X11 last: its macros (None, Status, ...) must not reach the headers above.
#include "tests/host/gtk_desktop.hpp"
#include "tests/host/screen_picture.hpp"

namespace velmora::host::testing {
namespace {

namespace fs = std::filesystem;
using helmdeck::Helmdeck;

::testing::Environment* const kDesktop =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

constexpr const char* kControllerTitle = "Velmora Helmdeck";

fs::path artifact_dir() {
  const char* dir = std::getenv("E2E_ARTIFACTS_DIR");
  return fs::path(dir != nullptr ? dir : VELMORA_ARTIFACT_DIR);
}

// The BUY button of a deck without a session: the buy colour at the 40 % of a disabled control,
// over the deck's background. The rectangle it covers inside `area`, when the picture shows it.
std::optional<Area> standby_buy_button(const ScreenPicture& picture, Area area) {
  constexpr Rgb kBuy = Rgb::hex(0x2472c8);
  constexpr Rgb kBackground = Rgb::hex(0x131722);
  constexpr Rgb kDisabledBuy{(kBuy.r * 4 + kBackground.r * 6) / 10,
                             (kBuy.g * 4 + kBackground.g * 6) / 10,
                             (kBuy.b * 4 + kBackground.b * 6) / 10};
  // A button's worth of pixels, not a stray anti-aliased edge.
  if (picture.count_near(area, kDisabledBuy, 6) < 400) return std::nullopt;
  return picture.bounds_of(area, kDisabledBuy, 6);
}

// The web view inside `widget`, searched through its children (main thread).
WebKitWebView* web_view_in(GtkWidget* widget) {
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  WebKitWebView* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
    found = web_view_in(GTK_WIDGET(c->data));
  }
  g_list_free(children);
  return found;
}

// The web view of this process's window titled `title` (main thread); null when none shows one.
WebKitWebView* titled_web_view(const char* title) {
  GList* windows = gtk_window_list_toplevels();
  WebKitWebView* found = nullptr;
  for (GList* w = windows; w != nullptr && found == nullptr; w = w->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
    if (t != nullptr && std::string_view(t) == title) found = web_view_in(GTK_WIDGET(w->data));
  }
  g_list_free(windows);
  return found;
}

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
    probe_ = std::make_shared<FixedForegroundProbe>(true);
    helmdeck_ = std::make_shared<Helmdeck>(probe_);
    helmdeck_->attach(*host_, [](std::string_view, const nlohmann::json&) {});
  }
  void TearDown() override {
    helmdeck_->detach();  // a watcher started by a test passes no more over the host
    shell::current_session_id().store(0);
    host_.reset();
    bridge_.reset();
    x_.reset();
  }

  // The windows load the program's own pages, served by a bridge that knows no command (the
  // pages then show their state without a session); the deck's events (its growing direction)
  // reach them as in the program.
  void serve_pages() {
    host::BridgeOptions options;
    options.assets = host::web_assets();
    options.on_command = [](host::Invocation&) { return false; };
    auto started = host::Bridge::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    bridge_ = std::move(*started);
    host_ = std::make_unique<GtkHost>(
        [bridge = bridge_.get()](std::string_view label, std::string_view page) {
          return bridge->page_url(label, page);
        });
    helmdeck_->attach(
        *host_, [bridge = bridge_.get()](std::string_view event, const nlohmann::json& payload) {
          bridge->emit(event, payload);
        });
  }

  // What `script` (an expression) evaluates to in the deck's page, as text; nothing when the
  // page is not there, the script failed or no answer came.
  std::optional<std::string> run_in_deck(const std::string& script) {
    using Answer = std::promise<std::optional<std::string>>;
    auto answer = std::make_shared<Answer>();
    auto future = answer->get_future();
    bool started = false;
    EXPECT_TRUE(host_->run_on_main_now([&] {
      WebKitWebView* view = titled_web_view(kControllerTitle);
      if (view == nullptr) return;
      started = true;
      webkit_web_view_evaluate_javascript(
          view, script.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer>> kept(
                static_cast<std::shared_ptr<Answer>*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
              g_clear_error(&error);
              (*kept)->set_value(std::nullopt);
              return;
            }
            char* text = jsc_value_to_string(value);
            (*kept)->set_value(std::string(text != nullptr ? text : ""));
            g_free(text);
            g_object_unref(value);
          },
          new std::shared_ptr<Answer>(answer));
    }));
    if (!started || future.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return future.get();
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

  // A fresh controller window, which the window manager has never placed, set up as at start.
  void replace_controller() {
    ASSERT_TRUE(host_->get_window(kControllerWindow)->destroy());
    ASSERT_TRUE(eventually([&] { return x_->find(kControllerTitle) == 0; }));
    ASSERT_TRUE(host_->run_on_main_now([&] {
      auto created = host_->create_window(controller_config());
      ASSERT_TRUE(created) << created.error();
      helmdeck_->prepare_controller(**created);
    }));
  }

  // A launch in round `round` of a test: a fresh deck after the first round, the watcher's pass
  // without a session, then the launch's show and its session.
  void launch_deck(int round, helmdeck::WatcherState& state) {
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(replace_controller());
    }
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    shell::current_session_id().store(0);
    helmdeck_->visibility_pass(state);
    ASSERT_TRUE(controller->show());  // the launch
    shell::current_session_id().store(4242);
  }

  // The deck's X window once it is on the screen; 0 when it never is.
  ::Window deck_on_screen() {
    ::Window w = 0;
    const bool shown = eventually([&] {
      if (w == 0) w = x_->find(kControllerTitle);
      return w != 0 && x_->viewable(w);
    });
    return shown ? w : 0;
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
  // The web view takes the part of its place that lies in the window: the window's whole inner
  // area, `height` high, whichever edge the deck grows from.
  bool webview_fills(Window& window, std::uint32_t height) {
    const bool settled = eventually([&] {
      auto r = window.webview_bounds();
      return r && r->position == PhysicalPosition{0, 0} && r->size == PhysicalSize{950, height};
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

  std::unique_ptr<host::Bridge> bridge_;
  std::unique_ptr<GtkHost> host_;
  std::unique_ptr<XProbe> x_;
  std::shared_ptr<FixedForegroundProbe> probe_;
  std::shared_ptr<Helmdeck> helmdeck_;
};

TEST_F(ControllerOnDesktop, TheDeckOpensAndCollapsesInBothDirections) {
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->show());
    const ::Window w = deck_on_screen();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(helmdeck::controller_viewport_installed(*controller));
    EXPECT_EQ(helmdeck::viewport_height().load(), 414);

    // Low on a 1000-pixel screen: the deck grows up, its bottom edge staying at 874.
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 800}));
    ASSERT_TRUE(settles_at(w, 100, 800, 74)) << geometry_text(w);
    EXPECT_EQ(resize(74), "up");
    EXPECT_TRUE(webview_fills(*controller, 74));
    EXPECT_EQ(resize(414), "up");
    EXPECT_TRUE(settles_at(w, 100, 460, 414)) << geometry_text(w);
    EXPECT_TRUE(webview_fills(*controller, 414));
    EXPECT_EQ(resize(74), "up");
    EXPECT_TRUE(settles_at(w, 100, 800, 74)) << geometry_text(w);
    EXPECT_TRUE(webview_fills(*controller, 74));

    // High on the screen: down, the top edge staying.
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 100}));
    ASSERT_TRUE(settles_at(w, 100, 100, 74)) << geometry_text(w);
    EXPECT_EQ(resize(74), "down");
    EXPECT_TRUE(webview_fills(*controller, 74));
    EXPECT_EQ(resize(414), "down");
    EXPECT_TRUE(settles_at(w, 100, 100, 414)) << geometry_text(w);
    EXPECT_EQ(resize(74), "down");
    EXPECT_TRUE(settles_at(w, 100, 100, 74)) << geometry_text(w);
  });
}

// The deck's own page in the controller window set up as the program sets it up (its web view
// given a place of its own, the deck collapsed to its bar): the page's controls are on the
// screen, not only the window's background colour.
TEST_F(ControllerOnDesktop, TheDeckPageIsDrawnOnTheScreen) {
  serve_pages();
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 100}));
    ASSERT_TRUE(controller->show());
    const ::Window w = deck_on_screen();
    ASSERT_NE(w, 0u);
    EXPECT_EQ(resize(74), "down");
    ASSERT_TRUE(settles_at(w, 100, 100, 74)) << geometry_text(w);

    const Area deck{100, 100, 950, 74};
    const fs::path file = artifact_dir() / "helmdeck-collapsed.png";
    std::optional<ScreenPicture> picture;
    // The page draws a moment after it loads; the picture is taken again until it shows it.
    const bool drawn = eventually([&] {
      picture = ScreenPicture::take(desktop().display(), file);
      return picture && standby_buy_button(*picture, deck).has_value();
    });
    ASSERT_TRUE(picture) << "no picture of the display";
    EXPECT_TRUE(drawn) << "no BUY button in the deck; " << picture->colours_in(deck)
                       << " colours in its area, see " << file;
    // Text, icons and controls: far more than a background and a border.
    EXPECT_GT(picture->colours_in(deck), 40u);
    // The BUY button, in the right half of the bar, about as big as the page makes it.
    if (const auto buy = standby_buy_button(*picture, deck)) {
      EXPECT_GT(buy->x, deck.x + deck.width / 2);
      EXPECT_GE(buy->width, 40);
      EXPECT_LE(buy->width, 120);
      EXPECT_GE(buy->height, 24);
      EXPECT_LE(buy->height, 40);
    }
  });
}

// Opens the session ribbon and the drawer in the deck's page (as their buttons do) and answers
// where the drawer lies in the page and its background colour, once both are open: a JSON object
// { grow, top, bottom, colour: [r, g, b, a] }, or "" while they are not. The colour goes through
// a canvas, so any form the style gives comes back as RGB.
constexpr const char* kOpenDrawerScript = R"js((() => {
  const frame = document.querySelector('[data-testid=deck-frame]');
  const panel = document.querySelector('[aria-label="Toggle panel"]');
  const ribbon = document.querySelector('[data-testid=ribbon-toggle]');
  if (!frame || !panel || !ribbon) return '';
  if (!document.querySelector('[data-testid=session-drawer]')) panel.click();
  if (!document.querySelector('[data-testid=session-ribbon]')) ribbon.click();
  const drawer = document.querySelector('[data-testid=session-drawer]');
  if (!drawer || !document.querySelector('[data-testid=session-ribbon]')) return '';
  const r = drawer.getBoundingClientRect();
  const g = document.createElement('canvas').getContext('2d');
  g.fillStyle = getComputedStyle(drawer).backgroundColor;
  g.fillRect(0, 0, 1, 1);
  return JSON.stringify({ grow: frame.dataset.grow, top: r.top, bottom: r.bottom, colour: [...g.getImageData(0, 0, 1, 1).data] });
})())js";

// What the part of the screen an open deck grew into shows of its drawer, and whether that is
// the drawer drawn: the drawer's background over two fifths of its height's worth of the part,
// little plain black (a web view that has not painted its new height), and the bar (its BUY
// button) in its own part at the edge that stays.
struct DrawerSeen {
  std::size_t drawer_pixels = 0;
  std::size_t black = 0;
  bool bar = false;
  bool drawn = false;
};
DrawerSeen drawer_seen(const ScreenPicture& picture, Area bar, Area rest, Rgb background,
                       int drawer_height) {
  DrawerSeen seen;
  seen.drawer_pixels = picture.count_near(rest, background, 6);
  seen.black = picture.count_near(rest, Rgb{}, 3);
  seen.bar = standby_buy_button(picture, bar).has_value();
  const auto part = static_cast<std::size_t>(rest.width) * rest.height;
  seen.drawn = 5 * seen.drawer_pixels >= 2u * rest.width * drawer_height &&
               20 * seen.black < part && seen.bar;
  return seen;
}

// A picture of an open deck whose web view drew only its bar: the drawer's part is black, as a
// web view shows a height it has not painted yet. The check refuses it.
TEST(DrawerPicture, AnOpenDeckDrawnOnlyInItsBarIsNotTheDrawer) {
  const auto picture = ScreenPicture::read(fs::path(PICTURE_FIXTURES) / "deck-open-unpainted.png");
  ASSERT_TRUE(picture);
  ASSERT_EQ(picture->width(), 950);
  ASSERT_EQ(picture->height(), 414);
  const DrawerSeen seen =
      drawer_seen(*picture, {0, 0, 950, 74}, {0, 74, 950, 340}, Rgb::hex(0x222733), 276);
  EXPECT_TRUE(seen.bar);
  EXPECT_FALSE(seen.drawn) << seen.drawer_pixels << " drawer pixels, " << seen.black << " black";
}

// The open deck (bar, ribbon and drawer: its full height) as its page draws it on the screen,
// growing down from high on the screen and up from low on it: the drawer's own background fills
// the part of the window below the bar (down) or above it (up), drawn there, not the black of a
// web view that has not painted its new height, and the bar keeps the edge the deck grows from.
TEST_F(ControllerOnDesktop, TheOpenDeckDrawsItsDrawerOnTheSideItGrows) {
  serve_pages();
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->set_position(PhysicalPosition{100, 100}));
    ASSERT_TRUE(controller->show());
    const ::Window w = deck_on_screen();
    ASSERT_NE(w, 0u);

    struct Case {
      const char* grows;
      int collapsed_y;  // where the collapsed deck is placed
      int open_y;       // the open deck's top
      Area bar;         // the bar's part of the screen, at the edge that stays
      Area rest;        // the part the deck grows into
    };
    const Case cases[] = {
        {"down", 100, 100, {100, 100, 950, 74}, {100, 174, 950, 340}},
        {"up", 800, 460, {100, 800, 950, 74}, {100, 460, 950, 340}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.grows);
      (void)resize(74);
      ASSERT_TRUE(controller->set_position(PhysicalPosition{100, c.collapsed_y}));
      ASSERT_TRUE(settles_at(w, 100, c.collapsed_y, 74)) << geometry_text(w);
      // The window moved: the program announces the direction to the page, as it does on the
      // window's configure events.
      ASSERT_TRUE(host_->run_on_main_now(
          [&] { helmdeck::announce_controller_grow_dir(helmdeck_->context(), *controller); }));
      EXPECT_EQ(resize(74), c.grows);
      EXPECT_EQ(resize(414), c.grows);
      ASSERT_TRUE(settles_at(w, 100, c.open_y, 414)) << geometry_text(w);

      // The page has the ribbon and the drawer open, laid out for the direction it was told.
      nlohmann::json drawer;
      const bool laid_out = eventually([&] {
        const auto text = run_in_deck(kOpenDrawerScript);
        if (!text || text->empty()) return false;
        drawer = nlohmann::json::parse(*text, nullptr, false);
        if (drawer.is_discarded() || drawer.value("grow", "") != c.grows) return false;
        return std::string_view(c.grows) == "down" ? drawer["top"].get<double>() >= 74
                                                   : drawer["bottom"].get<double>() <= 340;
      });
      ASSERT_TRUE(laid_out) << "the page's drawer: " << drawer.dump();
      const auto rgba = drawer["colour"].get<std::vector<int>>();
      ASSERT_EQ(rgba.size(), 4u);
      ASSERT_EQ(rgba[3], 255) << "the drawer's background is not opaque: " << drawer.dump();
      const Rgb background{rgba[0], rgba[1], rgba[2]};
      const int drawer_height =
          static_cast<int>(drawer["bottom"].get<double>() - drawer["top"].get<double>());

      const fs::path file = artifact_dir() / fmt::format("helmdeck-open-{}.png", c.grows);
      std::optional<ScreenPicture> picture;
      DrawerSeen seen;
      // The page draws its new height a frame or more after it has it; the picture is taken
      // again until the drawer is on the screen.
      const bool drawn = eventually(
          [&] {
            picture = ScreenPicture::take(desktop().display(), file);
            if (!picture) return false;
            seen = drawer_seen(*picture, c.bar, c.rest, background, drawer_height);
            return seen.drawn;
          },
          30s);
      ASSERT_TRUE(picture) << "no picture of the display";
      EXPECT_TRUE(drawn) << seen.drawer_pixels << " pixels of the drawer's background and "
                         << seen.black << " black ones in the part the deck grew into, BUY in "
                         << "the bar: " << seen.bar << "; see " << file;
      // Text and controls in the drawer's part, not a plain fill.
      EXPECT_GT(picture->colours_in(c.rest), 40u);
    }
  });
}

// ---- the program ----

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The window titled `title` that the process `pid` owns (this program's own windows of that
// title may linger on the display after their host went); 0 when there is none.
::Window find_owned(XProbe& x, ::Window from, const std::string& title, pid_t pid) {
  if (x.name(from) == title) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long owner = 0;
    if (XGetWindowProperty(x.display(), from, x.atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL,
                           &type, &format, &n, &after, &data) == Success &&
        data != nullptr) {
      if (n == 1) owner = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    if (owner == pid) return from;
  }
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned n = 0;
  if (XQueryTree(x.display(), from, &root, &parent, &children, &n) == 0) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) found = find_owned(x, children[i], title, pid);
  if (children != nullptr) XFree(children);
  return found;
}

// companion on the test desktop: a reveal shows the collapsed deck at the top right of the
// screen, and without a session the watcher hides it again at its next pass.
TEST(CompanionOnDesktop, ARevealWithoutASessionIsUndoneByTheWatcher) {
  const fs::path dir = velmora::testing::fresh_dir("helmdeck-companion");
  fs::permissions(dir, fs::perms::owner_all);
  const auto process =
      velmora::testing::start_process(COMPANION_EXE, {},
                                      {{"VELMORA_HOST", "gtk"},
                                       {"VELMORA_PRINT_URL", "1"},
                                       {"APPDATA", dir.string()},
                                       {"XDG_RUNTIME_DIR", dir.string()},
                                       {"XDG_DATA_HOME", (dir / "data").string()},
                                       {"XDG_CACHE_HOME", (dir / "cache").string()},
                                       {"XDG_CONFIG_HOME", (dir / "config").string()}},
                                      dir);
  ASSERT_GT(process.pid, 0);
  struct End {
    const velmora::testing::RunningProcess& p;
    fs::path dir;
    ~End() {
      ::kill(p.pid, SIGKILL);
      velmora::testing::wait_process(p);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } end{process, dir};

  static const std::regex kAddress(
      R"(Workstation: http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/ui/index\.html)");
  std::smatch m;
  std::string out;
  ASSERT_TRUE(eventually([&] {
    out = read_text(process.out_path);
    return std::regex_search(out, m, kAddress);
  })) << read_text(process.err_path);
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1].str()));
  Page page;
  ASSERT_EQ(page.open(port, "/" + m[2].str() + "/bridge?window=controller",
                      {{"Origin", "http://127.0.0.1:" + std::to_string(port)}}),
            101u);
  page.read();  // hello

  XProbe x(desktop().display());
  ::Window w = 0;
  ASSERT_TRUE(eventually([&] {
    XSync(x.display(), False);
    return (w = find_owned(x, x.root(), kControllerTitle, process.pid)) != 0;
  }));
  EXPECT_EQ(page.call(1, "get_controller_grow_dir")["value"], "down");
  const nlohmann::json revealed = page.call(2, "reveal_controller_window");
  EXPECT_EQ(revealed["ok"], true) << revealed.dump();
  // Collapsed to the bar, 12 pixels from the right edge of the 1600-pixel screen, at the top.
  // (It is shown only until the watcher's next pass, too briefly to be sure to see it.)
  EXPECT_TRUE(eventually([&] {
    const auto g = x.geometry(w);
    return g.x == 1600 - 950 - 12 && g.y == 0 && g.width == 950 && g.height == 74;
  })) << x.geometry(w).x
      << "," << x.geometry(w).y << " " << x.geometry(w).height;
  EXPECT_TRUE(eventually([&] { return !x.viewable(w); }));  // no session: hidden again
  EXPECT_EQ(page.call(3, "hide_controller_window")["ok"], true);
  EXPECT_EQ(page.call(4, "set_controller_size", {{"width", 950}, {"height", 414}})["value"],
            "down");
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
    child_ = Child::spawn({link_.string(), window_class, title}, {{"DISPLAY", desktop().display()}},
                          fds[1]);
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

// The window manager's active window, 0 when none.
::Window active_window(XProbe& x) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window out = 0;
  if (XGetWindowProperty(x.display(), x.root(), x.atom("_NET_ACTIVE_WINDOW"), 0, 1, False,
                         XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    if (n == 1) out = reinterpret_cast<::Window*>(data)[0];
    XFree(data);
  }
  return out;
}

// Asks the window manager to bring `w` to the front and waits until it reports it there.
bool activate(XProbe& x, ::Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = x.atom("_NET_ACTIVE_WINDOW");
  e.xclient.format = 32;
  e.xclient.data.l[0] = 2;  // on behalf of the user (a pager)
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(x.display());
  return eventually([&] { return active_window(x) == w; });
}

class ForegroundOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override { x_ = std::make_unique<XProbe>(desktop().display()); }

  bool bring_to_front(::Window w) { return activate(*x_, w); }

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

// The deck appearing while another program is in front (the terminal, as the watcher shows it)
// leaves that program the keyboard, and shown again after a hide it is where it was last: the
// window manager neither focuses it nor places it anew.
TEST_F(ControllerOnDesktop, ShownInTheBackgroundItLeavesTheFocusAndKeepsItsPlace) {
  velmora::testing::TempDir dir;
  StandIn terminal(dir.path(), "terminal64.exe", "terminal64.exe", "Stand-in terminal");
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    // First shown and focused as the program's own window in front (a reveal).
    ASSERT_TRUE(controller->set_position(PhysicalPosition{300, 500}));
    ASSERT_TRUE(controller->show());
    const ::Window w = deck_on_screen();
    ASSERT_NE(w, 0u);
    ASSERT_TRUE(controller->set_focus());
    ASSERT_TRUE(settles_at(w, 300, 500, 74)) << geometry_text(w);

    // The terminal comes to the front; the deck is hidden and shown again beside it.
    ASSERT_TRUE(activate(*x_, terminal.window()));
    ASSERT_TRUE(controller->hide());
    ASSERT_TRUE(eventually([&] { return !x_->viewable(w); }));
    ASSERT_TRUE(controller->show());
    ASSERT_TRUE(eventually([&] { return x_->viewable(w); }));
    EXPECT_TRUE(settles_at(w, 300, 500, 74)) << geometry_text(w);
    // Whatever the window manager does with a window it maps it has done once the window is
    // placed; the terminal stays in front.
    EXPECT_EQ(active_window(*x_), terminal.window());
    EXPECT_FALSE(eventually([&] { return active_window(*x_) != terminal.window(); },
                            std::chrono::milliseconds(500)));
  });
}

// Hidden again before the window manager has placed it (a visibility pass may hide the deck a
// moment after showing it while the focus moves), the deck still shows at its own place: the
// frame the window manager is building for it sits at 0,0 until then, and that is not a place.
TEST_F(ControllerOnDesktop, HiddenBeforeTheWindowManagerHasPlacedItItKeepsItsPlace) {
  drive([&] {
    const WindowPtr controller = host_->get_window(kControllerWindow);
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(controller->set_position(PhysicalPosition{300, 500}));
    // Hidden at a range of moments while the window manager takes the window on.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(controller->show());
      std::this_thread::sleep_for(std::chrono::microseconds(300 * i));
      ASSERT_TRUE(controller->hide());
    }
    ASSERT_TRUE(controller->show());
    const ::Window w = deck_on_screen();
    ASSERT_NE(w, 0u);
    EXPECT_TRUE(settles_at(w, 300, 500, 74)) << geometry_text(w);
  });
}

// A launch shows the deck before its watcher has placed it (the window manager then places it
// its own way), and the watcher's first pass of the session puts it at the top right a moment
// later, at any point of the window manager's handling of that show; the program's containment
// answers every move, as in the program. The deck ends at the top right, and hidden behind
// another program and shown again, comes back there.
TEST_F(ControllerOnDesktop, ShownByALaunchAndPlacedByItsWatcherItEndsAtTheTopRight) {
  shell::AppServices services;
  helmdeck_->add_services(services);
  host_->set_event_listener([&](Window& window, WindowEvent& event) {
    const WindowEventKind kind = event.kind();
    if (window.label() == kControllerWindow &&
        (kind == WindowEventKind::Moved || kind == WindowEventKind::Resized)) {
      services.contain_controller(window);
    }
  });
  constexpr int kTopRight = 1600 - 950 - 12;
  drive([&] {
    for (int i = 0; i < 12; ++i) {
      helmdeck::WatcherState state;
      ASSERT_NO_FATAL_FAILURE(launch_deck(i, state));
      std::this_thread::sleep_for(std::chrono::milliseconds(i * 3 / 2));
      helmdeck_->visibility_pass(state);
      const ::Window w = deck_on_screen();
      ASSERT_NE(w, 0u);
      EXPECT_TRUE(settles_at(w, kTopRight, 0, 74)) << i << ": " << geometry_text(w);

      probe_->set(false);
      helmdeck_->visibility_pass(state);
      EXPECT_TRUE(eventually([&] { return !x_->viewable(w); })) << i;
      probe_->set(true);
      helmdeck_->visibility_pass(state);
      EXPECT_TRUE(eventually([&] { return x_->viewable(w); })) << i;
      EXPECT_TRUE(settles_at(w, kTopRight, 0, 74)) << i << " shown again: " << geometry_text(w);
    }
  });
  shell::current_session_id().store(0);
  host_->set_event_listener(nullptr);
}

// The focus moving as a launch shows the deck: the watcher's first pass of the session places
// it at the top right, the next one hides it before the window manager has carried that move
// out, and the one after shows it again. It shows at the top right, where it was placed, not
// where the window manager first put it.
TEST_F(ControllerOnDesktop, HiddenRightAfterItsFirstPlacementItShowsAgainWhereItWasPlaced) {
  constexpr int kTopRight = 1600 - 950 - 12;
  drive([&] {
    for (int i = 0; i < 12; ++i) {
      helmdeck::WatcherState state;
      ASSERT_NO_FATAL_FAILURE(launch_deck(i, state));
      helmdeck_->visibility_pass(state);  // placed and shown
      probe_->set(false);
      helmdeck_->visibility_pass(state);  // hidden at once
      probe_->set(true);
      helmdeck_->visibility_pass(state);  // shown again
      const ::Window w = deck_on_screen();
      ASSERT_NE(w, 0u);
      ASSERT_TRUE(settles_at(w, kTopRight, 0, 74)) << i << ": " << geometry_text(w);
    }
  });
}

// The watcher as the program runs it, with the X11 foreground probe the program uses: the deck
// follows a terminal stand-in to the front and gives way to another program, round after round,
// placed at the top right once and shown there again each time.
TEST_F(ControllerOnDesktop, TheWatcherShowsTheDeckWhileTheTerminalIsInFront) {
  velmora::testing::TempDir dir;
  fs::create_directories(dir.path() / "terminal");
  fs::create_directories(dir.path() / "other");
  StandIn terminal(dir.path() / "terminal", "terminal64.exe", "terminal64.exe",
                   "Stand-in terminal");
  StandIn other(dir.path() / "other", "standin-other", "Standin", "Stand-in other program");
  helmdeck_ = std::make_shared<Helmdeck>(std::make_shared<FallbackForegroundProbe>(
      std::make_unique<X11ForegroundProbe>(desktop().display())));
  helmdeck_->attach(*host_, [](std::string_view, const nlohmann::json&) {});
  shell::AppServices services;
  helmdeck_->add_services(services);
  constexpr int kTopRight = 1600 - 950 - 12;
  drive([&] {
    ASSERT_TRUE(activate(*x_, terminal.window()));
    shell::current_session_id().store(4242);
    services.watch_controller_visibility();
    ::Window w = 0;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round > 0) {
        ASSERT_TRUE(activate(*x_, terminal.window()));
      }
      ASSERT_TRUE(eventually([&] {
        if (w == 0) w = x_->find(kControllerTitle);
        return w != 0 && x_->viewable(w);
      })) << "the deck did not show with the terminal in front";
      EXPECT_TRUE(settles_at(w, kTopRight, 0, 74)) << geometry_text(w);
      // Shown beside the terminal, the deck leaves it the keyboard.
      EXPECT_EQ(active_window(*x_), terminal.window());

      ASSERT_TRUE(activate(*x_, other.window()));
      EXPECT_TRUE(eventually([&] { return !x_->viewable(w); }))
          << "the deck stayed with another program in front";
    }
    // The deck does not come back while the other program stays in front.
    EXPECT_FALSE(eventually([&] { return x_->viewable(w); }, std::chrono::milliseconds(600)));
  });
}

}  // namespace
}  // namespace velmora::host::testing
