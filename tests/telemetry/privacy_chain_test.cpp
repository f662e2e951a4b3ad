// The whole logging chain (JSON log lines wrapped by the telemetry handler, the client, a loopback sink)
// fed with the error texts that real engines give: nothing personal reaches the sink, the log keeps it all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context.hpp"
#include "http/server.hpp"
#include "logging/handlers.hpp"
#include "sql/mysql/mysql.hpp"
#include "sql/postgres/postgres.hpp"
#include "sql/sql.hpp"
#include "sql/sqlite/sqlite.hpp"
#include "support/matchers.hpp"
#include "telemetry/client.hpp"
#include "telemetry/log_handler.hpp"

namespace cvx::telemetry {
namespace {

using namespace std::chrono;

struct Url {
  std::string user, password, host, database;
  int port = 0;
};

// scheme://user:password@host:port/database?...
std::optional<Url> urlFromEnv(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return std::nullopt;
  std::string s = v;
  Url u;
  size_t p = s.find("://");
  if (p == std::string::npos) return std::nullopt;
  s = s.substr(p + 3);
  size_t at = s.rfind('@');
  std::string cred = s.substr(0, at);
  s = s.substr(at + 1);
  u.user = cred.substr(0, cred.find(':'));
  u.password = cred.substr(cred.find(':') + 1);
  size_t colon = s.find(':'), slash = s.find('/');
  u.host = s.substr(0, colon);
  u.port = std::atoi(s.substr(colon + 1, slash - colon - 1).c_str());
  u.database = s.substr(slash + 1, s.find('?') == std::string::npos ? std::string::npos : s.find('?') - slash - 1);
  return u;
}

bool serversRequired() {
  const char* v = std::getenv("CVX_REQUIRE_SERVERS");
  return v && std::string_view(v) == "1";
}

// The text of the error a statement gives, or "" when it succeeds.
std::string failureOf(sql::DB& db, std::string_view query) {
  Context ctx;
  auto r = db.exec(ctx, query);
  return r ? "" : r.error().text();
}

std::string connectFailure(const std::shared_ptr<sql::Connector>& connector) {
  auto db = sql::DB::open_connector(connector);
  Context ctx;
  auto r = db->ping(ctx);
  (void)db->close();  // the ping's failure is what is asked for; closing a pool that never connected
  return r ? "" : r.error().text();
}

std::vector<std::string> sqliteTexts() {
  auto db = sql::DB::open_connector(sql::sqlite_connector({":memory:", false, {}}));
  db->set_max_open_conns(1);
  std::vector<std::string> out;
  EXPECT_EQ(failureOf(*db, "CREATE TABLE clients (email TEXT UNIQUE, code TEXT CHECK (length(code) <= 3))"), "");
  EXPECT_EQ(failureOf(*db, "INSERT INTO clients VALUES ('jean.dupont@example.fr', 'A')"), "");
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES ('jean.dupont@example.fr', 'B')"));
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES ('marie@example.fr', 'TOOLONG')"));
  (void)db->close();  // the texts are gathered; a failed close changes none of them
  return out;
}

std::vector<std::string> postgresTexts(const Url& u) {
  auto keywords = [&](std::string host, int port, std::string user, std::string password) {
    return sql::PostgresKeywords{{"host", host},          {"port", std::to_string(port)}, {"user", user},
                                 {"password", password},  {"dbname", u.database},         {"sslmode", "disable"},
                                 {"connect_timeout", "5"}};
  };
  auto db = sql::DB::open_connector(sql::postgres_connector(keywords(u.host, u.port, u.user, u.password)));
  db->set_max_open_conns(1);
  std::vector<std::string> out;
  EXPECT_EQ(failureOf(*db, "CREATE TEMP TABLE clients (email text UNIQUE, code varchar(3))"), "");
  EXPECT_EQ(failureOf(*db, "INSERT INTO clients VALUES ('jean.dupont@example.fr', 'A')"), "");
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES ('jean.dupont@example.fr', 'B')"));
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES ('marie@example.fr', 'TOOLONG')"));
  (void)db->close();  // the texts are gathered; a failed close changes none of them
  out.push_back(connectFailure(sql::postgres_connector(keywords(u.host, u.port, "jeandupont", "hunter2"))));
  out.push_back(connectFailure(sql::postgres_connector(keywords("localhost", 1, "jeandupont", "hunter2"))));
  return out;
}

std::vector<std::string> mariadbTexts(const Url& u) {
  auto db = sql::DB::open_connector(
      sql::mysql_connector({u.host, static_cast<unsigned>(u.port), u.user, u.password, u.database, 5}));
  db->set_max_open_conns(1);
  std::vector<std::string> out;
  EXPECT_EQ(failureOf(*db, "SET SESSION sql_mode = 'STRICT_ALL_TABLES'"), "");
  EXPECT_EQ(failureOf(*db, "CREATE TEMPORARY TABLE clients (id INT PRIMARY KEY, code VARCHAR(3))"), "");
  EXPECT_EQ(failureOf(*db, "INSERT INTO clients VALUES (4412, 'A')"), "");
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES (4412, 'B')"));
  out.push_back(failureOf(*db, "INSERT INTO clients VALUES (7, 'TOOLONG')"));
  (void)db->close();  // the texts are gathered; a failed close changes none of them
  out.push_back(
      connectFailure(sql::mysql_connector({u.host, static_cast<unsigned>(u.port), "jeandupont", "hunter2", "", 5})));
  out.push_back(connectFailure(sql::mysql_connector({"localhost", 1, "jeandupont", "hunter2", "", 5})));
  return out;
}

class MemoryWriter : public logging::Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(PrivacyChain, EngineTextsNeverLeaveTheMachine) {
  std::vector<std::string> texts = sqliteTexts();
  auto pg = urlFromEnv("CVX_TEST_PG");
  auto my = urlFromEnv("CVX_TEST_MARIADB");
  if ((!pg || !my) && serversRequired()) FAIL() << "CVX_TEST_PG and CVX_TEST_MARIADB are required";
  if (pg)
    for (auto& t : postgresTexts(*pg)) texts.push_back(t);
  if (my)
    for (auto& t : mariadbTexts(*my)) texts.push_back(t);
  for (const auto& t : texts) {
    EXPECT_FALSE(t.empty());
    std::printf("engine text: %s\n", t.c_str());
  }

