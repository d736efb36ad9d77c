#include "host/gtk/window_showing.hpp"

#include "host/gtk/x11_window.hpp"

namespace velmora::host {
namespace {

using namespace std::chrono_literals;

// How long a change waits for the window manager at most.
constexpr std::chrono::milliseconds kShowPatience = 2s;
constexpr std::chrono::milliseconds kHidePatience = 30s;
// How long a window shown at a place is looked at until it is on the screen, to keep that place.
constexpr std::chrono::milliseconds kPlacePatience = 30s;

// Whether one of this program's windows has the keyboard focus.
bool program_active() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* i = windows; i != nullptr && !active; i = i->next) {
    active = gtk_window_is_active(GTK_WINDOW(i->data)) != FALSE;
  }
  g_list_free(windows);
  return active;
}

}  // namespace

void WindowShowing::shown_at_creation() {
  wanted_shown_ = true;
  hidden_at_.reset();
  gtk_widget_show(window_);
  watch_change();
}

void WindowShowing::show() {
  wanted_shown_ = true;
  settle();
}

void WindowShowing::hide() {
  wanted_shown_ = false;
  focus_when_shown_ = false;
  settle();
}

void WindowShowing::focus() {
  if (gtk_widget_get_visible(window_)) {
    gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  } else {
    focus_when_shown_ = wanted_shown_;  // shown once the window manager is ready
  }
}

void WindowShowing::place(int x, int y) {
  if (!wanted_shown_ || !gtk_widget_get_visible(window_)) {
    hidden_at_.emplace(x, y);  // a place given while hidden is where it shows
    if (!gtk_widget_get_visible(window_)) gtk_window_move(GTK_WINDOW(window_), x, y);
    return;
  }
  hidden_at_.reset();
  if (showing_at_) showing_at_.emplace(x, y);
  // The place is checked until the window manager has the window there: while it is still
  // showing the window it may place it itself after this move, and until the move is carried
  // out the window's place as GTK knows it is the old one, which a hide must not keep.
  asked_at_.emplace(x, y);
  asked_moved_ = on_screen();  // else the window manager may still place it after this move
  gtk_window_move(GTK_WINDOW(window_), x, y);
  if (settle_source_ == 0) {
    settle_started_ = std::chrono::steady_clock::now();
    start_tick();
  }
}

Place WindowShowing::current_place() {
  return standing_place().value_or(queried_place());
}

std::optional<Place> WindowShowing::standing_place() {
  if (showing_at_ && x11_viewable(gtk_widget_get_window(window_)).value_or(true)) {
    showing_at_.reset();
  }
  return showing_at_;
}

bool WindowShowing::on_screen() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk != nullptr && gtk_widget_get_mapped(window_) && x11_viewable(gdk).value_or(true);
}

Place WindowShowing::queried_place() const {
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return {x, y};
}

// Brings the window to the state the program wants, one change at a time, unless the window
// manager is still busy with the last one (a timer goes on then).
void WindowShowing::settle() {
  while (settle_source_ == 0) {
    const bool visible = gtk_widget_get_visible(window_) != FALSE;
    if (visible != wanted_shown_) {
      if (wanted_shown_) {
        map_window();
      } else {
        unmap_window();
      }
    } else if (visible && hidden_at_ && *hidden_at_ != current_place() && change_under_way()) {
      // Hidden, given a place and shown again while the window manager has yet to show the
      // window at all (it took too long): it is moved there rather than hidden and shown again,
      // which a window manager still busy with the first show can lose, leaving it unmapped.
      const Place place = *hidden_at_;
      hidden_at_.reset();
      showing_at_ = place;
      asked_at_ = place;
      asked_moved_ = false;
      gtk_window_move(GTK_WINDOW(window_), place.first, place.second);
    } else if (visible && hidden_at_ && *hidden_at_ != current_place()) {
      // Hidden and shown again while the window manager was busy, and given a place meanwhile:
      // the hide is carried out now, and the show follows at that place.
      unmap_window();
    } else {
      if (visible) {
        hidden_at_.reset();
        keep_asked_place();
      }
      return;
    }
    watch_change();
  }
}

