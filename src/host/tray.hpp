#pragma once
// The notification-area icon as a back end draws it (the desktop's tray, or none). The rules for
// when it is shown (never a second icon, removed once) are the application's, above this layer.
namespace velmora::host {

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

}  // namespace velmora::host
