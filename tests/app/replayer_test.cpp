// The rejected-row replayer: its refusals step by step with a recording connection loader and recording
// adapters, the findings it stores, and a real replay from a SQLite source into PostgreSQL.
#include "app/replayer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/support.hpp"
#include "base/format.hpp"
#include "driver/capabilities.hpp"
#include "driver/engines/servers.hpp"
#include "jobs/plan_fixture.hpp"
#include "store/fixtures.hpp"
#include "support/matchers.hpp"

namespace cvx::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every adapter event in order: "new <type>", "connect <type>", "close <type>".
struct Events {
  // Taken by both add and joined, so adapters used on several threads can record without a race;
  // the recorded order is the order in which the calls got the lock.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
  std::string joined() {
    std::lock_guard lock(mu);
    std::string out;
    // The separator depends on out being empty, so there is no leading comma: two lines give "new
    // sqlite, connect sqlite", and no lines give the empty text that the earliest refusals expect.
    for (const auto& l : lines) out += (out.empty() ? "" : ", ") + l;
    return out;
  }
};

// What the stub adapters answer.
struct Script {
  // A type without an entry connects successfully, so the default empty map lets both source and
  // destination through.
  std::map<std::string, std::string> connectError;  // by engine type
  // Read by the test's driver factory, not by the stubs: false makes the PostgreSQL adapter a
  // plain StubDriver, while the SQLite one stays an InspectingStub.
  bool inspector = true;
  // A Result and not a plain bool, so that a case can script three answers: present, absent, or a
  // failed check.
  Result<bool> exists = true;
};

class StubDriver : public driver::Driver {
 public:
  StubDriver(std::string type, Events& events, const Script& script)
      : type_(std::move(type)), events_(events), script_(script) {}
  // The event comes from an explicit call and the destructor records nothing, so a "close" in an
  // expected list proves that the code under test closed the adapter itself.
  Result<void> Close() override {
    events_.add("close " + type_);
    return {};
  }
  // The attempt is recorded before the script is consulted, so a refused connection still shows as
  // "connect sqlite" ahead of its "close sqlite".
  Result<void> Connect(const Context&, const driver::ConnectionConfig&) override {
    events_.add("connect " + type_);
    auto it = script_.connectError.find(type_);
    if (it != script_.connectError.end()) return fail(it->second);
    return {};
  }
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  // The data calls fail with "stub". As the refusals are checked by their text, a replay that got
  // as far as touching data would surface as a different error.
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail("stub"); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail("stub"); }
  Result<driver::TableSchema> GetTableSchema(const Context&, std::string_view) override { return fail("stub"); }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return fail("stub"); }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return fail("stub"); }
  Result<void> Ping(const Context&) override { return {}; }
  std::string QuoteIdentifier(std::string_view n) const override { return "\"" + std::string(n) + "\""; }
  domain::SGBDType SGBDType() const override { return domain::SGBDType(type_); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context&, std::string_view) override {
    return fail("stub");
  }
  Result<bool> TableExists(const Context&, std::string_view) override { return fail("stub"); }

 protected:
  std::string type_;
  // Events and script are held by reference, so both must outlive the adapter; the tests declare
  // them before the replayer that creates the adapters.
  Events& events_;
  const Script& script_;
};

// The second base is what sets this class apart from StubDriver. The "no table-existence check"
// case depends on an adapter that lacks this interface.
class InspectingStub final : public StubDriver, public driver::TargetObjectInspector {
 public:
  using StubDriver::StubDriver;
  Result<bool> TargetTableExists(const Context&, const target::ObjectRef& ref) override {
    // Records the name alone, without its namespace, which is why the expected lists read "exists
    // CLIENT".
    events_.add("exists " + ref.Name());
    return script_.exists;
  }
};

