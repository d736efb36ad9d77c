#pragma once
// A throw-away desktop for the window tests: an Xvfb display (a free number chosen by Xvfb),
// openbox as the window manager and a private session bus, all ended with the test program.
// Also an X11 probe that looks at windows as the window manager sees them, and a stand-in tray
// host (a StatusNotifierWatcher on the private bus) that records what tray icons do.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/stand_in_tray_host.hpp"

extern char** environ;

namespace velmora::host::testing {

using velmora::testing::StandInTrayHost;

using namespace std::chrono_literals;

// Polls `done` every 20 ms until it holds or `limit` has passed; answers its last value. The
// default leaves room for a sanitised companion starting GTK and WebKit beside seven other test
// programs on a two-core machine (20 s was seen to run out at that load).
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(20ms);
  }
}

// A started helper program; ended (SIGTERM, then waited for) with the object.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    if (this != &o) {
      stop();
      pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
  }
  ~Child() { stop(); }

  // Starts `argv` with extra environment; `out_fd` (when >= 0) becomes the child's fd 3. The
  // child is ended by the kernel if this program dies first, so no display or bus outlives a
  // crashed test. Call it from the thread that lives longest (the kernel's signal follows it).
  static Child spawn(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& env, int out_fd = -1) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      bool overridden = false;
      for (const auto& [k, v] : env) overridden |= entry.starts_with(k + "=");
      if (!overridden) env_text.push_back(entry);
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    args[0] = find_program(args[0]);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    Child c;
    if (args[0].empty()) return c;
    const pid_t parent = ::getpid();
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      // Only async-signal-safe calls from here on.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (out_fd >= 0) ::dup2(out_fd, 3);
      ::execve(argp[0], argp.data(), envp.data());
      ::_exit(127);
    }
    return c;
  }

  // The full path of a program found on PATH, or "".
  static std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      const std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return {};
  }

  bool started() const { return pid_ > 0; }
  // Stops the child where it is (true) or lets it go on (false).
  void hold(bool held) const {
    if (pid_ > 0) ::kill(pid_, held ? SIGSTOP : SIGCONT);
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Reads one line that a child writes to the pipe, waiting at most `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return line;
}

inline int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// A second client of the display that looks at and pokes windows as a user or the window
// manager would. Use it from one thread only.
class XProbe {
 public:
  explicit XProbe(const std::string& display) {
    XSetErrorHandler(&ignore_x_errors);  // a window that went away is an answer, not a crash
    d_ = XOpenDisplay(display.c_str());
    if (d_ == nullptr) throw std::runtime_error("cannot open display " + display);
  }
  ~XProbe() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  Display* display() const { return d_; }
  ::Window root() const { return DefaultRootWindow(d_); }
  Atom atom(const char* name) const { return XInternAtom(d_, name, False); }

  // The client window whose _NET_WM_NAME is `title`; 0 when there is none.
  ::Window find(const std::string& title) {
    XSync(d_, False);
    return find_below(root(), title);
  }

  // The first viewable client window of the dialog type (a file chooser, say); 0 when none.
  ::Window find_dialog() {
    XSync(d_, False);
    return find_dialog_below(root());
  }

  std::string name(::Window w) {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                           &format, &n, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

  bool exists(::Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) != 0;
  }
  bool viewable(::Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(d_, w, &a) != 0 && a.map_state == IsViewable;
  }

  struct Geometry {
    int x = 0, y = 0;
    int width = 0, height = 0;
  };
  Geometry geometry(::Window w) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return {};
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  Geometry root_geometry() { return geometry(root()); }

  std::set<std::string> net_wm_state(::Window w) {
    std::set<std::string> out;
    for (Atom a : atoms_of(w, "_NET_WM_STATE")) {
      if (char* n = XGetAtomName(d_, a)) {
        out.insert(n);
        XFree(n);
      }
    }
    return out;
  }
  bool maximized(::Window w) {
    auto s = net_wm_state(w);
    return s.contains("_NET_WM_STATE_MAXIMIZED_VERT") && s.contains("_NET_WM_STATE_MAXIMIZED_HORZ");
  }

  // ICCCM WM_STATE: 1 normal, 3 iconic, 0 withdrawn (or none).
  long wm_state(::Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long state = 0;
    if (XGetWindowProperty(d_, w, atom("WM_STATE"), 0, 2, False, AnyPropertyType, &type, &format,
                           &n, &after, &data) == Success &&
        data != nullptr) {
      if (n >= 1) state = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    return state;
  }

  struct SizeHints {
    std::optional<std::pair<int, int>> min, max;
  };
  SizeHints size_hints(::Window w) {
    XSizeHints h{};
    long supplied = 0;
    SizeHints out;
    if (XGetWMNormalHints(d_, w, &h, &supplied) == 0) return out;
    if (h.flags & PMinSize) out.min = {h.min_width, h.min_height};
    if (h.flags & PMaxSize) out.max = {h.max_width, h.max_height};
    return out;
  }

  // Asks the window manager to add or remove maximised state, as its title-bar button would.
  void request_maximized(::Window w, bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_WM_STATE");
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT"));
    e.xclient.data.l[2] = static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
    e.xclient.data.l[3] = 2;  // a request on behalf of the user
    XSendEvent(d_, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d_);
  }

  // Sends the window a close request (WM_DELETE_WINDOW), as a close button would.
  void request_close(::Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("WM_PROTOCOLS");
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XFlush(d_);
  }

  void move_resize(::Window w, int x, int y, unsigned width, unsigned height) {
    XMoveResizeWindow(d_, w, x, y, width, height);
    XFlush(d_);
  }

  // Whether another client holds the pointer (the window manager during a move or resize).
  bool pointer_grabbed() {
    const int r =
        XGrabPointer(d_, root(), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(d_, CurrentTime);
    XSync(d_, False);
    return r == AlreadyGrabbed || r == GrabFrozen;
  }

  // The colour (0xRRGGBB) of one pixel of the screen.
  unsigned long pixel(int x, int y) {
    XImage* img = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return ~0ul;
    const unsigned long p = XGetPixel(img, 0, 0) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  // How many different colours a screen rectangle shows, sampled on a grid.
  std::size_t colours_in(Geometry g, int step = 8) {
    XImage* img = XGetImage(d_, root(), g.x, g.y, static_cast<unsigned>(g.width),
                            static_cast<unsigned>(g.height), AllPlanes, ZPixmap);
    if (img == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < g.height; y += step) {
      for (int x = 0; x < g.width; x += step) seen.insert(XGetPixel(img, x, y) & 0xFFFFFF);
    }
    XDestroyImage(img);
    return seen.size();
  }

 private:
  std::vector<Atom> atoms_of(::Window w, const char* property) {
    std::vector<Atom> out;
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, atom(property), 0, 64, False, XA_ATOM, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      out.assign(atoms, atoms + n);
      XFree(data);
    }
    return out;
  }

  ::Window find_dialog_below(::Window w) {
    for (Atom a : atoms_of(w, "_NET_WM_WINDOW_TYPE")) {
      if (a == atom("_NET_WM_WINDOW_TYPE_DIALOG") && viewable(w)) return w;
    }
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root_ret, &parent, &children, &n) == 0) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < n && found == 0; ++i) found = find_dialog_below(children[i]);
    if (children != nullptr) XFree(children);
    return found;
  }

  ::Window find_below(::Window w, const std::string& title) {
    if (name(w) == title) return w;
    ::Window root_ret = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, w, &root_ret, &parent, &children, &n) == 0) return 0;
    ::Window found = 0;
    for (unsigned i = 0; i < n && found == 0; ++i) found = find_below(children[i], title);
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* d_ = nullptr;
};

// Xvfb + openbox + a private session bus.
class DesktopSession {
 public:
  static constexpr int kWidth = 1600;
  static constexpr int kHeight = 1000;

  // Starts everything or throws with what failed.
  DesktopSession() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    xvfb_ = Child::spawn(
        {"Xvfb", "-displayfd", "3", "-screen", "0",
         std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp"},
        {}, fds[1]);
    ::close(fds[1]);
    const std::string number = read_line(fds[0], 15s);
    ::close(fds[0]);
    if (!xvfb_.started() || number.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + number;

    wm_ = Child::spawn({"openbox", "--sm-disable"}, {{"DISPLAY", display_}});
    if (!wm_.started()) throw std::runtime_error("openbox did not start");
    {
      XProbe probe(display_);
      const Atom check = probe.atom("_NET_SUPPORTING_WM_CHECK");
      const bool managed = eventually([&] {
        Atom type = 0;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        XGetWindowProperty(probe.display(), probe.root(), check, 0, 1, False, XA_WINDOW, &type,
                           &format, &n, &after, &data);
        if (data != nullptr) XFree(data);
        return n == 1;
      });
      if (!managed) throw std::runtime_error("openbox did not take over the display");
    }

    // A bus that starts no services: nothing (accessibility, file services) outlives the test.
    config_ = std::filesystem::temp_directory_path() /
              ("velmora-bus-" + std::to_string(::getpid()) + ".conf");
    {
      std::ofstream conf(config_);
      conf
          << "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>"
             "<policy context='default'><allow send_destination='*' eavesdrop='true'/>"
             "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>";
    }
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    bus_ = Child::spawn({"dbus-daemon", "--config-file=" + config_.string(), "--nofork",
                         "--nopidfile", "--print-address=3"},
                        {}, fds[1]);
    ::close(fds[1]);
    bus_address_ = read_line(fds[0], 15s);
    ::close(fds[0]);
    if (!bus_.started() || bus_address_.empty())
      throw std::runtime_error("dbus-daemon did not start");
  }

  ~DesktopSession() {
    std::error_code ec;
    std::filesystem::remove(config_, ec);
  }

  const std::string& display() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // Stands in for a window manager too busy to answer for `length` (a loaded desktop): stopped
  // now and let go on by the returned thread, whatever the caller waits for meanwhile (a window
  // manager stopped while it holds the server makes every X call wait for it).
  std::jthread stall_window_manager(std::chrono::milliseconds length) const {
    wm_.hold(true);
    return std::jthread([this, length] {
      std::this_thread::sleep_for(length);
      wm_.hold(false);
    });
  }

 private:
  std::filesystem::path config_;
  Child xvfb_;
  Child wm_;
  Child bus_;
  std::string display_;
  std::string bus_address_;
};

// The desktop of this test program: started before the first test, ended after the last. Sets
// DISPLAY and the session bus for the program itself, and keeps GTK and WebKit away from the
// user's folders and accessibility bus.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    XInitThreads();  // the probes run beside GTK's own connection
    session_ = std::make_unique<DesktopSession>();
    home_ = std::filesystem::temp_directory_path() / ("velmora-gtk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->bus_address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // The shared bus connection would end this program when the bus goes at the end of the run.
    // The reference is kept: the setting lives on the shared connection only while it exists.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
    for (const char* name :
         {"XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
      ::setenv(name, home_.c_str(), 1);
    }
    instance() = this;
  }
  void TearDown() override {
    session_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  const DesktopSession& session() const { return *session_; }
  const std::filesystem::path& home() const { return home_; }
  static DesktopEnvironment*& instance() {
    static DesktopEnvironment* env = nullptr;
    return env;
  }

 private:
  std::unique_ptr<DesktopSession> session_;
  std::filesystem::path home_;
  GDBusConnection* bus_ = nullptr;
};

inline const DesktopSession& desktop() {
  return DesktopEnvironment::instance()->session();
}

}  // namespace velmora::host::testing
