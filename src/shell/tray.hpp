#pragma once
// The main window's notification-area icon: its cells and the add/remove rules (never a second
// icon, removed once). The icon itself is drawn by a back end (the desktop's tray, or none).
#include <atomic>
#include <functional>
#include <memory>

namespace velmora::shell {

class TrayBackend {
 public:
  virtual ~TrayBackend() = default;
  // Shows the icon with the tooltip "Velmora Workstation" and the menu "Open Workstation",
  // "Quit"; false when the desktop refuses it.
  virtual bool add_icon() = 0;
  virtual void remove_icon() = 0;
  // False where no tray host exists: hiding to the tray then minimises instead.
  virtual bool can_hide_to_tray() const { return true; }
};

// A tray with nothing to draw (no display): the icon exists only as state.
class HeadlessTray : public TrayBackend {
 public:
  bool add_icon() override { return true; }
  void remove_icon() override {}
};

std::atomic<bool>& tray_icon_present();
std::atomic<bool>& minimize_to_tray_enabled();

// The back end used by add_tray_icon/remove_tray_icon (set once at start; headless otherwise).
void set_tray_backend(std::shared_ptr<TrayBackend> backend);
TrayBackend& tray_backend();

// Adds the icon unless it is present already.
void add_tray_icon();
// Removes the icon when present.
void remove_tray_icon();

}  // namespace velmora::shell
