// The program's mark: one drawing from which the window icon and every icon file of the bundle are made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace cvx::shell {

// A square RGBA image, 4 bytes a pixel, rows top to bottom.
struct Icon {
  int size = 0;
  std::vector<std::uint8_t> rgba;
};

// The mark drawn at `size` × `size` pixels.
Icon DrawIcon(int size);

// The icon's PNG encoding.
Result<std::string> EncodePng(const Icon& icon);

// Writes the bundle's icon files into `folder` (which must exist): 32x32.png, 128x128.png,
// 128x128@2x.png (256 pixels), icon.icns (128 and 256 pixels) and icon.ico (256 pixels).
Result<void> WriteBundleIcons(const std::string& folder);

}  // namespace cvx::shell
