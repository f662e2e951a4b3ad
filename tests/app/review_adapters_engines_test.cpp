// The structure repairer and the foreign-key aligner on real engines: a PostgreSQL table that lost its primary
// key after the load gets it back from a SQLite source's structure, and a MariaDB child column narrower than
// the key it refers to is widened before the key is added. Each job is rebuilt from its sealed snapshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "jobs/plan_fixture.hpp"
#include "app/review_adapters.hpp"
#include "domain/errors.hpp"
#include "driver/engines/servers.hpp"
#include "sql/sql.hpp"
#include "app/support.hpp"
#include "support/matchers.hpp"

namespace cvx::app {
namespace {

using jobs::testing::executionOf;
using jobs::testing::planFor;

// The map is public and read again at each lookup, so a test can edit a connection after handing
// the loader over and the next call sees the new values.
class SavedConnections final : public connectionLoader {
 public:
  std::map<std::string, domain::Connection> saved;
  Result<domain::Connection> GetForConnect(const Context&, const std::string& id) override {
    auto it = saved.find(id);
    if (it == saved.end()) return fail("connections: not found: " + id);
    return it->second;
  }
};

using ::cvx::testing::NoTransferSchemas;

// A finished job of the plan, launched without an active transfer schema.
domain::TransferJob finishedJob(const assurance::DestinationPlan& plan) {
  domain::TransferJob job;
  job.ID = "j1";
  job.ModelID = plan.ModelID;
  job.Status = domain::JobStatus(domain::JobStatus::Completed);
  // Plan, model version and snapshots all derive from the same plan, so the sealed job is
  // consistent and can be rebuilt.
  job.ExecutionSnapshot = executionOf(plan);
  domain::TransferAuditSnapshot audit;
  audit.ModelName = "model";
  audit.ModelVersion = plan.ModelVersion;
  audit.BatchSize = 100;
  audit.MaxConcurrency = 1;
  // The list has to exist before the loop appends through it. The loop then names each object of
  // the plan, so no planned table is missing from the audit.
  audit.Tables = std::vector<domain::TransferAuditTable>{};
  for (const auto& o : *plan.Objects) audit.Tables->push_back({o.Name, true, true});
  job.AuditSnapshot = audit;
  return job;
}

// The caller passes the revision recorded in the plan; any other value makes the connection look
// edited since the job.
domain::Connection serverConnection(const std::string& id, const std::string& sgbd, const cvx::testing::ServerUrl& s,
                                    const std::string& database, std::int64_t revision) {
  return {.ID = id,
          .Name = id,
          .SGBDType = sgbd,
          .Host = s.host,
          .Port = s.port,
          .Username = s.user,
          .Password = s.password,
          .DatabaseName = database,
          .Revision = revision};
}

// A SQLite source file holding CLIENT with its primary key; removed with the object.
struct SQLiteSource {
  std::string path;
  SQLiteSource() {
    // mkdtemp replaces the six X characters inside this string, so it needs a writable buffer, and
    // the path can only be built from the pattern afterwards. Each object gets its own directory.
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "cvx_review_XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path = pattern + "/source.db";
    auto d = driver::NewDriver("sqlite");
    // A constructor cannot use the ASSERT macros, which need a function returning void. Hence
    // EXPECT, followed by a manual return before the driver is dereferenced.
    EXPECT_TRUE(d);
    if (!d) return;
    driver::ConnectionConfig cfg;
    cfg.SGBDType = domain::SGBDType("sqlite");
    cfg.Database = path;
    Context ctx;
    auto connected = (*d)->Connect(ctx, cfg);
    EXPECT_TRUE(connected) << connected.error().text();
    // No rows are inserted: what the repair takes from the source is the structure, here the
    // primary key on id.
    auto made = (*d)->ExecSQL(ctx, "CREATE TABLE CLIENT (id INTEGER NOT NULL PRIMARY KEY, nom TEXT)");
    EXPECT_TRUE(made) << made.error().text();
    (void)(*d)->Close();  // the file stays
  }
  // Removes the whole temporary directory, not just the file. The error_code overload keeps a
  // failed removal from throwing out of the destructor.
  ~SQLiteSource() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(path).parent_path(), ec);
  }
};

