// The built corvane-backend driven as a user drives it, through the API and the event WebSocket: a SQLite
// source, a PostgreSQL destination on the test server, a model, its destination preflight and a launch.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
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

// A TCP forwarder on 127.0.0.1 to a server. Paused, it stands for a server that stopped answering: what the
// clients send still goes on, but the server's answers are held, and new connections complete at the port
// (the kernel's backlog) but are never served.
class Forwarder {
 public:
  Forwarder(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
      ADD_FAILURE() << "cannot resolve " << host;
      return;
    }
    std::memcpy(&upstream_, found->ai_addr, sizeof upstream_);
    ::freeaddrinfo(found);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~Forwarder() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    for (auto& t : pumps_) t.join();
    if (listen_ >= 0) ::close(listen_);
  }
  int port() const { return port_; }
  void Pause() { paused_ = true; }
  void Resume() { paused_ = false; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0 || paused_) continue;
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
        ::close(server);
        ::close(client);
        continue;
      }
      std::lock_guard lk(mu_);
      pumps_.emplace_back([this, client, server] { Pump(client, server); });
    }
  }
  // Copies both ways (client to server only while paused) until either side closes.
  void Pump(int client, int server) {
    char buf[65536];
    for (bool open = true; open && !stop_;) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(paused_ ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        open = n > 0 && WriteAll(p[1 - i].fd, buf, static_cast<std::size_t>(n));
      }
    }
    ::close(client);
    ::close(server);
  }
  static bool WriteAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  sockaddr_in upstream_{};
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
};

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
  // The destination is reached on destinationPort when given (a forwarder), else on the server's own.
  std::string Launch(const std::string& source, bool createTable = true, int batchSize = 100, int destinationPort = 0) {
    auto src = api->Call("POST", "/api/connections",
                         json::dump({{"name", "source"}, {"sgbd_type", "sqlite"}, {"database_name", source}}), 201);
    auto dst = api->Call("POST", "/api/connections",
                         json::dump({{"name", "destination"},
                                     {"sgbd_type", "postgresql"},
                                     {"host", server.host},
                                     {"port", destinationPort ? destinationPort : server.port},
                                     {"username", server.user},
                                     {"password", server.password},
                                     {"database_name", scratch->name}}),
                         201);
    auto model = api->Call(
        "POST", "/api/models",
        json::dump({{"name", "clients"},
                    {"source_connection_id", src["id"]},
                    {"dest_connection_id", dst["id"]},
                    {"max_concurrency", 1},
                    {"batch_size", batchSize},
                    {"tables", json::Json::array({{{"table_name", "clients"}, {"create_table", createTable}}})}}),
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
  // Waits until the destination's table clients holds rows; false after a minute.
  bool WaitForCommittedRows() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto pool = open_pool(*scratch);
      std::int64_t n = 0;
      bool committed = pool->query_row(Context{}, "SELECT COUNT(*) FROM clients").scan(&n) && n > 0;
      (void)pool->close();  // polled again
      if (committed) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Pauses the link at a moment when the job's session waits inside its COPY for an answer the link holds;
  // false after a minute.
  bool PauseInsideCopy(Forwarder& link) {
    const std::string inCopy = "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + scratch->name +
                               "' AND pid <> pg_backend_pid() AND state <> 'idle' AND query LIKE 'COPY%'";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
      link.Pause();
      std::this_thread::sleep_for(200ms);
      if (Destination(inCopy) > 0) return true;
      link.Resume();
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + round % 7 * 3));
    }
    return false;
  }
  // The destination's one-number answer; -1 on failure, which fails the test unless `quiet`.
  std::int64_t Destination(const std::string& query, bool quiet = false) {
    auto pool = open_pool(*scratch);
    std::int64_t n = -1;
    auto r = pool->query_row(Context{}, query).scan(&n);
    if (!quiet) {
      EXPECT_TRUE(r) << query << ": " << r.error().text();
    }
    (void)pool->close();  // the count is read
    return r ? n : -1;
  }

  // The job as the API gives it once its status is final; null after `within`.
  json::Json Final(const std::string& jobID, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
      const std::string status = job.is_object() ? job.value("status", std::string()) : std::string();
      if (!status.empty() && status != "pending" && status != "running") return job;
      std::this_thread::sleep_for(200ms);
    }
    return nullptr;
  }

  // Launches the copy of `rows` rows and kills the backend in the middle of the table, at a moment when the
  // destination's committed rows are what the job has stored: the test holds the table locked, so the load
  // waits for its next batch and its last committed figures reach the store. Then starts the backend again.
  // Answers the job's id and the rows the destination holds.
  std::pair<std::string, std::int64_t> KillMidTable(const std::string& source, bool createTable) {
    const std::string jobID = Launch(source, createTable, 1000);
    EXPECT_FALSE(jobID.empty());
    if (jobID.empty()) return {"", -1};
    // Rows of this job committed: the earlier table (rows named "old") is gone. The table is missing for a
    // moment in between.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (Destination("SELECT COUNT(*) FROM clients WHERE name <> 'old'", true) <= 0 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    auto pool = open_pool(*scratch);
    auto lock = pool->begin(Context{});
    EXPECT_TRUE(lock) << lock.error().text();
    if (!lock) return {"", -1};
    auto locked = lock->exec(Context{}, "LOCK TABLE clients IN EXCLUSIVE MODE");
    EXPECT_TRUE(locked) << locked.error().text();
    const std::int64_t rows = Destination("SELECT COUNT(*) FROM clients");
    EXPECT_GT(rows, 0);
    // The stored figure catches up with the destination's within a few seconds.
    std::int64_t stored = -1;
    const auto caught = std::chrono::steady_clock::now() + 20s;
    while (stored != rows && std::chrono::steady_clock::now() < caught) {
      json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
      if (job.contains("table_results") && job["table_results"].size() == 1)
        stored = job["table_results"][0]["rows_written"].get<std::int64_t>();
      if (stored != rows) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(stored, rows) << "the running job's committed rows";
    backend->Signal(SIGKILL);
    backend->Wait(10s);
    (void)lock->rollback();  // the lock changed nothing
    (void)pool->close();

    // The server ends the killed backend's sessions; what they committed stays.
    const std::string others =
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + scratch->name + "' AND pid <> pg_backend_pid()";
    const auto gone = std::chrono::steady_clock::now() + 30s;
    while (Destination(others) > 0 && std::chrono::steady_clock::now() < gone) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Destination(others), 0);
    EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), rows);
    Start();
    return {jobID, rows};
  }

  // Asks the retry of a job's unfinished tables with this body; the answer's JSON body.
  json::Json Retry(const std::string& jobID, const json::Json& body, int want) {
    return api->Call("POST", "/api/transfers/" + jobID + "/retry-failed", json::dump(body), want);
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
    ASSERT_TRUE(m) << m.error().text() << ": " << api->Call("GET", "/api/jobs/" + jobID, "", 200).dump();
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

TEST_F(BackendEndToEndTest, AJobKilledMidTableTellsWhatItLeftAndItsRetryReplacesTheTable) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 300000);
  // A table of an earlier copy, which the replace-mode job drops.
  auto before = open_pool(*scratch);
  ASSERT_TRUE(
      before->exec(Context{}, "CREATE TABLE clients (id BIGINT PRIMARY KEY, name TEXT, amount DOUBLE PRECISION)"));
  ASSERT_TRUE(before->exec(Context{}, "INSERT INTO clients VALUES (1, 'old', 0), (2, 'old', 0)"));
  (void)before->close();  // the table is ready
  Start();
  const auto [jobID, rows] = KillMidTable(source, true);
  ASSERT_FALSE(jobID.empty());
  ASSERT_LT(rows, 300000) << "the table was done before the kill";

  // At once: the new backend holds the store alone, so nobody runs the job any more.
  json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  EXPECT_EQ(job["status"], "interrupted") << job.dump();
  EXPECT_LT(job["completed_at"].get<std::string>(), "2100") << "ended now, not at the sweep's far time";
  EXPECT_EQ(job["total_rows_written"], rows);
  EXPECT_EQ(job["error_summary"],
            "execution lease expired: the backend stopped before the job ended ; la destination contient une copie "
            "partielle : clients (supprimée puis recréée, " +
                std::to_string(rows) + " ligne(s) validée(s))");
  ASSERT_EQ(job["table_results"].size(), 1u) << job.dump();
  const json::Json& table = job["table_results"][0];
  EXPECT_EQ(table["table_name"], "clients");
  EXPECT_EQ(table["status"], "interrupted");
  EXPECT_EQ(table["rows_written"], rows);
  EXPECT_EQ(table["destination_actions"], json::Json::array({"dropped", "created"}));
  EXPECT_EQ(Destination("SELECT COUNT(*) - COUNT(DISTINCT id) FROM clients"), 0);
  auto jobs = api->Call("GET", "/api/jobs", "", 200);
  ASSERT_TRUE(jobs.is_array()) << jobs.dump();
  EXPECT_EQ(jobs.size(), 1u) << jobs.dump();

  // The table is replaced again: the retry copies every row once.
  json::Json child = Retry(jobID, {{"retry_request_id", "after-kill"}}, 202);
  ASSERT_TRUE(child.contains("id")) << child.dump();
  json::Json done = Final(child["id"].get<std::string>(), 180s);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["total_rows_written"], 300000);
  EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), 300000);
  EXPECT_EQ(Destination("SELECT COUNT(DISTINCT id) FROM clients"), 300000);
  EXPECT_EQ(api->Call("GET", "/api/jobs/" + jobID, "", 200)["effect_phase"], "none") << "the marker is settled";

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

