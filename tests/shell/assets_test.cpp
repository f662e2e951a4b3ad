/*
 * Checks the asset lookup against the front-end build folder on disk, then pins how request paths
 * resolve. One test walks the build tree and needs the lookup to hold the same files, no more and
 * no fewer; the others use fixed requests and names.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include "shell/support.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

using cvx::testing::ReadFile;

TEST(Assets, EveryBuiltFileIsFoundByItsPathWithItsBytesAndType) {
  const fs::path root = CVX_TEST_FRONTEND_BUILD;
  std::vector<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = "/" + fs::relative(entry.path(), root).generic_string();
    built.push_back(path);
    auto asset = FindAsset(path);
    ASSERT_TRUE(asset.has_value()) << path;
    EXPECT_EQ(asset->path, path);
    EXPECT_EQ(asset->bytes, ReadFile(entry.path())) << path;
    EXPECT_EQ(asset->type, MediaType(path));
    // This is the answer for an unknown extension, so a new kind of file in the build fails here
    // until MediaType knows it.
    EXPECT_NE(asset->type, "application/octet-stream") << path;
  }
  std::sort(built.begin(), built.end());
  // Catches listed paths that have no file on disk, and needs AssetPaths to come back sorted.
  EXPECT_EQ(AssetPaths(), built);
}

TEST(Assets, PathsWithoutAnExtensionGiveTheirPageElseTheFallback) {
  struct Case {
    const char* request;
    const char* answer;
  };
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/?x=1#top", "/index.html"},
      {"/logs", "/logs.html"},
      {"/logs/", "/logs.html"},
      {"/models/new", "/models/new.html"},
      {"/transfers/abc123", "/200.html"},
      {"/fonts", "/200.html"},
      {"/guide#cockpit", "/guide.html"},
  };
  for (const auto& c : cases) {
    auto asset = FindAsset(c.request);
    ASSERT_TRUE(asset.has_value()) << c.request;
    EXPECT_EQ(asset->path, c.answer) << c.request;
    EXPECT_EQ(asset->type, "text/html; charset=utf-8");
  }
}

TEST(Assets, MissingFilesAndStepsOutsideAreNotFound) {
  // "/fonts/../index.html" would name a real page if it were normalised, and it is still refused.
  for (const char* path :
       {"/missing.js", "/_app/immutable/none.css", "/../etc/passwd", "/fonts/../index.html", "//index.html"}) {
    EXPECT_FALSE(FindAsset(path).has_value()) << path;
  }
}

TEST(Assets, MediaTypes) {
  EXPECT_EQ(MediaType("/a/b.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(MediaType("/fonts/x.woff2"), "font/woff2");
  EXPECT_EQ(MediaType("/guide/cockpit.jpg"), "image/jpeg");
  EXPECT_EQ(MediaType("/x.unknown"), "application/octet-stream");
  EXPECT_EQ(MediaType("/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace cvx::shell