TEST(SchemaRepairerOnPostgreSQL, RestoresALostPrimaryKeyAndRefusesAnOlderHash) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
  CVX_ASSERT_OK(scratch);
  auto pool = cvx::testing::open_pool(*scratch);
  // The key is created and then dropped, which leaves two rows with distinct, non-null ids: data
  // on which the primary key can be added again.
  cvx::testing::exec_all(
      *pool, {"CREATE TABLE \"CLIENT\" (id bigint NOT NULL, nom text, CONSTRAINT client_pk PRIMARY "
              "KEY (id))",
              "INSERT INTO \"CLIENT\" VALUES (1, 'a'), (2, 'b')", "ALTER TABLE \"CLIENT\" DROP CONSTRAINT client_pk"});
  // Must stay alive until the last repairer call, because its destructor deletes the file that
  // connection c1 points to.
  SQLiteSource source;

  const auto plan = planFor("postgresql", scratch->name, "schema", "public", {"CLIENT"});
  auto connections = std::make_shared<SavedConnections>();
  connections->saved["c1"] = {.ID = "c1",
                              .Name = "source",
                              .SGBDType = "sqlite",
                              .DatabaseName = source.path,
                              .Revision = plan.SourceConnectionRevision};
  connections->saved["c2"] = serverConnection("c2", "postgresql", server, scratch->name, plan.TargetConnectionRevision);
  schemaRepairer repairer(connections, std::make_shared<NoTransferSchemas>(), logging::Logger());
  const auto job = finishedJob(plan);
  Context ctx;

  // The preview comes first because its hash is what Apply asks for as proof that the caller saw
  // the current plan.
  auto preview = repairer.Preview(ctx, job);
  CVX_ASSERT_OK(preview);
  EXPECT_TRUE(preview->Supported);
  EXPECT_TRUE(preview->CanApply) << preview->to_json().dump();
  bool plansKey = false;
  // Accepts the step at any position, but a primary key step marked as skipped does not count as
  // planned.
  for (const auto& s : preview->Steps) plansKey = plansKey || (s.Kind == "primary_key" && !s.Skipped);
  EXPECT_TRUE(plansKey) << preview->to_json().dump();

  // The wrong hash is refused, yet the current plan comes back with the error. Its hash still
  // equals the preview's, so a caller can show that plan and try again.
  auto stale = repairer.Apply(ctx, job, "0123");
  ASSERT_TRUE(stale.error);
  EXPECT_TRUE(is(*stale.error, transfer::ErrSchemaRepairPlanChanged())) << stale.error->text();
  EXPECT_EQ(stale.plan.Hash, preview->Hash);

  // The earlier preview's hash is still valid here, since the refused attempt left the table as it
  // was.
  auto applied = repairer.Apply(ctx, job, preview->Hash);
  ASSERT_FALSE(applied.error) << applied.error->text();
  EXPECT_TRUE(applied.outcome.Verified) << applied.outcome.to_json().dump();
  EXPECT_TRUE(applied.outcome.FailedStep.empty()) << applied.outcome.Failure;
  ASSERT_EQ(applied.outcome.Tables.size(), 1u);
  EXPECT_EQ(applied.outcome.Tables[0].Table, "CLIENT");
  EXPECT_EQ(applied.outcome.Tables[0].Namespace, "public");

  // Asks the PostgreSQL catalog directly instead of relying on the reported outcome: exactly one
  // primary key index must exist on CLIENT.
  auto keys = pool->query_row(ctx,
                              "SELECT count(*) FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid "
                              "WHERE c.relname = 'CLIENT' AND i.indisprimary");
  std::int64_t count = 0;
  CVX_ASSERT_OK(keys.scan(&count));
  EXPECT_EQ(count, 1);

  // A second preview compares the repaired table with the source again and must find nothing left
  // to do.
  auto again = repairer.Preview(ctx, job);
  CVX_ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyDone) << again->to_json().dump();

  // PostgreSQL refuses to drop a database that still has sessions, so the pool has to go first.
  pool.reset();
  CVX_EXPECT_OK(scratch->drop());
}

