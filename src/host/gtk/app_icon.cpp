/*
 * Draws the program icon with cairo on an ARGB surface, copies it into a GdkPixbuf, and can save
 * that pixbuf as a PNG through a temporary file renamed into place. Every coordinate is a fraction
 * of the size, so each size gives the same picture.
 */
#include "host/gtk/app_icon.hpp"

#include <cairo.h>
#include <gdk/gdk.h>

#include <cmath>
#include <system_error>

namespace velmora::host {

GdkPixbuf* app_icon_pixbuf(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  const double s = size;
  // A rounded tile in the windows' background colour with a rising chart line in blue.
  const double r = s * 0.18;
  // The four quarter arcs go clockwise from the top-right corner; closing the path joins them into
  // one rounded square filling the tile.
  cairo_new_sub_path(cr);
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0x13 / 255.0, 0x17 / 255.0, 0x22 / 255.0);
  cairo_fill(cr);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_set_line_width(cr, s * 0.11);
  cairo_set_source_rgb(cr, 0x29 / 255.0, 0x62 / 255.0, 0xff / 255.0);
  // Down from (0.2, 0.3) to the low point (0.5, 0.76), then up to (0.8, 0.24) of the size; at size
  // 64 the stroke is about 7 pixels wide.
  cairo_move_to(cr, s * 0.2, s * 0.3);
  cairo_line_to(cr, s * 0.5, s * 0.76);
  cairo_line_to(cr, s * 0.8, s * 0.24);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

std::string write_app_icon_png(const std::filesystem::path& folder, const std::string& name,
                               int size) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return "cannot create " + folder.string() + ": " + ec.message();
  GdkPixbuf* pixbuf = app_icon_pixbuf(size);
  if (pixbuf == nullptr) return "cannot draw the icon";
  const std::filesystem::path target = folder / (name + ".png");
  const std::filesystem::path temp = folder / (name + ".png.tmp");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, temp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error != nullptr ? error->message : "cannot write the icon";
    g_clear_error(&error);
    return text;
  }
  // Renamed into place so a reader never sees half an image.
  std::filesystem::rename(temp, target, ec);
  if (ec) return "cannot write " + target.string() + ": " + ec.message();
  // An empty string is the success answer.
  return {};
}

}  // namespace velmora::host
