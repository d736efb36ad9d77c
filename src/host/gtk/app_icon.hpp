#pragma once
// The program's icon, drawn at run time so no image file has to ship with it: the window icon of
// every window and the notification-area icon.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <string>

namespace velmora::host {

// A size x size RGBA image (a new reference; the caller unrefs it).
GdkPixbuf* app_icon_pixbuf(int size);

// Writes the icon as "<name>.png" into `folder` (created when missing), for desktop services that
// look icons up by name in a folder. Answers the error text on failure.
std::string write_app_icon_png(const std::filesystem::path& folder, const std::string& name,
                               int size);

}  // namespace velmora::host
