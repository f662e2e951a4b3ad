// The configuration import on a migrated store: what each resolution creates, keeps or rewrites, the refusals
// with their kinds, and an import that fails leaving the store as it was.
#include "configexport/import.hpp"

#include <gtest/gtest.h>

#include "base/format.hpp"
#include "domain/errors.hpp"
#include "store/migrations.hpp"
#include "support/matchers.hpp"

namespace cvx::configexport {
namespace {

using ::testing::StartsWith;

// Gives each test its own in-memory store, then offers helpers that write and read it with plain
// SQL, so results are checked in the tables and not only in what the import reports.
class ImportTest : public ::testing::Test {
 public:
  // A fatal failure here keeps the test body from running. Migrate has to come first because the
  // helpers need its tables.
  void SetUp() override {
    auto s = store::Store::New(":memory:");
    CVX_ASSERT_OK(s);
    db = *s;
    auto m = db->Migrate();
    CVX_ASSERT_OK(m);
  }

  // A fatal assertion leaves only this helper: the calling test is marked as failed but goes on.
  void exec(const std::string& sql) {
    auto lease = db->lease(ctx);
    ASSERT_TRUE(lease);
    auto r = store::execSQL(lease->conn(), sql);
    CVX_ASSERT_OK(r) << " in " << sql;
  }
  std::string text(const std::string& sql) {
    auto lease = db->lease(ctx);
    EXPECT_TRUE(lease);
    std::optional<std::string> v;
    auto r = lease->query_row(ctx, sql).scan(&v);
    if (!r) return is(r.error(), sql::ErrNoRows()) ? "<none>" : "error: " + r.error().text();
    return v.value_or("NULL");
  }
  // Returns -1 when the query fails, a value no real count can have. The table name is pasted into
  // the SQL as it stands.
  std::int64_t count(const std::string& table) {
    auto lease = db->lease(ctx);
    auto n = store::queryInt(lease->conn(), "SELECT count(*) FROM " + table);
    EXPECT_TRUE(n);
    return n.value_or(-1);
  }
  // A stored connection with both passwords set (their stored form is opaque to the import).
  void storeConnection(const std::string& id, const std::string& name, const std::string& type,
                       const std::string& password = "sealed-pw", const std::string& host = "db.local") {
    // The values are placed between quotes by formatting, so arguments must not contain a single
    // quote. Port, user, database and default host equal those of connection() below, so an
    // overwrite from that helper sees the same server unless a test changes something.
    exec(cvx::sprintf(
        "INSERT INTO connections (id, name, sgbd_type, host, port, username, password, database_name,"
        " hfsql_base_path, hfsql_password, hfsql_mode, created_at, updated_at) VALUES ('%s', '%s', '%s',"
        " '%s', 5432, 'etl', '%s', 'dwh', '', 'sealed-hf', '', '2026-01-01 10:00:00', '2026-01-01 10:00:00')",
        id, name, type, host, password));
  }

  // Builds a new repository for each call, so successive imports in a test share nothing but the
  // store.
  Result<ConfigurationImportResult> apply(std::string_view resolution, const ExportData& d) {
    return ConfigurationImportRepository(db).Apply(ctx, ConfigurationConflictResolution(resolution), d);
  }

