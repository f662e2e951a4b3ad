// The SQL Server adapter against the scripted stand-in driver: the catalogue statements it sends (with their
// @name markers turned into ?) and the records it builds from the rows.
#include "driver/capabilities.hpp"
#include "driver/mssql_oracle/fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

// The texts below serve twice: a test registers a scripted answer under them and then compares
// them with what was sent. A change to the adapter's SQL, even in spacing or column order, has to
// be repeated here or the statement no longer matches.
constexpr const char* kDefaultSchema = "SELECT SCHEMA_NAME()";
// The count comes back as one row whether or not the table is there, so a missing table is a 0 and
// not an empty result. The schema is bound before the table name, as in the catalogue statements
// after it.
constexpr const char* kTableInSchema =
    "SELECT COUNT(1) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = ? AND "
    "TABLE_NAME = ?";
// The order of the selected columns matters more than their names: the heap table test answers
// with columns called a to g and the adapter still reads them, so it goes by position.
constexpr const char* kColumns =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, "
    "c.NUMERIC_SCALE, "
    "c.COLUMN_DEFAULT FROM INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = ? AND c.TABLE_NAME = ? ORDER BY "
    "c.ORDINAL_POSITION";
// INFORMATION_SCHEMA.COLUMNS carries no identity flag, so the identity columns need a statement of
// their own, whose names are then matched to the columns already read.
constexpr const char* kIdentity =
    "SELECT c.name FROM sys.identity_columns c INNER JOIN sys.tables t ON c.object_id = t.object_id INNER JOIN "
    "sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = ? AND t.name = ?";
// Gives one row per index column. Sorting by index name keeps the rows of one index together, and
// key_ordinal puts a composite key's columns in key order, which the adapter needs to fold them
// into one record.
constexpr const char* kIndexes =
    "SELECT i.name AS index_name, i.is_unique, i.is_primary_key, COL_NAME(ic.object_id, ic.column_id) AS column_name "
    "FROM "
    "sys.indexes i INNER JOIN sys.index_columns ic ON i.object_id = ic.object_id AND i.index_id = ic.index_id INNER "
    "JOIN "
    "sys.tables t ON i.object_id = t.object_id INNER JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = ? "
    "AND t.name = ? AND i.name IS NOT NULL ORDER BY i.name, ic.key_ordinal";
// Gives one row per column pair. The sort by key name, then constraint_column_id, keeps a
// composite key's rows adjacent and its child and referenced columns in step.
constexpr const char* kForeignKeys =
    "SELECT fk.name, pc.name, rt.name, rc.name FROM sys.foreign_keys fk JOIN sys.foreign_key_columns fkc ON "
    "fk.object_id=fkc.constraint_object_id JOIN sys.tables pt ON pt.object_id=fk.parent_object_id JOIN sys.schemas ps "
    "ON "
    "ps.schema_id=pt.schema_id JOIN sys.columns pc ON pc.object_id=pt.object_id AND pc.column_id=fkc.parent_column_id "
    "JOIN sys.tables rt ON rt.object_id=fk.referenced_object_id JOIN sys.columns rc ON rc.object_id=rt.object_id AND "
    "rc.column_id=fkc.referenced_column_id WHERE ps.name=? AND pt.name=? ORDER BY fk.name, fkc.constraint_column_id";

// Fixture for the tests that need a connected adapter. The script, the driver and the context come
// from the base class; scriptOrders adds a full catalogue answer that a test can use as it is or
// override for one step.
class SQLServerAdapter : public ScriptedAdapter {
 protected:
  // Hands over the factory function, not a driver. The tests of an unconnected or failing adapter
  // use plain TEST instead, because this would already have connected.
  void SetUp() override { connect(newSQLServerDriver); }

