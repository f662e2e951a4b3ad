// The built corvane-backend driven as a user drives it, through the API and the event WebSocket: a SQLite
// source, a PostgreSQL destination on the test server, a model, its destination preflight and a launch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "base/json.hpp"
#include "driver/engines/servers.hpp"
#include "support/child/child.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::testing {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = CVX_BACKEND_PROGRAM;

// A SQLite file with the table clients(id, name, amount) of `rows` rows.
void WriteSource(const std::string& path, int rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql =
      "CREATE TABLE clients (id INTEGER PRIMARY KEY, name TEXT NOT NULL, amount REAL);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO clients SELECT i, 'client ' || i, i * 1.5 FROM n;";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

// The API of one backend run, with its token on every request.
class Client {
 public:
  explicit Client(const PortFile& pf) : pf_(pf) {}
  // The answer's JSON body; a status other than `want` fails the test.
  json::Json Call(const std::string& method, const std::string& target, const std::string& body, int want) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + pf_.token}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = HttpRequest(pf_.port, method, target, headers, body);
    EXPECT_TRUE(r) << method << " " << target << ": " << r.error().text();
    if (!r) return nullptr;
    EXPECT_EQ(r->status, want) << method << " " << target << ": " << r->body;
    auto j = json::parse(r->body);
    return j ? *j : json::Json(nullptr);
  }

 private:
  PortFile pf_;
};

class BackendEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CVX_NEED_SERVER("CVX_TEST_PG", server);
    auto db = ScratchDb::create("postgresql", server);
    ASSERT_TRUE(db) << db.error().text();
    scratch = *db;
  }
  void TearDown() override {
    if (scratch) (void)scratch->drop();  // the test has already judged
  }

  // Starts the backend on this home; the port file of this start.
  void Start() {
    backend.reset();
    std::filesystem::remove(home.portFile());
    backend = std::make_unique<Child>(kProgram, std::vector<std::string>{}, home.Env());
    auto got = home.WaitForPortFile(30s);
    ASSERT_TRUE(got) << backend->Wait(1s).err;
    pf = *got;
    api = std::make_unique<Client>(pf);
  }
  // An event client admitted with this start's token.
  std::unique_ptr<WsClient> Listen() {
    auto events = WsClient::Connect(pf.port);
    EXPECT_TRUE(events) << events.error().text();
    if (!events) return nullptr;
    EXPECT_TRUE((*events)->Write(R"({"type":"auth","token":")" + pf.token + R"("})"));
    EXPECT_THAT((*events)->Read(10s), IsOkAndHolds(R"({"type":"auth_ok"})"));
    return std::move(*events);
  }
  // The two connections, the model of the table clients, its destination preflight and the launch, as the
  // interface makes them; answers the launched job's id.
  std::string Launch(const std::string& source) {
    auto src = api->Call("POST", "/api/connections",
                         json::dump({{"name", "source"}, {"sgbd_type", "sqlite"}, {"database_name", source}}), 201);
    auto dst = api->Call("POST", "/api/connections",
                         json::dump({{"name", "destination"},
                                     {"sgbd_type", "postgresql"},
                                     {"host", server.host},
                                     {"port", server.port},
                                     {"username", server.user},
                                     {"password", server.password},
                                     {"database_name", scratch->name}}),
                         201);
    auto model =
        api->Call("POST", "/api/models",
                  json::dump({{"name", "clients"},
                              {"source_connection_id", src["id"]},
                              {"dest_connection_id", dst["id"]},
                              {"max_concurrency", 1},
                              {"batch_size", 100},
                              {"tables", json::Json::array({{{"table_name", "clients"}, {"create_table", true}}})}}),
                  201);
    if (!model.is_object() || !model.contains("id")) return "";
    const std::string modelID = model["id"].get<std::string>();
    auto preflight = api->Call("POST", "/api/models/" + modelID + "/destination-preflight",
                               json::dump({{"model_version", model["version"]}}), 200);
    auto job = api->Call("POST", "/api/jobs",
                         json::dump({{"model_id", modelID},
                                     {"model_version", model["version"]},
                                     {"preflight_token", preflight["data"]["preflight_token"]},
                                     {"plan_hash", preflight["data"]["plan_hash"]},
                                     {"launch_request_id", "launch-clients-1"}}),
                         202);
    return job.is_object() && job.contains("id") ? job["id"].get<std::string>() : "";
  }
  // The destination's one-number answer; -1 on failure.
  std::int64_t Destination(const std::string& query) {
    auto pool = open_pool(*scratch);
    std::int64_t n = -1;
    auto r = pool->query_row(Context{}, query).scan(&n);
    EXPECT_TRUE(r) << query << ": " << r.error().text();
    (void)pool->close();  // the count is read
    return n;
  }

  ServerUrl server;
  std::optional<ScratchDb> scratch;
  BackendHome home;
  std::unique_ptr<Child> backend;
  PortFile pf;
  std::unique_ptr<Client> api;
};

