// The log endpoints: the in-memory list of recent problems and the export of the current log file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "api/handlers/logs.hpp"
#include "support/api/api_fixture.hpp"

namespace cvx::api {
namespace {

using cvx::testing::JSONAnswer;

// Each test gets its own data folder, an empty problem list and a server that is already running.
class LogEndpoints : public ::testing::Test {
 protected:
  void SetUp() override { start(data.dataDir() + "/corvane.log"); }
  // May be called again within a test to serve another path. The old server is dropped before the
  // new one is built, while the problem list is handed on with its entries.
  void start(std::string path) {
    api.reset();
    RouterConfig config;
    config.LogHandler = NewLogHandler(problems, std::move(path));
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are on disk before the next request.
  void writeLog(const std::string& text) { std::ofstream(data.dataDir() + "/corvane.log", std::ios::binary) << text; }

  // Declared before the server, so it is destroyed after it.
  cvx::testing::TestStore data;
  std::shared_ptr<store::InMemoryLogStore> problems = store::NewInMemoryLogStore();
  std::unique_ptr<cvx::testing::TestAPI> api;
};

const char* kLogLines = R"({"time":"2026-01-15T10:00:00.5Z","level":"WARN","msg":"slow <batch>","table":"CLIENT"})"
                        "\n"
                        R"({"time":"2026-01-15T10:00:01Z","level":"ERROR","msg":"transfer error","error":"boom"})"
                        "\n";

TEST_F(LogEndpoints, ListAndClearTheRecentProblemsOnly) {
  EXPECT_THAT(api->Get("/api/logs"), JSONAnswer(200, "[]"));
  // Three events go in, but the list below shows two: the INFO one is left out.
  for (const char* level : {"WARN", "ERROR", "INFO"})
    problems->Append(logging::LogEvent{
        .Level = level, .Message = std::string(level) + " one", .Timestamp = "2026-01-15T10:00:00.000000000Z"});
  EXPECT_THAT(api->Get("/api/logs"), JSONAnswer(200, R"([
      {"type":"log","level":"WARN","message":"WARN one","timestamp":"2026-01-15T10:00:00.000000000Z"},
      {"type":"log","level":"ERROR","message":"ERROR one","timestamp":"2026-01-15T10:00:00.000000000Z"}])"));

  // The file is filled before the clear, so the export afterwards proves that DELETE empties only
  // the list in memory.
  writeLog(kLogLines);
  EXPECT_THAT(api->Delete("/api/logs"), JSONAnswer(200, R"({"status":"cleared"})"));
  EXPECT_THAT(api->Get("/api/logs"), JSONAnswer(200, "[]"));
  auto file = api->Get("/api/logs/export");
  EXPECT_EQ(file.status, 200);
  EXPECT_THAT(file.body, ::testing::HasSubstr("transfer error"));  // the file keeps its lines
}

TEST_F(LogEndpoints, ExportsTheCurrentFileAsReadableText) {
  // A path is configured here, but nothing has been written to it yet.
  EXPECT_THAT(api->Get("/api/logs/export"), JSONAnswer(404, R"({"error":"log file not found"})"));

  writeLog(kLogLines);
  // A neighbouring older file. The exact comparison below would fail if its line were exported
  // too.
  std::ofstream(data.dataDir() + "/corvane.log.1", std::ios::binary) << R"({"level":"ERROR","msg":"older"})"
                                                                        "\n";
  auto reply = api->Get("/api/logs/export");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.header("Content-Disposition"), "attachment; filename=\"corvane.log\"");
  // Time, level and message are copied as written, ".5Z" and "<batch>" included. An "error" member
  // follows after a dash, while "table" is dropped.
  EXPECT_EQ(reply.body,
            "[2026-01-15T10:00:00.5Z] [WARN] slow <batch>\n"
            "[2026-01-15T10:00:01Z] [ERROR] transfer error — boom\n");

  // An empty path gives a 404 with a different text from that of a missing file.
  start("");
  EXPECT_THAT(api->Get("/api/logs/export"), JSONAnswer(404, R"({"error":"log file not configured"})"));
  start(data.dataDir());  // a folder cannot be read as the file
  EXPECT_EQ(api->Get("/api/logs/export").status, 500);
}

}  // namespace
}  // namespace cvx::api
