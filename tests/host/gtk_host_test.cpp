// The desktop back end in this process, on a throw-away X display with a window manager: window
// settings as the window manager sees them, events, threads and held tasks, the open dialogs,
// pointer grips and dragging, and the tray icon as a tray host sees it.
#include "host/gtk/gtk_host.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "host/gtk/file_picker.hpp"
#include "host/gtk/tray.hpp"
#include "shell/app.hpp"
#include "shell/session_cells.hpp"
#include "shell/shell_commands.hpp"
#include "shell/tray.hpp"
#include "support/temp_dir.hpp"
// X11 last: its macros (None, Status, ...) must not reach the headers above.
#include "tests/host/gtk_desktop.hpp"

namespace velmora::host::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

::testing::Environment* const kDesktop =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

constexpr const char* kMainTitle = "Velmora Simulator MT5 \u2014 Workstation";
constexpr const char* kControllerTitle = "Velmora Helmdeck";

// A frameless, resizable window at a known place, for pointer tests.
WindowConfig plain_window(const std::string& label) {
  WindowConfig c;
  c.label = label;
  c.title = "Velmora test " + label;
  c.inner_size = {800, 500};
  c.position = LogicalPosition{100, 100};
  c.decorations = false;
  return c;
}

// The failure text of an operation, or "" when it succeeded.
template <class T>
std::string failure(const Result<T>& r) {
  return r ? std::string() : r.error();
}

// Runs `command` (xdotool with arguments) against the test display.
void xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class GtkHostOnDesktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_gtk("companion-test")); }

  void SetUp() override {
    host_ = std::make_unique<GtkHost>();
    x_ = std::make_unique<XProbe>(desktop().display());
  }
  void TearDown() override {
    host_.reset();
    x_.reset();
  }

  // Runs the host's loop on this thread and `steps` on a worker; the loop ends after them.
  void drive(const std::function<void()>& steps) {
    std::thread worker;
    const int code = host_->run([&](WindowHost&) {
      worker = std::thread([&] {
        steps();
        host_->exit(7);
      });
    });
    worker.join();
    EXPECT_EQ(code, 7);
  }

  // The window's X11 client window once it is shown (or created, with `shown` false).
  ::Window x_window(const std::string& title, bool shown = true) {
    ::Window w = 0;
    eventually([&] {
      if (w == 0) w = x_->find(title);
      return w != 0 && (!shown || x_->viewable(w));
    });
    return w;
  }

  // A hidden window the window manager has never placed (no place of its own), shown; with its
  // X11 client window.
  std::pair<WindowPtr, ::Window> shown_unplaced_window(const std::string& label) {
    WindowConfig config = plain_window(label);
    config.position.reset();
    config.visible = false;
    const auto created = host_->create_window(config);
    if (!created) {
      ADD_FAILURE() << label << ": " << created.error();
      return {nullptr, 0};
    }
    const ::Window xw = x_window(config.title, false);
    EXPECT_NE(xw, 0u) << label;
    EXPECT_TRUE((*created)->show()) << label;
    return {*created, xw};
  }

  std::unique_ptr<GtkHost> host_;
  std::unique_ptr<XProbe> x_;
};

TEST(WebViewPlace, OnlyThePartInsideTheWindowIsGiven) {
  struct Case {
    PhysicalRect place;
    PhysicalSize inner;
    PhysicalRect visible;
  } cases[] = {
      {{{0, 0}, {950, 414}}, {950, 74}, {{0, 0}, {950, 74}}},      // pinned to the top
      {{{0, -340}, {950, 414}}, {950, 74}, {{0, 0}, {950, 74}}},   // pinned to the bottom
      {{{0, 0}, {950, 414}}, {950, 414}, {{0, 0}, {950, 414}}},    // the window at full height
      {{{10, 20}, {100, 50}}, {950, 414}, {{10, 20}, {100, 50}}},  // inside it
      {{{0, 500}, {950, 414}}, {950, 414}, {}},                    // below it
      {{{-2000, 0}, {950, 414}}, {950, 414}, {}},                  // left of it
      {{{0, 0}, {0, 0}}, {950, 74}, {}},                           // no size
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visible_part(c.place, c.inner), c.visible)
        << c.place.position.x << "," << c.place.position.y << " " << c.place.size.width << "x"
        << c.place.size.height;
  }
}

