/*
 * Draws the program's icon by arithmetic and encodes it for the tray and for bundles. DrawIcon
 * computes each pixel from distances to a rounded square and three line segments, in coordinates
 * from 0 to 1, so one drawing serves every size. EncodePng turns the pixels into PNG bytes in
 * memory, and WriteBundleIcons uses both to write the PNG, icns and ico files.
 */
#include "shell/icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/format.hpp"

namespace cvx::shell {

namespace {

// Distance from p to the segment a-b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // `t` is the place along the segment nearest to p, clamped to its ends. For a segment from x
  // 0.24 to 0.74 and a point at 0.84 on the same line, 1.2 becomes 1 and the distance is 0.10. The
  // ends must differ, or this divides by zero.
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Signed distance to a rounded square of half-side h and corner radius r centred on 0.5, 0.5.
double RoundedSquareDistance(double x, double y, double h, double r) {
  // Negative inside, positive outside. With h 0.47 and r 0.11 the centre gives -0.47, and the
  // point 1.0, 0.5 gives 0.14 - 0.11 = 0.03.
  double qx = std::abs(x - 0.5) - (h - r), qy = std::abs(y - 0.5) - (h - r);
  return std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0) - r;
}

}  // namespace

Icon DrawIcon(int size) {
  Icon icon{size, std::vector<std::uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
  const double pixel = 1.0 / size;
  // A tile in the program's teal carrying a white arrow: data moving from one side to the other.
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      double x = (col + 0.5) * pixel, y = (row + 0.5) * pixel;
      // Turns distance into coverage over one pixel's width, which smooths the edge: 0.5 on the
      // edge, 1 from half a pixel inside, 0 from half a pixel outside.
      double tile = std::clamp(0.5 - RoundedSquareDistance(x, y, 0.47, 0.11) / pixel, 0.0, 1.0);
      double arrow =
          std::min({SegmentDistance(x, y, 0.24, 0.5, 0.74, 0.5), SegmentDistance(x, y, 0.56, 0.32, 0.74, 0.5),
                    SegmentDistance(x, y, 0.56, 0.68, 0.74, 0.5)});
      // 0.065 is half the stroke's width, so at size 32 the arrow is about 4 pixels thick.
      double mark = std::clamp(0.5 - (arrow - 0.065) / pixel, 0.0, 1.0);
      auto* px = &icon.rgba[(static_cast<size_t>(row) * size + col) * 4];
      // Blends from the tile's colour to white: red is 15 at mark 0, 135 at 0.5 and 255 at 1.
      // Alpha is kept apart and not multiplied in, as GdkPixbuf expects.
      px[0] = static_cast<std::uint8_t>(std::lround(15 + (255 - 15) * mark));
      px[1] = static_cast<std::uint8_t>(std::lround(76 + (255 - 76) * mark));
      px[2] = static_cast<std::uint8_t>(std::lround(92 + (255 - 92) * mark));
      px[3] = static_cast<std::uint8_t>(std::lround(255 * tile));
    }
  }
  return icon;
}

namespace {

// The pixbuf borrows the icon's pixels, so the icon must outlive it.
GdkPixbuf* Pixbuf(const Icon& icon) {
  return gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.size, icon.size, icon.size * 4,
                                  nullptr, nullptr);
}

Result<void> WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after the close, so that a failure while flushing is caught too.
  if (!out) return fail(cvx::sprintf("icons: cannot write %s", path));
  return {};
}

void AppendBigEndian(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

}  // namespace

Result<std::string> EncodePng(const Icon& icon) {
  GdkPixbuf* pixbuf = Pixbuf(icon);
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("icons: PNG encoding failed: " + text);
  }
  // PNG data contains zero bytes, so the size is passed explicitly.
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// Stops at the first failure; files already written stay in the folder.
Result<void> WriteBundleIcons(const std::string& folder) {
  const std::pair<const char*, int> pngs[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : pngs) {
    auto png = EncodePng(DrawIcon(size));
    if (!png) return fail(png.error());
    if (auto written = WriteFile(folder + "/" + name, *png); !written) return written;
  }

  // Apple's container: "icns", the total length, then entries of a type, a length and a PNG.
  std::string entries;
  for (const auto& [type, size] : {std::pair{"ic07", 128}, std::pair{"ic08", 256}}) {
    auto png = EncodePng(DrawIcon(size));
    if (!png) return fail(png.error());
    entries += type;
    // The length includes the entry's own 8 bytes of type and length: a PNG of 1000 bytes is
    // stored as 1008. The file's total below counts its header likewise.
    AppendBigEndian(entries, static_cast<std::uint32_t>(png->size() + 8));
    entries += *png;
  }
  std::string icns = "icns";
  AppendBigEndian(icns, static_cast<std::uint32_t>(entries.size() + 8));
  icns += entries;
  if (auto written = WriteFile(folder + "/icon.icns", icns); !written) return written;

  // Windows' icon through gdk-pixbuf's writer, at its largest size (it holds one image a file).
  Icon large = DrawIcon(256);
  GdkPixbuf* pixbuf = Pixbuf(large);
  GError* error = nullptr;
  std::string path = folder + "/icon.ico";
  gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "ico", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return fail("icons: cannot write icon.ico: " + text);
  }
  return {};
}

}  // namespace cvx::shell
