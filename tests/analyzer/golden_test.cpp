/*
 * Runs one WinDev export through the parser and the engine and compares the resulting JSON byte
 * for byte with a stored file, so key order, indentation and the final newline all count.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "analyzer/engine/engine.hpp"
#include "analyzer/parser/parser.hpp"
#include "base/json.hpp"
#include "support/matchers.hpp"

namespace cvx::analyzer {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A WinDev semicolon export in, the analysis JSON out. CVX_UPDATE_GOLDEN=1 rewrites the expected file.
TEST(Golden, WinDevExportAnalysis) {
  const std::string dir = CVX_ANALYZER_TESTDATA;
  const std::string input = read_file(dir + "/windev_export.csv");
  // A file that cannot be opened reads as an empty string, so this stops the test early.
  ASSERT_FALSE(input.empty());
  auto db = parser::Parse(input);
  CVX_ASSERT_OK(db);
  auto result = engine::Analyze(*db);
  std::string got = json::dump(result.to_json(), {.indent = 2, .escape_html = false}) + "\n";

  const std::string golden = dir + "/windev_export.analysis.json";
  if (const char* update = std::getenv("CVX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    // The temporary stream is closed at the end of this statement, so the comparison below reads
    // the new text back.
    std::ofstream(golden, std::ios::binary) << got;
  }
  EXPECT_EQ(got, read_file(golden));
}

}  // namespace
}  // namespace cvx::analyzer
