#pragma once
// Showing, hiding and placing a GTK window in step with the window manager (X11). A window
// hidden while the window manager is still taking it on, or shown again before it has let go of
// it, can end up unmapped, at 0,0 or wherever the window manager likes; so each change waits for
// the window manager to finish the last one, and the program sees the state it asked for at once.
// Main thread only.
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::host {

// A window's place: its outer top-left corner in logical pixels.
using Place = std::pair<int, int>;

class WindowShowing : public std::enable_shared_from_this<WindowShowing> {
 public:
  // `focus_on_map`: whether the window takes the focus when it is shown in front.
  WindowShowing(GtkWidget* window, bool focus_on_map)
      : window_(window), focus_on_map_(focus_on_map) {}
  WindowShowing(const WindowShowing&) = delete;
  WindowShowing& operator=(const WindowShowing&) = delete;

  // The window's widgets have gone: nothing more is done to them.
  void forget() { window_ = nullptr; }

  // The window is created shown: its place is the window manager's.
  void shown_at_creation();
  void show();
  void hide();
  // As the program last asked.
  bool wanted_shown() const { return wanted_shown_; }
  // Gives the window the focus now when it is shown, else as soon as it is.
  void focus();

  // Moves the window; a place given while it is hidden is where it shows.
  void place(int x, int y);
  // Where the window is: the place it is being shown at until the window manager has it on the
  // screen, else where GTK has it.
  Place current_place();
  // The place asked for a window being shown, while the window manager still builds its frame
  // (X then reports that frame, at 0,0, which is no place).
  std::optional<Place> standing_place();
  // Whether the window manager has the window on the screen (X says viewable).
  bool on_screen() const;
  // Where GTK has the window.
  Place queried_place() const;

 private:
  void settle();
  void keep_asked_place();
  void map_window();
  void unmap_window();
  bool change_under_way() const;
  void watch_change();
  void start_tick();
  static gboolean on_settle_tick(gpointer data);

  GtkWidget* window_;
  bool focus_on_map_;
  std::optional<Place> hidden_at_;   // where the window was when last hidden
  std::optional<Place> showing_at_;  // where it is being shown, until mapped
  std::optional<Place> asked_at_;    // where it was put, until the window manager has it there
  bool asked_moved_ = false;         // moved there since the window got on the screen
  bool wanted_shown_ = false;        // as the program last asked
  bool focus_when_shown_ = false;    // focus asked while a show waits
  guint settle_source_ = 0;          // a change waits for the window manager
  std::chrono::steady_clock::time_point settle_started_;
};

}  // namespace velmora::host
