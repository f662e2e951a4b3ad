/*
 * Builds the application context from several build settings and compares its identity, window,
 * updater and security policy with expected values. The policy is tested from both ends: as a
 * golden string made from given hashes, and against the hashes that InlineScriptHashes computes
 * from the embedded pages. The last test compares the program's version with the interface source,
 * so the two cannot drift apart unnoticed.
 */
#include "shell/context.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/assets.hpp"
#include "shell/support.hpp"

namespace cvx::shell {
namespace {

using cvx::testing::ReadFile;

TEST(ContentSecurityPolicy, GoldenTextWithAndWithoutTheServiceOrigin) {
  EXPECT_EQ(ContentSecurityPolicy("https://svc.example", {"sha256-AAA=", "sha256-BBB="}),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://svc.example; "
            "img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' blob:; font-src 'self'; "
            "style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
  // An empty origin must leave nothing behind, not even a space before the semicolon of
  // connect-src. With no hashes, script-src ends at 'self'.
  EXPECT_EQ(ContentSecurityPolicy("", {}),
            "default-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*; "
            "img-src 'self' data: blob:; media-src 'self' blob:; frame-src 'self' blob:; font-src 'self'; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'");
}

TEST(ContentSecurityPolicy, HashesEachInlineScriptOnceAndSkipsFiles) {
  // sha256("alert(1)") in Base64.
  const std::string page =
      "<script src=\"./theme-init.js\"></script><script>alert(1)</script><script\n  src = 'a.js'></script>"
      "<div><script type=\"module\">alert(1)</script><script data-srcset=\"1\">x</script></div>";
  // Of the five script tags two name a file with src, one of them with a line break and spaces
  // around the equals sign. The other three are inline and alert(1) occurs twice among them, which
  // leaves two hashes. The data-srcset attribute must not be taken for src.
  auto hashes = InlineScriptHashes(page);
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0], "sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI=");
}

TEST(AppContext, ReleaseBuild) {
  // The origin ends in a slash here. The policy must list it without one, and the feed address
  // must have a single slash before installers.
  const AppContext c = BuildAppContext(BuildSettings{"https://svc.example/", "a2V5", false});
  EXPECT_EQ(c.identity.product_name, "Corvane");
  EXPECT_EQ(c.identity.identifier, "com.corvane.app");
  EXPECT_EQ(c.identity.package_name_lower, "corvane");
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "Corvane");
  EXPECT_EQ(c.window.page, "index.html");
  EXPECT_EQ(std::pair(c.window.width, c.window.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(c.window.min_width, c.window.min_height), std::pair(1024, 768));
  EXPECT_FALSE(c.developer.has_value());
  EXPECT_EQ(c.bundle.side_programs, (std::vector<std::string>{"corvane-backend", "corvane-mcp"}));
  EXPECT_EQ(c.plugins.updater.endpoints, (std::vector<std::string>{"https://svc.example/installers/update.json"}));
  EXPECT_EQ(c.plugins.updater.public_key, "a2V5");
  EXPECT_EQ(c.window_icon.size, 32);
  // 32 × 32 pixels of 4 bytes each.
  EXPECT_EQ(c.window_icon.rgba.size(), 4096u);

  EXPECT_NE(c.security_policy.find("connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:* https://svc.example;"),
            std::string::npos)
      << c.security_policy;
  EXPECT_EQ(c.security_policy.find("localhost"), std::string::npos);
  // The search text includes the script-src prefix because style-src does carry 'unsafe-inline'.
  EXPECT_EQ(c.security_policy.find("script-src 'self' 'unsafe-inline'"), std::string::npos);
}

TEST(AppContext, DevelopmentSettingsOnlyInADevelopmentBuild) {
  const AppContext c = BuildAppContext(BuildSettings{"", "", true});
  ASSERT_TRUE(c.developer.has_value());
  EXPECT_EQ(c.developer->dev_url, "http://localhost:5173");
  EXPECT_EQ(c.developer->frontend_dist, "../frontend/build");
  EXPECT_TRUE(c.capability.commands.at("webview").contains("toggle_devtools"));
  // No origin, no feed.
  EXPECT_TRUE(c.plugins.updater.endpoints.empty());
  EXPECT_TRUE(c.plugins.updater.public_key.empty());
}

TEST(AppContext, PolicyAdmitsTheInlineScriptOfEveryEmbeddedPage) {
  const AppContext c = build_app_context();
  int pages = 0;
  for (const auto& path : AssetPaths()) {
    if (!path.ends_with(".html")) continue;
    ++pages;
    auto page = FindAsset(path);
    ASSERT_TRUE(page.has_value()) << path;
    auto hashes = InlineScriptHashes(page->bytes);
    EXPECT_FALSE(hashes.empty()) << path << " has no start script";
    for (const auto& hash : hashes) {
      // The quotes are part of the search, as a policy accepts a hash as a source only inside
      // quotes.
      EXPECT_NE(c.security_policy.find("'" + hash + "'"), std::string::npos) << path;
    }
  }
  // Without this the test would pass on an empty asset table, having checked nothing.
  EXPECT_GT(pages, 1);
}

TEST(AppContext, VersionIsTheInterfaceVersion) {
  const std::string format = ReadFile(std::string(CVX_TEST_FRONTEND_SOURCES) + "/lib/format.ts");
  EXPECT_NE(format.find("export const APP_VERSION = '" + std::string(kVersion) + "';"), std::string::npos);
}

}  // namespace
}  // namespace cvx::shell