TEST(ResizeEdges, BandsAndCorners) {
  struct Case {
    double x, y;
    std::optional<int> edge;
  } cases[] = {
      {0, 0, GDK_WINDOW_EDGE_NORTH_WEST},
      {399, 0, GDK_WINDOW_EDGE_NORTH},
      {799, 2, GDK_WINDOW_EDGE_NORTH_EAST},
      {2, 300, GDK_WINDOW_EDGE_WEST},
      {796, 300, GDK_WINDOW_EDGE_EAST},
      {4.9, 499, GDK_WINDOW_EDGE_SOUTH_WEST},
      {400, 495, GDK_WINDOW_EDGE_SOUTH},
      {799, 499, GDK_WINDOW_EDGE_SOUTH_EAST},
      {5, 5, std::nullopt},
      {794.9, 494.9, std::nullopt},
      {-1, 200, std::nullopt},
      {800, 200, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resize_edge_at(c.x, c.y, 800, 500, 5), c.edge) << c.x << "," << c.y;
  }
}

TEST_F(GtkHostOnDesktop, StartWindowsFollowTheirConfiguration) {
  drive([&] {
    for (const WindowConfig& c : shell::generated_app_context().windows)
      ASSERT_TRUE(host_->create_window(c));
    const WindowPtr main = host_->get_window("main");
    const WindowPtr controller = host_->get_window("controller");
    ASSERT_TRUE(main && controller);
    EXPECT_EQ(host_->labels(), (std::vector<std::string>{"controller", "main"}));

    // Monitors come from the display; the main window fills the work area, maximised.
    const auto monitors = host_->available_monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].area.size,
              (PhysicalSize{DesktopSession::kWidth, DesktopSession::kHeight}));
    EXPECT_EQ(host_->primary_monitor(), monitors[0]);
    const ::Window xm = x_window(kMainTitle);
    ASSERT_NE(xm, 0u);
    EXPECT_TRUE(eventually([&] { return x_->maximized(xm); }));
    EXPECT_TRUE(main->is_maximized().value());
    EXPECT_TRUE(
        eventually([&] { return main->inner_size().value() == monitors[0].work_area.size; }));
    EXPECT_EQ(main->current_monitor().value(), monitors[0]);
    EXPECT_EQ(*x_->size_hints(xm).min, std::make_pair(960, 640));

    // The Helmdeck exists, hidden, and is kept above other windows once shown.
    const ::Window xc = x_window(kControllerTitle, false);
    ASSERT_NE(xc, 0u);
    EXPECT_FALSE(x_->viewable(xc));
    EXPECT_FALSE(controller->is_visible().value());
    EXPECT_TRUE(controller->is_always_on_top().value());
    ASSERT_TRUE(controller->show());
    EXPECT_TRUE(eventually(
        [&] { return x_->viewable(xc) && x_->net_wm_state(xc).contains("_NET_WM_STATE_ABOVE"); }));
    const auto g = x_->geometry(xc);
    EXPECT_EQ(g.width, 950);
    EXPECT_EQ(g.height, 414);
    // The user cannot resize it: minimum and maximum are its size.
    const auto hints = x_->size_hints(xc);
    ASSERT_TRUE(hints.min && hints.max);
    EXPECT_EQ(*hints.min, std::make_pair(950, 414));
    EXPECT_EQ(*hints.max, std::make_pair(950, 414));
    // Where the page draws nothing, the window's background colour shows.
    EXPECT_TRUE(eventually([&] { return x_->pixel(g.x + 475, g.y + 207) == 0x131722; }))
        << std::hex << x_->pixel(g.x + 475, g.y + 207);
    // The program itself can still size it.
    ASSERT_TRUE(controller->set_size(LogicalSize{950, 74}));
    EXPECT_TRUE(eventually([&] {
      const auto now = x_->geometry(xc);
      return now.width == 950 && now.height == 74;
    })) << x_->geometry(xc).width
        << "x" << x_->geometry(xc).height << " min " << x_->size_hints(xc).min->second << " max "
        << x_->size_hints(xc).max->second;

    // Restored, the main window is 1100 x 720, and it is never made smaller than 960 x 640.
    ASSERT_TRUE(main->unmaximize());
    EXPECT_FALSE(main->is_maximized().value());
    EXPECT_TRUE(eventually([&] {
      const auto now = x_->geometry(xm);
      return !x_->maximized(xm) && now.width == 1100 && now.height == 720;
    }));
    EXPECT_TRUE(eventually([&] { return main->inner_size().value() == PhysicalSize{1100, 720}; }));
    ASSERT_TRUE(main->set_size(LogicalSize{500, 300}));
    EXPECT_TRUE(eventually([&] { return main->inner_size().value() == PhysicalSize{960, 640}; }));
    ASSERT_TRUE(main->set_position(PhysicalPosition{70, 60}));
    EXPECT_TRUE(eventually([&] {
      return main->outer_position().value() == PhysicalPosition{70, 60};
    }));
  });
}

