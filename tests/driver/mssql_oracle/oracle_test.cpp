// The Oracle adapter against the scripted stand-in driver: dictionary statements (their :1 :2 markers turned
// into ?), name candidates, and the records built from the rows.
#include <thread>

#include "base/format.hpp"
#include "driver/capabilities.hpp"
#include "driver/mssql_oracle/fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

// The script matches statements by their full text, so a change of wording or spacing in the
// adapter's SQL must be repeated in these constants.
constexpr const char* kExists = "SELECT COUNT(*) FROM all_tables WHERE owner = ? AND table_name = ?";
// Scripted rows have to follow this column order. Several tests name the result columns a, b, c,
// so the adapter reads them by position.
constexpr const char* kOracleColumns =
    "SELECT column_name, data_type, nullable, data_length, data_precision, data_scale, data_default FROM "
    "all_tab_columns "
    "WHERE owner = ? AND table_name = ? ORDER BY column_id";
constexpr const char* kPrimaryKey =
    "SELECT cc.column_name FROM all_constraints c JOIN all_cons_columns cc ON c.owner = cc.owner AND c.constraint_name "
    "= "
    "cc.constraint_name WHERE c.owner = ? AND c.table_name = ? AND c.constraint_type = 'P'";
// The outer join keeps indexes that back no primary key; for those the CASE yields N. An index
// counts as primary when a P constraint of the same owner bears its name.
constexpr const char* kOracleIndexes =
    "SELECT i.index_name, i.uniqueness, CASE WHEN c.constraint_type = 'P' THEN 'Y' ELSE 'N' END as is_primary FROM "
    "all_indexes i LEFT JOIN all_constraints c ON i.owner = c.owner AND i.index_name = c.constraint_name AND "
    "c.constraint_type = 'P' WHERE i.owner = ? AND i.table_name = ? ORDER BY i.index_name";
// Sent once for each index found, because the index list itself carries no column names.
constexpr const char* kIndexColumns =
    "SELECT column_name FROM all_ind_columns WHERE index_owner = ? AND index_name = ? ORDER BY column_position";
// A key over several columns gives one row per column. Joining on position pairs the first local
// column with the first referenced one, and the ordering keeps the rows of one constraint
// together.
constexpr const char* kOracleForeignKeys =
    "SELECT c.constraint_name, cc.column_name, rc.table_name, rcc.column_name FROM all_constraints c JOIN "
    "all_cons_columns "
    "cc ON c.owner=cc.owner AND c.constraint_name=cc.constraint_name JOIN all_constraints rc ON rc.owner=c.r_owner AND "
    "rc.constraint_name=c.r_constraint_name JOIN all_cons_columns rcc ON rcc.owner=rc.owner AND "
    "rcc.constraint_name=rc.constraint_name AND rcc.position=cc.position WHERE c.owner=? AND c.table_name=? AND "
    "c.constraint_type='R' ORDER BY c.constraint_name, cc.position";
constexpr const char* kListTables = "SELECT table_name FROM all_tables WHERE owner = ? ORDER BY table_name";

// Wraps the text as a decimal, so scripted dictionary numbers reach the adapter as decimals and
// not as integers.
sql::Value dec(const char* text) { return sql::Decimal{text}; }

// Answers the existence query from a set of (owner, table) pairs, as the dictionary stores them.
void scriptTables(Script& s, std::vector<std::pair<std::string, std::string>> stored) {
  // The pairs are captured by value because the handler runs long after this function has
  // returned. Other statements get nullopt, which leaves them to the rest of the script.
  s.handle([stored](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.text != kExists) return std::nullopt;
    auto owner = sql::to_string(c.args.at(0).value), table = sql::to_string(c.args.at(1).value);
    // The comparison is case-sensitive, so the tests can tell a name tried as written from its
    // upper-case form.
    for (const auto& [o, t] : stored)
      if (o == owner && t == table) return count(1);
    return count(0);
  });
}