  Context ctx;
  std::shared_ptr<store::Store> db;
};

// Sets no password, which is why connections created from it turn up in MissingPasswords.
ExportConnection connection(std::string id, std::string name, std::string type = "postgresql") {
  ExportConnection c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.SGBDType = std::move(type);
  c.Host = "db.local";
  c.Port = 5432;
  c.Username = "etl";
  c.DatabaseName = "dwh";
  return c;
}

// source and dest are connection IDs of the document. The import has to translate them to stored
// IDs.
ExportModel model(std::string id, std::string name, std::string source, std::string dest) {
  ExportModel m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  m.SourceConnectionID = std::move(source);
  m.DestConnectionID = std::move(dest);
  m.DestinationNamespace = {"default", "", "require_existing", "user"};
  return m;
}

// Two connections, one model between them with three tables, one schedule.
ExportData document() {
  ExportData d;
  d.Version = 2;
  d.Connections = {connection("c-src", "Prod", "mysql"), connection("c-dst", "Entrepôt")};
  ExportModel m = model("m1", "Nightly", "c-src", "c-dst");
  // A schema ID from elsewhere, set so that the tests can see that a created model does not take
  // it over.
  m.ActiveSchemaID = "remote-schema";
  // The last value is the sort order. B has 0 although it is second, and C has 5, which lets the
  // tests tell a filled-in position from a given one.
  m.Tables = {{"A", true, false, 0}, {"B", false, false, 0}, {"C", false, true, 5}};
  d.Models = {m};
  d.Schedules = {{"s1", "m1", "0 2 * * *", true}};
  return d;
}

// With nothing stored there is no name to clash with, so "rename" adds no suffix here.
TEST_F(ImportTest, EmptyStoreGetsEverythingUnderNewIdentifiers) {
  ExportData d = document();
  auto r = apply("rename", d);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->ConnectionsCreated, 2);
  EXPECT_EQ(r->ModelsCreated, 1);
  EXPECT_EQ(r->SchedulesCreated, 1);
  EXPECT_EQ(r->Skipped + r->Overwritten, 0);
  EXPECT_EQ(r->MissingPasswords, (std::vector<std::string>{"Prod", "Entrepôt"}));
  EXPECT_EQ(r->Warnings, std::vector<std::string>{"model \"Nightly\" requires a local transfer schema selection"});

  // The document's own IDs must not reach the store.
  EXPECT_EQ(text("SELECT count(*) FROM connections WHERE id IN ('c-src','c-dst')"), "0");
  // Reads as empty password, empty HFSQL password, revision 1.
  EXPECT_EQ(text("SELECT password || '|' || hfsql_password || '|' || revision FROM connections WHERE name='Prod'"),
            "||1");
  // The model must point to the generated ID of "Prod", no longer to "c-src". SQLite gives 1 for a
  // true comparison.
  EXPECT_EQ(text("SELECT source_connection_id = (SELECT id FROM connections WHERE name='Prod') FROM transfer_models"),
            "1");
  // The document sets no batch size and 10000 is stored. The brackets make the empty active schema
  // visible.
  EXPECT_EQ(text("SELECT batch_size || ' ' || version || ' [' || active_schema_id || ']' FROM transfer_models"),
            "10000 1 []");
  // A sort order of 0 gives way to the table's position, so B becomes 1, while C keeps its 5. The
  // inner query feeds group_concat in name order.
  EXPECT_EQ(
      text("SELECT group_concat(table_name || sort_order, ',') FROM (SELECT * FROM model_tables ORDER BY table_name)"),
      "A0,B1,C5");
  EXPECT_EQ(text("SELECT model_id = (SELECT id FROM transfer_models) AND id <> 's1' FROM schedules"), "1");
  // Compares the whole text, so the order of the keys is checked as well.
  EXPECT_EQ(json::dump(r->to_json()),
            R"({"connections_created":2,"models_created":1,"schedules_created":1,"skipped":0,"overwritten":0,)"
            R"("warnings":["model \"Nightly\" requires a local transfer schema selection"],)"
            R"("missing_passwords":["Prod","Entrepôt"]})");
}

// The same document is imported three times: the first run stores the plain names, the second adds
// "(imported)" and the third "(imported 2)".
TEST_F(ImportTest, RenameAddsNumberedSuffixesAndModelsFollowTheRenamedConnections) {
  ExportData d = document();
  ASSERT_TRUE(apply("rename", d));
  auto second = apply("rename", d);
  CVX_ASSERT_OK(second);
  EXPECT_EQ(second->MissingPasswords, (std::vector<std::string>{"Prod (imported)", "Entrepôt (imported)"}));
  auto third = apply("rename", d);
  CVX_ASSERT_OK(third);
  EXPECT_EQ(third->Warnings[0], "connection \"Prod\" renamed to \"Prod (imported 2)\"");
  // Follows the model's stored ID back to a name. Linking the third model to the first "Entrepôt"
  // would still be a valid reference, and only this join would show it.
  EXPECT_EQ(text("SELECT c.name FROM transfer_models m JOIN connections c ON c.id = m.dest_connection_id"
                 " WHERE m.name = 'Nightly (imported 2)'"),
            "Entrepôt (imported 2)");
  // The ID "s1" is never stored, so no import finds an earlier schedule and each adds one.
  EXPECT_EQ(count("schedules"), 3);
}