TEST_F(GtkHostOnDesktop, AppReactsToTheWindowsEvents) {
  const fs::path dir = velmora::testing::fresh_dir("gtk-app");
  velmora::testing::ScopedEnv appdata("APPDATA", dir.string());
  std::mutex mutex;
  std::vector<Json> states;
  std::vector<std::pair<std::string, WindowEventKind>> events;
  std::atomic<int> exits{0};
  shell::AppServices services;
  services.exit_process = [&](int code) {
    EXPECT_EQ(code, 0);
    ++exits;
  };
  shell::App app(
      *host_,
      [&](std::string_view event, const Json& payload) {
        std::lock_guard lock(mutex);
        if (event == "main://window-state") states.push_back(payload);
      },
      services);
  host_->set_event_listener([&](Window& w, WindowEvent& e) {
    EXPECT_TRUE(host_->is_main_thread());
    {
      std::lock_guard lock(mutex);
      events.emplace_back(w.label(), e.kind());
    }
    app.on_window_event(w, e);
  });
  std::atomic<int> minimised{0};
  host_->set_minimized_listener([&](Window& w) {
    if (w.label() == "main") ++minimised;
  });
  auto last_state = [&] {
    std::lock_guard lock(mutex);
    return states.empty() ? Json() : states.back();
  };
  auto count = [&](const std::string& label, WindowEventKind kind) {
    std::lock_guard lock(mutex);
    return std::count(events.begin(), events.end(), std::make_pair(label, kind));
  };
  shell::helmdeck_hidden_by_user().store(false);

  drive([&] {
    for (const WindowConfig& c : shell::generated_app_context().windows)
      ASSERT_TRUE(host_->create_window(c));
    const ::Window xm = x_window(kMainTitle);
    ASSERT_NE(xm, 0u);
    ASSERT_TRUE(eventually([&] { return last_state() == Json{{"maximized", true}}; }));

    // A restore by the window manager, and a maximise by the program: the page hears both.
    x_->request_maximized(xm, false);
    EXPECT_TRUE(eventually([&] {
      return last_state() == Json{{"maximized", false}} && !x_->maximized(xm);
    }));
    ASSERT_TRUE(host_->get_window("main")->maximize());
    EXPECT_TRUE(eventually([&] {
      return last_state() == Json{{"maximized", true}} && x_->maximized(xm);
    }));

    // A move of the restored window is no resize: the page hears nothing.
    ASSERT_TRUE(host_->get_window("main")->unmaximize());
    ASSERT_TRUE(eventually([&] {
      return last_state() == Json{{"maximized", false}} && !x_->maximized(xm);
    }));
    // The window manager may confirm the restore with a late resize: let the events settle
    // (no new state for 300 ms) before the move, so only the move can add one.
    std::size_t heard = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      if (states.size() != heard) {
        heard = states.size();
        quiet_since = now;
      }
      return now - quiet_since >= std::chrono::milliseconds(300);
    }));
    const auto main_moves = count("main", WindowEventKind::Moved);
    ASSERT_TRUE(host_->get_window("main")->set_position(LogicalPosition{150, 120}));
    EXPECT_TRUE(eventually([&] { return count("main", WindowEventKind::Moved) > main_moves; }));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(states.size(), heard);
    }

    // A minimise by the system reaches the minimise listener.
    XIconifyWindow(x_->display(), xm, DefaultScreen(x_->display()));
    XFlush(x_->display());
    EXPECT_TRUE(eventually([&] { return minimised.load() == 1; }));
    EXPECT_TRUE(host_->get_window("main")->is_minimized().value());
    ASSERT_TRUE(host_->get_window("main")->unminimize());
    EXPECT_TRUE(eventually([&] { return x_->viewable(xm); }));

    // The Helmdeck's close only hides it.
    const WindowPtr controller = host_->get_window("controller");
    ASSERT_TRUE(controller->show());
    const ::Window xc = x_window(kControllerTitle);
    ASSERT_NE(xc, 0u);
    const auto moves = count("controller", WindowEventKind::Moved);
    ASSERT_TRUE(controller->set_position(PhysicalPosition{300, 200}));
    EXPECT_TRUE(eventually([&] { return count("controller", WindowEventKind::Moved) > moves; }));
    x_->request_close(xc);
    EXPECT_TRUE(eventually([&] { return !x_->viewable(xc); }));
    EXPECT_TRUE(eventually([&] { return shell::helmdeck_hidden_by_user().load(); }));
    EXPECT_EQ(host_->get_window("controller"), controller);
    EXPECT_FALSE(controller->is_visible().value());
    EXPECT_EQ(count("controller", WindowEventKind::Destroyed), 0);

    // The main window's close ends the program (here: the exit step is called with 0).
    x_->request_close(xm);
    EXPECT_TRUE(eventually(
        [&] { return exits.load() == 1 && count("main", WindowEventKind::Destroyed) == 1; }));
    EXPECT_EQ(host_->get_window("main"), nullptr);
    EXPECT_FALSE(x_->exists(xm) && x_->viewable(xm));
    EXPECT_EQ(count("main", WindowEventKind::CloseRequested), 1);
  });
  EXPECT_EQ(exits.load(), 1);  // CloseRequested and Destroyed lead to one exit
  std::ifstream trace(dir / "MetaQuotes/Terminal/Common/Files/velmora-ipc-trace.log");
  std::stringstream text;
  text << trace.rdbuf();
  EXPECT_TRUE(text.str().ends_with(" process_exit reason=main_close\n")) << text.str();
  fs::remove_all(dir);
}