class OracleAdapter : public ScriptedAdapter {
 protected:
  // The user name is given in lower case, while the expected statements ask for owner SCOTT: the
  // adapter folds it to upper case. The database name doubles as the service name that
  // ListDatabases falls back on.
  void SetUp() override {
    ConnectionConfig cfg;
    cfg.Username = "scott";
    cfg.Database = "ORCLPDB1";
    connect(newOracleDriver, cfg);
  }

  // Scripts one table whose columns cover the main mapping cases: a whole number, a number with
  // decimals, a NUMBER without precision, and a time stamp. It does not answer the existence
  // query, so scriptTables has to be called as well.
  void scriptOrders() {
    script->on(
        kOracleColumns,
        rows({"column_name", "data_type", "nullable", "data_length", "data_precision", "data_scale", "data_default"},
             {{"ID", "NUMBER", "N", dec("22"), dec("10"), dec("0"), nullptr},
              {"AMOUNT", "NUMBER", "Y", dec("22"), dec("10"), dec("2"), "0 \n"},
              {"REF", "NUMBER", "Y", dec("22"), nullptr, nullptr, nullptr},
              {"CREATED", "TIMESTAMP(6) WITH TIME ZONE", "N", dec("13"), nullptr, dec("6"), " SYSTIMESTAMP"}}));
    script->on(kPrimaryKey, rows({"column_name"}, {{"ID"}}));
    script->on(kOracleIndexes, rows({"index_name", "uniqueness", "is_primary"},
                                    {{"ORDERS_PK", "UNIQUE", "Y"}, {"ORDERS_REF_IX", "NONUNIQUE", "N"}}));
    // ORDERS_PK gets its single column; any other index name gets REF and CREATED.
    script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
      if (c.text != kIndexColumns) return std::nullopt;
      if (sql::to_string(c.args.at(1).value) == "ORDERS_PK") return rows({"column_name"}, {{"ID"}});
      return rows({"column_name"}, {{"REF"}, {"CREATED"}});
    });
    // Both rows carry the same constraint name, so together they describe one key of two columns.
    script->on(kOracleForeignKeys, rows({"a", "b", "c", "d"}, {{"ORDERS_CUST_FK", "REF", "CUSTOMERS", "ID"},
                                                               {"ORDERS_CUST_FK", "CREATED", "CUSTOMERS", "SINCE"}}));
  }
};

TEST_F(OracleAdapter, ReadsATableOfTheConnectionUserUnderTheNameAsAsked) {
  scriptTables(*script, {{"SCOTT", "ORDERS"}});
  scriptOrders();
  auto s = drv->GetTableSchema(ctx, "orders");
  CVX_ASSERT_OK(s);

  // The name is tried as asked and then in upper case. Once ORDERS is found, the later statements
  // use that stored spelling, and the index columns are read before the foreign keys.
  std::vector<sent> expected{{kExists, {"SCOTT", "orders"}},
                             {kExists, {"SCOTT", "ORDERS"}},
                             {kOracleColumns, {"SCOTT", "ORDERS"}},
                             {kPrimaryKey, {"SCOTT", "ORDERS"}},
                             {kOracleIndexes, {"SCOTT", "ORDERS"}},
                             {kIndexColumns, {"SCOTT", "ORDERS_PK"}},
                             {kIndexColumns, {"SCOTT", "ORDERS_REF_IX"}},
                             {kOracleForeignKeys, {"SCOTT", "ORDERS"}}};
  EXPECT_EQ(statementsOf(*script), expected);

  // The schema reports the name the caller asked for, although the dictionary was read as ORDERS.
  EXPECT_EQ(s->Name, "orders");
  ASSERT_TRUE(s->Columns);
  const auto& c = *s->Columns;
  ASSERT_EQ(c.size(), 4u);
  // The last values are length, precision, scale and default. A null precision or scale becomes 0,
  // a null default stays unset, and blanks around a default are trimmed: "0 \n" gives "0". NUMBER
  // maps to int64 for (10,0), float64 for (10,2) and decimal without precision.
  EXPECT_EQ(c[0], (ColumnInfo{"ID", "NUMBER", "int64", false, true, false, 22, 10, 0, std::nullopt}));
  EXPECT_EQ(c[1], (ColumnInfo{"AMOUNT", "NUMBER", "float64", true, false, false, 22, 10, 2, "0"}));
  EXPECT_EQ(c[2], (ColumnInfo{"REF", "NUMBER", "decimal", true, false, false, 22, 0, 0, std::nullopt}));
  EXPECT_EQ(c[3], (ColumnInfo{"CREATED", "TIMESTAMP(6) WITH TIME ZONE", "time.Time", false, false, false, 13, 0, 6,
                              "SYSTIMESTAMP"}));

  ASSERT_TRUE(s->Indexes);
  EXPECT_EQ(*s->Indexes, (std::vector<IndexInfo>{
                             {"ORDERS_PK", std::vector<std::string>{"ID"}, true, true, false, {}},
                             {"ORDERS_REF_IX", std::vector<std::string>{"REF", "CREATED"}, false, false, false, {}}}));
  ASSERT_TRUE(s->ForeignKeys);
  // The two scripted rows are folded into one key, with both column lists in row order.
  ASSERT_EQ(s->ForeignKeys->size(), 1u);
  EXPECT_EQ((*s->ForeignKeys)[0].Columns, (std::vector<std::string>{"REF", "CREATED"}));
  EXPECT_EQ((*s->ForeignKeys)[0].ReferencedColumns, (std::vector<std::string>{"ID", "SINCE"}));
  EXPECT_EQ((*s->ForeignKeys)[0].ReferencedTable, "CUSTOMERS");
  EXPECT_EQ((*s->ForeignKeys)[0].Origin, "catalog");
}

