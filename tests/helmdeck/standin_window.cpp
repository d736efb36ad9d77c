// A stand-in for another program's window: one X11 window with the class and title given on the
// command line and its own pid in _NET_WM_PID. Writes the window's id to fd 3 (when open) once
// the window is mapped, then waits to be ended. Started through a link named after the program
// it stands in for, so that its argv[0] carries that name.
//
// Usage: helmdeck_standin_window CLASS TITLE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CLASS TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 1;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 200, 200, 320, 200, 0, 0,
                                       0x336699);
  XClassHint hint;
  std::string cls = argv[1];
  hint.res_name = cls.data();
  hint.res_class = cls.data();
  XSetClassHint(d, w, &hint);
  XStoreName(d, w, argv[2]);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(argv[2]),
                  static_cast<int>(std::strlen(argv[2])));
  const long pid = static_cast<long>(::getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) break;
  }
  const std::string line = std::to_string(w) + "\n";
  if (::write(3, line.data(), line.size()) < 0) {
    // No reader: the caller finds the window by its title instead.
  }
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}