  // The catalogue of table orders in schema sales: three columns, an identity, a composite primary key, a
  // unique index and a two-column foreign key.
  void scriptOrders() {
    script->on(kTableInSchema, count(1));
    // The rows mix the forms the adapter has to accept: SmallInt and a lower-case yes check that
    // case is ignored, a null length or precision has to become 0, and -1 is the length SQL Server
    // reports for an nvarchar(max) column.
    script->on(kColumns, rows({"COLUMN_NAME", "DATA_TYPE", "IS_NULLABLE", "CHARACTER_MAXIMUM_LENGTH",
                               "NUMERIC_PRECISION", "NUMERIC_SCALE", "COLUMN_DEFAULT"},
                              {{"id", "int", "NO", nullptr, std::int64_t{10}, std::int64_t{0}, nullptr},
                               {"line", "SmallInt", "NO", nullptr, std::int64_t{5}, std::int64_t{0}, "((1))"},
                               {"note", "nvarchar", "yes", std::int64_t{-1}, nullptr, nullptr, nullptr},
                               {"total", "decimal", "YES", nullptr, std::int64_t{12}, std::int64_t{2}, "((0.00))"}}));
    script->on(kIdentity, rows({"name"}, {{"id"}}));
    // Two rows share the name PK_orders, so the three rows describe two indexes. They are also the
    // source of the primary key flag on id and line, since the column statement doesn't select
    // one.
    script->on(
        kIndexes,
        rows({"index_name", "is_unique", "is_primary_key", "column_name"},
             {{"PK_orders", true, true, "id"}, {"PK_orders", true, true, "line"}, {"UX_note", true, false, "note"}}));
    // The first two rows belong to one key over two columns; the change of name in the third row
    // starts the second key.
    script->on(kForeignKeys,
               rows({"name", "name", "name", "name"}, {{"FK_orders_cust", "id", "customers", "cust_id"},
                                                       {"FK_orders_cust", "line", "customers", "cust_line"},
                                                       {"FK_orders_x", "total", "x", "amount"}}));
  }
};

TEST_F(SQLServerAdapter, ReadsATableOfTheDefaultSchema) {
  // The column name is empty because SQL Server gives none to the bare expression SELECT
  // SCHEMA_NAME(). The value, sales, is what the later statements must bind.
  script->on(kDefaultSchema, rows({""}, {{"sales"}}));
  scriptOrders();

  auto s = drv->GetTableSchema(ctx, "orders");
  CVX_ASSERT_OK(s);

  // The default schema has to be asked for first, since its answer is the first argument of the
  // five statements that follow. The table check comes next so that nothing is described for a
  // table that isn't there.
  std::vector<sent> expected{{kDefaultSchema, {}},
                             {kTableInSchema, {"sales", "orders"}},
                             {kColumns, {"sales", "orders"}},
                             {kIdentity, {"sales", "orders"}},
                             {kIndexes, {"sales", "orders"}},
                             {kForeignKeys, {"sales", "orders"}}};
  // Comparing the whole list fixes the order and the number of statements: an extra round trip
  // fails the test just as a missing one does.
  EXPECT_EQ(statementsOf(*script), expected);

  EXPECT_EQ(s->Name, "orders");
  ASSERT_TRUE(s->Columns);
  ASSERT_EQ(s->Columns->size(), 4u);
  const auto& c = *s->Columns;
  // After the three type names, the flags are nullable, primary key and auto-increment, then
  // length, precision and scale. For id they come from three statements: NO gives false, PK_orders
  // gives the key flag and the identity row gives the last one.
  EXPECT_EQ(c[0], (ColumnInfo{"id", "int", "int64", false, true, true, 0, 10, 0, std::nullopt}));
  // Part of the primary key but not an identity column, so only the key flag is set. The type name
  // keeps its catalogue spelling while int64 is found without regard to case, and the default
  // stays the raw SQL text with its parentheses.
  EXPECT_EQ(c[1], (ColumnInfo{"line", "SmallInt", "int64", false, true, false, 0, 5, 0, "((1))"}));
  // The -1 length passes through unchanged, so a reader of the record has to treat it as "no
  // limit" and not as a size.
  EXPECT_EQ(c[2], (ColumnInfo{"note", "nvarchar", "string", true, false, false, -1, 0, 0, std::nullopt}));
  EXPECT_EQ(c[3], (ColumnInfo{"total", "decimal", "float64", true, false, false, 0, 12, 2, "((0.00))"}));

  ASSERT_TRUE(s->Indexes);
  ASSERT_EQ(s->Indexes->size(), 2u);
  // Folded from two rows: id and line in the order they arrived. The first two flags are unique
  // and primary, so UX_note below differs only in the second.
  EXPECT_EQ((*s->Indexes)[0], (IndexInfo{"PK_orders", std::vector<std::string>{"id", "line"}, true, true, false, {}}));
  EXPECT_EQ((*s->Indexes)[1], (IndexInfo{"UX_note", std::vector<std::string>{"note"}, true, false, false, {}}));

  ASSERT_TRUE(s->ForeignKeys);
  ASSERT_EQ(s->ForeignKeys->size(), 2u);
  const auto& fk = (*s->ForeignKeys)[0];
  EXPECT_EQ(fk.Name, "FK_orders_cust");
  EXPECT_EQ(fk.ReferencedTable, "customers");
  // Columns and ReferencedColumns are parallel lists: id points at cust_id and line at cust_line.
  // Sorting either list alone would break the pairing.
  EXPECT_EQ(fk.Columns, (std::vector<std::string>{"id", "line"}));
  EXPECT_EQ(fk.ReferencedColumns, (std::vector<std::string>{"cust_id", "cust_line"}));
  // A key read from the catalogue is a declared fact, which is recorded as the origin "catalog"
  // with full confidence, 1.
  EXPECT_EQ(fk.Origin, "catalog");
  EXPECT_EQ(fk.Confidence, 1);
  EXPECT_EQ((*s->ForeignKeys)[1].Name, "FK_orders_x");
}