// Each row changes one field of the document's connection before it overwrites the stored one.
// wantPasswords joins both passwords with a bar, so "|" alone means both were cleared.
TEST_F(ImportTest, OverwriteKeepsPasswordsOnTheSameServerAndClearsThemWhenTheServerChanges) {
  struct Case {
    const char* what;
    void (*change)(ExportConnection&);
    std::string wantPasswords;
    const char* wantWarning;
  };
  // The pool size does not identify the server, the host and the HFSQL folder do. A change to
  // either of these clears both passwords, not just the one that seems related.
  std::vector<Case> cases = {
      {"same server, other pool", [](ExportConnection& c) { c.PoolMaxOpen = 42; }, "sealed-pw|sealed-hf",
       "connection \"prod\" overwritten with its passwords preserved"},
      {"changed host", [](ExportConnection& c) { c.Host = "elsewhere.example"; }, "|",
       "connection \"prod\" overwritten; its passwords were cleared because its server changed"},
      {"changed HFSQL folder", [](ExportConnection& c) { c.HFSQLBasePath = "/srv/other"; }, "|",
       "connection \"prod\" overwritten; its passwords were cleared because its server changed"},
  };
  for (const Case& tc : cases) {
    // The rows share one store, and the fixed ID "stored" is inserted anew for each.
    exec("DELETE FROM connections");
    storeConnection("stored", "Prod", "postgresql");
    ExportData d;
    d.Version = 2;
    d.Connections = {connection("doc", "prod")};
    tc.change(d.Connections[0]);
    auto r = apply("overwrite", d);
    ASSERT_TRUE(r) << tc.what << ": " << r.error().text();
    EXPECT_EQ(r->Overwritten, 1) << tc.what;
    EXPECT_EQ(r->Warnings, std::vector<std::string>{tc.wantWarning}) << tc.what;
    EXPECT_EQ(text("SELECT password || '|' || hfsql_password FROM connections WHERE id='stored'"), tc.wantPasswords)
        << tc.what;
    // Both sides must agree: the connection is listed as missing its passwords exactly when they
    // were cleared.
    EXPECT_EQ(r->MissingPasswords.empty(), tc.wantPasswords != "|") << tc.what;
    // The overwrite takes the document's spelling "prod" for the stored "Prod" and raises the
    // revision to 2.
    EXPECT_EQ(text("SELECT name || ' ' || revision FROM connections"), "prod 2") << tc.what;
  }
}

