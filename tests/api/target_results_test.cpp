// The inspection of a job's table result in its destination, through the server on a real store, with jobs
// whose sealed snapshots name tables loaded on PostgreSQL, MariaDB, Firebird 3 and SQLite; and the preview
// query texts per engine type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/respond.hpp"
#include "api/handlers/target_results.hpp"
#include "api/handlers/transfers.hpp"
#include "api/jobs_fixture.hpp"
#include "api/stand_in_records.hpp"
#include "assurance/plan.hpp"
#include "support/engines/targets.hpp"
#include "support/matchers.hpp"
#include "transfer/forwarding_driver.hpp"

namespace cvx::api {
namespace {

using cvx::testing::JSONAnswer;
using ::testing::HasSubstr;

// ---- the query texts ----

target::ObjectRef objectIn(const std::string& dialect, const std::string& kind, const std::string& ns,
                           const std::string& table) {
  // Oracle has its own constructor, which takes the owner as its namespace. For the others, a
  // catalog kind uses the namespace as the database too: MariaDB's "shop" is passed in both
  // places, while SQL Server's "dbo" is a schema inside "appdb".
  auto d = dialect == "oracle"
               ? target::NewOracleResolvedDestination("ORCL", ns, target::SelectionMode("default"),
                                                      target::CreatePolicy("require_existing"), 30)
               : target::NewResolvedDestination(target::Dialect(dialect), kind == "catalog" ? ns : "appdb",
                                                target::NamespaceKind(kind), ns, target::SelectionMode("default"),
                                                target::CreatePolicy("require_existing"));
  EXPECT_TRUE(d) << dialect << ": " << d.error().text();
  auto o = d->Object(table);
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void; a failure
  // is reported and an empty reference is returned.
  EXPECT_TRUE(o) << o.error().text();
  return o.value_or(target::ObjectRef());
}

// Follows the path of a preview query: engine type to dialect, dialect to quoted name, then name
// and limit to the final text.
TEST(TargetPreviewQuery, EachEngineTypeGetsItsBoundedForm) {
  struct Case {
    std::string engine, kind, ns, table;
    int limit;
    std::string want;
  };
  // The row bound sits in a different place per engine: TOP before the columns, ROWNUM in a WHERE,
  // ROWS or LIMIT at the end. Two names contain their own quote character, which must come out
  // doubled: a"b becomes "a""b" and a`b becomes `a``b`.
  const std::vector<Case> cases = {
      {"sqlserver", "schema", "dbo", "Clients", 5, "SELECT TOP 5 * FROM [dbo].[Clients]"},
      {"oracle", "owner", "APP", "CLIENTS", 5, R"(SELECT * FROM "APP"."CLIENTS" WHERE ROWNUM <= 5)"},
      {"firebird", "none", "", "CLIENTS", 5, R"(SELECT * FROM "CLIENTS" ROWS 5)"},
      {"neon", "schema", "public", "clients", 5, R"(SELECT * FROM "public"."clients" LIMIT 5)"},
      {"supabase", "schema", "public", "a\"b", 100, R"(SELECT * FROM "public"."a""b" LIMIT 100)"},
      {"mariadb", "catalog", "shop", "a`b", 1, "SELECT * FROM `shop`.`a``b` LIMIT 1"},
      {"sqlite", "none", "", "t", 7, R"(SELECT * FROM "t" LIMIT 7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine);
    auto dialect = targetDialectForDriver(c.engine);
    ASSERT_TRUE(dialect) << dialect.error().text();
    // The object is built with the resolved dialect, so "neon" and "supabase" are rendered as
    // postgresql, while the query text is still chosen by the engine type.
    auto name = target::RenderObject(objectIn(dialect->str(), c.kind, c.ns, c.table), *dialect);
    ASSERT_TRUE(name) << name.error().text();
    EXPECT_EQ(targetPreviewQuery(c.engine, *name, c.limit), c.want);
  }
}

TEST(TargetPreviewQuery, DialectsAreExactEngineTypes) {
  const std::vector<std::pair<std::string, std::string>> known = {
      {"postgresql", "postgresql"}, {"neon", "postgresql"},   {"supabase", "postgresql"},
      {"mysql", "mysql"},           {"mariadb", "mariadb"},   {"oracle", "oracle"},
      {"sqlite", "sqlite"},         {"firebird", "firebird"}, {"sqlserver", "sqlserver"}};
  // Several engine types may share a dialect, but mysql and mariadb stay apart.
  for (const auto& [engine, dialect] : known) EXPECT_EQ(targetDialectForDriver(engine).value(), dialect) << engine;
  // The match is exact: another letter case, the short form "postgres" and an empty type are
  // refused instead of being mapped to the nearest known name.
  for (const std::string engine : {"hfsql", "PostgreSQL", "", "postgres"}) {
    EXPECT_THAT(targetDialectForDriver(engine), ErrorText("unsupported target dialect")) << engine;
  }
}

TEST(TargetPreviewRow, KeysInByteOrderAndTheLaterOfARepeatedColumn) {
  // "b" stands at positions 0 and 3, so its first value, 1, must give way to "later". Byte order
  // puts "B" (0x42) before "a" (0x61), whatever the order of the columns.
  const std::vector<std::string> columns = {"b", "B", "a", "b", "t", "f", "u"};
  // Values that JSON cannot hold as they are become text: the bytes 00 ff turn into the base64
  // "AP8=", and the infinities into "+Inf" and "-Inf". The 500000000 nanoseconds shorten to ".5",
  // whereas the decimal keeps its trailing zeros.
  const std::vector<sql::Value> values = {
      sql::Value(1),
      sql::Value(Bytes{0x00, 0xff}),
      sql::Value(std::numeric_limits<float>::infinity()),
      sql::Value("later"),
      sql::Value(WallTime{2026, 1, 2, 3, 4, 5, 500000000, std::nullopt}),
      sql::Value(-std::numeric_limits<double>::infinity()),
      sql::Value(sql::Decimal{"-12.3400"}),
  };
  EXPECT_THAT(writeJSON(200, targetPreviewRow(columns, values)).body,
              R"({"B":"AP8=","a":"+Inf","b":"later","f":"-Inf","t":"2026-01-02T03:04:05.5Z","u":"-12.3400"})"
              "\n");
}

// ---- through the server ----

// A real adapter that reports another engine type and offers no schema inspection.
class ReportingAs final : public transfer::testing::ForwardingDriver {
 public:
  // Takes ownership of the real adapter; the type given here changes what is reported, not which
  // engine the adapter was made for.
  ReportingAs(std::unique_ptr<driver::Driver> inner, std::string type)
      : ForwardingDriver(std::move(inner)), type_(std::move(type)) {}
  domain::SGBDType SGBDType() const override { return domain::SGBDType(type_); }

 private:
  std::string type_;
};

// Gives each test a server over the base fixture's store and the steps to fill it. The usual order
// is load for the tables, destinationOn for a saved connection, jobFor for the job and its result,
// then at for the URL to request.
class TargetResults : public cvx::testing::JobStoreFixture {
 protected:
  void SetUp() override {
    // The base set-up comes first because serve passes the fixture's repositories to the handler.
    JobStoreFixture::SetUp();
    serve();
  }

  // Can be called again within a test to replace the server with one using another driver factory.
  // Jobs and connections live in the store, so they survive the change. Without a factory the
  // handler reaches the real engines.
  void serve(driver::Factory factory = nullptr) {
    auto handler = NewTransferHandler(jobs, models, connections, nullptr, nullptr, logging::Logger());
    handler->WithTargetDriverFactory(std::move(factory));
    RouterConfig config;
    config.ModelHandler = std::make_shared<cvx::testing::NoModels>();
    config.TransferHandler = handler;
    // Destroys the old server before the new one is built; the assignment alone would construct
    // the second while the first still exists.
    api.reset();
    api = std::make_unique<cvx::testing::TestAPI>(std::move(config));
  }

  // A saved connection to the engine's target database.
  domain::Connection destinationOn(cvx::testing::EngineTarget& t, const std::string& password = "") {
    domain::Connection c;
    // The counter keeps names distinct when one test saves several connections to the same engine.
    c.Name = "dest-" + t.engine + "-" + std::to_string(++made);
    c.SGBDType = domain::SGBDType(t.engine);
    c.TimeoutSec = 10;
    // A target with a scratch database is a server engine; one without is the SQLite file in
    // sqlite_dir.
    if (t.scratch) {
      driver::ConnectionConfig cfg = t.scratch->config(t.engine);
      c.Host = cfg.Host;
      c.Port = cfg.Port;
      c.Username = cfg.Username;
      // An empty argument means the working password, so a test passes one only to make the
      // connection fail.
      c.Password = password.empty() ? cfg.Password : password;
      // The snapshot's database is the one connected to, whatever the connection names.
      c.DatabaseName = t.engine == "firebird" ? cfg.Database : "elsewhere";
    } else {
      c.DatabaseName = (t.sqlite_dir / "db.sqlite").string();
    }
    // The saved record is returned and not the local one, because jobFor seals its ID and Revision
    // into the plan.
    auto saved = connections->Create(ctx, c);
    EXPECT_TRUE(saved) << saved.error().text();
    return saved.value_or(domain::Connection{});
  }

  // The destination the job wrote to: the default namespace of the target database.
  static target::ResolvedDestination destinationOf(cvx::testing::EngineTarget& t) {
    const std::string database = t.scratch ? t.scratch->name : (t.sqlite_dir / "db.sqlite").string();
    target::Dialect dialect(t.engine);
    target::NamespaceKind kind("none");
    std::string ns;
    // Engines not named in these two lines, here Firebird and SQLite, keep the kind "none" with an
    // empty namespace.
    if (t.engine == "postgresql") kind = target::NamespaceKind("schema"), ns = "public";
    // For MariaDB the database is itself the namespace, so both carry the same name.
    if (t.engine == "mariadb") kind = target::NamespaceKind("catalog"), ns = database;
    auto d = target::NewResolvedDestination(dialect, database, kind, ns, target::SelectionMode("default"),
                                            target::CreatePolicy("require_existing"));
    EXPECT_TRUE(d) << d.error().text();
    return d.value_or(target::ResolvedDestination());
  }

  // The ids of the two rows that make up a finished job: one in transfer_jobs and one in
  // job_table_results. Both are needed to build a URL.
  struct madeJob {
    std::string job, result;
  };

  // A finished job whose sealed snapshot names `table` in the destination, with its table result.
  madeJob jobFor(cvx::testing::EngineTarget& t, const domain::Connection& dest, const std::string& table) {
    // Nothing here creates the table or checks that it exists, so a test that wants it read must
    // load it itself.
    target::ResolvedDestination destination = destinationOf(t);
    target::DestinationView view = destination.View().value();
    target::ObjectRef object = destination.Object(table).value();
    assurance::DestinationPlan p;
    p.FormatVersion = 1;
    p.SourceConnectionID = source.ID;
    // The revisions are sealed as they are now; updating the destination connection later makes
    // the job's target stale, and the inspection then answers 409.
    p.SourceConnectionRevision = source.Revision;
    p.TargetConnectionID = dest.ID;
    p.TargetConnectionRevision = dest.Revision;
    p.ModelID = model.ID;
    p.ModelVersion = model.Version;
    p.Dialect = view.Dialect.str();
    p.Destination = view;
    p.Selection = {.Mode = "default", .Name = "", .CreatePolicy = "require_existing", .Origin = "user"};
    p.Objects = std::vector<assurance::PlannedObject>{
        {object.Catalog(), object.Namespace(), table, "", "append", true, "none"}};
    p.Actions = std::vector<assurance::Action>{
        {"APPEND_TABLE", object.Catalog(), object.Namespace(), table, "target_identity_unchanged"}};
    // Computed once the other fields are set and before marshalling, so that the snapshot carries
    // its own hash. The same value goes into destination_plan_hash below. A plan field added after
    // this step would leave the hash out of date, and the snapshot would be refused as invalid.
    p.Hash = assurance::CanonicalDestinationPlanHash(p).value();
    const std::string snapshot = assurance::MarshalExecutionSnapshot(p).value();

    madeJob made{store::generateID(), store::generateID()};
    auto lease = data.store()->lease(ctx);
    EXPECT_TRUE(lease);
    auto r = lease->exec(ctx,
                         "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, resolved_destination_json, "
                         "destination_plan_hash, source_connection_revision, target_connection_revision, "
                         "launcher_contract_version) VALUES (?, ?, 'completed', 'manual', ?, ?, ?, ?, 14)",
                         {sql::Value(made.job), sql::Value(model.ID), sql::Value(snapshot), sql::Value(p.Hash),
                          sql::Value(source.Revision), sql::Value(dest.Revision)});
    EXPECT_TRUE(r) << r.error().text();
    // Catalog, namespace and object repeat those of the planned object, because the handler
    // compares the stored result with the snapshot and answers 409 when they differ. The
    // table_name stays 'clients' whatever the target is called.
    r = lease->exec(ctx,
                    "INSERT INTO job_table_results (id, job_id, table_name, status, target_catalog, "
                    "target_namespace, target_object) VALUES (?, ?, 'clients', 'completed', ?, ?, ?)",
                    {sql::Value(made.result), sql::Value(made.job), sql::Value(object.Catalog()),
                     sql::Value(object.Namespace()), sql::Value(table)});
    EXPECT_TRUE(r) << r.error().text();
    return made;
  }

  // The last part may carry a query string, as in "preview?limit=1"; it is appended without
  // escaping.
  std::string at(const madeJob& j, const std::string& what) {
    return "/api/jobs/" + j.job + "/target-results/" + j.result + "/" + what;
  }

  // Runs the statements on the target's own adapter, not through the server. A failing statement
  // ends load, but the calling test goes on, since ASSERT only returns from the function it stands
  // in.
  void load(cvx::testing::EngineTarget& t, const std::vector<std::string>& statements) {
    for (const auto& s : statements) {
      auto r = t.drv->ExecSQL(ctx, s);
      ASSERT_TRUE(r) << s << ": " << r.error().text();
    }
  }

  std::unique_ptr<cvx::testing::TestAPI> api;
  // Counts saved connections for their names; the local variable of the same name in jobFor is
  // unrelated.
  int made = 0;
};

// Per engine: the tables loaded there and the answers expected of them.
struct EngineCase {
  std::string engine;
  std::vector<std::string> tables;  // statements
  std::string items, empty;         // the table names
  std::string preview;              // the preview of items without limit
  // An empty table must still list its columns, with a count of 0 and an empty array for rows, not
  // null.
  std::string emptyPreview;
};

// The expected texts pin the conversions: the bytes 00 01 ff come back as the base64 "AAH/", SQL
// NULL as null, and PostgreSQL's NaN as text. The columns array follows the table's order, whereas
// the keys within a row are sorted, which is why "data" comes before "id" there. Firebird's names
// are in upper case, and its rows are inserted one statement at a time.
const std::vector<EngineCase>& engineCases() {
  static const std::vector<EngineCase> cases = {
      {"postgresql",
       {"CREATE TABLE tr_items (id int, name varchar(20), data bytea, ratio double precision)",
        "INSERT INTO tr_items VALUES (1, 'a', '\\x0001ff', 'NaN'), (2, NULL, NULL, 1.5)",
        "CREATE TABLE tr_empty (id int, name text)"},
       "tr_items",
       "tr_empty",
       R"({"columns":["id","name","data","ratio"],"count":2,"rows":[{"data":"AAH/","id":1,"name":"a","ratio":"NaN"},)"
       R"({"data":null,"id":2,"name":null,"ratio":1.5}]})",
       R"({"columns":["id","name"],"count":0,"rows":[]})"},
      {"mariadb",
       {"CREATE TABLE tr_items (id int, name varchar(20), data blob)",
        "INSERT INTO tr_items VALUES (1, 'a', x'0001ff'), (2, NULL, NULL)",
        "CREATE TABLE tr_empty (id int, name text)"},
       "tr_items",
       "tr_empty",
       R"({"columns":["id","name","data"],"count":2,"rows":[{"data":"AAH/","id":1,"name":"a"},)"
       R"({"data":null,"id":2,"name":null}]})",
       R"({"columns":["id","name"],"count":0,"rows":[]})"},
      {"firebird",
       {"CREATE TABLE TR_ITEMS (ID INTEGER, NAME VARCHAR(20), DATA BLOB SUB_TYPE 0)",
        "INSERT INTO TR_ITEMS VALUES (1, 'a', x'0001ff')", "INSERT INTO TR_ITEMS VALUES (2, NULL, NULL)",
        "CREATE TABLE TR_EMPTY (ID INTEGER, NAME VARCHAR(20))"},
       "TR_ITEMS",
       "TR_EMPTY",
       R"({"columns":["ID","NAME","DATA"],"count":2,"rows":[{"DATA":"AAH/","ID":1,"NAME":"a"},)"
       R"({"DATA":null,"ID":2,"NAME":null}]})",
       R"({"columns":["ID","NAME"],"count":0,"rows":[]})"},
      {"sqlite",
       {"CREATE TABLE tr_items (id INTEGER, name VARCHAR(20), data BLOB)",
        "INSERT INTO tr_items VALUES (1, 'a', x'0001ff'), (2, NULL, NULL)",
        "CREATE TABLE tr_empty (id INTEGER, name TEXT)"},
       "tr_items",
       "tr_empty",
       R"({"columns":["id","name","data"],"count":2,"rows":[{"data":"AAH/","id":1,"name":"a"},)"
       R"({"data":null,"id":2,"name":null}]})",
       R"({"columns":["id","name"],"count":0,"rows":[]})"},
  };
  return cases;
}

// Adds the engine parameter to the fixture, so that the plain TargetResults tests are not repeated
// for each engine.
class TargetResultsOnEngines : public TargetResults, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(TargetResultsOnEngines, PreviewAndSchemaOfTheTablesTheJobWrote) {
  const EngineCase& c = GetParam();
  CVX_NEED_TARGET(c.engine, t);
  load(*t, c.tables);
  domain::Connection dest = destinationOn(*t);
  // Both jobs use the same saved connection, so they seal the same destination revision.
  madeJob items = jobFor(*t, dest, c.items);
  madeJob empty = jobFor(*t, dest, c.empty);

  EXPECT_THAT(api->Get(at(items, "preview")), JSONAnswer(200, c.preview));
  // A limit that is present but empty counts as not given, unlike "0" or "abc", which are refused.
  EXPECT_THAT(api->Get(at(items, "preview?limit=")), JSONAnswer(200, c.preview));
  EXPECT_THAT(api->Get(at(empty, "preview?limit=100")), JSONAnswer(200, c.emptyPreview));
  // The table holds two rows, so a count of 1 shows that the limit reached the query.
  auto one = api->Get(at(items, "preview?limit=1"));
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(json::parse(one.body).value()["count"], 1);

  auto schema = api->Get(at(items, "schema"));
  ASSERT_EQ(schema.status, 200) << schema.body;
  auto j = json::parse(schema.body).value();
  std::vector<std::string> keys, columns;
  // Collected in the order they are sent: the vectors are compared as a whole, so a reordered key
  // fails as much as a missing one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Columns", "Indexes", "ForeignKeys", "PrimaryKeyInferred"}));
  for (const auto& col : j["Columns"]) columns.push_back(col["Name"].get<std::string>());
  // The expected names come from the preview text, so the schema and the preview must agree on the
  // columns and their order.
  EXPECT_THAT(columns,
              ::testing::ElementsAreArray(json::parse(c.preview).value()["columns"].get<std::vector<std::string>>()));

  // The destination connection edited since the launch is refused by both operations.
  domain::Connection edited = dest;
  // The copy already holds this password, so the edit changes no value; the refusals below follow
  // from the update itself, which moves the revision past the sealed one.
  edited.Password = dest.Password;
  ASSERT_TRUE(connections->Update(ctx, edited));
  const std::string stale = R"({"code":"target_connection_stale","error":"target connection revision changed"})";
  EXPECT_THAT(api->Get(at(items, "preview")), JSONAnswer(409, stale));
  EXPECT_THAT(api->Get(at(items, "schema")), JSONAnswer(409, stale));
}

// The engine becomes the suffix of the test name, so it must be unique among the cases and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Engines, TargetResultsOnEngines, ::testing::ValuesIn(engineCases()),
                         [](const auto& info) { return info.param.engine; });

TEST_F(TargetResults, PreviewLimits) {
  CVX_NEED_TARGET("postgresql", t);
  // 120 rows are more than the largest limit allowed, so the counts below are set by the limit and
  // not by the table's size.
  load(*t, {"CREATE TABLE tr_many AS SELECT g AS id FROM generate_series(1, 120) AS g"});
  madeJob many = jobFor(*t, destinationOn(*t), "tr_many");
  // The empty query shows the default of 5; 1 and 100 are the two ends of the accepted range.
  for (const auto& [query, want] :
       std::vector<std::pair<std::string, int>>{{"", 5}, {"?limit=100", 100}, {"?limit=1", 1}}) {
    auto r = api->Get(at(many, "preview" + query));
    ASSERT_EQ(r.status, 200) << query << ": " << r.body;
    auto j = json::parse(r.body).value();
    EXPECT_EQ(j["count"], want) << query;
    EXPECT_EQ(j["rows"].size(), static_cast<std::size_t>(want)) << query;
  }
  const std::string invalid = R"({"code":"invalid_limit","error":"limit must be between 1 and 100"})";
  // Just outside each end, then texts that are not plain whole numbers: "5x" has something after
  // the digits, and "%205" decodes to a 5 behind a space. They are refused with 400 and not
  // clamped or cut to a usable number.
  for (const std::string bad : {"0", "101", "abc", "-1", "5x", "1.5", "%205"}) {
    EXPECT_THAT(api->Get(at(many, "preview?limit=" + bad)), JSONAnswer(400, invalid)) << bad;
  }
}

// Each job departs from a good one in a single point, so each answer can be traced to one check.
// The schema and preview operations must refuse in the same way.
TEST_F(TargetResults, RefusalsBeforeTheDestinationIsRead) {
  CVX_NEED_TARGET("sqlite", t);
  load(*t, {"CREATE TABLE IF NOT EXISTS tr_refusals (id INTEGER)"});
  domain::Connection dest = destinationOn(*t);
  madeJob good = jobFor(*t, dest, "tr_refusals");
  // Names the same table as the good job, so asking for its result under the good job's id fails
  // only because the result belongs to another job.
  madeJob other = jobFor(*t, dest, "tr_refusals");
  madeJob emptyObject = jobFor(*t, dest, "tr_refusals");
  exec("UPDATE job_table_results SET target_object = '' WHERE id = '" + emptyObject.result + "'");
  // Inserted by hand because jobFor seals a snapshot each time; this job row has no destination
  // stored at all.
  madeJob noSnapshot{store::generateID(), store::generateID()};
  exec("INSERT INTO transfer_jobs (id, model_id, status) VALUES ('" + noSnapshot.job + "', '" + model.ID +
       "', 'completed')");
  exec("INSERT INTO job_table_results (id, job_id, table_name, status, target_object) VALUES ('" + noSnapshot.result +
       "', '" + noSnapshot.job + "', 'clients', 'completed', 'tr_refusals')");
  // The replacement changes the table inside the snapshot but leaves the hash alone, so the two no
  // longer match and the answer is 422.
  madeJob tampered = jobFor(*t, dest, "tr_refusals");
  exec(
      "UPDATE transfer_jobs SET resolved_destination_json = replace(resolved_destination_json, 'tr_refusals', "
      "'tr_other') WHERE id = '" +
      tampered.job + "'");
  // The snapshot stays valid here and only the result row changes: SQLite's destination was sealed
  // with an empty namespace, so 'main' no longer equals it.
  madeJob mismatch = jobFor(*t, dest, "tr_refusals");
  exec("UPDATE job_table_results SET target_namespace = 'main' WHERE id = '" + mismatch.result + "'");

  const std::string notFound = R"({"code":"target_result_not_found","error":"target result not found"})";
  const std::string invalid = R"({"code":"target_snapshot_invalid","error":"job target snapshot is invalid"})";
  const std::string differs =
      R"({"code":"target_result_mismatch","error":"persisted target result does not match job snapshot"})";
  for (const std::string what : {"schema", "preview"}) {
    SCOPED_TRACE(what);
    cvx::testing::ExpectAnswers(
        *api, {
                  {"unknown job", "GET", "/api/jobs/nope/target-results/" + good.result + "/" + what, "", 404,
                   R"({"code":"job_not_found","error":"job not found"})"},
                  {"result of another job", "GET",
                   "/api/jobs/" + good.job + "/target-results/" + other.result + "/" + what, "", 404, notFound},
                  {"empty target object", "GET", at(emptyObject, what), "", 404, notFound},
                  {"no snapshot", "GET", at(noSnapshot, what), "", 404, notFound},
                  {"tampered snapshot", "GET", at(tampered, what), "", 422, invalid},
                  {"result differs", "GET", at(mismatch, what), "", 409, differs},
              });
  }
  // The untouched job still previews, which shows that the refusals come from the changes above
  // and not from the set-up.
  EXPECT_EQ(api->Get(at(good, "preview")).status, 200);
}

TEST_F(TargetResults, DriverAndConnectionFailures) {
  CVX_NEED_TARGET("sqlite", t);
  load(*t, {"CREATE TABLE IF NOT EXISTS tr_drivers (id INTEGER)"});
  madeJob job = jobFor(*t, destinationOn(*t), "tr_drivers");

  // A factory that cannot make a driver counts as an unsupported engine, 422, and not as a failed
  // connection, 502; its own message does not reach the answer.
  serve([](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return fail("no such engine"); });
  EXPECT_THAT(api->Get(at(job, "preview")),
              JSONAnswer(422, R"({"code":"target_driver_unsupported","error":"target driver is unsupported"})"));

  // An engine without a preview dialect or schema inspection (HFSQL) behind a working connection.
  serve([](std::string_view type) -> Result<std::unique_ptr<driver::Driver>> {
    // The inner adapter is made for the real engine, so connecting succeeds and the refusals can
    // come only from the type reported.
    auto inner = driver::NewDriver(type);
    if (!inner) return fail(inner.error());
    return std::unique_ptr<driver::Driver>(std::make_unique<ReportingAs>(std::move(*inner), "hfsql"));
  });
  EXPECT_THAT(api->Get(at(job, "preview")),
              JSONAnswer(422, R"({"code":"target_preview_unsupported","error":"unsupported target dialect"})"));
  EXPECT_THAT(
      api->Get(at(job, "schema")),
      JSONAnswer(422, R"({"code":"target_schema_unsupported","error":"target schema inspection is unsupported"})"));

  // A destination whose table is gone.
  serve();
  // Dropped after the job was sealed: the snapshot and the result still agree, so the request
  // passes those checks and fails only when the query runs.
  load(*t, {"DROP TABLE tr_drivers"});
  EXPECT_THAT(api->Get(at(job, "preview")),
              JSONAnswer(502, R"({"code":"target_preview_failed","error":"failed to query target preview"})"));
}

TEST_F(TargetResults, AConnectionThatFailsAnswers502) {
  CVX_NEED_TARGET("postgresql", t);
  // The table is never loaded; the wrong password stops the request before any table is looked
  // for.
  madeJob job = jobFor(*t, destinationOn(*t, "wrong-password"), "tr_items");
  EXPECT_THAT(api->Get(at(job, "schema")),
              JSONAnswer(502, R"({"code":"target_connection_failed","error":"target connection failed"})"));
}

}  // namespace
}  // namespace cvx::api