TEST_F(SQLServerAdapter, AHeapTableWithoutKeysHasNoIndexesAndAnEmptyKeyList) {
  script->on(kDefaultSchema, rows({""}, {{"dbo"}}));
  script->on(kTableInSchema, count(1));
  // The made-up column names show that the values are taken by position. The xml column has null
  // for length, precision, scale and default, which must not fail the scan.
  script->on(kColumns,
             rows({"a", "b", "c", "d", "e", "f", "g"}, {{"v", "xml", "YES", nullptr, nullptr, nullptr, nullptr}}));
  // From here on the statements succeed with no rows, which is an ordinary result for a table
  // without identity, indexes or foreign keys and must not be taken for a failure.
  script->on(kIdentity, rows({"name"}, {}));
  script->on(kIndexes, rows({"a", "b", "c", "d"}, {}));
  script->on(kForeignKeys, rows({"a", "b", "c", "d"}, {}));
  auto s = drv->GetTableSchema(ctx, "heap");
  CVX_ASSERT_OK(s);
  // The two empty results differ on purpose: no indexes leaves the list unset, while no foreign
  // keys gives a list that is present and empty. Code that reads the record must test Indexes
  // before using it.
  EXPECT_FALSE(s->Indexes);
  ASSERT_TRUE(s->ForeignKeys);
  EXPECT_TRUE(s->ForeignKeys->empty());
  // The unset list is written to JSON as null, not as an empty array, so readers of the JSON see
  // the same difference.
  EXPECT_EQ(s->to_json()["Indexes"], nullptr);
}

TEST_F(SQLServerAdapter, AMissingTableIsAnErrorDecidedBeforeAnyDescriptionIsRead) {
  script->on(kDefaultSchema, rows({""}, {{"dbo"}}));
  // A count of 0 is a successful answer; the adapter itself has to turn it into the error.
  script->on(kTableInSchema, count(0));
  auto s = drv->GetTableSchema(ctx, "ghost");
  ASSERT_THAT(s, ErrorText("sqlserver: table \"ghost\" does not exist"));
  // Two statements were sent, the default schema and the count. The column, identity, index and
  // key statements weren't reached.
  EXPECT_EQ(statementsOf(*script).size(), 2u);
}

TEST_F(SQLServerAdapter, TableExistsCountsTablesOfTheDefaultSchemaOnly) {
  // Here the server resolves the default schema inside the statement, so the table name is the one
  // argument and no separate SCHEMA_NAME() query is needed.
  script->on(
      "SELECT COUNT(1) FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_SCHEMA = "
      "SCHEMA_NAME() AND TABLE_NAME = ?",
      count(1));
  auto r = drv->TableExists(ctx, "orders");
  ASSERT_THAT(r, IsOkAndHolds(true));
  // Looking at the first statement, not the last, also shows that nothing was sent ahead of the
  // count.
  EXPECT_EQ(statementsOf(*script)[0].args, (std::vector<std::string>{"orders"}));
}

