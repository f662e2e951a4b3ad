// A migrated store with its repositories, a SQLite source file, destinations on the test servers, and jobs
// launched with a plan that the preflight built on the live destination, claimed as the dispatcher claims
// them; the log and the event stream of each execution recorded.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "assurance/preflight.hpp"
#include "assurance/probes.hpp"
#include "base/format.hpp"
#include "driver/engines/servers.hpp"
#include "jobs/execution.hpp"
#include "logging/log.hpp"
#include "sealing/sealing.hpp"
#include "store/fixtures.hpp"
#include "store/job_fixture.hpp"
#include "store/transfer_schemas.hpp"
#include "support/matchers.hpp"
#include "transfer/recording_hub.hpp"

namespace cvx::jobs::testing {

namespace fs = std::filesystem;
using store::testing::sqlText;

// Every record as "LEVEL message key=json ...".
class LogLines : public logging::Handler {
 public:
  // Handlers made by WithAttrs share `lines`, so records from derived loggers land in the one list
  // that the test reads.
  explicit LogLines(std::shared_ptr<std::vector<std::string>> lines, std::vector<logging::Attr> attrs = {})
      : lines_(std::move(lines)), attrs_(std::move(attrs)) {}
  bool Enabled(logging::Level) const override { return true; }
  // Writes the handler's own attributes before those of the record. Values are dumped as JSON, so
  // a string keeps its quotes: an attribute dialect with the value mariadb appears as
  // dialect="mariadb", and expectations on lines must include them.
  Result<void> Handle(const logging::Record& r) const override {
    std::string line = logging::LevelText(r.level) + " " + r.message;
    for (const auto* list : {&attrs_, &r.attrs}) {
      for (const auto& a : *list) line += " " + a.key + "=" + a.value.ToJSON().dump();
    }
    std::lock_guard lock(mu());
    lines_->push_back(line);
    return {};
  }
  // Copies the attributes and leaves this handler unchanged, since other loggers may still be
  // using it.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr> attrs) const override {
    std::vector<logging::Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<LogLines>(lines_, std::move(all));
  }

 private:
  // One mutex serves all handlers because several of them can append to the same vector; a mutex
  // per handler would not keep those apart. Tests read and clear the vector without it, so they do
  // so only when no execution is running.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  std::shared_ptr<std::vector<std::string>> lines_;
  std::vector<logging::Attr> attrs_;
};

