/*
 * Draws the icon at several sizes and writes the bundle files, then probes single pixels and reads
 * the PNG, ICNS and ICO headers back by byte offset. The probes are placed relative to the size,
 * so the same points test the same drawing at each scale.
 */
#include "shell/icon.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/matchers.hpp"
#include "shell/support.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

using cvx::testing::ReadFile;

std::uint32_t BigEndian(std::string_view bytes, size_t at) {
  std::uint32_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended into the higher bits. Bytes 00
  // 00 01 00 give 256. The caller must make sure that four bytes are there, as indexing a view is
  // not checked.
  for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

TEST(Icon, OneDrawingAtEverySize) {
  for (int size : {16, 32, 128, 256}) {
    Icon icon = DrawIcon(size);
    ASSERT_EQ(icon.rgba.size(), static_cast<size_t>(size) * size * 4);
    auto at = [&](int x, int y) { return &icon.rgba[(static_cast<size_t>(y) * size + x) * 4]; };
    EXPECT_EQ(at(0, 0)[3], 0) << size;                  // transparent corner
    EXPECT_EQ(at(size / 2, size / 2)[0], 255) << size;  // the white mark at the centre
    EXPECT_EQ(at(size / 2, size / 2)[3], 255) << size;
    EXPECT_EQ(at(size / 2, size / 8)[3], 255) << size;  // the tile around it
    EXPECT_LT(at(size / 2, size / 8)[0], 255) << size;
  }
}

TEST(Icon, BundleFilesAreWrittenAtTheirSizes) {
  const fs::path folder = fs::path(::testing::TempDir()) / "cvx-icons";
  fs::remove_all(folder);
  fs::create_directories(folder);
  CVX_ASSERT_OK(WriteBundleIcons(folder.string()));

  for (const auto& [name, size] : {std::pair{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}}) {
    const std::string png = ReadFile(folder / name);
    // The PNG signature takes 8 bytes and the length and type of IHDR 8 more, so width and height
    // fill bytes 16 to 23.
    ASSERT_GE(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(1, 3), "PNG") << name;
    EXPECT_EQ(BigEndian(png, 16), static_cast<std::uint32_t>(size)) << name;  // IHDR width
    EXPECT_EQ(BigEndian(png, 20), static_cast<std::uint32_t>(size)) << name;
  }

  const std::string icns = ReadFile(folder / "icon.icns");
  ASSERT_GE(icns.size(), 16u);
  EXPECT_EQ(icns.substr(0, 4), "icns");
  EXPECT_EQ(BigEndian(icns, 4), icns.size());
  std::vector<std::string> types;
  // An entry's length counts its own 8-byte header, so adding it lands on the next entry.
  for (size_t at = 8; at + 8 <= icns.size(); at += BigEndian(icns, at + 4)) {
    types.push_back(icns.substr(at, 4));
    // Skips the entry header and the first byte of the PNG signature.
    EXPECT_EQ(icns.substr(at + 9, 3), "PNG");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ic07", "ic08"}));

  const std::string ico = ReadFile(folder / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  // The explicit length is needed because the literal starts with a zero byte.
  EXPECT_EQ(ico.substr(0, 4), std::string("\0\0\1\0", 4));  // reserved, type icon
  fs::remove_all(folder);
}

}  // namespace
}  // namespace cvx::shell