TEST_F(SQLServerAdapter, DestinationTablesAreReadInTheReferencedSchema) {
  // No answer is scripted for the default schema statement, as the reference already carries its
  // schema, sales.
  scriptOrders();
  auto s = Capability<TargetObjectSchemaInspector>(*drv)->GetTargetTableSchema(
      ctx, objectRef("sqlserver", "schema", "shop", "sales", "orders"));
  CVX_ASSERT_OK(s);
  auto sentNow = statementsOf(*script);
  // One fewer than for a table of the default schema: the lookup of that schema is gone and the
  // table check moves to the front.
  ASSERT_EQ(sentNow.size(), 5u);
  EXPECT_EQ(sentNow[0], (sent{kTableInSchema, {"sales", "orders"}}));

  // A reference of another dialect is refused before anything is sent.
  script->clear_calls();
  auto refused = Capability<TargetObjectSchemaInspector>(*drv)->GetTargetTableSchema(
      ctx, objectRef("postgresql", "schema", "shop", "sales", "orders"));
  ASSERT_THAT(refused, HasErrorText(StartsWith("sqlserver: target schema: ")));
  EXPECT_TRUE(script->calls().empty());

  // The existence probe for a destination reads sys.tables and sys.schemas, unlike the
  // INFORMATION_SCHEMA count used before a table is described, so it needs its own scripted
  // answer.
  constexpr const char* probeQuery =
      "SELECT COUNT(*) FROM sys.tables t JOIN sys.schemas s ON s.schema_id=t.schema_id WHERE s.name=? AND t.name=?";
  script->on(probeQuery, count(1));
  auto probe = Capability<TargetObjectInspector>(*drv)->TargetTableExists(
      ctx, objectRef("sqlserver", "schema", "shop", "sales", "orders"));
  ASSERT_THAT(probe, IsOkAndHolds(true));
  EXPECT_EQ(statementsOf(*script).back(), (sent{probeQuery, {"sales", "orders"}}));
}

TEST_F(SQLServerAdapter, SchemaReadFailuresNameTheStepAndReturnNothing) {
  script->on(kDefaultSchema, rows({""}, {{"dbo"}}));
  scriptOrders();
  struct failureCase {
    std::string statement;
    Response response;
    std::string message;
  };
  // Each case breaks one step and expects that step's own prefix. The second case has a null
  // DATA_TYPE, so the query succeeds and the scan fails; its message ends in the scanner's own
  // words, which is why the comparison is by prefix.
  std::vector<failureCase> cases{
      {kColumns, Response::fails(Error("boom")), "sqlserver: get columns: boom"},
      {kColumns, rows({"a", "b", "c", "d", "e", "f", "g"}, {{"id", nullptr, "NO", nullptr, nullptr, nullptr, nullptr}}),
       "sqlserver: scan column: "},
      {kIdentity, Response::fails(Error("boom")), "sqlserver: get identity columns: boom"},
      {kIndexes, Response::fails(Error("boom")), "sqlserver: get indexes: boom"},
      {kForeignKeys, Response::fails(Error("boom")), "sqlserver: get foreign keys: boom"},
      {kDefaultSchema, rows({""}, {{nullptr}}), "sqlserver: default schema is empty"},
  };
  for (auto& c : cases) {
    // This answer is used for one call, after which the one set by scriptOrders applies again.
    // Without that, the failing columns of the first case would hide the identity, index and key
    // failures of the later ones.
    script->once(c.statement, c.response);
    auto s = drv->GetTableSchema(ctx, "orders");
    ASSERT_FALSE(s) << c.message;
    EXPECT_THAT(s, HasErrorText(StartsWith(c.message)));
  }
  Response lost = rows({"a", "b", "c", "d"}, {{"FK", "a", "t", "b"}});
  // The row is delivered and the failure comes when iteration ends. An adapter that didn't check
  // for an error after its loop would return a list of keys that looks complete but may be cut
  // short.
  lost.row_error = Error("lost");
  script->once(kForeignKeys, lost);
  auto s = drv->GetTableSchema(ctx, "orders");
  ASSERT_THAT(s, ErrorText("sqlserver: iterate foreign keys: lost"));
}