  std::mutex mu;
  std::vector<std::string> bodies;
  http::ServerOptions so;
  auto server = http::Server::Listen(so, [&](http::Request& r) {
    std::lock_guard lock(mu);
    bodies.push_back(r.body);
    http::Response answer;
    answer.status = 204;
    return answer;
  });
  CVX_ASSERT_OK(server);
  (*server)->Start();

  ClientOptions o;
  o.service_origin = "http://127.0.0.1:" + std::to_string((*server)->port());
  auto client = Client::New("1.2.3", "", true, o);
  auto file = std::make_shared<MemoryWriter>();
  logging::Logger logger(NewSlogHandler(std::make_shared<logging::JSONHandler>(file, logging::Level::Warn), client));
  logging::Logger job = logger.With("job_id", "6f1c2b3a4d5e6f708192a3b4c5d6e7f8", "host", "db.example.com");

  // At most 20 reports a minute pass the gate: each text once as a message and once as an error value.
  // Four sends at most are in flight: each record waits for the previous send.
  auto idle = [&] {
    for (int i = 0; i < 500 && client->inFlight() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  };
  size_t sent = 0;
  for (const auto& t : texts) {
    job.Error(t, "password", "hunter2", "path", "/home/jeandupont/data/CLIENTS.FIC", "user", "jeandupont");
    idle();
    job.Warn("load failed", "error", Error(t), "table", "clients", "op", "load");
    idle();
    sent += 2;
  }
  ASSERT_LE(sent, 20u);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mu);
      if (bodies.size() >= sent) break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  client.reset();
  (*server)->Close();

  ASSERT_EQ(bodies.size(), sent);
  const char* secrets[] = {"jean",  "marie",   "4412",    "example", "localhost", "127.0.0.1",     "::1",
                           "/home", "CLIENTS", "clients", "hunter2", "TOOLONG",   "db.example.com"};
  for (const auto& body : bodies) {
    for (const char* s : secrets) EXPECT_EQ(body.find(s), std::string::npos) << s << " in " << body;
  }
  std::string log = file->text();
  for (const char* s : {"clients.email", "4412", "jeandupont", "hunter2", "/home/jeandupont/data/CLIENTS.FIC",
                        "db.example.com", "localhost"}) {
    if (std::string_view(s) == "4412" && !my) continue;
    if (std::string_view(s) == "localhost" && !pg && !my) continue;
    EXPECT_NE(log.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace cvx::telemetry