TEST_F(GtkHostOnDesktop, ProgramCloseAndDestroy) {
  std::mutex mutex;
  std::vector<std::pair<std::string, WindowEventKind>> events;
  host_->set_event_listener([&](Window& w, WindowEvent& e) {
    std::lock_guard lock(mutex);
    events.emplace_back(w.label(), e.kind());
    if (w.label() == "keep" && e.kind() == WindowEventKind::CloseRequested) e.prevent_close();
  });
  auto kinds_of = [&](const std::string& label) {
    std::lock_guard lock(mutex);
    std::vector<WindowEventKind> out;
    for (const auto& [l, k] : events) {
      if (l == label && (k == WindowEventKind::CloseRequested || k == WindowEventKind::Destroyed))
        out.push_back(k);
    }
    return out;
  };
  drive([&] {
    const auto keep = host_->create_window(plain_window("keep"));
    const auto shut = host_->create_window(plain_window("shut"));
    const auto gone = host_->create_window(plain_window("gone"));
    ASSERT_TRUE(keep && shut && gone);
    EXPECT_FALSE(host_->create_window(plain_window("keep")));  // labels are unique

    ASSERT_TRUE((*keep)->close());
    ASSERT_TRUE((*shut)->close());
    ASSERT_TRUE((*gone)->destroy());
    EXPECT_TRUE(eventually([&] {
      return kinds_of("shut") == std::vector<WindowEventKind>{WindowEventKind::CloseRequested,
                                                              WindowEventKind::Destroyed};
    }));
    EXPECT_TRUE(eventually([&] {
      return kinds_of("gone") == std::vector<WindowEventKind>{WindowEventKind::Destroyed};
    }));
    EXPECT_EQ(kinds_of("keep"), std::vector<WindowEventKind>{WindowEventKind::CloseRequested});
    EXPECT_EQ(host_->labels(), std::vector<std::string>{"keep"});
    EXPECT_TRUE((*keep)->is_visible().value());
    EXPECT_EQ(failure((*shut)->show()), "the window has been destroyed");
  });
}