// Holds everything a job execution touches, so that a test can alter the store before or during a
// run and read afterwards what was written. The usual order is a source and a destination, then
// livePlan, then launchAndClaim, then the execution with collaborators().
class ExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::tempStorePath("corvane.db");
    auto s = store::Store::New(path);
    ASSERT_TRUE(s) << s.error().text();
    st = *s;
    CVX_ASSERT_OK(st->Migrate());
    // All connections of a test are written and read through this one repository, so a fixed key
    // is enough.
    sealing::Key key;
    key.bytes.fill(7);
    connections = std::make_shared<store::ConnectionRepository>(st, key);
    jobs = std::make_shared<store::JobRepository>(st);
    effects = std::make_shared<store::ExecutionEffectRepository>(st);
    schemas = std::make_shared<store::SQLiteTransferSchemaRepo>(st);
    rejected = std::shared_ptr<store::RejectedRowRepository>(store::NewRejectedRowRepository(st).value());
    phases = std::shared_ptr<store::PhaseRepository>(store::NewPhaseRepository(st).value());
    findings = std::shared_ptr<store::FindingRepository>(store::NewFindingRepository(st).value());
    hub = std::make_shared<transfer::testing::RecordingHub>();
    // The default logger belongs to the whole process. It is kept here and put back in TearDown,
    // or later tests would go on writing into this test's list.
    previousLogger = logging::Default();
    logging::SetDefault(logging::Logger(std::make_shared<LogLines>(lines)));
  }
  void TearDown() override { logging::SetDefault(previousLogger); }

  // Each call gives a fresh set over the same repositories and hub. The driver factory and the
  // migration runner stay at their defaults, so a test replaces just the one it wants to script
  // and the rest runs for real.
  JobExecutionCollaborators collaborators() {
    return {.Jobs = jobs,
            .Connections = connections,
            .TransferSchemas = schemas,
            .Effects = effects,
            .Hub = hub,
            .RejectedRows = rejected,
            .Phases = phases,
            .Findings = findings};
  }

  // A SQLite source file holding the tables, and its saved connection.
  domain::Connection sqliteSource(const std::vector<std::string>& statements) {
    // The name is fixed within the store's directory, so call this once per test: a second call
    // would open the same file and its CREATE TABLE would meet the existing table.
    const std::string file = (fs::path(path).parent_path() / "source.sqlite").string();
    auto d = driver::NewDriver("sqlite").value();
    driver::ConnectionConfig cfg;
    cfg.SGBDType = domain::SGBDType("sqlite");
    cfg.Database = file;
    EXPECT_TRUE(d->Connect(Context(), cfg));
    for (const auto& s : statements) EXPECT_TRUE(d->ExecSQL(Context(), s)) << s;
    (void)d->Close();  // only releases the file
    return saved({.Name = "source", .SGBDType = "sqlite", .DatabaseName = file});
  }

  // A saved destination connection on a test server.
  domain::Connection serverDestination(const cvx::testing::ServerUrl& server, const std::string& sgbd,
                                       const std::string& database) {
    // Only the record is written and nothing connects, so the database may be one that does not
    // exist yet; the tests that let the execution create it depend on this.
    return saved({.Name = "dest-" + sgbd + "-" + database,
                  .SGBDType = sgbd,
                  .Host = server.host,
                  .Port = server.port,
                  .Username = server.user,
                  .Password = server.password,
                  .DatabaseName = database});
  }

  // The record is read back rather than returned as given, because plans need the id and revision
  // from the store and livePlan connects with the credentials in it.
  domain::Connection saved(domain::Connection c) {
    auto created = connections->Create(Context(), c);
    EXPECT_TRUE(created) << created.error().text();
    return connections->GetForConnect(Context(), created->ID).value();
  }

  // The plan the preflight builds for model m1 on the live destination (reached through `via`, the database
  // to connect to), with the tables in create mode.
  assurance::DestinationPlan livePlan(const domain::Connection& source, const domain::Connection& dest,
                                      const target::ResolvedDestination& destination,
                                      const domain::DestinationNamespace& selection, const std::string& via,
                                      const std::vector<std::string>& tables, bool databaseExists = true,
                                      bool namespaceExists = true) {
    // Jobs launched from this plan name model m1, so its row is put in place before the plan is
    // built.
    ensureModel(source, dest);
    const target::Dialect dialect = destination.View().value().Dialect;
    auto d = driver::NewDriver(dest.SGBDType.str()).value();
    driver::ConnectionConfig cfg;
    cfg.SGBDType = dest.SGBDType;
    cfg.Host = dest.Host;
    cfg.Port = static_cast<int>(dest.Port);
    cfg.Username = dest.Username;
    cfg.Password = dest.Password;
    // Connects to `via` and not to the connection's own database, which may still have to be
    // created. For a new PostgreSQL database the tests pass "postgres" here.
    cfg.Database = via;
    EXPECT_TRUE(d->Connect(Context(), cfg));
    auto db = d->DB();
    // The object and permission probes query the live server through this driver's pool, so the
    // plan reflects what is really there; the driver must stay open until BuildPlan has returned.
    auto backend = assurance::NewSQLPreflightBackend(
        assurance::NewSQLObjectInspector(dialect, std::make_shared<assurance::SQLDBObjectExistenceQueryer>(db)),
        assurance::NewSQLPermissionProbe(dialect, std::make_shared<assurance::SQLDBPermissionQueryer>(db)));
    assurance::PreflightRequest req;
    req.SourceConnectionID = source.ID;
    req.SourceConnectionRevision = source.Revision;
    req.TargetConnectionID = dest.ID;
    req.TargetConnectionRevision = dest.Revision;
    req.ModelID = "m1";
    req.ModelVersion = 1;
    req.Dialect = dialect;
    req.Destination = destination;
    req.Selection = selection;
    // Whether the namespace and the database exist is the caller's statement and is not looked up
    // here, so it has to match the server's real state.
    req.NamespaceExists = namespaceExists;
    req.DatabaseExists = databaseExists;
    for (const auto& t : tables) req.Tables.push_back({t, "", "create"});
    auto plan = assurance::NewPreflightService(backend, nullptr, nullptr, nullptr)->BuildPlan(Context(), req);
    (void)d->Close();  // only releases the connections
    EXPECT_TRUE(plan) << plan.error().text();
    // After a failure the expectation above has already recorded the error; the empty plan merely
    // lets the helper return.
    return plan.value_or(assurance::DestinationPlan{});
  }

  // The insert is ignored when m1 exists, so within one store the model stays tied to the
  // connections of the first call.
  void ensureModel(const domain::Connection& source, const domain::Connection& dest) {
    store::testing::execFile(
        path, cvx::sprintf("INSERT OR IGNORE INTO transfer_models (id, name, source_connection_id, dest_connection_id, "
                           "version) VALUES ('m1', 'model', %s, %s, 1)",
                           sqlText(source.ID), sqlText(dest.ID)));
  }

  // The audit snapshot of a launch of the plan's tables.
  static domain::TransferAuditSnapshot auditOf(const assurance::DestinationPlan& plan, std::int64_t concurrency = 2) {
    domain::TransferAuditSnapshot a;
    a.ModelName = "model";
    a.ModelVersion = plan.ModelVersion;
    a.MaxConcurrency = concurrency;
    a.BatchSize = 100;
    a.Tables = std::vector<domain::TransferAuditTable>{};
    // Reads the plan's objects unchecked, so the plan must have them. The audit then lists exactly
    // the tables that the plan covers.
    for (const auto& o : *plan.Objects) a.Tables->push_back({o.Name, true, false});
    return a;
  }

  // A pending job as the launch writes it, claimed by `owner`; the job record read back after the claim.
  domain::TransferJob launchAndClaim(const assurance::DestinationPlan& plan,
                                     std::optional<domain::TransferAuditSnapshot> audit = std::nullopt,
                                     const std::string& owner = "owner-a", Instant at = cvx::now()) {
    // Hash, fingerprint, revisions and snapshot are all taken from the one plan, so they agree and
    // the execution's binding checks pass. A test that wants a mismatch changes the returned
    // record or the store afterwards.
    const domain::TransferAuditSnapshot a = audit.value_or(auditOf(plan));
    std::string id = cvx::sprintf("job-%d", ++jobNumber);
    std::string snapshot = assurance::MarshalExecutionSnapshot(plan).value();
    store::testing::execFile(
        path, cvx::sprintf(
                  "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, audit_snapshot_json, "
                  "resolved_destination_json, destination_plan_hash, resume_fingerprint, source_connection_revision, "
                  "target_connection_revision, launcher_contract_version, runner_contract_version, effect_phase, "
                  "launch_request_id) VALUES (%s, %s, 'pending', 'manual', %s, %s, %s, %s, %d, %d, 14, 0, 'none', %s);"
                  "INSERT INTO job_dispatch_outbox (job_id, state, attempts, updated_at) VALUES (%s, 'pending', 0, "
                  "'2026-05-01T09:59:00Z');",
                  sqlText(id), sqlText(plan.ModelID), sqlText(json::dump(a.to_json())), sqlText(snapshot),
                  sqlText(plan.Hash), sqlText(store::resumeFingerprint(plan.Hash, plan.ModelID, plan.ModelVersion)),
                  plan.SourceConnectionRevision, plan.TargetConnectionRevision, sqlText("launch-" + id), sqlText(id)));
    // The lease runs 60 s from `at`, so an `at` in the past gives a lapsed claim: 120 s ago means
    // that it ended 60 s ago. The job is read after this so that it carries the owner and fence of
    // the claim.
    auto claim = jobs->ClaimExecution(Context(), id, owner, std::chrono::seconds(60), at);
    EXPECT_TRUE(claim) << claim.error().text();
    return jobs->GetByID(Context(), id).value();
  }

  domain::TransferJob stored(const std::string& id) { return jobs->GetByID(Context(), id).value(); }

  // From now on the store keeps each job's row as it stood when its status became final.
  void keepFinalMoments() {
    // The trigger copies the new row within the statement that sets the status. If totals or
    // summary were written by a later statement, the copy would lack them and differ from
    // standing(). The table is created unconditionally, so call this once per store.
    store::testing::execFile(
        path,
        "CREATE TABLE final_moments (job_id TEXT, status TEXT, rows_read INTEGER, summary TEXT);"
        "CREATE TRIGGER final_moment AFTER UPDATE OF status ON transfer_jobs WHEN NEW.status IN "
        "('completed', 'failed', 'cancelled', 'partial', 'interrupted') BEGIN INSERT INTO final_moments VALUES "
        "(NEW.id, NEW.status, NEW.total_rows_read, coalesce(NEW.error_summary, '')); END;");
  }
  // "status|rows read|summary" of the job at that moment, "<none>" when it never became final.
  std::string finalMoment(const std::string& id) {
    return store::testing::queryOne(path,
                                    "SELECT status, rows_read, summary FROM final_moments WHERE job_id=" + sqlText(id));
  }
  // The same figures as the job stands now.
  std::string standing(const domain::TransferJob& j) {
    // Must keep the format of finalMoment, since the two are compared as whole strings, for
    // example "interrupted|0|source lost".
    return cvx::sprintf("%s|%d|%s", j.Status.str(), j.TotalRowsRead, j.ErrorSummary);
  }

  // The recorded log lines that start with the prefix.
  std::vector<std::string> linesStarting(const std::string& prefix) {
    // Lines begin with their level, so the prefix "ERROR" selects all error lines and a longer
    // prefix narrows them to one message.
    std::vector<std::string> out;
    for (const auto& l : *lines)
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

  std::string path;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<store::ConnectionRepository> connections;
  std::shared_ptr<store::JobRepository> jobs;
  std::shared_ptr<store::ExecutionEffectRepository> effects;
  std::shared_ptr<store::SQLiteTransferSchemaRepo> schemas;
  std::shared_ptr<store::RejectedRowRepository> rejected;
  std::shared_ptr<store::PhaseRepository> phases;
  std::shared_ptr<store::FindingRepository> findings;
  std::shared_ptr<transfer::testing::RecordingHub> hub;
  // Shared with the installed handler, so empty it in place between cases; a new vector here would
  // no longer receive the log.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logging::Logger previousLogger;
  int jobNumber = 0;
};

}  // namespace cvx::jobs::testing