// Connections from a function of the test.
class FunctionConnections final : public connectionLoader {
 public:
  // The tests pass lambdas that capture their locals by reference, so a loader must not be used
  // after the job it reads from is gone.
  explicit FunctionConnections(std::function<Result<domain::Connection>(const std::string&)> get)
      : get_(std::move(get)) {}
  Result<domain::Connection> GetForConnect(const Context&, const std::string& id) override { return get_(id); }

 private:
  std::function<Result<domain::Connection>(const std::string&)> get_;
};

class RecordingAdder final : public findingAdder {
 public:
  Result<void> AddForTable(const Context&, const std::string& jobID, const std::string& table,
                           const std::vector<domain::JobFinding>& findings) override {
    // Counted and captured before the scripted failure, so a failed write still counts as a call.
    // A later call overwrites the arguments kept from the one before.
    calls++;
    this->jobID = jobID;
    this->table = table;
    added = findings;
    if (failWith) return fail(*failWith);
    return {};
  }
  int calls = 0;
  std::string jobID, table;
  std::vector<domain::JobFinding> added;
  // Unset means the write succeeds; when set, its text becomes the error returned.
  std::optional<std::string> failWith;
};

// Keeps every record as "LEVEL message key=value ...".
class RecordLines final : public logging::Handler {
 public:
  explicit RecordLines(std::shared_ptr<std::vector<std::string>> out) : out_(std::move(out)) {}
  bool Enabled(logging::Level) const override { return true; }
  Result<void> Handle(const logging::Record& r) const override {
    std::string line = logging::LevelText(r.level) + " " + r.message;
    // Values are rendered as JSON, so text is quoted and booleans are not: error="store closed"
    // but local_only=true. The assertions on log lines rely on this form.
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.value.ToJSON().dump();
    out_->push_back(line);
    return {};
  }
  // The derived handler writes to the same list but drops the attributes given here, so only
  // attributes carried by the record itself appear in a line.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<RecordLines>(out_);
  }

 private:
  // Shared with the test, which keeps its own pointer in order to read the lines after the handler
  // has gone into a logger.
  std::shared_ptr<std::vector<std::string>> out_;
};

// A finished job of the fixture model m1 that moved CLIENT from a SQLite file (connection c1) into
// PostgreSQL (connection c2), with both connections as they are stored.
struct Job {
  assurance::DestinationPlan plan;
  domain::TransferJob job;
  std::map<std::string, domain::Connection> connections;

  // The database name goes into both the plan and connection c2, so a test using another database
  // has to pass it here to keep the two in agreement.
  static Job make(const std::string& database = "appdb") {
    Job j;
    j.plan = jobs::testing::planFor("postgresql", database, "schema", "public", {"CLIENT"});
    j.job.ID = "job-1";
    j.job.ModelID = j.plan.ModelID;
    j.job.Status = domain::JobStatus("partial");
    // The snapshot carries a hash of the plan; the "undecodable snapshot" case overwrites that
    // hash and expects the job to be refused.
    j.job.ExecutionSnapshot = jobs::testing::executionOf(j.plan);
    domain::TransferAuditSnapshot audit;
    audit.ModelName = "model";
    audit.ModelVersion = j.plan.ModelVersion;
    audit.MaxConcurrency = 1;
    audit.BatchSize = 100;
    // The table name has to match the requested one letter for letter: changing it to "Client"
    // makes a replay of "CLIENT" fail.
    audit.Tables = std::vector<domain::TransferAuditTable>{{"CLIENT", true, false}};
    j.job.AuditSnapshot = audit;
    // Both connections take their revision from the plan, so an unchanged job shows no drift. The
    // path is only a filler for the stubs, which open nothing; the real replay replaces it.
    j.connections["c1"] = {.ID = "c1",
                           .Name = "source",
                           .SGBDType = "sqlite",
                           .DatabaseName = "/tmp/source.db",
                           .Revision = j.plan.SourceConnectionRevision};
    j.connections["c2"] = {.ID = "c2",
                           .Name = "dest",
                           .SGBDType = "postgresql",
                           .Host = "127.0.0.1",
                           .Port = 5432,
                           .Username = "u",
                           .Password = "p",
                           .DatabaseName = database,
                           .Revision = j.plan.TargetConnectionRevision};
    return j;
  }
};