TEST_F(BackendEndToEndTest, ATransferLaunchedThroughTheAPIRunsToItsCompletion) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 500);
  Start();
  auto events = Listen();
  ASSERT_TRUE(events);
  const std::string jobID = Launch(source);
  ASSERT_FALSE(jobID.empty());

  // The completion comes on the event stream.
  json::Json completion;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (completion.is_null() && std::chrono::steady_clock::now() < deadline) {
    auto m = events->Read(60s);
    ASSERT_TRUE(m) << m.error().text();
    auto j = json::parse(*m);
    if (j && (*j)["type"] == "completion" && (*j)["job_id"] == jobID) completion = *j;
  }
  ASSERT_FALSE(completion.is_null());
  EXPECT_EQ(completion["status"], "completed") << completion.dump();
  EXPECT_EQ(completion["total_rows_written"], 500);
  EXPECT_EQ(completion["tables_succeeded"], 1);

  auto detail = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  EXPECT_EQ(detail["status"], "completed");
  EXPECT_EQ(detail["total_rows_read"], 500);
  EXPECT_EQ(detail["total_rows_written"], 500);
  ASSERT_TRUE(detail["table_results"].is_array()) << detail.dump();
  ASSERT_EQ(detail["table_results"].size(), 1u);
  EXPECT_EQ(detail["table_results"][0]["table_name"], "clients");
  EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), 500);

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

TEST_F(BackendEndToEndTest, AJobWhoseBackendWasKilledEndsInterruptedAtTheRestartWithoutRunningAgain) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 200000);
  Start();
  const std::string jobID = Launch(source);
  ASSERT_FALSE(jobID.empty());

  // Killed, as the desktop program's "Quitter" does, once rows are committed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool committed = false;
  while (!committed && std::chrono::steady_clock::now() < deadline) {
    auto pool = open_pool(*scratch);
    std::int64_t n = 0;
    committed = pool->query_row(Context{}, "SELECT COUNT(*) FROM clients").scan(&n) && n > 0;
    (void)pool->close();  // polled again below
    if (!committed) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(committed);
  backend->Signal(SIGKILL);
  backend->Wait(10s);

  // The server ends the killed backend's sessions; what they committed stays.
  const std::string others =
      "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + scratch->name + "' AND pid <> pg_backend_pid()";
  const auto gone = std::chrono::steady_clock::now() + 30s;
  while (Destination(others) > 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Destination(others), 0);
  const std::int64_t rows = Destination("SELECT COUNT(*) FROM clients");
  ASSERT_GT(rows, 0);
  ASSERT_LT(rows, 200000) << "the table was done before the kill";

  Start();
  // At once: the new backend holds the store alone, so nobody runs the job any more.
  json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  EXPECT_EQ(job["status"], "interrupted") << job.dump();
  EXPECT_EQ(job["error_summary"], "execution lease expired: the backend stopped before the job ended");
  EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), rows);
  EXPECT_EQ(Destination("SELECT COUNT(*) - COUNT(DISTINCT id) FROM clients"), 0);
  auto jobs = api->Call("GET", "/api/jobs", "", 200);
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  EXPECT_EQ(jobs.size(), 1u) << jobs.dump();

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

}  // namespace
}  // namespace cvx::testing