TEST_F(GtkHostOnDesktop, PostedTasksKeepTheirOrderAndStopWithTheHost) {
  std::mutex mutex;
  std::vector<std::pair<int, int>> ran;
  std::atomic<bool> off_main{false};
  WindowPtr window;
  drive([&] {
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          ASSERT_TRUE(host_->post([&, t, i] {
            if (!host_->is_main_thread()) off_main = true;
            std::lock_guard lock(mutex);
            ran.emplace_back(t, i);
          }));
        }
      });
    }
    for (auto& p : posters) p.join();
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return ran.size() == 400;
    }));
    std::vector<int> next(4, 0);
    for (const auto& [t, i] : ran) EXPECT_EQ(i, next[t]++);
    EXPECT_FALSE(off_main.load());
    EXPECT_FALSE(host_->is_main_thread());

    auto created = host_->create_window(plain_window("after-posts"));
    ASSERT_TRUE(created);
    window = *created;
    EXPECT_TRUE(window->is_visible().value());
  });
  // Once the host has stopped, nothing more is taken.
  EXPECT_FALSE(host_->post([] {}));
  EXPECT_EQ(failure(host_->run_on_main_now([] {})), kLoopStoppedText);
  EXPECT_EQ(failure(window->hide()), kLoopStoppedText);
}

// The open dialog of the host (main thread), or null.
GtkWidget* open_chooser() {
  GList* all = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = all; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      found = GTK_WIDGET(l->data);
    }
  }
  g_list_free(all);
  return found;
}

// (name, patterns) of each filter of a chooser.
std::vector<std::pair<std::string, std::vector<std::string>>> filters_of(GtkFileChooser* chooser) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  for (GSList* l = filters; l != nullptr; l = l->next) {
    GVariant* v = gtk_file_filter_to_gvariant(GTK_FILE_FILTER(l->data));
    const gchar* name = nullptr;
    GVariantIter* rules = nullptr;
    g_variant_get(v, "(&sa(us))", &name, &rules);
    std::vector<std::string> patterns;
    guint32 kind = 0;
    const gchar* pattern = nullptr;
    while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern)) patterns.emplace_back(pattern);
    g_variant_iter_free(rules);
    out.emplace_back(name, patterns);
    g_variant_unref(v);
  }
  g_slist_free(filters);
  return out;
}

TEST_F(GtkHostOnDesktop, PickersAnswerThePathWhenClosedAndHoldNothingUp) {
  const fs::path dir = velmora::testing::fresh_dir("gtk-picker");
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "ticks.csv") << "x";
  const std::string odd = "odd\xff.csv";  // not UTF-8
  std::ofstream(dir / odd) << "x";
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  struct Case {
    const char* what;
    bool folder;
    PickerRequest request;
    std::optional<fs::path> choose;  // none: cancel
    Filters filters;
    std::optional<std::string> folder_shown;
    std::optional<std::string> answer;
  } cases[] = {
      {"file with one filter",
       false,
       shell::file_request(dir.string(), std::nullopt, std::vector<std::string>{"csv"}),
       dir / "ticks.csv",
       {{"Files", {"*.csv"}}},
       dir.string(),
       (dir / "ticks.csv").string()},
      {"file with a named filter, cancelled",
       false,
       shell::file_request(dir.string(), "Archives", std::vector<std::string>{"zip", "tick"}),
       std::nullopt,
       {{"Archives", {"*.zip", "*.tick"}}},
       dir.string(),
       std::nullopt},
      {"file name that is not UTF-8",
       false,
       shell::file_request(dir.string(), std::nullopt, std::nullopt),
       dir / odd,
       {},
       dir.string(),
       (dir / "odd\uFFFD.csv").string()},
      {"folder from a start folder that does not exist",
       true,
       shell::folder_request((dir / "missing").string()),
       dir / "sub",
       {},
       std::nullopt,
       (dir / "sub").string()},
      {"folder, cancelled",
       true,
       shell::folder_request(dir.string()),
       std::nullopt,
       {},
       dir.string(),
       std::nullopt},
  };
  GtkFilePicker picker;
  picker.attach(host_.get());
  drive([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      std::promise<std::optional<std::string>> answer;
      auto answered = answer.get_future();
      std::atomic<bool> later{false};
      // Both as the bridge hands over commands; the second runs while the dialog is open.
      ASSERT_TRUE(host_->post([&] {
        auto done = [&answer](std::optional<std::string> path) {
          answer.set_value(std::move(path));
        };
        if (c.folder) {
          picker.pick_folder(c.request, done);
        } else {
          picker.pick_file(c.request, done);
        }
      }));
      ASSERT_TRUE(host_->post([&] { later = true; }));
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(eventually([&] {
        (void)host_->run_on_main_now([&] { dialog = open_chooser(); });
        return dialog != nullptr;
      }));
      EXPECT_TRUE(eventually([&] { return later.load(); }));
      EXPECT_EQ(answered.wait_for(0s), std::future_status::timeout);  // still open
      (void)host_->run_on_main_now([&] {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        EXPECT_FALSE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
        EXPECT_EQ(filters_of(chooser), c.filters);
        gchar* shown = gtk_file_chooser_get_current_folder(chooser);
        if (c.folder_shown) {
          EXPECT_STREQ(shown, c.folder_shown->c_str());
        } else {
          EXPECT_NE(std::string(shown != nullptr ? shown : ""), (dir / "missing").string());
        }
        g_free(shown);
        if (c.choose) gtk_file_chooser_set_filename(chooser, c.choose->c_str());
      });
      if (c.choose) {
        // The chooser selects the file once it has read the folder. A selection made while it
        // was still reading its first folder can be lost on a loaded machine; like a user, the
        // test selects the file again then (about once a second).
        int polls = 0;
        ASSERT_TRUE(eventually([&] {
          bool selected = false;
          (void)host_->run_on_main_now([&] {
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            gchar* name = gtk_file_chooser_get_filename(chooser);
            selected = name != nullptr && *c.choose == name;
            g_free(name);
            if (!selected && ++polls % 50 == 0) {
              gtk_file_chooser_set_filename(chooser, c.choose->c_str());
            }
          });
          return selected;
        }));
      }
      (void)host_->run_on_main_now([&] {
        gtk_dialog_response(GTK_DIALOG(dialog),
                            c.choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      });
      ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(answered.get(), c.answer);
      bool closed = false;
      (void)host_->run_on_main_now([&] { closed = open_chooser() == nullptr; });
      EXPECT_TRUE(closed);
    }

    // A dialog that goes without an answer (the host shutting it) answers none.
    std::promise<std::optional<std::string>> answer;
    auto answered = answer.get_future();
    (void)host_->run_on_main_now([&] {
      picker.pick_folder(
          shell::folder_request(dir.string()),
          [&answer](std::optional<std::string> path) { answer.set_value(std::move(path)); });
      gtk_widget_destroy(open_chooser());
    });
    ASSERT_EQ(answered.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(answered.get(), std::nullopt);
  });
  fs::remove_all(dir);
}