TEST_F(SQLServerAdapter, ListsDatabasesAndTablesOfTheNamedDatabase) {
  script->on("SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' ORDER BY name",
             rows({"name"}, {{"master"}, {"shop"}}));
  // The database name is bound as a value compared with TABLE_CATALOG, not written into the SQL
  // text.
  constexpr const char* tables =
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE = 'BASE TABLE' AND TABLE_CATALOG = ? ORDER BY "
      "TABLE_NAME";
  script->on(tables, rows({"TABLE_NAME"}, {{"customers"}, {"orders"}}));

  auto dbs = drv->ListDatabases(ctx);
  ASSERT_THAT(dbs, IsOkAndHolds((std::vector<std::string>{"master", "shop"})));
  auto t = drv->ListTables(ctx, "shop");
  CVX_ASSERT_OK(t);
  EXPECT_EQ(*t, (std::vector<std::string>{"customers", "orders"}));
  EXPECT_EQ(statementsOf(*script).back(), (sent{tables, {"shop"}}));

  // Registering the same text again replaces the earlier answer, so the same call that just listed
  // two tables now fails.
  script->on(tables, Response::fails(Error("denied")));
  EXPECT_THAT(drv->ListTables(ctx, "shop"), ErrorText("sqlserver: list tables: denied"));
}

TEST_F(SQLServerAdapter, ExecBatchRollsBackAtTheFirstFailure) {
  script->on("INSERT 1", Response::affected(1));
  script->on("INSERT 2", Response::affected(1));
  script->on("INSERT 3", Response::fails(Error("duplicate key")));
  // INSERT 4 has no scripted answer and should never be sent, because the batch stops at INSERT 3.
  auto r = drv->ExecBatch(ctx, {"INSERT 1", "INSERT 2", "INSERT 3", "INSERT 4"});
  ASSERT_THAT(r, ErrorText("sqlserver: exec batch statement: duplicate key"));
  // Session resets are left out of the comparison; what matters here is the order of the
  // transaction's own calls.
  std::vector<sqlscript::Call::Kind> kinds;
  for (const auto& c : script->calls())
    if (c.kind != sqlscript::Call::Kind::Reset) kinds.push_back(c.kind);
  using K = sqlscript::Call::Kind;
  // The third Exec is the one that failed. Rollback follows it directly, so the first two inserts
  // are undone and no fourth Exec appears.
  EXPECT_EQ(kinds, (std::vector<K>{K::Begin, K::Exec, K::Exec, K::Exec, K::Rollback}));

  script->clear_calls();
  // An empty batch is no error: it still ends in a commit instead of returning early.
  ASSERT_TRUE(drv->ExecBatch(ctx, {}));
  EXPECT_EQ(script->calls().back().kind, K::Commit);

  // The insert itself succeeds here, so the error can only come from the commit. A caller must not
  // take the success of each statement for the success of the batch.
  script->fail_commit(Error("log full"));
  EXPECT_THAT(drv->ExecBatch(ctx, {"INSERT 1"}), ErrorText("sqlserver: commit transaction: log full"));
}

