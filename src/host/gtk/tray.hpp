#pragma once
// The notification-area icon of the desktop build: a StatusNotifierItem through AppIndicator,
// titled "Velmora Workstation", with the menu "Open Workstation" (show the main window, restore
// it when minimised, bring it to the front) and "Quit" (remove the icon, then close the main
// window, which ends the program). The middle click opens the Workstation too; the left click is
// the desktop's (it opens the menu on most desktops).
//
// Hiding to the tray needs a tray host on the session bus (a StatusNotifierWatcher); without one
// the icon could never be clicked, so can_hide_to_tray() is false and the main window minimises
// instead.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "host/gtk/gtk_host.hpp"
#include "host/tray.hpp"

namespace velmora::host {

class AppIndicatorTray final : public TrayBackend {
 public:
  // `icon_folder` receives the icon image that tray hosts read. "Quit" first runs
  // `remove_on_quit`, the owner's way of removing the icon (so its own record of the icon stays
  // right); without one it removes the icon itself. Construct on the host's main thread; the
  // host must outlive every call.
  AppIndicatorTray(GtkHost& host, std::filesystem::path icon_folder,
                   std::function<void()> remove_on_quit = {});
  ~AppIndicatorTray() override;
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  bool add_icon() override;
  void remove_icon() override;
  bool can_hide_to_tray() const override { return tray_host_present_->load(); }

  // The menu's actions, as a click on them runs them (main thread).
  void open_workstation();
  void quit();

  struct Parts;

 private:
  GtkHost& host_;
  std::filesystem::path icon_folder_;
  std::function<void()> remove_on_quit_;
  std::shared_ptr<std::atomic<bool>> tray_host_present_;
  std::unique_ptr<Parts> parts_;  // main thread only
  unsigned watch_id_ = 0;
};

// The folder for the tray icon image: the user's runtime folder, else the temp folder.
std::filesystem::path default_tray_icon_folder();

}  // namespace velmora::host