// Each row prepares the store, imports a document that must be refused, and compares text, error
// kind and row counts.
TEST_F(ImportTest, RefusalsByKindLeaveTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::string_view resolution;
    // A plain function pointer, so the lambdas can't capture and get the fixture as an argument.
    // They reach its helpers through ImportTest&, which works because those are public.
    void (*prepare)(ImportTest&);
    ExportData (*doc)();
    const Error& kind;
    std::string want;
  };
  auto none = [](ImportTest&) {};
  // In the HFSQL row the document calls "Entrepôt" postgresql, but "skip" links the model to the
  // stored hfsql connection, so the target check must look at the stored type. In the "elsewhere"
  // row the ID does exist in the store and is still refused, because references are resolved
  // within the document.
  std::vector<Case> cases = {
      {"unknown resolution", "merge", none, [] { return document(); }, ErrConfigurationImportInvalid(),
       "configuration import invalid: unknown conflict resolution \"merge\""},
      {"skip onto a stored HFSQL connection", "skip",
       [](ImportTest& t) { t.storeConnection("hf", "entrepôt", "hfsql"); }, [] { return document(); },
       domain::ErrTargetSGBDUnsupported(),
       "configuration import invalid: model[0] \"Nightly\": target SGBD unsupported: HFSQL can only be used as a "
       "source connection"},
      {"overwrite changing the type", "overwrite", [](ImportTest& t) { t.storeConnection("old", "PROD", "mariadb"); },
       [] { return document(); }, ErrConfigurationImportConflict(),
       "configuration import conflict: connection \"Prod\" cannot change SGBD type from \"mariadb\" to \"mysql\" "
       "during overwrite"},
      {"two stored names differing in case", "rename",
       [](ImportTest& t) {
         // Two stored names that normalise to "prod", so "Prod" from the document has no single
         // match.
         t.storeConnection("p1", "Prod", "mysql");
         t.storeConnection("p2", "prod", "mysql");
       },
       [] { return document(); }, ErrConfigurationImportConflict(),
       "configuration import conflict: connection name \"Prod\" matches multiple existing records"},
      {"a model pointing at a stored id the document lacks", "skip",
       [](ImportTest& t) { t.storeConnection("elsewhere", "Autre", "postgresql"); },
       [] {
         ExportData d = document();
         d.Models[0].DestConnectionID = "elsewhere";
         return d;
       },
       ErrConfigurationImportInvalid(),
       "configuration import invalid: model[0] \"Nightly\" references missing destination connection \"elsewhere\""},
      {"a schedule of a model the document lacks", "rename", none,
       [] {
         ExportData d = document();
         d.Schedules[0].ModelID = "m9";
         return d;
       },
       ErrConfigurationImportInvalid(),
       "configuration import invalid: schedule[0] \"s1\" references missing model \"m9\""},
      {"duplicate schedule id", "rename", none,
       [] {
         // Repeats the schedule unchanged, so only its ID can be the reason for the refusal.
         ExportData d = document();
         d.Schedules.push_back(d.Schedules[0]);
         return d;
       },
       ErrConfigurationImportInvalid(), "configuration import invalid: duplicate schedule ID \"s1\""},
  };
  for (const Case& tc : cases) {
    // Clears what the previous row prepared. Models and schedules need no clearing, since a
    // refused import leaves none behind.
    exec("DELETE FROM connections");
    tc.prepare(*this);
    // Counted after prepare, so the connections it stored belong to the expected state.
    std::int64_t before = count("connections");
    auto r = apply(tc.resolution, tc.doc());
    ASSERT_THAT(r, ErrorText(tc.want)) << tc.what;
    EXPECT_TRUE(is(r.error(), tc.kind)) << tc.what;
    EXPECT_EQ(count("connections"), before) << tc.what;
    EXPECT_EQ(count("transfer_models") + count("schedules"), 0) << tc.what;
  }
}

