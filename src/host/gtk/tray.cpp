#include "host/gtk/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <iostream>

#include "host/gtk/app_icon.hpp"
#include "host/window_names.hpp"

namespace velmora::host {
namespace {

constexpr const char* kIndicatorId = "velmora-workstation";
constexpr const char* kIconName = "velmora-workstation";
constexpr const char* kTitle = "Velmora Workstation";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

}  // namespace

struct AppIndicatorTray::Parts {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

std::filesystem::path default_tray_icon_folder() {
  const char* runtime = g_get_user_runtime_dir();  // XDG_RUNTIME_DIR, else the cache folder
  std::filesystem::path base = runtime != nullptr && *runtime != '\0' ? runtime : g_get_tmp_dir();
  return base / ("velmora-icons-" + std::to_string(::getuid()));
}

AppIndicatorTray::AppIndicatorTray(GtkHost& host, std::filesystem::path icon_folder,
                                   std::function<void()> remove_on_quit)
    : host_(host),
      icon_folder_(std::move(icon_folder)),
      remove_on_quit_(std::move(remove_on_quit)),
      tray_host_present_(std::make_shared<std::atomic<bool>>(false)),
      parts_(std::make_unique<Parts>()) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return;  // no session bus: no tray host either
  }
  // Asked once now, so the answer is right from the start, then kept up to date.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    tray_host_present_->store(owned != FALSE);
    g_variant_unref(reply);
  }
  auto* flag = new std::shared_ptr<std::atomic<bool>>(tray_host_present_);
  watch_id_ = g_bus_watch_name_on_connection(
      bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(true);
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        (*static_cast<std::shared_ptr<std::atomic<bool>>*>(data))->store(false);
      },
      flag, [](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(data); });
  g_object_unref(bus);
}

AppIndicatorTray::~AppIndicatorTray() {
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (parts_->indicator != nullptr) g_object_unref(parts_->indicator);
  if (parts_->menu != nullptr) g_object_unref(parts_->menu);
}

bool AppIndicatorTray::add_icon() {
  bool added = false;
  auto done = host_.run_on_main_now([&] {
    Parts& p = *parts_;
    if (p.indicator == nullptr) {
      const std::string icon_error = write_app_icon_png(icon_folder_, kIconName, 64);
      if (!icon_error.empty())
        std::cerr << "[tray] the icon image could not be written: " << icon_error << "\n";
      // Without a tray host the library falls back to an old-style status icon, and that code
      // reads past the icon theme's search path unless the icon folder is on it.
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder_.c_str());
      p.indicator = app_indicator_new_with_path(
          kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_folder_.c_str());
      app_indicator_set_title(p.indicator, kTitle);
      p.menu = gtk_menu_new();
      g_object_ref_sink(p.menu);
      GtkWidget* open = gtk_menu_item_new_with_label("Open Workstation");
      GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
      g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, AppIndicatorTray* self) {
                         self->open_workstation();
                       }),
                       this);
      g_signal_connect(quit, "activate",
                       G_CALLBACK(+[](GtkMenuItem*, AppIndicatorTray* self) { self->quit(); }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), open);
      gtk_menu_shell_append(GTK_MENU_SHELL(p.menu), quit);
      gtk_widget_show_all(p.menu);
      app_indicator_set_menu(p.indicator, GTK_MENU(p.menu));
      app_indicator_set_secondary_activate_target(p.indicator, open);
    }
    app_indicator_set_status(p.indicator, APP_INDICATOR_STATUS_ACTIVE);
    added = true;
  });
  return done && added;
}

void AppIndicatorTray::remove_icon() {
  (void)host_.run_on_main_now([&] {
    if (parts_->indicator == nullptr) return;
    app_indicator_set_status(parts_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    // The program may end right after this: send the change to the tray host now.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  });
}

void AppIndicatorTray::open_workstation() {
  const WindowPtr main = host_.get_window(kMainWindow);
  if (!main) return;
  // A window hidden while minimised would come back minimised (X11 maps it iconic): the minimised
  // state is dropped first, then it is shown and brought to the front.
  (void)main->unminimize();
  (void)main->show();
  if (main->is_minimized().value_or(false)) (void)main->unminimize();
  (void)main->set_focus();
}

void AppIndicatorTray::quit() {
  if (remove_on_quit_) {
    remove_on_quit_();
  } else {
    remove_icon();
  }
  // The main window's close ends the program through the window-event handler.
  if (const WindowPtr main = host_.get_window(kMainWindow)) (void)main->close();
}

}  // namespace velmora::host