// A window manager still taking on an earlier map of the window when it is hidden and shown
// again (a loaded desktop can take seconds) places it anew and keeps that place; so once the
// window is on the screen, it is moved to the place it was shown at if it is elsewhere.
void WindowShowing::keep_asked_place() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!asked_at_ || gdk == nullptr || !x11_viewable(gdk).value_or(false)) return;
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  if (Place{frame.x, frame.y} == *asked_at_) {
    asked_at_.reset();
  } else if (!asked_moved_) {
    asked_moved_ = true;  // once on the screen: the window manager then carries the move out
    gtk_window_move(GTK_WINDOW(window_), asked_at_->first, asked_at_->second);
  }
}

void WindowShowing::map_window() {
  // A program in the background does not take the foreground by showing a window (the
  // Helmdeck appearing beside the terminal must leave the terminal the keyboard). A window
  // mapped with no user time is not focused by the window manager; a focus asked for still is.
  GtkWindow* w = GTK_WINDOW(window_);
  // Shown again where it was hidden (or given a place since): without a position of its own
  // the window manager would place it anew.
  if (hidden_at_) gtk_window_move(w, hidden_at_->first, hidden_at_->second);
  showing_at_ = hidden_at_;
  asked_at_ = hidden_at_;
  asked_moved_ = false;
  hidden_at_.reset();
  if (focus_when_shown_) {
    focus_when_shown_ = false;
    gtk_window_present_with_time(w, gtk_get_current_event_time());
  } else if (!program_active()) {
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_widget_show(window_);
    gtk_window_set_focus_on_map(w, focus_on_map_);
  } else {
    gtk_widget_show(window_);
  }
}

void WindowShowing::unmap_window() {
  // Unless given a place since the hide; a move not carried out yet is where the window is.
  if (!hidden_at_) hidden_at_ = asked_at_ ? *asked_at_ : current_place();
  showing_at_.reset();
  asked_at_.reset();
  gtk_widget_hide(window_);
}

// Whether the window manager has yet to finish the last map or unmap.
bool WindowShowing::change_under_way() const {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gtk_widget_get_visible(window_)) return !x11_viewable(gdk).value_or(true);
  return !x11_withdrawn(gdk).value_or(true);
}

void WindowShowing::watch_change() {
  if (settle_source_ != 0 || !change_under_way()) return;
  settle_started_ = std::chrono::steady_clock::now();
  start_tick();
}

void WindowShowing::start_tick() {
  settle_source_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, 10, &WindowShowing::on_settle_tick,
      new std::weak_ptr<WindowShowing>(weak_from_this()),
      [](gpointer data) { delete static_cast<std::weak_ptr<WindowShowing>*>(data); });
}

// A window manager that never finishes (one that maps a window minimised, say) holds a change
// up for two seconds at most. A window shown at a place is still looked at after that, until it
// is on the screen (for half a minute at most), to keep that place.
gboolean WindowShowing::on_settle_tick(gpointer data) {
  const auto self = static_cast<std::weak_ptr<WindowShowing>*>(data)->lock();
  if (!self) return G_SOURCE_REMOVE;
  if (self->window_ == nullptr) {
    self->settle_source_ = 0;
    return G_SOURCE_REMOVE;
  }
  // A hide is always finished by the window manager in the end, and showing the window before
  // that loses it (the window manager lets go of it afterwards); a show may never be.
  const auto limit = gtk_widget_get_visible(self->window_) ? kShowPatience : kHidePatience;
  if (self->change_under_way() &&
      std::chrono::steady_clock::now() - self->settle_started_ < limit) {
    return G_SOURCE_CONTINUE;
  }
  self->settle_source_ = 0;
  self->settle();
  if (self->settle_source_ == 0 && self->asked_at_ && self->wanted_shown_ &&
      std::chrono::steady_clock::now() - self->settle_started_ < kPlacePatience) {
    self->start_tick();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace velmora::host