// Moves the held pointer in small steps until `moved` holds: the window manager takes over the
// drag a moment after the press, and motion before that is not part of it.
bool drag_until(int dx, int dy, const std::function<bool()>& moved) {
  for (int step = 0; step < 50; ++step) {
    const std::string command = fmt::format("xdotool mousemove_relative -- {} {}", dx, dy);
    if (std::system(command.c_str()) != 0) return false;
    if (eventually(moved, 100ms)) return true;
  }
  return false;
}

// Lets the button go and waits until the window manager has ended the drag.
void release_button(XProbe& x) {
  xdotool("mouseup 1");
  EXPECT_TRUE(eventually([&] { return !x.pointer_grabbed(); }, 5s));
}

TEST_F(GtkHostOnDesktop, EdgeGripsResizeOnlyWhileRestored) {
  drive([&] {
    WindowConfig config = plain_window("grips");
    config.maximized = true;
    const auto created = host_->create_window(config);
    ASSERT_TRUE(created);
    const WindowPtr w = *created;
    const ::Window xw = x_window("Velmora test grips");
    ASSERT_NE(xw, 0u);

    // Maximised: a press on the right edge is the page's (it can start a move); nothing resizes.
    ASSERT_TRUE(eventually([&] { return x_->maximized(xw); }));
    const auto full = x_->geometry(xw);
    xdotool(fmt::format("mousemove {} {} mousedown 1", full.x + full.width - 2,
                        full.y + full.height / 2));
    EXPECT_TRUE(eventually([&] { return w->start_dragging().has_value(); }));
    release_button(*x_);
    EXPECT_TRUE(x_->maximized(xw));

    // Restored: the same press resizes, and the page does not get it.
    ASSERT_TRUE(w->unmaximize());
    ASSERT_TRUE(eventually([&] { return !x_->maximized(xw) && x_->geometry(xw).width == 800; }));
    const auto g = x_->geometry(xw);
    xdotool(fmt::format("mousemove {} {} mousedown 1", g.x + g.width - 2, g.y + g.height / 2));
    EXPECT_TRUE(drag_until(10, 0, [&] { return x_->geometry(xw).width >= g.width + 30; }))
        << x_->geometry(xw).width;
    EXPECT_EQ(failure(w->start_dragging()), "no mouse button is held down on the window");
    release_button(*x_);
  });
}