// The trigger makes SQLite refuse the schedule. By then the connections, the model and its tables
// have been written, and all of them must disappear.
TEST_F(ImportTest, AFailureAfterWritesRollsEverythingBack) {
  exec("CREATE TRIGGER refuse_schedules BEFORE INSERT ON schedules BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = apply("rename", document());
  // Only the start is compared, because the rest is the database's own message.
  ASSERT_THAT(r, HasErrorText(StartsWith("configuration import: create schedule \"s1\": ")));
  // The document itself was valid, so a storage failure must not be reported as an invalid import.
  EXPECT_FALSE(is(r.error(), ErrConfigurationImportInvalid()));
  EXPECT_EQ(count("connections") + count("transfer_models") + count("model_tables"), 0);
}

// The first import fills the empty store. The updates that follow then set values which the
// document does not carry and an overwrite could lose.
TEST_F(ImportTest, ModelOverwriteKeepsItsActiveSchemaAndStoredTablePasswords) {
  ExportData d = document();
  ASSERT_TRUE(apply("rename", d));
  std::string modelID = text("SELECT id FROM transfer_models");
  // Differs from the document's "remote-schema", so the later check shows which of the two
  // survives.
  exec("UPDATE transfer_models SET active_schema_id='local'");
  exec("UPDATE model_tables SET hfsql_password='sealed-A' WHERE table_name='A'");
  exec("UPDATE model_tables SET hfsql_password='sealed-C' WHERE table_name='C'");

  ExportData again = document();
  again.Models[0].Tables = {{"A", true, false, 3}, {"B", false, false, 0}};  // C is dropped
  auto r = apply("overwrite", again);
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->Overwritten, 3);  // two connections and the model
  EXPECT_EQ(r->Warnings, (std::vector<std::string>{"connection \"Prod\" overwritten with its passwords preserved",
                                                   "connection \"Entrepôt\" overwritten with its passwords preserved",
                                                   "model \"Nightly\" overwritten in place"}));
  // The model keeps its ID and its local schema while the version goes from 1 to 2.
  EXPECT_EQ(text("SELECT id || ' ' || active_schema_id || ' ' || version FROM transfer_models"), modelID + " local 2");
  // A keeps its password by table name and takes the new sort order 3, B gets its position 1, and
  // C is gone. Without coalesce, B's NULL password would make its whole term NULL and group_concat
  // would leave it out.
  EXPECT_EQ(text("SELECT group_concat(table_name || ':' || coalesce(hfsql_password, '-') || ':' || sort_order, ',')"
                 " FROM (SELECT * FROM model_tables ORDER BY table_name)"),
            "A:sealed-A:3,B:-:1");
  EXPECT_EQ(count("schedules"), 2);  // the document's schedule id was never stored: created again
}

// Schedules have no name to match on, so a stored one is found by its ID.
TEST_F(ImportTest, SchedulesUnderEachResolution) {
  ExportData d = document();
  ASSERT_TRUE(apply("rename", d));
  std::string scheduleID = text("SELECT id FROM schedules");
  // Puts the generated ID into the document, as "s1" would match nothing. ModelID stays "m1",
  // which is still resolved through the document's models.
  d.Schedules[0].ID = scheduleID;
  d.Schedules[0].CronExpression = "30 4 * * *";
  d.Schedules[0].Enabled = false;

  auto skipped = apply("skip", d);
  CVX_ASSERT_OK(skipped);
  // Two connections, the model and the schedule.
  EXPECT_EQ(skipped->Skipped, 4);
  EXPECT_EQ(skipped->Warnings.back(), "schedule \"" + scheduleID + "\" skipped");
  // The enabled flag follows the expression directly, so the final 1 is not part of it. Both
  // values are still those of the first import.
  EXPECT_EQ(text("SELECT cron_expression || enabled FROM schedules"), "0 2 * * *1");

  auto overwritten = apply("overwrite", d);
  CVX_ASSERT_OK(overwritten);
  EXPECT_EQ(text("SELECT cron_expression || enabled FROM schedules"), "30 4 * * *0");
  // An overwritten schedule is updated without a warning, unlike overwritten connections and
  // models.
  for (const std::string& w : overwritten->Warnings) EXPECT_EQ(w.find("schedule"), std::string::npos) << w;

  // Under "rename" even a matching ID leads to a new schedule, so the overwritten one stays and
  // the count becomes 2.
  auto renamed = apply("rename", d);
  CVX_ASSERT_OK(renamed);
  EXPECT_EQ(renamed->SchedulesCreated, 1);
  EXPECT_EQ(count("schedules"), 2);
}

TEST_F(ImportTest, EmptyDocumentCommitsNothing) {
  ExportData d;
  d.Version = 2;
  auto r = apply("skip", d);
  CVX_ASSERT_OK(r);
  // Counters are written even at zero, while warnings and missing_passwords are left out when
  // empty.
  EXPECT_EQ(json::dump(r->to_json()),
            R"({"connections_created":0,"models_created":0,"schedules_created":0,"skipped":0,"overwritten":0})");
}

}  // namespace
}  // namespace cvx::configexport