TEST_F(BackendEndToEndTest, AnAppendJobKilledMidTableIsRetriedOnlyOnceTheUserChoosesToEmptyItsTable) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 300000);
  auto before = open_pool(*scratch);
  ASSERT_TRUE(
      before->exec(Context{}, "CREATE TABLE clients (id BIGINT PRIMARY KEY, name TEXT, amount DOUBLE PRECISION)"));
  (void)before->close();  // the append target is ready
  Start();
  const auto [jobID, rows] = KillMidTable(source, false);
  ASSERT_FALSE(jobID.empty());
  ASSERT_LT(rows, 300000) << "the table was done before the kill";

  json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  EXPECT_EQ(job["status"], "interrupted") << job.dump();
  EXPECT_EQ(job["total_rows_written"], rows);
  ASSERT_EQ(job["table_results"].size(), 1u) << job.dump();
  EXPECT_EQ(job["table_results"][0]["rows_written"], rows);
  EXPECT_EQ(job["table_results"][0]["destination_actions"], json::Json::array({"appended"}));

  // Loading the table again would write its committed rows twice: refused, naming the table and its rows.
  json::Json refused = Retry(jobID, {{"retry_request_id", "plain"}}, 409);
  EXPECT_EQ(refused["code"], "RETRY_UNSAFE");
  EXPECT_THAT(refused["error"].get<std::string>(),
              ::testing::HasSubstr("pour clients (" + std::to_string(rows) + " ligne(s)) ; relancer"));
  EXPECT_THAT(refused["error"].get<std::string>(), ::testing::HasSubstr("empty_tables"));
  EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), rows) << "a refusal changes nothing";

  json::Json child = Retry(jobID, {{"retry_request_id", "emptied"}, {"empty_tables", {"clients"}}}, 202);
  ASSERT_TRUE(child.contains("id")) << child.dump();
  json::Json done = Final(child["id"].get<std::string>(), 180s);
  ASSERT_FALSE(done.is_null());
  EXPECT_EQ(done["status"], "completed") << done.dump();
  ASSERT_EQ(done["table_results"].size(), 1u) << done.dump();
  EXPECT_EQ(done["table_results"][0]["destination_actions"], json::Json::array({"emptied", "appended"}));
  EXPECT_EQ(Destination("SELECT COUNT(*) FROM clients"), 300000);
  EXPECT_EQ(Destination("SELECT COUNT(DISTINCT id) FROM clients"), 300000);

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