TEST(FindingAlignerOnMariaDB, WidensTheChildColumnThenAddsTheKey) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  auto scratch = cvx::testing::ScratchDb::create("mariadb", server);
  CVX_ASSERT_OK(scratch);
  auto pool = cvx::testing::open_pool(*scratch);
  // InnoDB refuses a foreign key between INT and BIGINT, which is the mismatch to align. The
  // children refer to parents 1 and 2, which both exist, so the data does not stand in the way of
  // the key.
  cvx::testing::exec_all(*pool,
                         {"CREATE TABLE PARENT (id BIGINT NOT NULL PRIMARY KEY) ENGINE=InnoDB",
                          "CREATE TABLE CHILD (id INT NOT NULL PRIMARY KEY, parent_id INT NOT NULL) ENGINE=InnoDB",
                          "INSERT INTO PARENT VALUES (1), (2)", "INSERT INTO CHILD VALUES (10, 1), (11, 2)"});

  // In MariaDB a database is itself the namespace, so its name is passed twice: as the database
  // and as the "catalog" that holds the tables.
  const auto plan = planFor("mariadb", scratch->name, "catalog", scratch->name, {"CHILD", "PARENT"});
  auto connections = std::make_shared<SavedConnections>();
  // The test creates no such file: the alignment is expected to work from the destination and the
  // finding alone.
  connections->saved["c1"] = {.ID = "c1",
                              .Name = "source",
                              .SGBDType = "sqlite",
                              .DatabaseName = "/nowhere.db",
                              .Revision = plan.SourceConnectionRevision};
  connections->saved["c2"] = serverConnection("c2", "mariadb", server, scratch->name, plan.TargetConnectionRevision);
  findingAligner aligner(connections, logging::Logger());
  const auto job = finishedJob(plan);
  domain::JobFinding finding;
  finding.ID = "f1";
  finding.Kind = domain::FindingKind("foreign_key_refused");
  // Describes the refused key from child to parent: CHILD.parent_id refers to PARENT.id. Both
  // column lists are arrays, here with one name each.
  finding.Details = {{"namespace", scratch->name},    {"child_table", "CHILD"},
                     {"key_name", "fk_child_parent"}, {"columns", json::Json::array({"parent_id"})},
                     {"referenced_table", "PARENT"},  {"referenced_columns", json::Json::array({"id"})}};
  Context ctx;

  auto preview = aligner.Preview(ctx, job, finding);
  CVX_ASSERT_OK(preview);
  EXPECT_TRUE(preview->Supported) << preview->Reason;
  EXPECT_TRUE(preview->CanApply) << preview->to_json().dump();
  // One step only: CHILD.id is INT too, but it takes no part in the key and keeps its type.
  ASSERT_EQ(preview->Steps.size(), 1u);
  EXPECT_EQ(preview->Steps[0].Column, "parent_id");

  // Takes the same job and finding as the preview, plus its hash, so what is applied is the plan
  // just checked.
  auto applied = aligner.Apply(ctx, job, finding, preview->Hash);
  ASSERT_FALSE(applied.error) << applied.error->text();
  EXPECT_TRUE(applied.outcome.Verified) << applied.outcome.to_json().dump();
  EXPECT_TRUE(applied.outcome.FailedStep.empty()) << applied.outcome.Failure;

  // DATABASE() is the pool's current database, so the count covers the scratch database alone and
  // comes from the server, not from the reported outcome.
  auto keys = pool->query_row(ctx,
                              "SELECT COUNT(*) FROM information_schema.REFERENTIAL_CONSTRAINTS "
                              "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = 'CHILD'");
  std::int64_t count = 0;
  CVX_ASSERT_OK(keys.scan(&count));
  EXPECT_EQ(count, 1);

  // The destination connection edited since the job: refused with its sentence.
  connections->saved["c2"].Revision += 1;
  // The aligner shares the loader with the test, so it now reads a revision one above the plan's
  // and refuses at the preview, before any step is offered.
  auto refused = aligner.Preview(ctx, job, finding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(domain::userMessage(refused.error(), ""),
            "La connexion de destination a été modifiée depuis ce transfert : par sécurité la correction est "
            "refusée. Faites-la avec les outils de votre destination.");

  // Released before the drop so that the test no longer holds connections to the database being
  // removed.
  pool.reset();
  CVX_EXPECT_OK(scratch->drop());
}

}  // namespace
}  // namespace cvx::app
