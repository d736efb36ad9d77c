#pragma once
// A picture of the whole test display, saved as a PNG for people and read back for what it
// shows: how many colours a window's area holds, and where a known colour (a button, a candle)
// appears in it.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::host::testing {

struct Rgb {
  int r = 0, g = 0, b = 0;
  // From 0xRRGGBB.
  static constexpr Rgb hex(std::uint32_t v) {
    return {static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF),
            static_cast<int>(v & 0xFF)};
  }
  bool near(Rgb o, int tolerance) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
           std::abs(b - o.b) <= tolerance;
  }
  std::uint32_t value() const {
    return (static_cast<std::uint32_t>(r) << 16) | (static_cast<std::uint32_t>(g) << 8) |
           static_cast<std::uint32_t>(b);
  }
};

// A rectangle of the picture (display pixels).
struct Area {
  int x = 0, y = 0;
  int width = 0, height = 0;
};

class ScreenPicture {
 public:
  // Saves the display's picture to `file` (ImageMagick's import) and reads the file back;
  // nothing when either step failed.
  static std::optional<ScreenPicture> take(const std::string& display,
                                           const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::remove(file, ec);
    const std::string command =
        "import -display " + display + " -window root '" + file.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    return read(file);
  }

  static std::optional<ScreenPicture> read(const std::filesystem::path& file) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
    if (pixbuf == nullptr) return std::nullopt;
    ScreenPicture out;
    out.width_ = gdk_pixbuf_get_width(pixbuf);
    out.height_ = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.pixels_.reserve(static_cast<std::size_t>(out.width_) * out.height_);
    for (int y = 0; y < out.height_; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < out.width_; ++x) {
        const guchar* p = row + x * channels;
        out.pixels_.push_back({p[0], p[1], p[2]});
      }
    }
    g_object_unref(pixbuf);
    return out;
  }

  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const { return pixels_[static_cast<std::size_t>(y) * width_ + x]; }

  // The different colours inside `area` (clipped to the picture).
  std::size_t colours_in(Area area) const {
    std::set<std::uint32_t> seen;
    for_each(area, [&](int, int, Rgb c) { seen.insert(c.value()); });
    return seen.size();
  }

  // The pixels inside `area` within `tolerance` of `colour` on every channel.
  std::size_t count_near(Area area, Rgb colour, int tolerance = 8) const {
    std::size_t n = 0;
    for_each(area, [&](int, int, Rgb c) { n += c.near(colour, tolerance) ? 1 : 0; });
    return n;
  }

  // The smallest rectangle holding every pixel of `area` near `colour`; nothing when none is.
  std::optional<Area> bounds_of(Area area, Rgb colour, int tolerance = 8) const {
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
    for_each(area, [&](int x, int y, Rgb c) {
      if (!c.near(colour, tolerance)) return;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    });
    if (right < 0) return std::nullopt;
    return Area{left, top, right - left + 1, bottom - top + 1};
  }

 private:
  template <class F>
  void for_each(Area area, F&& f) const {
    const int x0 = std::max(0, area.x);
    const int y0 = std::max(0, area.y);
    const int x1 = std::min(width_, area.x + area.width);
    const int y1 = std::min(height_, area.y + area.height);
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) f(x, y, at(x, y));
    }
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<Rgb> pixels_;
};

}  // namespace velmora::host::testing