TEST_F(GtkHostOnDesktop, DraggingFollowsTheHeldButton) {
  drive([&] {
    const auto created = host_->create_window(plain_window("drag"));
    ASSERT_TRUE(created);
    const WindowPtr w = *created;
    const ::Window xw = x_window("Velmora test drag");
    ASSERT_NE(xw, 0u);
    const auto g = x_->geometry(xw);
    EXPECT_EQ(failure(w->start_dragging()), "no mouse button is held down on the window");

    xdotool(fmt::format("mousemove {} {} mousedown 1", g.x + 300, g.y + 200));
    ASSERT_TRUE(eventually([&] { return w->start_dragging().has_value(); }));
    EXPECT_TRUE(drag_until(10, 8,
                           [&] {
                             const auto now = x_->geometry(xw);
                             return now.x >= g.x + 30 && now.y >= g.y + 24;
                           }))
        << x_->geometry(xw).x << "," << x_->geometry(xw).y;
    release_button(*x_);
    EXPECT_EQ(x_->geometry(xw).width, g.width);  // moved, not resized
    EXPECT_EQ(failure(w->start_dragging()), "no mouse button is held down on the window");

    ASSERT_TRUE(w->hide());
    EXPECT_EQ(failure(w->start_dragging()), "the window is not visible");
  });
}

// A window shown with no place of its own and hidden as soon as the window manager has mapped it
// (a program hides a window it has just shown when it learns another is in front) shows at the
// place it is given next, however the window manager's own handling of the two interleaves.
TEST_F(GtkHostOnDesktop, AWindowHiddenRightAfterItsFirstShowShowsWhereItIsNextPut) {
  drive([&] {
    for (int i = 0; i < 16; ++i) {
      const auto [w, xw] = shown_unplaced_window(fmt::format("replaced{}", i));
      ASSERT_TRUE(w && xw != 0);
      // Hidden at a range of moments while the window manager takes the window on.
      std::this_thread::sleep_for(std::chrono::milliseconds(i));
      ASSERT_TRUE(w->hide());
      const LogicalPosition place{300.0 + 10 * i, 200.0 + 5 * i};
      ASSERT_TRUE(w->set_position(place));
      ASSERT_TRUE(w->show());
      EXPECT_TRUE(eventually([&] {
        const auto g = x_->geometry(xw);
        return x_->viewable(xw) && g.x == place.x && g.y == place.y;
      })) << i
          << ": " << x_->geometry(xw).x << "," << x_->geometry(xw).y;
      ASSERT_TRUE(w->destroy());
    }
  });
}

// A window manager busy for longer than the program waits for it (a loaded desktop): hidden,
// placed and shown again while the window manager has yet to take on the first show, or to let
// go of the window after a hide, the window still ends up shown where it was last put.
TEST_F(GtkHostOnDesktop, AWindowShowsWhereItIsPutWhileTheWindowManagerLagsBehind) {
  struct Case {
    const char* name;
    bool on_screen_first;   // the first show taken on before the window manager stalls
    bool hide_after_stall;  // hidden late in the stall, else as soon as it begins
  } cases[] = {
      {"moved at once while the first show waits", false, false},
      {"moved after the program stopped waiting for the first show", false, true},
      {"moved at once while the window manager stalls", true, false},
      {"moved late in the stall", true, true},
  };
  // Longer than the program waits for a show to be taken on; a late hide comes after that wait.
  constexpr auto kStall = std::chrono::milliseconds(4000);
  constexpr auto kLate = std::chrono::milliseconds(2500);
  drive([&] {
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto [w, xw] = shown_unplaced_window(fmt::format("lagging{}", n));
      ASSERT_TRUE(w && xw != 0);
      if (c.on_screen_first) {
        ASSERT_TRUE(eventually([&] { return x_->viewable(xw); }));
      }
      std::jthread stall = desktop().stall_window_manager(kStall);
      if (c.hide_after_stall) std::this_thread::sleep_for(kLate);
      ASSERT_TRUE(w->hide());
      const LogicalPosition place{320.0 + 20 * n, 210.0 + 10 * n};
      ASSERT_TRUE(w->set_position(place));
      ASSERT_TRUE(w->show());
      stall.join();
      EXPECT_TRUE(eventually([&] {
        const auto g = x_->geometry(xw);
        return x_->viewable(xw) && g.x == place.x && g.y == place.y;
      })) << x_->geometry(xw).x
          << "," << x_->geometry(xw).y << " WM_STATE " << x_->wm_state(xw);
      ASSERT_TRUE(w->destroy());
      ++n;
    }
  });
}