// Builds a row found by its "id" key, with corrected column values in the override. Rejected("r1",
// 1, {{"amount", 5}}) means: take the row with id 1 and use 5 for amount. An empty override
// corrects nothing.
domain::RejectedRow Rejected(std::string id, std::int64_t key, domain::JsonMap override = {}) {
  domain::RejectedRow r;
  r.ID = std::move(id);
  r.Key = {{"id", key}};
  r.Override = std::move(override);
  return r;
}

// The cases follow the order of the replayer's checks: first the snapshots, then the stored
// connections, then the adapters. Each one makes a single change to a job that is otherwise valid,
// so the refusal can be traced to that change.
TEST(RejectedRowReplayer, RefusesStepByStepAndClosesWhatItOpened) {
  // Serves twice: as the expected error of the edited destination, and as the mark by which the
  // loop knows which case must also log a warning.
  const std::string drift =
      "la connexion source ou destination a été modifiée depuis ce transfert : par sécurité le rejeu est refusé. "
      "Corrigez la donnée dans la source puis relancez la table depuis son modèle de migration";
  struct Case {
    std::string name;
    std::function<void(Job&, Script&)> change;
    std::string error;  // the whole text, or its beginning when it ends with "..."
    // Shows how far the replay got: 0 is a refusal on the snapshots alone, 1 stops at the source,
    // 2 means the destination was looked up too.
    int loads;          // connections loaded
    std::string events;
  } cases[] = {
      {"no execution snapshot", [](Job& j, Script&) { j.job.ExecutionSnapshot.reset(); },
       "ce transfert n'a pas de configuration d'exécution enregistrée: ses lignes ne peuvent pas être rejouées", 0, ""},
      {"no audit snapshot", [](Job& j, Script&) { j.job.AuditSnapshot.reset(); },
       "ce transfert n'a pas de configuration d'exécution enregistrée: ses lignes ne peuvent pas être rejouées", 0, ""},
      {"another letter case", [](Job& j, Script&) { j.job.AuditSnapshot->Tables->at(0).TableName = "Client"; },
       "la table \"CLIENT\" ne faisait pas partie de ce transfert", 0, ""},
      {"undecodable snapshot", [](Job& j, Script&) { j.job.ExecutionSnapshot->DestinationPlanHash = "0000"; },
       "configuration d'exécution illisible: ...", 0, ""},
      {"deleted source", [](Job& j, Script&) { j.connections.erase("c1"); },
       "connexion source introuvable: connections: not found: c1", 1, ""},
      {"deleted destination", [](Job& j, Script&) { j.connections.erase("c2"); },
       "connexion destination introuvable: connections: not found: c2", 2, ""},
      {"destination edited since", [](Job& j, Script&) { j.connections["c2"].Revision++; }, drift, 2, ""},
      {"source unreachable", [](Job&, Script& s) { s.connectError["sqlite"] = "no such file"; },
       "connexion à la source impossible: no such file", 2, "new sqlite, connect sqlite, close sqlite"},
      {"destination unreachable", [](Job&, Script& s) { s.connectError["postgresql"] = "refused"; },
       "connexion à la destination impossible: refused", 2,
       "new sqlite, connect sqlite, new postgresql, connect postgresql, close postgresql, close sqlite"},
      {"no table-existence check", [](Job&, Script& s) { s.inspector = false; },
       "le moteur de destination \"postgresql\" ne permet pas de vérifier la table cible", 2,
       "new sqlite, connect sqlite, new postgresql, connect postgresql, close postgresql, close sqlite"},
      {"existence unknown", [](Job&, Script& s) { s.exists = fail("timeout"); },
       "vérification de la table de destination impossible: timeout", 2,
       "new sqlite, connect sqlite, new postgresql, connect postgresql, exists CLIENT, close postgresql, close "
       "sqlite"},
      {"dropped destination table", [](Job&, Script& s) { s.exists = false; },
       "la table de destination n'existe plus: relancez le transfert de cette table", 2,
       "new sqlite, connect sqlite, new postgresql, connect postgresql, exists CLIENT, close postgresql, close "
       "sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Job, script, events and log are new for each case, so nothing recorded or changed by one
    // case reaches the next.
    Job j = Job::make();
    Script script;
    // Must run before Replay. The loader and the factory below capture the job and script by
    // reference, so they see the change.
    c.change(j, script);
    Events events;
    int loads = 0;
    auto log = std::make_shared<std::vector<std::string>>();
    auto adder = std::make_shared<RecordingAdder>();
    rejectedRowReplayer replayer(
        std::make_shared<FunctionConnections>([&](const std::string& id) -> Result<domain::Connection> {
          loads++;
          auto it = j.connections.find(id);
          if (it == j.connections.end()) return fail("connections: not found: " + id);
          return it->second;
        }),
        std::make_shared<cvx::testing::NoTransferSchemas>(), adder, logging::Logger(std::make_shared<RecordLines>(log)),
        [&](std::string_view type) -> Result<std::unique_ptr<driver::Driver>> {
          // Recorded before the adapter is built, so "new" precedes any event of the adapter
          // itself.
          events.add("new " + std::string(type));
          // With inspector false, "postgresql" fails both halves and gets the plain stub, while
          // "sqlite" passes the second half and keeps its inspector.
          if (script.inspector || type != "postgresql")
            return std::unique_ptr<driver::Driver>(std::make_unique<InspectingStub>(std::string(type), events, script));
          return std::unique_ptr<driver::Driver>(std::make_unique<StubDriver>(std::string(type), events, script));
        });
    auto r = replayer.Replay(Context{}, j.job, "CLIENT", {Rejected("r1", 1)});
    ASSERT_FALSE(r);
    // Cuts the three dots and compares the rest as a prefix, because what follows "illisible: " is
    // the decoder's own wording.
    if (c.error.ends_with("...")) EXPECT_THAT(r.error().text(), StartsWith(c.error.substr(0, c.error.size() - 3)));
    else EXPECT_EQ(r.error().text(), c.error);
    // The loader counts before it looks the id up, so a failed lookup is included: a deleted
    // destination gives 2, not 1.
    EXPECT_EQ(loads, c.loads);
    // Comparing the whole sequence also checks the closing order: destination before source, and
    // an adapter whose connection failed is closed as well.
    EXPECT_EQ(events.joined(), c.events);
    // A refused replay has tried no row, so it must store no finding.
    EXPECT_EQ(adder->calls, 0);
    // The empty check has to come first, since front() on an empty vector is undefined.
    bool driftLogged =
        !log->empty() && log->front().starts_with("WARN rejected rows replay refused: connection drift") &&
        log->front().find("local_only=true") != std::string::npos &&
        log->front().find("error=\"connection revision drift detected before execution\"") != std::string::npos;
    // An equality and not a plain truth check: the drift case must log the warning, and no other
    // case may begin its log with it.
    EXPECT_EQ(driftLogged, c.error == drift) << (log->empty() ? "" : log->front());
  }

  // An adapter the factory cannot make: the factory's own error, unchanged.
  Job j = Job::make();
  // The factory ignores the type asked for and requests "nosuch", so the failure comes from the
  // real driver registry. The connections are intact, which lets the replay get as far as creating
  // an adapter.
  rejectedRowReplayer replayer(
      std::make_shared<FunctionConnections>(
          [&](const std::string& id) -> Result<domain::Connection> { return j.connections.at(id); }),
      std::make_shared<cvx::testing::NoTransferSchemas>(), nullptr, logging::Logger(),
      [](std::string_view) { return driver::NewDriver("nosuch"); });
  auto r = replayer.Replay(Context{}, j.job, "CLIENT", {Rejected("r1", 1)});
  ASSERT_FALSE(r);
  // The expected text is taken from the same call, so the test follows the driver's wording; the
  // next check makes sure the error's identity survives as well as its text.
  EXPECT_EQ(r.error().text(), driver::NewDriver("nosuch").error().text());
  EXPECT_TRUE(is(r.error(), driver::ErrUnsupportedDriverType()));
}

// Status "applied" is kept only together with severity "adapted"; the other combinations here end
// up "open". Severity "info" is raised to "action_required", so info/applied is stored as
// action_required/open.
TEST(PersistReplayFindings, NormalisesSeverityAndStatus) {
  struct Case {
    std::string severity, status, wantSeverity, wantStatus;
  } cases[] = {
      {"info", "applied", "action_required", "open"},
      {"adapted", "resolved", "adapted", "open"},
      {"adapted", "applied", "adapted", "applied"},
      {"action_required", "open", "action_required", "open"},
      {"action_required", "ignored", "action_required", "open"},
  };
  for (const auto& c : cases) {
    // A new adder per case, so the single stored finding can only come from this call.
    RecordingAdder adder;
    persistReplayFindings(Context{}, &adder, nullptr, "job-1", "CLIENT",
                          {{.Kind = "value_adapted",
                            .Severity = c.severity,
                            .Status = c.status,
                            .Message = "m",
                            .Details = {{"column", "amount"}}}});
    ASSERT_EQ(adder.added.size(), 1u);
    const auto& f = adder.added[0];
    EXPECT_EQ(f.Severity.str() + "/" + f.Status.str(), c.wantSeverity + "/" + c.wantStatus) << c.severity;
    // The finding was passed without a table name; it is filled in from the table argument.
    EXPECT_EQ(f.TableName, "CLIENT");
    EXPECT_EQ(f.Kind.str(), "value_adapted");
    EXPECT_EQ(f.Details.at("column"), "amount");
    EXPECT_EQ(adder.jobID, "job-1");
  }

  // Nothing to store, or nowhere to store it: no call, no message.
  RecordingAdder adder;
  persistReplayFindings(Context{}, &adder, nullptr, "job-1", "CLIENT", {});
  EXPECT_EQ(adder.calls, 0);
  // With no adder there is nothing to inspect: the check is that the call returns normally with
  // both pointers null.
  persistReplayFindings(Context{}, nullptr, nullptr, "job-1", "CLIENT", {{.Kind = "k", .Severity = "adapted"}});

  // A failed write is a local warning only.
  adder.failWith = "store closed";
  auto log = std::make_shared<std::vector<std::string>>();
  logging::Logger logger(std::make_shared<RecordLines>(log));
  persistReplayFindings(Context{}, &adder, &logger, "job-1", "CLIENT", {{.Kind = "k", .Severity = "adapted"}});
  ASSERT_EQ(log->size(), 1u);
  // Compares the complete line, which also fixes the level, the message and the order of the two
  // attributes.
  EXPECT_EQ((*log)[0], R"(WARN replay findings not saved error="store closed" local_only=true)");
}

// A real replay: SQLite source, PostgreSQL destination whose NOT NULL column refused the rows.
TEST(RejectedRowReplayer, WritesACorrectedRowAndReportsOneStillRefused) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
  CVX_ASSERT_OK(scratch);
  // A failed ASSERT returns from the test at once, so the drop sits in a destructor that runs on
  // those paths too. It is declared before the pool and therefore destroyed after it, once the
  // pool's connections are gone.
  struct dropper {
    cvx::testing::ScratchDb& db;
    ~dropper() { (void)db.drop(); }
  } dropLater{*scratch};
  auto pool = cvx::testing::open_pool(*scratch);
  // The quotes keep the name in upper case, which PostgreSQL would otherwise fold to lower case.
  // The table starts empty, as if both source rows had been refused.
  cvx::testing::exec_all(*pool, {R"(CREATE TABLE "CLIENT" (id INTEGER PRIMARY KEY, amount INTEGER NOT NULL))"});

  const std::string sourcePath = store::testing::tempStorePath("source.db");
  {
    // The inner scope ends the writer's use of the file before the replayer opens it through an
    // adapter of its own.
    auto src = driver::NewDriver("sqlite");
    CVX_ASSERT_OK(src);
    driver::ConnectionConfig cfg{.Database = sourcePath, .SGBDType = domain::SGBDType("sqlite")};
    CVX_ASSERT_OK((*src)->Connect(Context{}, cfg));
    // Here amount accepts NULL, unlike the destination column, so both rows carry exactly the
    // value that PostgreSQL refuses. Their ids 1 and 2 are the keys replayed below.
    CVX_ASSERT_OK((*src)->ExecBatch(Context{}, {"CREATE TABLE CLIENT (id INTEGER PRIMARY KEY, amount INTEGER)",
                                                "INSERT INTO CLIENT VALUES (1, NULL), (2, NULL)"}));
    CVX_ASSERT_OK((*src)->Close());
  }

  Job j = Job::make(scratch->name);
  // Only the location and login change. The revisions stay as the plan recorded them, so the
  // replay is not refused for drift.
  j.connections["c1"].DatabaseName = sourcePath;
  j.connections["c2"].Host = server.host;
  j.connections["c2"].Port = server.port;
  j.connections["c2"].Username = server.user;
  j.connections["c2"].Password = server.password;
  auto adder = std::make_shared<RecordingAdder>();
  int made = 0;
  rejectedRowReplayer replayer(
      std::make_shared<FunctionConnections>(
          [&](const std::string& id) -> Result<domain::Connection> { return j.connections.at(id); }),
      std::make_shared<cvx::testing::NoTransferSchemas>(), adder, logging::Logger(),
      [&](std::string_view type) -> Result<std::unique_ptr<driver::Driver>> {
        made++;
        return driver::NewDriver(type);
      });

  // The source row is (1, NULL); the override replaces the NULL with 5, so the destination
  // receives (1, 5).
  auto results = replayer.Replay(Context{}, j.job, "CLIENT", {Rejected("r1", 1, {{"amount", 5}})});
  CVX_ASSERT_OK(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].ID, "r1");
  EXPECT_TRUE((*results)[0].Replayed) << (*results)[0].Error;

  // A correction the destination still refuses comes back refused, with its cause.
  results = replayer.Replay(Context{}, j.job, "CLIENT", {Rejected("r2", 2, {{"amount", nullptr}})});
  // The call itself succeeds: a row refused by the destination is reported in that row's result,
  // not as an error of the whole replay.
  CVX_ASSERT_OK(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].ID, "r2");
  EXPECT_FALSE((*results)[0].Replayed);
  EXPECT_EQ((*results)[0].Category, "null_not_allowed") << (*results)[0].Error;
  EXPECT_EQ((*results)[0].Column, "amount");
  // Two replays with a source and a destination adapter each make 4, so adapters are not reused
  // between calls.
  EXPECT_EQ(made, 4);

  auto rows = pool->query(Context{}, R"(SELECT id, amount FROM "CLIENT" ORDER BY id)");
  CVX_ASSERT_OK(rows);
  std::vector<std::string> got;
  while (rows->next()) {
    std::int64_t id = 0, amount = 0;
    CVX_ASSERT_OK(rows->scan(&id, &amount));
    got.push_back(std::to_string(id) + "=" + std::to_string(amount));
  }
  // Read through the test's own pool, not from the replay's report: the corrected row is stored
  // and the refused one left nothing behind.
  EXPECT_THAT(got, ::testing::ElementsAre("1=5"));
}

}  // namespace
}  // namespace cvx::app
