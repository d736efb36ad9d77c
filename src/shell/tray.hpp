#pragma once
// The main window's notification-area icon: its cells and the add/remove rules (never a second
// icon, removed once). The icon itself is drawn by a host back end (the desktop's tray, or none).
#include <atomic>
#include <memory>

#include "host/tray.hpp"

namespace velmora::shell {

// The back ends are the host's; the shell keeps the rules for when the icon is shown.
using host::HeadlessTray;
using host::TrayBackend;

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