TEST_F(OracleAdapter, NameCandidates) {
  // A table created quoted in lower case is found under its own name, before the upper-case form is tried.
  scriptTables(*script, {{"SCOTT", "orders"}, {"SCOTT", "ORDERS"}});
  script->on(kOracleColumns, rows({"a", "b", "c", "d", "e", "f", "g"}, {}));
  script->on(kPrimaryKey, rows({"a"}, {}));
  script->on(kOracleIndexes, rows({"a", "b", "c"}, {}));
  script->on(kOracleForeignKeys, rows({"a", "b", "c", "d"}, {}));
  auto s = drv->GetTableSchema(ctx, "orders");
  CVX_ASSERT_OK(s);
  // The columns are read straight after a single existence query, so the first match ends the
  // search and ORDERS is never tried.
  EXPECT_EQ(statementsOf(*script)[1], (sent{kOracleColumns, {"SCOTT", "orders"}}));
  // Empty column and index results leave their lists unset, whereas the foreign key list is set
  // even without rows. Callers must therefore test the first two before using them.
  EXPECT_FALSE(s->Columns);
  EXPECT_FALSE(s->Indexes);
  ASSERT_TRUE(s->ForeignKeys);

  struct existsCase {
    std::string asked;
    bool found;
    size_t queries;
  };
  // "Lines" costs two queries because its upper-case form differs; "LINES" costs one, as both
  // candidates are the same.
  for (const auto& c : std::vector<existsCase>{{"orders", true, 1}, {"Lines", false, 2}, {"LINES", false, 1}}) {
    script->clear_calls();
    auto r = drv->TableExists(ctx, c.asked);
    ASSERT_THAT(r, IsOkAndHolds(c.found)) << c.asked;
    EXPECT_EQ(statementsOf(*script).size(), c.queries) << c.asked;
  }

  script->clear_calls();
  auto missing = drv->GetTableSchema(ctx, "ghost");
  ASSERT_THAT(missing, ErrorText("oracle: table \"ghost\" does not exist"));
  // Only the two existence queries went out: a missing table stops the read before any dictionary
  // detail is asked for.
  EXPECT_EQ(statementsOf(*script).size(), 2u);
}