TEST_F(BackendEndToEndTest, ARunningJobShowsItsRowsSoFarAndItsCancellationIsAnnouncedOnce) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 300000);
  Start();
  auto events = Listen();
  ASSERT_TRUE(events);
  const std::string jobID = Launch(source, true, 10);  // small batches: the copy lasts
  ASSERT_FALSE(jobID.empty());

  // Two reads of the running job, a few seconds apart: the rows so far move, in the totals and the table.
  auto written = [&](const json::Json& job) {
    const bool table = job.contains("table_results") && job["table_results"].size() == 1;
    return std::pair{job.value("total_rows_written", std::int64_t{0}),
                     table ? job["table_results"][0]["rows_written"].get<std::int64_t>() : std::int64_t{0}};
  };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json::Json first = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  while (written(first).first == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    first = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  }
  std::this_thread::sleep_for(3s);
  json::Json second = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  ASSERT_EQ(first["status"], "running") << first.dump();
  ASSERT_EQ(second["status"], "running") << "the copy ended before its second read";
  EXPECT_GT(written(first).first, 0);
  EXPECT_GT(written(second).first, written(first).first);
  EXPECT_GT(written(second).second, written(first).second);

  api->Call("POST", "/api/jobs/" + jobID + "/cancel", "", 200);
  // Every message until the stream is quiet for a while: one completion, "cancelled".
  std::vector<json::Json> completions;
  for (;;) {
    auto m = events->Read(completions.empty() ? 60s : 5s);
    if (!m) break;
    auto j = json::parse(*m);
    if (j && (*j)["type"] == "completion" && (*j)["job_id"] == jobID) completions.push_back(*j);
  }
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["status"], "cancelled") << completions[0].dump();
  json::Json job = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(completions[0]["total_rows_written"], job["total_rows_written"]);

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

TEST_F(BackendEndToEndTest, ACancelIsAnsweredAtOnceWhileTheDestinationServerDoesNotAnswer) {
  const std::string source = (home.root / "source.db").string();
  WriteSource(source, 200000);
  Start();
  Forwarder link(server.host, server.port);
  ASSERT_GT(link.port(), 0);
  const std::string jobID = Launch(source, true, 100, link.port());
  ASSERT_FALSE(jobID.empty());
  ASSERT_TRUE(WaitForCommittedRows());

  // The destination stops answering: the writer waits on it, and a cancel request sent to it would wait too.
  ASSERT_TRUE(PauseInsideCopy(link));
  const auto asked = std::chrono::steady_clock::now();
  auto cancel =
      std::async(std::launch::async, [&] { return api->Call("POST", "/api/transfers/" + jobID + "/cancel", "", 200); });
  const bool answered = cancel.wait_for(5s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  json::Json seen = api->Call("GET", "/api/jobs/" + jobID, "", 200);
  link.Resume();  // lets a blocked answer come, and the run end
  json::Json answer = cancel.get();

  EXPECT_TRUE(answered);
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(answer["status"], "cancelled") << answer.dump();
  EXPECT_EQ(seen["status"], "cancelled") << seen.dump();

  backend->Signal(SIGTERM);
  EXPECT_EQ(backend->Wait(20s).status, 0);
}

}  // namespace
}  // namespace cvx::testing
