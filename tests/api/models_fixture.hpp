// The model endpoints over a migrated in-memory store: saved connections to a SQLite source file and to an
// HFSQL source behind the stand-in ODBC driver, a recording hub and a log capture.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/handlers/models.hpp"
#include "api/handlers/type_analysis.hpp"
#include "driver/driver.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/repos_fixture.hpp"
#include "store/transfer_schemas.hpp"
#include "support/api/api_fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::api::testing {

using json::Json;

// Log lines "LEVEL message key=value ...", shared by a logger and the loggers made from it.
struct LogLines {
  // Guards lines, so a test can read them while a handler is still logging.
  std::mutex mu;
  std::vector<std::string> lines;

  // Matches from the start of the line, so a prefix has to begin with the level, as in "ERROR
  // failed to set active schema".
  bool has(std::string_view prefix) {
    std::lock_guard lock(mu);
    for (const auto& l : lines)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// Turns each record into one text line in a LogLines object that outlives the handler and is
// shared with the test.
class CaptureHandler : public logging::Handler {
 public:
  CaptureHandler(std::shared_ptr<LogLines> sink, std::vector<logging::Attr> attrs = {})
      : sink_(std::move(sink)), attrs_(std::move(attrs)) {}
  // No level is filtered out, so a test can look for a line of any severity.
  bool Enabled(logging::Level) const override { return true; }
  // The line is put together before the lock is taken. Attributes of the logger come before those
  // of the record, and values are dumped as JSON, so a text value appears in quotes: id="abc".
  Result<void> Handle(const logging::Record& r) const override {
    std::string line = logging::LevelText(r.level) + " " + r.message;
    for (const auto* list : {&attrs_, &r.attrs})
      for (const auto& a : *list) line += " " + a.key + "=" + a.value.ToJSON().dump();
    std::lock_guard lock(sink_->mu);
    sink_->lines.push_back(line);
    return {};
  }
  // Leaves this handler as it is and returns a new one with the longer list. Both write to the
  // same sink, so lines of derived loggers land in the same place.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    auto all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<CaptureHandler>(sink_, std::move(all));
  }

 private:
  std::shared_ptr<LogLines> sink_;
  std::vector<logging::Attr> attrs_;
};

// Keeps every message; wait() blocks until a number of them arrived.
struct RecordingHub : logging::Broadcaster {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> messages;

  using logging::Broadcaster::Broadcast;
  // Stores a copy and wakes the waiters. The using line above keeps the base's other overloads
  // visible, which this override would otherwise hide.
  void Broadcast(const Json& m) override {
    std::lock_guard lock(mu);
    messages.push_back(m);
    cv.notify_all();
  }
  // Messages that came before the call count too. When the limit passes it returns what there is,
  // so the caller must check the size; the result can also hold more than count.
  std::vector<Json> wait(size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return messages.size() >= count; });
    return messages;
  }
  // A copy of what has arrived so far, without waiting.
  std::vector<Json> snapshot() {
    std::lock_guard lock(mu);
    return messages;
  }
};

// Connection reads that fail for one id from its nth read on.
struct ScriptedConnections : ConnectionReader {
  // Must be set before the first read, since reads that do not fail are passed on to it.
  std::shared_ptr<ConnectionReader> inner;
  std::string failID;
  // With 1 every read of failID fails; with 3 the first two still succeed.
  int failFrom = 1;
  std::string failText = "connections: read: disk I/O error";
  std::mutex mu;
  int reads = 0;

  // Both overrides come through here, so GetByID and GetForConnect share one counter. With
  // failFrom 2, the first read counts 1 and goes on to inner, the second counts 2 and fails. Other
  // ids are not counted.
  Result<domain::Connection> read(const Context& ctx, const std::string& id, bool open) {
    if (id == failID) {
      std::lock_guard lock(mu);
      if (++reads >= failFrom) return fail(failText);
    }
    return open ? inner->GetForConnect(ctx, id) : inner->GetByID(ctx, id);
  }
  Result<domain::Connection> GetByID(const Context& ctx, const std::string& id) override {
    return read(ctx, id, false);
  }
  Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) override {
    return read(ctx, id, true);
  }
};

using Op = Response (ModelHandler::*)(Request&);
using cvx::testing::HttpReply;

// SetUp stores three connections and starts a server. A test that swaps a collaborator, such as
// factory or hub, has to call build() again for the handlers to see it.
class ModelAPI : public store::testing::RepoFixture {
 protected:
  void SetUp() override {
    // Comes first because the repositories below are built over the base fixture's store.
    RepoFixture::SetUp();
    // mkdtemp writes the final name into this array, so it must be writable and is copied to dir
    // only afterwards.
    char tmpl[] = "/tmp/cvx_api_models_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    connRepo = std::make_shared<store::ConnectionRepository>(store, store::testing::testKey());
    models = std::make_shared<store::ModelRepository>(store, store::testing::testKey());
    schemas = std::make_shared<store::SQLiteTransferSchemaRepo>(store);
    reader = StoredConnections(connRepo);
    logger = logging::Logger(std::make_shared<CaptureHandler>(logs));
    sqliteSource = connection("Source SQLite", "sqlite", dir + "/source.sqlite");
    // Creates the source file with the table that createBody() names.
    sqliteExec(dir + "/source.sqlite", "CREATE TABLE IF NOT EXISTS seed(id INTEGER PRIMARY KEY)");
    pgDest = connection("Cible", "postgresql", "cible");
    hfsqlDest = connection("HFSQL cible", "hfsql", "x");
    build();
  }
  void TearDown() override {
    // Stops the server before the folder with its source file goes away.
    api.reset();
    std::filesystem::remove_all(dir);
  }