TEST_F(OracleAdapter, DestinationTablesAreLookedUpExactly) {
  // Owner and table are stored in mixed case, which the upper-case fallback could not find.
  scriptTables(*script, {{"hr_app", "Orders"}});
  script->on(kOracleColumns, rows({"a", "b", "c", "d", "e", "f", "g"},
                                  {{"id", "NUMBER", "N", dec("22"), dec("9"), dec("0"), nullptr}}));
  script->on(kPrimaryKey, rows({"a"}, {}));
  script->on(kOracleIndexes, rows({"a", "b", "c"}, {}));
  script->on(kOracleForeignKeys, rows({"a", "b", "c", "d"}, {}));
  auto* inspector = Capability<TargetObjectSchemaInspector>(*drv);
  auto s = inspector->GetTargetTableSchema(ctx, objectRef("oracle", "owner", "ORCLPDB1", "hr_app", "Orders"));
  CVX_ASSERT_OK(s);
  EXPECT_EQ(s->Name, "Orders");
  EXPECT_EQ(statementsOf(*script)[0], (sent{kExists, {"hr_app", "Orders"}}));
  EXPECT_EQ(statementsOf(*script)[1], (sent{kOracleColumns, {"hr_app", "Orders"}}));

  // Only "Orders" is stored, so a destination spelled "orders" is missing: no other spelling is
  // accepted for a resolved target.
  auto missing = inspector->GetTargetTableSchema(ctx, objectRef("oracle", "owner", "ORCLPDB1", "hr_app", "orders"));
  ASSERT_THAT(missing, ErrorText("oracle: table \"orders\" does not exist"));

  // A reference resolved for another dialect is turned down with an error instead of being looked
  // up by its names.
  auto refused = inspector->GetTargetTableSchema(ctx, objectRef("sqlserver", "schema", "shop", "dbo", "orders"));
  ASSERT_THAT(refused, HasErrorText(StartsWith("oracle: target schema: ")));

  // A 31-byte name passes with the 128-byte limit of release 12.2 on.
  script->clear_calls();
  auto probe = Capability<TargetObjectInspector>(*drv)->TargetTableExists(
      ctx, objectRef("oracle", "owner", "ORCLPDB1", "hr_app", std::string(31, 'T'), 128));
  ASSERT_THAT(probe, IsOkAndHolds(false));
  EXPECT_EQ(statementsOf(*script)[0], (sent{kExists, {"hr_app", std::string(31, 'T')}}));
}

TEST_F(OracleAdapter, ListsTablesOfAnOwner) {
  script->handle([](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.text != kListTables) return std::nullopt;
    auto owner = sql::to_string(c.args.at(0).value);
    if (owner == "SCOTT") return rows({"table_name"}, {{"DEPT"}, {"EMP"}});
    if (owner == "HR") return rows({"table_name"}, {{"JOBS"}});
    return rows({"table_name"}, {});
  });
  struct listCase {
    std::string owner;
    std::vector<std::string> tables;
    std::vector<sent> sentNow;
  };
  // An empty owner means the connection's user. A given owner is tried as written, and the
  // upper-case form follows only if the first list is empty and the spelling differs. An owner
  // without tables yields an empty list, not an error.
  std::vector<listCase> cases{
      {"", {"DEPT", "EMP"}, {{kListTables, {"SCOTT"}}}},
      {"hr", {"JOBS"}, {{kListTables, {"hr"}}, {kListTables, {"HR"}}}},
      {"HR", {"JOBS"}, {{kListTables, {"HR"}}}},
      {"nobody", {}, {{kListTables, {"nobody"}}, {kListTables, {"NOBODY"}}}},
  };
  for (const auto& c : cases) {
    script->clear_calls();
    auto t = drv->ListTables(ctx, c.owner);
    CVX_ASSERT_OK(t);
    EXPECT_EQ(*t, c.tables) << c.owner;
    EXPECT_EQ(statementsOf(*script), c.sentNow) << c.owner;
  }
}