TEST_F(SQLServerAdapter, NamespaceOperations) {
  // The rows mix names to keep with names to drop: fixed roles in both cases, the system schemas,
  // an empty name and a second sales.
  script->on("SELECT name FROM sys.schemas", rows({"name"}, {{"sales"},
                                                             {"db_owner"},
                                                             {"DB_DataReader"},
                                                             {"guest"},
                                                             {"sys"},
                                                             {"INFORMATION_SCHEMA"},
                                                             {"dbo"},
                                                             {"Archive"},
                                                             {""},
                                                             {"sales"}}));
  auto page = Capability<NamespaceLister>(*drv)->ListNamespaces(ctx, {});
  CVX_ASSERT_OK(page);
  std::vector<std::string> names;
  for (const auto& i : page->Items) names.push_back(i.Name);
  // Ten rows come down to three: two names start with db_, three are system names, one is empty
  // and one is a duplicate. dbo stays, because its third letter is not an underscore.
  EXPECT_EQ(names, (std::vector<std::string>{"Archive", "dbo", "sales"}));

  auto* inspector = Capability<NamespaceInspector>(*drv);
  // With the log emptied first, the check below proves that a reserved name is answered with false
  // locally, without asking the server.
  script->clear_calls();
  auto canUse = inspector->CanUseNamespace(ctx, "db_owner");
  ASSERT_TRUE(canUse);
  EXPECT_FALSE(*canUse);
  EXPECT_TRUE(script->calls().empty());

  // In LIKE a bare underscore matches any character, so 'db_%' would also exclude dbo. The
  // brackets in db[_] make it a literal underscore. The line breaks and tabs belong to the text
  // that has to match.
  script->on(
      "SELECT CASE WHEN EXISTS (\n\tSELECT 1 FROM sys.schemas\n\tWHERE name = ?\n\t  AND name NOT IN ('sys', "
      "'INFORMATION_SCHEMA', 'guest')\n\t  AND name NOT LIKE 'db[_]%'\n) THEN CAST(1 AS bit) ELSE CAST(0 AS bit) END",
      rows({""}, {{true}}));
  auto exists = inspector->NamespaceExists(ctx, "sales");
  ASSERT_THAT(exists, IsOkAndHolds(true));
  EXPECT_EQ(statementsOf(*script).back().args, (std::vector<std::string>{"sales"}));

  // HAS_PERMS_BY_NAME takes the name twice: both markers bind it.
  auto failedUse = inspector->CanUseNamespace(ctx, "sales");
  // The permission statement has no scripted answer, so it fails, which covers the error prefix.
  // Its arguments are recorded all the same and can be checked below.
  ASSERT_THAT(failedUse, HasErrorText(StartsWith("sqlserver: check usage of namespace: ")));
  EXPECT_EQ(statementsOf(*script).back().args, (std::vector<std::string>{"sales", "sales"}));

  // The question is asked with sales and the catalogue answers Sales: the stored spelling is what
  // comes back, so later comparisons can use the exact name.
  script->on("SELECT name FROM sys.schemas WHERE name = ?", rows({"name"}, {{"Sales"}}));
  auto identity = Capability<NamespaceIdentityResolver>(*drv)->ResolveNamespaceIdentity(ctx, "sales");
  ASSERT_THAT(identity, IsOkAndHolds((std::vector<std::string>{"Sales"})));
}

TEST_F(SQLServerAdapter, DefaultNamespace) {
  constexpr const char* query =
      "SELECT default_schema_name\n\tFROM sys.database_principals\n\tWHERE name = USER_NAME()";
  struct defaultCase {
    sql::Value stored;
    std::string answer;  // or the error text
    bool ok;
  };
  // Null and a blank string both count as empty, while guest and db_owner are real answers that
  // are refused because the names are reserved.
  std::vector<defaultCase> cases{{"sales", "sales", true},
                                 {"guest", "sqlserver: default namespace \"guest\" is reserved", false},
                                 {"db_owner", "sqlserver: default namespace \"db_owner\" is reserved", false},
                                 {nullptr, "sqlserver: default namespace is empty", false},
                                 {"  ", "sqlserver: default namespace is empty", false}};
  auto* resolver = Capability<DefaultNamespaceResolver>(*drv);
  for (const auto& c : cases) {
    // A one-time answer per round, so every case meets its own stored value and the missing row
    // after the loop isn't covered by an older answer.
    script->once(query, rows({"default_schema_name"}, {{c.stored}}));
    auto r = resolver->ResolveDefaultNamespace(ctx);
    if (c.ok) {
      CVX_ASSERT_OK(r);
      EXPECT_EQ(*r, c.answer);
    } else {
      ASSERT_THAT(r, ErrorText(c.answer));
    }
  }
  // A principal without a row is not the same as one with a null schema: the read itself fails,
  // and the error carries the resolve prefix.
  script->once(query, rows({"default_schema_name"}, {}));
  EXPECT_THAT(resolver->ResolveDefaultNamespace(ctx),
              HasErrorText(StartsWith("sqlserver: resolve default namespace: ")));
}

