/*
 * Runs a size-limited log writer against real files in a scratch folder and checks what ends up on
 * disk. Each test creates the folder before the writer, so the writer is destroyed first and the
 * folder is deleted after it. Two tests read the live file while the writer is still open, so the
 * written bytes must have reached the file by the time Write returns.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "logging/rotate.hpp"
#include "support/matchers.hpp"

namespace cvx::logging {
namespace {

namespace fs = std::filesystem;

struct RotationDir {
  RotationDir() {
    std::string tmpl = (fs::temp_directory_path() / "cvx-rot-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why it gets the string's own
    // writable buffer.
    path = mkdtemp(tmpl.data());
  }
  ~RotationDir() { fs::remove_all(path); }
  fs::path path;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "app.log") out.push_back(e.path());
  // Directory iteration has no defined order. The timestamps in the names have a fixed width, so
  // sorting by name also sorts by age, oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RotatingWriterTest, RotatesKeepsNewestBackupsAndLosesNothingRecent) {
  RotationDir dir;
  fs::path live = dir.path / "nested" / "logs" / "app.log";  // folders are created
  RotatingWriter w(live.string(), RotationSettings{.max_size = 100, .max_backups = 3});
  std::vector<std::string> lines;
  for (int i = 0; i < 40; ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "line %03d ..............\n", i);  // 25 bytes: four per file
    lines.push_back(buf);
    CVX_ASSERT_OK(w.Write(buf));
  }
  CVX_ASSERT_OK(w.Close());

  auto olds = backups(live.parent_path());
  ASSERT_EQ(olds.size(), 3u);
  static const std::regex name(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");
  for (const auto& p : olds) EXPECT_TRUE(std::regex_match(p.filename().string(), name)) << p;
  // The newest three backups and the live file hold the last 16 lines, in order.
  std::string joined;
  for (const auto& p : olds) {
    std::string content = slurp(p);
    EXPECT_LE(content.size(), 100u);
    joined += content;
  }
  joined += slurp(live);
  std::string want;
  for (size_t i = lines.size() - 16; i < lines.size(); ++i) want += lines[i];
  EXPECT_EQ(joined, want);
}

TEST(RotatingWriterTest, AppendsToExistingFileAndRefusesOversizedWrites) {
  RotationDir dir;
  fs::path live = dir.path / "app.log";
  { std::ofstream(live) << "earlier\n"; }
  RotatingWriter w(live.string(), RotationSettings{.max_size = 20, .max_backups = 5});
  CVX_ASSERT_OK(w.Write("now\n"));
  EXPECT_EQ(slurp(live), "earlier\nnow\n");
  // The refused write must neither rotate nor append: the single backup checked at the end holds
  // just the 12 bytes written before it.
  auto r = w.Write(std::string(21, 'x'));
  ASSERT_THAT(r, ErrorText("write length 21 exceeds maximum file size 20"));
  ASSERT_TRUE(w.Write(std::string(20, 'y')).has_value());  // exactly the limit: rotates first
  EXPECT_EQ(slurp(live), std::string(20, 'y'));
  ASSERT_EQ(backups(dir.path).size(), 1u);
  EXPECT_EQ(slurp(backups(dir.path)[0]), "earlier\nnow\n");
}

TEST(RotatingWriterTest, OpeningAFullFileRotatesItFirst) {
  RotationDir dir;
  fs::path live = dir.path / "app.log";
  { std::ofstream(live) << std::string(18, 'o'); }
  RotatingWriter w(live.string(), RotationSettings{.max_size = 20, .max_backups = 5});
  // 18 + 3 = 21 bytes would pass the limit of 20 by one, so the old content has to move to a
  // backup first.
  CVX_ASSERT_OK(w.Write("abc"));
  EXPECT_EQ(slurp(live), "abc");
  ASSERT_EQ(backups(dir.path).size(), 1u);
}

}  // namespace
}  // namespace cvx::logging