TEST_F(OracleAdapter, ListDatabasesFallsBackOnTheServiceName) {
  auto dbs = drv->ListDatabases(ctx);  // v$database is not scripted: not readable
  ASSERT_THAT(dbs, IsOkAndHolds((std::vector<std::string>{"ORCLPDB1"})));
  // The fallback is not remembered: once the view answers, its name replaces the service name on
  // the next call.
  script->on("SELECT name FROM v$database", rows({"name"}, {{"ORCL"}}));
  EXPECT_EQ(*drv->ListDatabases(ctx), (std::vector<std::string>{"ORCL"}));
}

TEST_F(OracleAdapter, SchemaReadFailuresNameTheStep) {
  scriptTables(*script, {{"SCOTT", "ORDERS"}});
  scriptOrders();
  struct failureCase {
    std::string statement;
    Response response;
    std::string message;
  };
  // Every step has its own prefix, so the message tells which dictionary read failed. A null data
  // type or uniqueness is a scan error and is not read as empty text.
  std::vector<failureCase> cases{
      {kOracleColumns, Response::fails(Error("boom")), "oracle: get columns: boom"},
      {kOracleColumns,
       rows({"a", "b", "c", "d", "e", "f", "g"}, {{"ID", nullptr, "N", dec("1"), nullptr, nullptr, nullptr}}),
       "oracle: scan column: "},
      {kPrimaryKey, Response::fails(Error("boom")), "oracle: get primary key: boom"},
      {kOracleIndexes, rows({"a", "b", "c"}, {{"IX", nullptr, "N"}}), "oracle: scan index: "},
      {kIndexColumns, Response::fails(Error("boom")), "oracle: get index columns: boom"},
      {kOracleForeignKeys, Response::fails(Error("boom")), "oracle: get foreign keys: boom"},
      {kExists, Response::fails(Error("ORA-00942")), "oracle: resolve table \"ORDERS\": ORA-00942"},
  };
  for (auto& c : cases) {
    // The failure is used up by one call and takes precedence over the standing answers, so the
    // next case starts again from a working script.
    script->once(c.statement, c.response);
    auto s = drv->GetTableSchema(ctx, "ORDERS");
    ASSERT_FALSE(s) << c.message;
    EXPECT_THAT(s, HasErrorText(StartsWith(c.message)));
  }
  // The same database error carries a different prefix here than in the last case above, where the
  // existence query ran as part of a schema read.
  script->once(kExists, Response::fails(Error("ORA-00942")));
  auto exists = drv->TableExists(ctx, "ORDERS");
  ASSERT_THAT(exists, ErrorText("oracle: table exists: ORA-00942"));
}

TEST_F(OracleAdapter, NamespacesAndIdentifierLimit) {
  // The query has no ORDER BY and the rows hold HR twice, so sorting and removing duplicates fall
  // to the adapter.
  script->on("SELECT username FROM all_users WHERE oracle_maintained = 'N'",
             rows({"username"}, {{"SCOTT"}, {"HR"}, {"hr_app"}, {"HR"}}));
  // Three distinct names remain: HR, SCOTT and hr_app, with capitals sorting before lower case. A
  // limit of 2 returns the first two, and the cursor is set because hr_app is still to come.
  auto page = Capability<NamespaceLister>(*drv)->ListNamespaces(ctx, {.Limit = 2});
  CVX_ASSERT_OK(page);
  ASSERT_EQ(page->Items.size(), 2u);
  EXPECT_EQ(page->Items[0].Name, "HR");
  EXPECT_EQ(page->Items[1].Name, "SCOTT");
  EXPECT_FALSE(page->NextCursor.empty());

  // The line break and tab belong to the expected text, as the script compares the whole
  // statement.
  constexpr const char* version =
      "SELECT version FROM product_component_version\n\tWHERE product LIKE 'Oracle Database%' AND ROWNUM = 1";
  auto* limits = Capability<OracleIdentifierLimitProvider>(*drv);
  script->once(version, rows({"version"}, {{"19.0.0.0.0"}}));
  EXPECT_EQ(*limits->OracleIdentifierLimit(ctx), 128);
  // A null version is an error, unlike an unreadable version text, which yields 30. That the
  // second call fails also shows that the earlier 128 was not cached.
  script->once(version, rows({"version"}, {{nullptr}}));
  EXPECT_THAT(limits->OracleIdentifierLimit(ctx), HasErrorText(StartsWith("oracle: resolve identifier limit: ")));
}