TEST(SQLServerAdapterUnconnected, AnswersNotConnected) {
  auto d = NewDriver("sqlserver");
  ASSERT_TRUE(d);
  Driver& drv = **d;
  Context ctx;
  // Closing an adapter that was never connected succeeds, so cleanup code needs no check of its
  // own.
  EXPECT_TRUE(drv.Close());
  EXPECT_EQ(drv.DB(), nullptr);
  EXPECT_EQ(drv.SGBDType().str(), "sqlserver");
  EXPECT_THAT(drv.Ping(ctx), ErrorText("sqlserver: not connected"));
  EXPECT_THAT(drv.GetTableSchema(ctx, "t"), ErrorText("sqlserver: not connected"));
  EXPECT_THAT(drv.TableExists(ctx, "t"), ErrorText("sqlserver: not connected"));
  // Even a batch with nothing to run needs a connection; the check comes before the empty list is
  // looked at.
  EXPECT_THAT(drv.ExecBatch(ctx, {}), ErrorText("sqlserver: not connected"));
  EXPECT_THAT(Capability<NamespaceLister>(drv)->ListNamespaces(ctx, {}), ErrorText("sqlserver: not connected"));
  // This answer describes the engine and not a session, so it is available before Connect.
  EXPECT_EQ(Capability<NamespaceCapabilitiesProvider>(drv)->NamespaceCapabilities().Kind.str(), "schema");
  // A closing bracket inside the name is doubled so that it can't end the quoted name early: a]b
  // becomes [a]]b].
  EXPECT_EQ(drv.QuoteIdentifier("a]b"), "[a]]b]");
  // Asking for an interface the adapter doesn't implement gives null, so callers must test the
  // pointer before using it.
  EXPECT_EQ(Capability<OracleIdentifierLimitProvider>(drv), nullptr);
}

TEST(SQLServerAdapterConnect, AFailedPingClosesThePoolAndKeepsNone) {
  auto script = std::make_shared<Script>();
  // The script is installed under a name, and the driver options below reach it by giving that
  // name as the DSN.
  sqlscript::Install("sqlserver-ping", script);
  script->fail_ping(Error("login failed"));
  auto drv = newSQLServerDriver({.sqlDriver = "script", .dsn = "sqlserver-ping"});
  auto r = drv->Connect(Context{}, {});
  ASSERT_THAT(r, ErrorText("sqlserver: ping: login failed"));
  EXPECT_EQ(drv->DB(), nullptr);
  // Whatever the failed ping opened has been closed again. Together with the null DB() this shows
  // that no half-connected pool is left behind.
  EXPECT_EQ(script->opened(), script->closed());

  // An unknown driver name fails a step earlier, when the pool is opened, and the prefix says so
  // instead of naming the ping.
  auto unknown = newSQLServerDriver({.sqlDriver = "no-such-driver"})->Connect(Context{}, {});
  ASSERT_THAT(unknown, ErrorText("sqlserver: open connection: sql: unknown driver \"no-such-driver\""));
}

TEST(SQLServerTypes, MapCatalogueNamesWithoutRegardToCase) {
  // The exact numeric types map to float64 like REAL does. timestamp is a string because in SQL
  // Server it is a row version and holds no time, unlike DateTime2.
  std::vector<std::pair<std::string, std::string>> cases{{"bit", "bool"},
                                                         {"TinyInt", "int64"},
                                                         {"bigint", "int64"},
                                                         {"decimal", "float64"},
                                                         {"numeric", "float64"},
                                                         {"money", "float64"},
                                                         {"REAL", "float64"},
                                                         {"varbinary", "[]byte"},
                                                         {"image", "[]byte"},
                                                         {"DateTime2", "time.Time"},
                                                         {"datetimeoffset", "time.Time"},
                                                         {"timestamp", "string"},
                                                         {"sql_variant", "string"},
                                                         {"geography", "string"},
                                                         {"uniqueidentifier", "string"},
                                                         {"nvarchar", "string"}};
  for (const auto& [type, go] : cases) EXPECT_EQ(sqlserverTypeToGoType(type), go) << type;
}

}  // namespace
}  // namespace cvx::driver