  // (Re)builds the handlers over the current collaborators, and the server in front of them.
  void build(std::shared_ptr<ConnectionReader> conns = nullptr) {
    // A reader passed in holds for this build only; the next build() without one returns to the
    // stored connections.
    auto used = conns ? conns : reader;
    // Built first, because both handlers take the same service.
    service = service::NewTypeAnalysisService(factory, logger);
    handler = NewModelHandler(models, used, factory, service, schemas, hub, logger, options());
    analysis = NewTypeAnalysisHandler(service, models, used, logger, analysisLimit);
    api.reset();
    RouterConfig config;
    config.ModelHandler = handler;
    config.TypeAnalysisHandler = analysis;
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }
  // Called from build(), not from a constructor, so an override in a derived fixture takes effect.
  virtual ModelHandlerOptions options() { return {.analysisLimit = analysisLimit}; }

  // Opening creates the file if it is missing, and sql may hold several statements. The error text
  // is copied and the database closed before the last check, so a failing statement leaves no
  // handle open.
  static void sqliteExec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  // Returns the new id, or an empty string after reporting a test failure. The record is stored
  // even if no server answers at that address.
  std::string connection(const std::string& name, const std::string& type, const std::string& database,
                         const std::string& host = "127.0.0.1", int port = 0) {
    domain::Connection c;
    c.Name = name;
    c.SGBDType = domain::SGBDType(type);
    c.Host = host;
    c.Port = port;
    c.Username = "admin";
    c.DatabaseName = database;
    c.TimeoutSec = 5;
    auto created = connRepo->Create(ctx, c);
    CVX_EXPECT_OK(created);
    return created ? created->ID : "";
  }

  // The operation's request through the server.
  HttpReply call(Op op, const std::string& id = "", const std::string& body = "", const std::string& query = "") {
    using H = ModelHandler;
    // Maps each operation to its public route, so tests name a handler method but still pass
    // through the router.
    struct Route {
      Op op;
      const char* method;
      const char* tail;  // after /api/models/{id}; null for the collection
    } routes[] = {
        {&H::List, "GET", nullptr},
        {&H::Create, "POST", nullptr},
        {&H::Get, "GET", ""},
        {&H::Update, "PUT", ""},
        {&H::Delete, "DELETE", ""},
        {&H::Duplicate, "POST", "/duplicate"},
        {&H::SetActiveSchema, "PUT", "/active-schema"},
        {&H::History, "GET", "/history"},
        {&H::Preflight, "POST", "/preflight"},
        {&H::StartPreflightRun, "POST", "/preflight-runs"},
    };
    for (const auto& route : routes) {
      if (route.op != op) continue;
      // A null tail ignores the id. Duplicate with id "m1" becomes POST /api/models/m1/duplicate.
      // Id and query are inserted as given, without escaping.
      std::string target = route.tail ? "/api/models/" + id + route.tail : std::string("/api/models");
      if (!query.empty()) target += "?" + query;
      return api->Do(route.method, target, body);
    }
    ADD_FAILURE() << "no route for the operation";
    return {};
  }
  // Not in the table above, because this route belongs to the other handler and Op can only point
  // to ModelHandler methods.
  HttpReply analyze(const std::string& id) { return api->Post("/api/models/" + id + "/analyze-types", ""); }
  // The operation called on the record itself, for what the router never passes on (an empty id).
  Response direct(Op op, const std::string& id, const std::string& body = "") {
    Request r;
    r.body = body;
    r.params = {{"id", id}};
    return (handler.get()->*op)(r);
  }
  template <class Reply>
  static Json bodyOf(const Reply& r) {
    // Works for server replies and direct responses alike. A body that does not parse becomes a
    // JSON string holding it, so a failed comparison shows the text.
    auto j = json::parse(r.body);
    return j ? *j : Json("<not JSON: " + r.body + ">");
  }

  // A create body of the SQLite source towards PostgreSQL with one table; `extra` members are merged in.
  Json createBody(const std::string& name, Json extra = Json::object()) {
    Json b = {{"name", name},
              {"source_connection_id", sqliteSource},
              {"dest_connection_id", pgDest},
              {"max_concurrency", 2},
              {"tables", Json::array({{{"table_name", "seed"}}})}};
    // Replaces whole top-level members: a "tables" in extra takes the place of the seed list and
    // is not added to it.
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  }
  // Creates a model and returns its id.
  std::string create(const std::string& name, Json extra = Json::object()) {
    auto r = call(&ModelHandler::Create, "", createBody(name, std::move(extra)).dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return bodyOf(r).value("id", "");
  }

  std::string dir;
  std::shared_ptr<store::ConnectionRepository> connRepo;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<store::SQLiteTransferSchemaRepo> schemas;
  std::shared_ptr<ConnectionReader> reader;
  std::shared_ptr<LogLines> logs = std::make_shared<LogLines>();
  logging::Logger logger;
  std::shared_ptr<RecordingHub> hub = std::make_shared<RecordingHub>();
  service::DriverFactory factory = [](std::string_view type) { return driver::NewDriver(type); };
  // Read by build(), so a change has no effect on handlers that already exist.
  Duration analysisLimit = std::chrono::seconds(120);
  std::shared_ptr<const service::TypeAnalysisService> service;
  std::shared_ptr<ModelHandler> handler;
  std::shared_ptr<TypeAnalysisHandler> analysis;
  std::unique_ptr<cvx::testing::TestAPI> api;
  std::string sqliteSource, pgDest, hfsqlDest;
};

}  // namespace cvx::api::testing