TEST_F(OracleAdapter, StatementsAndBatches) {
  script->on("UPDATE t SET a = 1", Response::affected(3));
  auto r = drv->ExecSQL(ctx, "UPDATE t SET a = 1");
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->rows_affected, 3);
  EXPECT_THAT(drv->ExecSQL(ctx, "DROP x"), ErrorText("oracle: exec: sqlscript: unexpected statement: DROP x"));
  // The first statement succeeds and the second fails, so the batch must end in a rollback that
  // undoes the update.
  EXPECT_THAT(drv->ExecBatch(ctx, {"UPDATE t SET a = 1", "DROP x"}),
              ErrorText("oracle: exec batch stmt: sqlscript: unexpected statement: DROP x"));
  EXPECT_EQ(script->calls().back().kind, sqlscript::Call::Kind::Rollback);
  // The batch is empty, yet the error appears: the transaction is opened before the list of
  // statements is looked at.
  script->fail_begin(Error("no tx"));
  EXPECT_THAT(drv->ExecBatch(ctx, {}), ErrorText("oracle: begin tx: no tx"));

  // A statement without arguments goes out exactly as written, colons included.
  script->on("SELECT TO_CHAR(d, 'HH24:MI:SS') FROM t", rows({"x"}, {{"10:00:00"}}));
  auto it = drv->StreamRows(ctx, "SELECT TO_CHAR(d, 'HH24:MI:SS') FROM t");
  CVX_ASSERT_OK(it);
  ASSERT_TRUE((*it)->Next());
  std::string v;
  ASSERT_TRUE((*it)->Scan(&v));
  EXPECT_EQ(v, "10:00:00");
  EXPECT_TRUE((*it)->Close());
  EXPECT_THAT(drv->StreamRows(ctx, "nope"), HasErrorText(StartsWith("oracle: stream rows: ")));
}

TEST(OracleAdapterUnconnected, AnswersNotConnectedAndQuotesWithoutChangingCase) {
  auto d = NewDriver("oracle");
  ASSERT_TRUE(d);
  Driver& drv = **d;
  Context ctx;
  // Closing a driver that never connected succeeds, so cleanup code need not track whether Connect
  // was reached.
  EXPECT_TRUE(drv.Close());
  EXPECT_EQ(drv.SGBDType().str(), "oracle");
  EXPECT_THAT(drv.Ping(ctx), ErrorText("oracle: not connected"));
  EXPECT_THAT(drv.ListDatabases(ctx), ErrorText("oracle: not connected"));
  EXPECT_THAT(Capability<OracleIdentifierLimitProvider>(drv)->OracleIdentifierLimit(ctx),
              ErrorText("oracle: not connected"));
  // This path words its error differently from the other calls and lacks the "oracle:" prefix.
  EXPECT_THAT(
      Capability<TargetObjectInspector>(drv)->TargetTableExists(ctx, objectRef("oracle", "owner", "X", "HR", "T")),
      ErrorText("target object inspection: not connected"));
  EXPECT_EQ(Capability<NamespaceCapabilitiesProvider>(drv)->NamespaceCapabilities().Kind.str(), "owner");
  // A null pointer is how a driver says that it lacks a capability, so callers have to check
  // before use.
  EXPECT_EQ(Capability<NamespaceInspector>(drv), nullptr);
  EXPECT_EQ(Capability<DefaultNamespaceResolver>(drv), nullptr);
  // Oracle treats quoted names as case-sensitive, so changing the case would address another
  // object. An inner quote is doubled: My"Tab becomes "My""Tab".
  EXPECT_EQ(drv.QuoteIdentifier("order"), "\"order\"");
  EXPECT_EQ(drv.QuoteIdentifier("My\"Tab"), "\"My\"\"Tab\"");
}