// While the window manager takes a window on, X reports the frame it is building for it (1x1 at
// first); the window's size is still its own (the Helmdeck is placed from its width at that
// moment).
TEST_F(GtkHostOnDesktop, AWindowBeingShownHasItsOwnSize) {
  drive([&] {
    for (int i = 0; i < 16; ++i) {
      const auto [w, xw] = shown_unplaced_window(fmt::format("sized{}", i));
      ASSERT_TRUE(w && xw != 0);
      std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int after = 0;
      while (after < 20 && std::chrono::steady_clock::now() < until) {
        const PhysicalSize size = w->outer_size().value();
        seen.emplace(size.width, size.height);
        if (x_->viewable(xw)) ++after;
      }
      EXPECT_EQ(seen, (std::set<std::pair<std::uint32_t, std::uint32_t>>{{800, 500}}))
          << i << ": " << fmt::format("{}", seen);
      ASSERT_TRUE(w->destroy());
    }
  });
}

TEST_F(GtkHostOnDesktop, TrayIconAsATrayHostSeesIt) {
  std::shared_ptr<AppIndicatorTray> tray;
  const fs::path icons = DesktopEnvironment::instance()->home() / "icons";
  std::mutex mutex;
  std::vector<WindowEventKind> main_events;
  host_->set_event_listener([&](Window& w, WindowEvent& e) {
    if (w.label() != "main" || e.kind() != WindowEventKind::CloseRequested) return;
    e.prevent_close();
    std::lock_guard lock(mutex);
    main_events.push_back(e.kind());
  });
  drive([&] {
    ASSERT_TRUE(host_->run_on_main_now([&] {
      tray = std::make_shared<AppIndicatorTray>(*host_, icons, shell::remove_tray_icon);
    }));
    EXPECT_FALSE(tray->can_hide_to_tray());  // no tray host on the bus yet
    shell::set_tray_backend(tray);
    shell::tray_icon_present().store(false);
    {
      StandInTrayHost host(desktop().bus_address());
      EXPECT_TRUE(eventually([&] { return tray->can_hide_to_tray(); }));
      shell::add_tray_icon();
      shell::add_tray_icon();
      ASSERT_TRUE(eventually([&] { return host.items().size() == 1; }));
      EXPECT_EQ(host.item_text_property("Status"), "Active");
      EXPECT_EQ(host.item_text_property("Title"), "Velmora Workstation");
      EXPECT_TRUE(fs::exists(icons / "velmora-workstation.png"));

      // "Open Workstation" brings a hidden, minimised main window back.
      const auto created = host_->create_window(plain_window("main"));
      ASSERT_TRUE(created);
      const WindowPtr main = *created;
      const ::Window xm = x_window("Velmora test main");
      ASSERT_TRUE(main->minimize());
      ASSERT_TRUE(eventually([&] { return x_->wm_state(xm) == IconicState; }));
      ASSERT_TRUE(main->hide());
      ASSERT_TRUE(eventually([&] { return !x_->viewable(xm); }));
      ASSERT_TRUE(host.click("Open Workstation"));
      EXPECT_TRUE(eventually([&] { return x_->viewable(xm) && x_->wm_state(xm) == NormalState; }));
      EXPECT_FALSE(main->is_minimized().value());

      // "Quit": the icon goes first, then the main window is asked to close.
      ASSERT_TRUE(host.click("Quit"));
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return main_events.size() == 1;
      }));
      EXPECT_FALSE(shell::tray_icon_present().load());
      EXPECT_TRUE(
          eventually([&] { return host.statuses() == std::vector<std::string>{"Passive"}; }));
      shell::remove_tray_icon();  // already gone: nothing more is sent
      ASSERT_TRUE(host_->run_on_main_now([] {}));
      EXPECT_EQ(host.statuses(), std::vector<std::string>{"Passive"});
      EXPECT_EQ(host.items().size(), 1u);
    }
    EXPECT_TRUE(eventually([&] { return !tray->can_hide_to_tray(); }));  // the tray host left
    shell::set_tray_backend(std::make_shared<HeadlessTray>());
  });
  tray.reset();  // on the main thread, with GTK still there
}

}  // namespace
}  // namespace velmora::host::testing
