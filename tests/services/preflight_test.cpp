// The model preflight service on its own, without HTTP or a store: SQLite files on both sides, connections
// handed in by a lookup, and an observer that records what the service reports of its progress.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "services/preflight.hpp"
#include "support/matchers.hpp"

namespace cvx::services {
namespace {

using ::testing::ElementsAre;

// An ASSERT here only leaves this function: the test is marked as failed, but the caller carries
// on.
void sqliteExec(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  // The message belongs to SQLite and is copied before it is freed. The result code is checked
  // last, so the database is closed even when the SQL failed.
  std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// Records the tables announced, each step as "phase table", each table done as "done"; `onTableDone` runs
// after a table is recorded done.
class RecordingObserver final : public PreflightObserver {
 public:
  void Begin(std::int64_t tables) override { begun = tables; }
  void TableDone() override {
    // The event is recorded before the callback runs, so a callback that cancels the run still
    // leaves its own table counted as done.
    events.push_back("done");
    if (onTableDone) onTableDone();
  }
  Result<void> Step(std::string_view phase, std::string_view table, std::string_view column,
                    const std::function<Result<void>()>& work) override {
    // The step is recorded before its work runs, so a failing step shows up too, and its result
    // goes back to the service unchanged. The column is left out of the event.
    events.push_back(std::string(phase) + (table.empty() ? "" : " " + std::string(table)));
    return work();
  }
  // A fixed value lets the test recognise that the report's diagnostics came from this observer.
  assurance::PreflightDiagnostics Diagnostics() const override {
    return assurance::PreflightDiagnostics{.DurationMs = 42};
  }

  // The start value tells "never announced" from an announcement of zero tables.
  std::int64_t begun = -1;
  std::vector<std::string> events;
  std::function<void()> onTableDone;
};

class ModelPreflightServiceTest : public ::testing::Test {
 public:  // the cases below arrange the fixture from lambdas
  void SetUp() override {
    // `mkdtemp` writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/cvx_services_preflight_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The second `commande` row points to client 9, which does not exist. SQLite accepts it
    // because it does not enforce foreign keys unless asked to.
    sqliteExec(dir + "/source.sqlite",
               "CREATE TABLE client(id INTEGER PRIMARY KEY, nom TEXT);"
               "INSERT INTO client VALUES (1, 'a'), (2, 'b');"
               "CREATE TABLE commande(id INTEGER PRIMARY KEY, client_id INTEGER REFERENCES client(id));"
               "INSERT INTO commande VALUES (1, 1), (2, 9);");
    // The destination has `client`, still empty, but no `commande`, so a single run covers both an
    // existing and a missing target table.
    sqliteExec(dir + "/dest.sqlite", "CREATE TABLE client(id INTEGER PRIMARY KEY, nom TEXT);");
    saved["src"] = connection("src", dir + "/source.sqlite");
    saved["dst"] = connection("dst", dir + "/dest.sqlite");
    model.ID = "m";
    model.SourceConnectionID = "src";
    model.DestConnectionID = "dst";
    model.DestinationNamespace = domain::DestinationNamespace{}.Normalized(domain::DestinationNamespaceOrigin("user"));
    model.Tables = std::vector<domain::ModelTable>{{.TableName = "client"}, {.TableName = "commande"}};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static domain::Connection connection(std::string id, std::string file) {
    domain::Connection c;
    c.ID = std::move(id);
    c.Name = c.ID;
    c.SGBDType = domain::SGBDType(domain::SGBDType::SQLite);
    c.DatabaseName = std::move(file);
    return c;
  }

  // The lookup reads `saved` when it is called, so a test may change the connections up to the
  // moment of the run. It holds the fixture's address and must not outlive it.
  ConnectionLookup lookup() {
    return [this](const Context&, const std::string& id) -> Result<domain::Connection> {
      auto it = saved.find(id);
      if (it == saved.end()) return fail("connection not found");
      return it->second;
    };
  }

  ModelPreflightService service(driver::Factory drivers = driver::NewDriver) {
    return ModelPreflightService(lookup(), std::move(drivers), nullptr);
  }

  std::string dir;
  std::map<std::string, domain::Connection> saved;
  domain::TransferModel model;
  Context ctx = Context::background();
  // A fixed instant lets the report's date be compared exactly.
  const Instant at = Instant{} + std::chrono::hours(1);
};

TEST_F(ModelPreflightServiceTest, ReportsEveryStepToTheObserverAndDatesTheReport) {
  RecordingObserver observer;
  auto report = service().Run(ctx, &observer, model, at);
  ASSERT_TRUE(report.has_value()) << report.error().text;
  EXPECT_EQ(report->GeneratedAt, at);
  ASSERT_EQ(report->Tables.size(), 2u);
  // Two rows were inserted at the source. The destination's 0 is a real count of an existing
  // table, not an absent value.
  EXPECT_EQ(report->Tables[0].SourceRows, std::optional<std::int64_t>(2));
  EXPECT_EQ(report->Tables[0].TargetRows, std::optional<std::int64_t>(0));
  ASSERT_TRUE(report->Diagnostics);
  EXPECT_EQ(report->Diagnostics->DurationMs, 42);

  // Both tables are announced, including the one missing at the destination.
  EXPECT_EQ(observer.begun, 2);
  // The existing destination table is read and counted; the missing one is only looked for.
  EXPECT_THAT(observer.events,
              ElementsAre("source_connect", "target_connect", "target_namespace", "source_schema client",
                          "source_count client", "target_schema client", "target_schema client", "target_count client",
                          "done", "source_schema commande", "source_count commande", "target_schema commande", "done",
                          "orphan_check commande"));

  // Without an observer the same report comes, without diagnostics.
  auto alone = service().Run(ctx, nullptr, model, at);
  ASSERT_TRUE(alone.has_value()) << alone.error().text;
  EXPECT_EQ(alone->Tables.size(), 2u);
  EXPECT_FALSE(alone->Diagnostics);
}

TEST_F(ModelPreflightServiceTest, FaultsBeforeAnyReport) {
  struct Case {
    std::string name;
    // The fixture is passed in as a parameter because the cases are built from lambdas without
    // captures.
    std::function<void(ModelPreflightServiceTest&)> arrange;
    driver::Factory drivers;
    PreflightFault fault;
    std::string text;
  };
  // The factory succeeds but hands over no driver, which must be reported as unsupported and not
  // as a failed connection.
  const driver::Factory none = [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return nullptr; };
  const std::vector<Case> cases = {
      {"unknown source", [](auto& t) { t.model.SourceConnectionID = "gone"; }, driver::NewDriver,
       PreflightFault::Unavailable, "source connection is unavailable"},
      {"unknown destination", [](auto& t) { t.model.DestConnectionID = "gone"; }, driver::NewDriver,
       PreflightFault::Unavailable, "destination connection is unavailable"},
      {"no adapter", [](auto&) {}, none, PreflightFault::Unsupported, "unsupported source driver"},
      {"missing source file", [](auto& t) { t.saved["src"].DatabaseName = t.dir + "/absent.sqlite"; },
       driver::NewDriver, PreflightFault::ConnectFailed, "source connection failed"},
  };
  // Each case changes the fixture, so both parts are restored before the next one; otherwise the
  // "gone" source of the first case would also decide the second.
  const auto baseSaved = saved;
  const auto baseModel = model;
  for (const Case& c : cases) {
    saved = baseSaved;
    model = baseModel;
    c.arrange(*this);
    auto report = service(c.drivers).Run(ctx, nullptr, model, at);
    ASSERT_FALSE(report.has_value()) << c.name;
    EXPECT_EQ(report.error().fault, c.fault) << c.name;
    EXPECT_EQ(report.error().text, c.text) << c.name;
    // SQLite creates a missing file when it is opened in the default way, so a failed connection
    // alone would not prove that the source was left untouched.
    EXPECT_FALSE(std::filesystem::exists(dir + "/absent.sqlite")) << c.name;  // the source is only read
  }

  // No lookup at all: nothing can be read.
  auto unread = ModelPreflightService(nullptr, driver::NewDriver, nullptr).Run(ctx, nullptr, model, at);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().fault, PreflightFault::Unavailable);
}

TEST_F(ModelPreflightServiceTest, AContextEndedBetweenTablesStopsWithItsCause) {
  auto [run, cancel] = with_cancel(ctx);
  RecordingObserver observer;
  // The context ends as soon as the first table is done, that is, between `client` and `commande`.
  observer.onTableDone = [&cancel] { cancel(); };
  auto report = service().Run(run, &observer, model, at);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().fault, PreflightFault::Ended);
  // The text is the context's own cause, with no prefix from the service.
  EXPECT_EQ(report.error().text, "context canceled");
  // Exactly one table was finished, so the run stopped before completing the second and gave no
  // partial report.
  EXPECT_EQ(std::count(observer.events.begin(), observer.events.end(), "done"), 1);
}

}  // namespace
}  // namespace cvx::services