// A driver whose connect never returns by itself.
class hangingDriver final : public sql::Driver {
 public:
  // Ignores its context and blocks for 30 seconds, far beyond the limit under test. Connect can
  // return in time only if it does not wait for this call to finish.
  Result<std::unique_ptr<sql::DriverConn>> open(const Context&, std::string_view) override {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return fail(Error("late"));
  }
};

TEST(OracleAdapterConnect, TheTimeLimitBoundsAConnectThatHangs) {
  (void)sql::register_driver("hanging-connect", std::make_shared<hangingDriver>());  // registered once per process
  auto drv = newOracleDriver({.sqlDriver = "hanging-connect", .dsn = "x"});
  ConnectionConfig cfg;
  cfg.TimeoutSec = 1;
  auto start = std::chrono::steady_clock::now();
  auto r = drv->Connect(Context{}, cfg);
  // The expired limit is reported by the ping step, and the late error of the hanging open never
  // reaches the caller.
  ASSERT_THAT(r, ErrorText("oracle: ping: context deadline exceeded"));
  // Five seconds leave room for a slow machine around the limit of 1 second, but stay well below
  // the 30 seconds of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // After a failed connect the driver must hold no database handle.
  EXPECT_EQ(drv->DB(), nullptr);
}

TEST(OracleTypes, MapDictionaryTypes) {
  struct typeCase {
    std::string type;
    std::int64_t precision, scale;
    std::string go;
  };
  // Precision and scale matter only for NUMBER: a scale above 0 gives float64, and no precision at
  // all gives decimal. Some names share a beginning but not a result: LONG is text while LONG RAW
  // is bytes, and INTERVAL must not be taken for an integer or, despite its scale, for a time.
  std::vector<typeCase> cases{{"NUMBER", 10, 2, "float64"},
                              {"NUMBER", 10, 0, "int64"},
                              {"NUMBER", 0, 0, "decimal"},
                              {"number", 38, 0, "int64"},
                              {"FLOAT", 126, 0, "float64"},
                              {"BINARY_DOUBLE", 0, 0, "float64"},
                              {"BINARY_FLOAT", 0, 0, "float64"},
                              {"INTEGER", 0, 0, "int64"},
                              {"VARCHAR2", 0, 0, "string"},
                              {"NVARCHAR2", 0, 0, "string"},
                              {"CLOB", 0, 0, "string"},
                              {"LONG", 0, 0, "string"},
                              {"DATE", 0, 0, "time.Time"},
                              {"TIMESTAMP(6) WITH TIME ZONE", 0, 6, "time.Time"},
                              {"LONG RAW", 0, 0, "[]byte"},
                              {"RAW", 0, 0, "[]byte"},
                              {"BLOB", 0, 0, "[]byte"},
                              {"XMLTYPE", 0, 0, "string"},
                              {"INTERVAL DAY(2) TO SECOND(6)", 0, 6, "string"}};
  for (const auto& c : cases)
    EXPECT_EQ(oracleTypeToGoType(c.type, c.precision, c.scale), c.go) << c.type << " " << c.precision << "," << c.scale;
}

TEST(OracleTypes, IdentifierLimitFromVersion) {
  // The limit rises to 128 from 12.2 on, so major and minor number are compared together: 11.2 and
  // 12.1 both stay at 30. A missing minor number, text without digits or a number too large to
  // parse falls back on 30, the stricter limit. Words before the version are skipped, as in
  // "Release 12.2".
  std::vector<std::pair<std::string, std::int64_t>> cases{
      {"11.2.0.4.0", 30},   {"12.1.0.2.0", 30},       {"12.2.0.1.0", 128},
      {"18.0.0.0.0", 128},  {"19.0.0.0.0", 128},      {"12", 30},
      {"no digits", 30},    {"  23.4.0.24.05 ", 128}, {"99999999999999999999999.1", 30},
      {"Release 12.2", 128}};
  for (const auto& [v, limit] : cases) EXPECT_EQ(oracleIdentifierLimitFromVersion(v), limit) << v;
}

}  // namespace
}  // namespace cvx::driver
