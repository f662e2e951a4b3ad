// The reset of the replace-mode destination tables before the load: the drop statements of every engine,
// the SQL Server and Oracle adapters on the scripted stand-in driver, and the real PostgreSQL, MariaDB,
// Firebird and SQLite engines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "driver/adapters.hpp"
#include "driver/capabilities.hpp"
#include "driver/odbc_engines.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/dest_fixture.hpp"
#include "transfer/table/dest_table.hpp"
#include "transfer/migration/detail/reset.hpp"

namespace cvx::transfer {
namespace {

using sqlscript::Response;
using ::testing::HasSubstr;

// A migration whose destination is `drv` of type `sgbd`.
FullMigration migrationOn(std::shared_ptr<driver::Driver> drv, std::string sgbd, std::string ns = {},
                          std::shared_ptr<testing::LogCapture> logs = nullptr) {
  FullMigration m;
  // The driver may be null when a test only builds statement text, as DropTableStatements does.
  // Every test that calls run() supplies a real or scripted one.
  m.Tables.DestDriver = std::move(drv);
  m.Config.Target.SGBDType = domain::SGBDType(sgbd);
  // Host and database are fixed because migrationText() repeats them in the expected error
  // context. A change here needs the same change there.
  m.Config.Target.Host = "h";
  m.Config.Target.Database = "db";
  // The dialect is dereferenced without a check, so `sgbd` must be a type that has one. That is
  // why the hfsql case below builds its migration as sqlite first and swaps the type afterwards.
  auto dest = testing::destinationFor(*targetDialect(sgbd), ns);
  // A helper that returns a value cannot use the ASSERT macros, so a failed lookup is recorded as
  // a test failure and the migration goes on without a resolved destination.
  if (dest) m.Config.ResolvedDestination = *dest;
  else ADD_FAILURE() << dest.error().text();
  if (logs) m.Tables.Logger = logging::Logger(logs);
  return m;
}

// Schemas by name, and their options: names in `replace` are in replace mode, the others append.
struct Tables {
  // The order of this vector is the order of the run. The reset drops in the reverse of it, so the
  // order of names in a test decides which table goes first.
  std::vector<driver::TableSchema> schemas;
  TableOptionsMap options;
  // Replace-mode names come before append-mode names whatever the test intends, so {"A", "B"},
  // {"Log"} gives the run A, B, Log.
  Tables(std::initializer_list<std::string> replace, std::initializer_list<std::string> append = {}) {
    for (const auto& n : replace) add(n, true);
    for (const auto& n : append) add(n, false);
  }
  void add(const std::string& name, bool createTable) {
    driver::TableSchema s;
    s.Name = name;
    schemas.push_back(s);
    // The options are keyed by the table name alone, and a repeated name would add a second schema
    // but overwrite the first one's mode.
    options[name].CreateTable = createTable;
  }
};

// Gives the complete error text, for tests that compare all of it and not just a part. For
// "oracle" and the cause "x" it is "[migration:prepare_target] prepare_target (sgbd=oracle,
// host=h, db=db): x".
std::string migrationText(std::string_view sgbd, std::string_view cause) {
  return "[migration:prepare_target] prepare_target (sgbd=" + std::string(sgbd) +
         ", host=h, db=db): " + std::string(cause);
}

// The name O'Brien separates the two kinds of quoting. Inside a quoted identifier the apostrophe
// stays single, while inside a SQL string literal, such as the OBJECT_ID argument for SQL Server,
// it has to be doubled.
TEST(DropTableStatements, EveryDestinationTypeWithAQuoteInTheName) {
  // SQL Server refuses to drop a table that a foreign key still references, so this batch removes
  // the keys first. It gathers one ALTER TABLE per key on either side of the table into @sql, and
  // the LEN test skips the execution when there are none.
  const std::string sqlServerBatch =
      "DECLARE @sql NVARCHAR(MAX) = N'';\n"
      "SELECT @sql = @sql + N'ALTER TABLE ' + QUOTENAME(OBJECT_SCHEMA_NAME(parent_object_id)) + N'.' + "
      "QUOTENAME(OBJECT_NAME(parent_object_id)) + N' DROP CONSTRAINT ' + QUOTENAME(name) + N';'\n"
      "FROM sys.foreign_keys\n"
      "WHERE parent_object_id = OBJECT_ID(N'[dbo].[O''Brien]') OR referenced_object_id = "
      "OBJECT_ID(N'[dbo].[O''Brien]');\n"
      "IF LEN(@sql) > 0 EXEC sp_executesql @sql;";
  // The statements are listed in the order they must run. Firebird and SQL Server need two, the
  // keys and then the table; the other types need one.
  struct Case {
    std::string sgbd;
    std::vector<std::string> statements;
  } cases[] = {
      {"postgresql", {R"(DROP TABLE IF EXISTS "public"."O'Brien" CASCADE)"}},
      {"neon", {R"(DROP TABLE IF EXISTS "public"."O'Brien" CASCADE)"}},
      {"supabase", {R"(DROP TABLE IF EXISTS "public"."O'Brien" CASCADE)"}},
      {"mysql", {"DROP TABLE IF EXISTS `shop`.`O'Brien`"}},
      {"mariadb", {"DROP TABLE IF EXISTS `shop`.`O'Brien`"}},
      {"sqlite", {R"(DROP TABLE IF EXISTS "O'Brien")"}},
      {"oracle", {R"(DROP TABLE "App"."O'Brien" CASCADE CONSTRAINTS PURGE)"}},
      {"firebird",
       {*ddl::FirebirdDropForeignKeysSQL(testing::refFor("firebird", "O'Brien")), R"(DROP TABLE "O'Brien")"}},
      {"sqlserver", {sqlServerBatch, "DROP TABLE IF EXISTS [dbo].[O'Brien]"}},
  };
  for (const auto& c : cases) {
    // Names the type in a failure message, since all cases share the same expectation line.
    SCOPED_TRACE(c.sgbd);
    FullMigration m = migrationOn(nullptr, c.sgbd);
    EXPECT_THAT(m.resetStep().dropTableStatements(testing::refFor(*targetDialect(c.sgbd), "O'Brien")),
                IsOkAndHolds(c.statements));
  }
  // A type without a destination dialect, and an object of another dialect: their own errors, unchanged.
  FullMigration hfsql = migrationOn(nullptr, "sqlite");
  // The type is replaced only after the migration has been built, because migrationOn() needs a
  // type with a dialect.
  hfsql.Config.Target.SGBDType = domain::SGBDType("hfsql");
  EXPECT_THAT(hfsql.resetStep().dropTableStatements(testing::refFor("sqlite", "t")),
              ErrorText(std::string("target SGBD \"hfsql\" has no supported destination dialect")));
  FullMigration mysql = migrationOn(nullptr, "mysql");
  // The expected text is taken from RenderObject itself, so the test proves that its error is
  // passed through without pinning its wording.
  auto pgRef = testing::refFor("postgresql", "t");
  EXPECT_THAT(mysql.resetStep().dropTableStatements(pgRef),
              ErrorText(target::RenderObject(pgRef, target::Dialect("mysql")).error().text()));
}

// A SQL Server or Oracle adapter on a script: `existing` tables answer 1 to the existence query, and
// `dependents` gives the rows of the dependents query per table.
struct Scripted {
  std::shared_ptr<sqlscript::Script> script = std::make_shared<sqlscript::Script>();
  std::shared_ptr<driver::Driver> drv;
  std::set<std::string> existing;
  std::set<std::string> unreadable;  // their existence query fails
  std::map<std::string, std::vector<std::vector<sql::Value>>> dependents;

  explicit Scripted(std::string sgbd) {
    // Each instance gets its own key, such as "reset-scripted-1" and then "reset-scripted-2", so
    // that two fixtures in one process never answer from each other's script.
    static std::atomic<int> n{0};
    std::string key = "reset-scripted-" + std::to_string(++n);
    sqlscript::Install(key, script);
    driver::odbcEngineSource source{.sqlDriver = "script", .dsn = key};
    // Anything other than "oracle" gets the SQL Server adapter.
    drv = sgbd == "oracle" ? driver::newOracleDriver(source) : driver::newSQLServerDriver(source);
    driver::ConnectionConfig cfg;
    cfg.Username = "scott";
    cfg.Database = "db";
    if (auto r = drv->Connect(Context(), cfg); !r) ADD_FAILURE() << r.error().text();
    // The handler keeps a pointer to this object, so a Scripted must not be copied or moved once
    // built. It reads the sets and the map at the time of each call, which lets a test change them
    // between two runs of the reset.
    script->handle([this](const sqlscript::Call& c) -> std::optional<Response> {
      // Both catalog queries bind the schema first and the table second, for example "dbo" and
      // "A". Calls with fewer arguments get an empty name.
      std::string table = c.args.size() >= 2 ? sql::to_string(c.args[1].value) : "";
      const bool probe = c.text.starts_with("SELECT COUNT(*) FROM sys.tables") ||
                         c.text.starts_with("SELECT COUNT(*) FROM all_tables");
      // Checked before `existing`, so a table in both sets fails its probe.
      if (probe && unreadable.contains(table)) return Response::fails(Error("permission denied"));
      if (probe) return Response::rows_of({"n"}, {{std::int64_t{existing.contains(table) ? 1 : 0}}});
      // One prefix belongs to the SQL Server query and the other to the Oracle one. A table
      // without an entry in the map gets an empty list, which means nothing depends on it.
      if (c.text.starts_with("SELECT DISTINCT cs.name") || c.text.starts_with("SELECT DISTINCT c.owner"))
        return Response::rows_of({"schema", "name", "kind"}, dependents[table]);
      // Everything else, the drops included, succeeds without touching `existing`: a second run
      // still sees the same tables.
      return Response::affected(0);
    });
    // Discards what connecting recorded, so the first entry of sent() is the first statement of
    // the reset.
    script->clear_calls();
  }
  ~Scripted() { (void)drv->Close(); }  // teardown
  // The Exec and Query calls: "<conn> <text> [args]".
  std::vector<sqlscript::Call> sent() const {
    std::vector<sqlscript::Call> out;
    // Other kinds of recorded call are left out, so the tests can address statements by position.
    for (const auto& c : script->calls())
      if (c.kind == sqlscript::Call::Kind::Exec || c.kind == sqlscript::Call::Kind::Query) out.push_back(c);
    return out;
  }
};

// Turns bound arguments into plain strings, so a test can compare them with a list of literals.
std::vector<std::string> texts(const std::vector<sql::Arg>& args) {
  std::vector<std::string> out;
  for (const auto& a : args) out.push_back(sql::to_string(a.value));
  return out;
}

// Follows one successful run from start to end. Of A, Absent and B only the existing two go
// further than the probe, and they are dropped in reverse order, B before A.
TEST(ReplaceModeReset, SQLServerDropsChildrenFirstOnOneConnectionAfterCheckingDependents) {
  Scripted s("sqlserver");
  s.existing = {"A", "B", "C", "D"};
  // B references A but is replaced in the same run, so this key must not stop the reset.
  s.dependents["A"] = {{"dbo", "B", "table"}};  // inside the run
  auto logs = std::make_shared<testing::LogCapture>();
  FullMigration m = migrationOn(s.drv, "sqlserver", {}, logs);
  Tables t({"A", "Absent", "B"});
  s.existing.erase("Absent");
  CVX_ASSERT_OK(m.resetStep().run(Context(), t.schemas, t.options));

  auto sent = s.sent();
  // Three existence probes, two dependents queries, and a key batch plus a drop for each of the
  // two tables: 3 + 2 + 4 = 9. The positions used below rest on this count.
  ASSERT_EQ(sent.size(), 9u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].text.starts_with("SELECT COUNT(*) FROM sys.tables")) << i;
  EXPECT_TRUE(sent[3].text.starts_with("SELECT DISTINCT cs.name, ct.name, 'table' FROM sys.foreign_keys"));
  EXPECT_EQ(sent[3].text.find("@"), std::string::npos) << "values are bound: " << sent[3].text;
  EXPECT_EQ(texts(sent[3].args), (std::vector<std::string>{"dbo", "A"}));
  EXPECT_EQ(texts(sent[4].args), (std::vector<std::string>{"dbo", "B"}));
  EXPECT_TRUE(sent[5].text.starts_with("DECLARE @sql") && sent[5].text.find("OBJECT_ID(N'[dbo].[B]')")) << sent[5].text;
  EXPECT_EQ(sent[6].text, "DROP TABLE IF EXISTS [dbo].[B]");
  EXPECT_NE(sent[7].text.find("OBJECT_ID(N'[dbo].[A]')"), std::string::npos) << sent[7].text;
  EXPECT_EQ(sent[8].text, "DROP TABLE IF EXISTS [dbo].[A]");
  // The comparison starts from the first dependents query at position 3. The existence probes
  // before it are not held to the same connection.
  for (size_t i = 4; i < sent.size(); ++i) EXPECT_EQ(sent[i].conn, sent[3].conn) << "one pinned connection: " << i;
  // The count is 2 and not 3 because Absent has nothing to reset.
  EXPECT_EQ(
      logs->Starting("INFO"),
      std::vector<std::string>{
          R"(INFO resetting existing destination tables before replacement transfer tables_count=2 sgbd="sqlserver")"});
}

// A refusal has to come before the first destructive statement, because a reset that stops halfway
// would already have lost tables. The sent statements are therefore checked as well as the error.
TEST(ReplaceModeReset, SQLServerAndOracleRefuseKeysFromOutsideTheRunBeforeAnyChange) {
  {
    Scripted s("sqlserver");
    s.existing = {"A", "B"};
    // Another schema's table of the same name is outside; so is an append-mode table of the run.
    s.dependents["A"] = {{"sales", "B", "table"}, {"dbo", "B", "table"}};
    s.dependents["B"] = {{"dbo", "Log", "table"}};
    FullMigration m = migrationOn(s.drv, "sqlserver");
    Tables t({"A", "B"}, {"Log"});
    auto r = m.resetStep().run(Context(), t.schemas, t.options);
    // All blocked tables are reported in one error, joined by "; ". Of the two tables named B that
    // reference A only sales.B appears, since dbo.B is dropped in this run: the comparison uses
    // schema and name together.
    EXPECT_THAT(r,
                ErrorText(migrationText("sqlserver",
                                        "table A is referenced by tables this transfer does not recreate: sales.B; "
                                        "table B is referenced by tables this transfer does not recreate: dbo.Log")));
    // The error may only be read from a failed result, so this has to stop the test if the run
    // succeeded.
    ASSERT_FALSE(r);
    ASSERT_NE(as<MigrationError>(r.error()), nullptr);
    for (const auto& c : s.sent()) EXPECT_FALSE(c.text.starts_with("DROP") || c.text.starts_with("DECLARE")) << c.text;
  }
  {
    Scripted s("oracle");
    s.existing = {"ORDERS", "LINES"};
    s.dependents["ORDERS"] = {{"App", "LINES", "table"}, {"AUDIT", "ORDERS_LOG", "table"}};
    FullMigration m = migrationOn(s.drv, "oracle");
    Tables t({"ORDERS", "LINES"});
    EXPECT_THAT(
        m.resetStep().run(Context(), t.schemas, t.options),
        ErrorText(migrationText(
            "oracle", "table ORDERS is referenced by tables this transfer does not recreate: AUDIT.ORDERS_LOG")));
    for (const auto& c : s.sent()) EXPECT_FALSE(c.text.starts_with("DROP")) << c.text;

    // The same migration and tables, now without dependents, must pass. This shows that the
    // refusal left nothing behind that would block a later run.
    s.dependents.clear();
    s.script->clear_calls();
    CVX_ASSERT_OK(m.resetStep().run(Context(), t.schemas, t.options));
    std::vector<std::string> drops;
    // Zero means that no drop has been seen yet. The first drop sets the number and each later one
    // must match it.
    int conn = 0;
    for (const auto& c : s.sent()) {
      if (!c.text.starts_with("DROP")) continue;
      drops.push_back(c.text);
      if (conn == 0) conn = c.conn;
      EXPECT_EQ(c.conn, conn);
    }
    EXPECT_EQ(drops, (std::vector<std::string>{R"(DROP TABLE "App"."LINES" CASCADE CONSTRAINTS PURGE)",
                                               R"(DROP TABLE "App"."ORDERS" CASCADE CONSTRAINTS PURGE)"}));
  }
}

// Covers the ways a reset ends without a drop: no replace-mode table, none that exists, a failed
// probe and a table that cannot be resolved.
TEST(ReplaceModeReset, NothingIsSentWithoutAnExistingReplaceModeTable) {
  Scripted s("sqlserver");
  auto logs = std::make_shared<testing::LogCapture>();
  FullMigration m = migrationOn(s.drv, "sqlserver", {}, logs);
  Tables appendOnly({}, {"A"});
  CVX_EXPECT_OK(m.resetStep().run(Context(), appendOnly.schemas, appendOnly.options));
  // Append-mode tables are not even probed.
  EXPECT_TRUE(s.sent().empty());
  Tables absent({"A", "B"});
  CVX_EXPECT_OK(m.resetStep().run(Context(), absent.schemas, absent.options));
  auto sent = s.sent();
  // One probe each for A and B. As neither exists, no dependents query follows.
  ASSERT_EQ(sent.size(), 2u) << "the existence checks only";
  for (const auto& c : sent) EXPECT_TRUE(c.text.starts_with("SELECT COUNT(*)")) << c.text;
  // The reset is announced only when there is a table to drop.
  EXPECT_TRUE(logs->Starting("INFO").empty());

  // A failing existence check: the source table named, nothing dropped although A exists.
  s.existing = {"A"};
  s.unreadable = {"B"};
  s.script->clear_calls();
  auto r = m.resetStep().run(Context(), absent.schemas, absent.options);
  EXPECT_THAT(r,
              ErrorText(HasSubstr("prepare_target (sgbd=sqlserver, host=h, db=db): check destination table \"B\": ")));
  ASSERT_FALSE(r);
  EXPECT_NE(as<MigrationError>(r.error()), nullptr);
  // The failed probe ends the run before the dependents query of A, although A was found first.
  for (const auto& c : s.sent()) EXPECT_TRUE(c.text.starts_with("SELECT COUNT(*)")) << c.text;

  // A table the destination plan does not resolve: a plain error with the destination name.
  FullMigration unbound = migrationOn(s.drv, "sqlserver");
  // Without a resolved destination the table name cannot be turned into an object reference.
  unbound.Config.ResolvedDestination.reset();
  Tables one({"A"});
  auto u = unbound.resetStep().run(Context(), one.schemas, one.options);
  EXPECT_THAT(u, ErrorText(HasSubstr("resolve reset target \"A\": ")));
  ASSERT_FALSE(u);
  // This failure is not a MigrationError, unlike the failed probe above.
  EXPECT_EQ(as<MigrationError>(u.error()), nullptr);
}

// The only table appends, a case that otherwise sends nothing, so the refusal shows that the
// adapter is checked before the tables are looked at. The type is sqlite so that the error comes
// from the driver and not from a missing dialect.
TEST(ReplaceModeReset, AnAdapterWithoutInspectionIsRefusedEvenWithNothingToReplace) {
  FullMigration m = migrationOn(driver::newHFSQLDriver(), "sqlite");
  Tables none({}, {"A"});
  EXPECT_THAT(m.resetStep().run(Context(), none.schemas, none.options),
              ErrorText(std::string("destination driver \"hfsql\" does not support qualified target inspection")));
}

// ---- real engines ----

using testing::Engine;

using testing::q;

std::int64_t count(const Engine& e, const std::string& query) {
  // Stays -1 if the query fails, a value no COUNT can return, so the caller's comparison fails as
  // well.
  std::int64_t n = -1;
  if (auto r = e.drv->DB()->query_row(Context(), query).scan(&n); !r)
    ADD_FAILURE() << query << ": " << r.error().text();
  return n;
}

bool tableExists(const Engine& e, std::string_view table) {
  auto* inspector = driver::Capability<driver::TargetObjectInspector>(*e.drv);
  auto r = inspector->TargetTableExists(Context(), e.ref(table));
  EXPECT_TRUE(r) << r.error().text();
  // A failed inspection is recorded above and then counts as "does not exist", so an expectation
  // of absence alone would not notice it.
  return r && *r;
}

TEST(ReplaceModeResetEngines, PostgreSQLDropsTheRunsTablesAndRefusesOutsideDependents) {
  NEED_ENGINE("postgresql", e);
  // A chain of keys, rs_c to rs_b to rs_a, with rows in each table. All three are in the run, so
  // none of the keys is an outside one.
  e->exec({"CREATE TABLE rs_a (id integer PRIMARY KEY)", "INSERT INTO rs_a VALUES (1)",
           "CREATE TABLE rs_b (id integer PRIMARY KEY, a integer REFERENCES rs_a(id))",
           "INSERT INTO rs_b VALUES (1, 1)", "CREATE TABLE rs_c (b integer REFERENCES rs_b(id))",
           "INSERT INTO rs_c VALUES (1)"});
  FullMigration m = migrationOn(e->drv, "postgresql");
  Tables all({"rs_a", "rs_b", "rs_c"});
  CVX_ASSERT_OK(m.resetStep().run(Context(), all.schemas, all.options));
  for (auto t : {"rs_a", "rs_b", "rs_c"}) EXPECT_FALSE(tableExists(*e, t)) << t;

  e->exec({"CREATE TABLE ro_parent (id integer PRIMARY KEY)", "INSERT INTO ro_parent VALUES (1)",
           "CREATE TABLE ro_outside (pid integer REFERENCES ro_parent(id))", "INSERT INTO ro_outside VALUES (1)",
           "CREATE TABLE ro_viewed (id integer)", "INSERT INTO ro_viewed VALUES (1)",
           "CREATE VIEW ro_view AS SELECT id FROM ro_viewed", "CREATE TABLE ro_kept (id integer PRIMARY KEY)",
           "INSERT INTO ro_kept VALUES (1)", "CREATE TABLE ro_append (kid integer REFERENCES ro_kept(id))",
           "INSERT INTO ro_append VALUES (1)"});
  Tables t({"ro_parent", "ro_viewed", "ro_kept"}, {"ro_append"});
  // Three kinds of outside dependent are refused together: a table that is not in the run, a view,
  // which is marked with the word "view", and a table of the run that only appends.
  EXPECT_THAT(m.resetStep().run(Context(), t.schemas, t.options),
              ErrorText(migrationText(
                  "postgresql",
                  "table ro_parent is referenced by tables this transfer does not recreate: public.ro_outside; "
                  "table ro_viewed is referenced by tables this transfer does not recreate: view public.ro_view; "
                  "table ro_kept is referenced by tables this transfer does not recreate: public.ro_append")));
  for (auto table : {"ro_parent", "ro_outside", "ro_viewed", "ro_kept", "ro_append"})
    EXPECT_EQ(count(*e, std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
  // Row counts alone would miss a partial reset: DROP TABLE with CASCADE removes the foreign keys
  // of other tables but leaves their rows. Both keys must still be there.
  EXPECT_EQ(count(*e,
                  "SELECT COUNT(*) FROM pg_constraint WHERE contype = 'f' AND conrelid IN "
                  "('ro_outside'::regclass, 'ro_append'::regclass)"),
            2);
  // These are plain drops without CASCADE, so the view and the referencing tables have to go
  // before the tables they depend on.
  e->exec({"DROP VIEW ro_view", "DROP TABLE ro_outside", "DROP TABLE ro_append", "DROP TABLE ro_parent",
           "DROP TABLE ro_viewed", "DROP TABLE ro_kept"});
}

// The statements one MariaDB connection ran while the general log was on, in order: "<thread> <text>".
std::vector<std::pair<std::int64_t, std::string>> generalLog(const Engine& e) {
  // On a failed query or scan the failure is recorded and the rows read so far are returned, so
  // callers may get an empty or shortened list.
  std::vector<std::pair<std::int64_t, std::string>> out;
  auto rows = e.drv->DB()->query(Context(),
                                 "SELECT thread_id, CONVERT(argument USING utf8mb4) FROM mysql.general_log "
                                 "WHERE command_type IN ('Query', 'Execute')");
  if (!rows) {
    ADD_FAILURE() << rows.error().text();
    return out;
  }
  while (rows->next()) {
    std::int64_t thread = 0;
    std::string text;
    if (auto r = rows->scan(&thread, &text); !r) {
      ADD_FAILURE() << r.error().text();
      break;
    }
    out.emplace_back(thread, text);
  }
  (void)rows->close();  // read to the end
  return out;
}

// The general log belongs to the whole server: the tests that switch and read it hold this lock, so two
// test programs never switch it at once.
struct GeneralLogLock {
  int fd = ::open("/tmp/cvx-mariadb-general-log.lock", O_CREAT | O_RDWR, 0600);
  GeneralLogLock() {
    // Waits until any other holder has finished.
    if (fd >= 0) (void)::flock(fd, LOCK_EX);
  }
  ~GeneralLogLock() {
    // Closing the descriptor also releases the lock.
    if (fd >= 0) ::close(fd);
  }
};

// The switch and drop statements of the one connection that dropped a table of `ns`, from its last
// switch-off before that drop: other connections of the server may log the same texts.
std::vector<std::string> resetConnectionStatements(const Engine& e, const std::string& ns) {
  // Statements of different connections are interleaved in the log, so they are grouped by thread
  // before their order is looked at.
  std::map<std::int64_t, std::vector<std::string>> byThread;
  for (const auto& [id, text] : generalLog(e))
    if (text.starts_with("SET FOREIGN_KEY_CHECKS") || text.starts_with("DROP TABLE")) byThread[id].push_back(text);
  for (auto& [id, texts] : byThread) {
    // The namespace in the text picks out the connection of this test from others that dropped
    // tables elsewhere.
    auto drop = std::find_if(texts.begin(), texts.end(),
                             [&](const std::string& t) { return t.starts_with("DROP TABLE IF EXISTS `" + ns + "`"); });
    if (drop == texts.end()) continue;
    // Searches backwards from the drop. The base of a reverse iterator lies one past its element,
    // so std::prev gives the switch-off itself. From "= 1", "= 0", DROP, "= 1" the result is the
    // last three; without a switch-off the whole list is returned, so the caller's comparison
    // shows it.
    auto off = std::find(std::make_reverse_iterator(drop), texts.rend(), "SET FOREIGN_KEY_CHECKS = 0");
    return {off == texts.rend() ? texts.begin() : std::prev(off.base()), texts.end()};
  }
  // No connection dropped a table of `ns`. The empty list then fails the caller's comparison.
  return {};
}

TEST(ReplaceModeResetEngines, MariaDBSwitchesOffOnlyThePinnedConnectionAroundTheDrops) {
  NEED_ENGINE("mariadb", e);
  GeneralLogLock logLock;
  const std::string ns = e->ns();
  // The log is emptied while it is off and then directed to a table, because generalLog() reads
  // mysql.general_log. Logging starts last, so the setup statements stay out of it.
  e->exec({"CREATE TABLE rm_parent (id integer PRIMARY KEY)", "INSERT INTO rm_parent VALUES (1)",
           "CREATE TABLE rm_child (pid integer, FOREIGN KEY (pid) REFERENCES rm_parent(id))",
           "INSERT INTO rm_child VALUES (1)", "SET GLOBAL general_log = 0", "TRUNCATE TABLE mysql.general_log",
           "SET GLOBAL log_output = 'TABLE'", "SET GLOBAL general_log = 1"});
  FullMigration m = migrationOn(e->drv, "mariadb", ns);
  // The child comes after its parent in the run: dropped in reverse, the parent goes first, which only the
  // switch on the drops' own connection allows.
  Tables t({"rm_child", "rm_parent"});
  auto r = m.resetStep().run(Context(), t.schemas, t.options);
  // Logging is switched off before the result is asserted, since a failed assertion leaves the
  // test and would leave the whole server logging.
  e->exec({"SET GLOBAL general_log = 0"});
  CVX_ASSERT_OK(r);
  EXPECT_FALSE(tableExists(*e, "rm_parent"));
  EXPECT_FALSE(tableExists(*e, "rm_child"));

  std::vector<std::string> onThread = resetConnectionStatements(*e, ns);
  // The release sets the switch once more before the connection goes back to the pool.
  EXPECT_EQ(onThread,
            (std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "DROP TABLE IF EXISTS `" + ns + "`.`rm_parent`",
                                      "DROP TABLE IF EXISTS `" + ns + "`.`rm_child`", "SET FOREIGN_KEY_CHECKS = 1",
                                      "SET FOREIGN_KEY_CHECKS = 1"}));
  // Every connection of the pool, the one given back included, checks keys.
  std::vector<sql::Conn> held;
  // The connections are held at the same time, because a pool could otherwise hand out the same
  // one three times and hide one with checks still off.
  for (int i = 0; i < 3; ++i) {
    auto c = e->drv->DB()->conn(Context());
    ASSERT_TRUE(c) << c.error().text();
    std::int64_t checks = -1;
    CVX_ASSERT_OK(c->query_row(Context(), "SELECT @@foreign_key_checks").scan(&checks));
    EXPECT_EQ(checks, 1) << "connection " << i;
    held.push_back(std::move(*c));
  }
  for (auto& c : held) (void)c.close();  // back to the pool
}

TEST(ReplaceModeResetEngines, MariaDBFailedDropStillSwitchesBackAndReportsTheDrop) {
  NEED_ENGINE("mariadb", e);
  GeneralLogLock logLock;
  const std::string ns = e->ns();
  // The restricted user can read both tables but drop only rf_free. The drop of rf_denied
  // therefore fails on the server itself, after the inspection has passed.
  e->exec({"CREATE TABLE rf_free (id integer)", "CREATE TABLE rf_denied (id integer)",
           "INSERT INTO rf_denied VALUES (1)", "DROP USER IF EXISTS 'cvx_reset_ro'@'%'",
           "CREATE USER 'cvx_reset_ro'@'%' IDENTIFIED BY 'ro-pass'",
           "GRANT SELECT ON `" + ns + "`.* TO 'cvx_reset_ro'@'%'",
           "GRANT DROP ON `" + ns +
               "`.`rf_free` TO "
               "'cvx_reset_ro'@'%'",
           "SET GLOBAL general_log = 0", "TRUNCATE TABLE mysql.general_log", "SET GLOBAL log_output = 'TABLE'",
           "SET GLOBAL general_log = 1"});
  // A second driver logs in as the restricted user for the reset, while `e` keeps its own rights
  // for the checks and the cleanup.
  driver::ConnectionConfig cfg = e->scratch->config("mariadb");
  cfg.Username = "cvx_reset_ro";
  cfg.Password = "ro-pass";
  std::shared_ptr<driver::Driver> limited = std::move(*driver::NewDriver("mariadb"));
  CVX_ASSERT_OK(limited->Connect(Context(), cfg));

  FullMigration m = migrationOn(limited, "mariadb", ns);
  // The reverse order puts rf_denied first, so the failure comes while rf_free is still waiting.
  Tables t({"rf_free", "rf_denied"});
  auto r = m.resetStep().run(Context(), t.schemas, t.options);
  e->exec({"SET GLOBAL general_log = 0"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r, ErrorText(HasSubstr("prepare_target (sgbd=mariadb, host=h, db=db): drop existing destination table "
                                     "\"rf_denied\": mysql: exec sql: ")));
  EXPECT_THAT(r, ErrorText(HasSubstr("DROP command denied")));
  // This user was allowed to drop rf_free, so its survival shows that the reset stopped and was
  // not merely denied again.
  EXPECT_TRUE(tableExists(*e, "rf_free")) << "the drops end at the first failure";
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM rf_denied"), 1);
  std::vector<std::string> onThread = resetConnectionStatements(*e, ns);
  // The reset's own switch back, then the release's.
  EXPECT_EQ(onThread,
            (std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "DROP TABLE IF EXISTS `" + ns + "`.`rf_denied`",
                                      "SET FOREIGN_KEY_CHECKS = 1", "SET FOREIGN_KEY_CHECKS = 1"}));
  (void)limited->Close();  // teardown
  e->exec({"DROP USER 'cvx_reset_ro'@'%'", "DROP TABLE rf_free", "DROP TABLE rf_denied"});
}

// Runs the refusal and then the successful reset on the same pair of tables, so the second half
// also proves that the refusal changed nothing that matters.
TEST(ReplaceModeResetEngines, OutsideKeysStopTheResetOnEveryEngine) {
  for (std::string engine : {"mariadb", "sqlite", "firebird"}) {
    SCOPED_TRACE(engine);
    NEED_ENGINE(engine, e);
    e->exec({"CREATE TABLE " + q(*e, "ok_parent") + " (id integer NOT NULL PRIMARY KEY)",
             "INSERT INTO " + q(*e, "ok_parent") + " VALUES (1)",
             "CREATE TABLE " + q(*e, "ok_outer") + " (pid integer REFERENCES " + q(*e, "ok_parent") + "(id))",
             "INSERT INTO " + q(*e, "ok_outer") + " VALUES (1)"});
    FullMigration m = migrationOn(e->drv, engine, e->ns());
    Tables t({"ok_parent"});
    // MariaDB reports the dependent with its database name, while SQLite and Firebird give the
    // bare table name.
    std::string outer = engine == "mariadb" ? e->ns() + ".ok_outer" : "ok_outer";
    EXPECT_THAT(m.resetStep().run(Context(), t.schemas, t.options),
                ErrorText(migrationText(
                    engine, "table ok_parent is referenced by tables this transfer does not recreate: " + outer)));
    EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM " + q(*e, "ok_parent")), 1);

    // Inside the run, the child's key goes with it (Firebird: its key block first).
    Tables both({"ok_parent", "ok_outer"});
    CVX_ASSERT_OK(m.resetStep().run(Context(), both.schemas, both.options));
    EXPECT_FALSE(tableExists(*e, "ok_parent"));
    EXPECT_FALSE(tableExists(*e, "ok_outer"));
  }
}

TEST(ReplaceModeResetEngines, FirebirdDropsAParentBeforeItsChildOnceTheKeysAreGone) {
  NEED_ENGINE("firebird", e);
  e->exec({R"(CREATE TABLE "fb_parent" (id integer NOT NULL PRIMARY KEY))",
           R"(CREATE TABLE "fb_child" (pid integer REFERENCES "fb_parent"(id)))",
           R"(INSERT INTO "fb_parent" VALUES (1))", R"(INSERT INTO "fb_child" VALUES (1))"});
  FullMigration m = migrationOn(e->drv, "firebird");
  // The parent is last in the run and so is dropped first, while the child still exists. Firebird
  // refuses that as long as the child's key is there, so this passes only if the key block runs
  // before the parent's drop.
  Tables t({"fb_child", "fb_parent"});
  CVX_ASSERT_OK(m.resetStep().run(Context(), t.schemas, t.options));
  EXPECT_FALSE(tableExists(*e, "fb_parent"));
  EXPECT_FALSE(tableExists(*e, "fb_child"));
}

TEST(ReplaceModeResetEngines, SQLiteFailedDropStillSwitchesBackOn) {
  NEED_ENGINE("sqlite", e);
  // SQLite refuses to drop its own sqlite_sequence table, which AUTOINCREMENT creates.
  e->exec({"CREATE TABLE sq_parent (id integer PRIMARY KEY AUTOINCREMENT)", "INSERT INTO sq_parent DEFAULT VALUES",
           "CREATE TABLE sq_child (pid integer REFERENCES sq_parent(id))", "INSERT INTO sq_child VALUES (1)"});
  FullMigration m = migrationOn(e->drv, "sqlite");
  // sqlite_sequence is last in the run, so its drop is tried first and fails before either of the
  // other tables is touched.
  Tables failing({"sq_child", "sq_parent", "sqlite_sequence"});
  auto r = m.resetStep().run(Context(), failing.schemas, failing.options);
  EXPECT_THAT(r, ErrorText(HasSubstr("drop existing destination table \"sqlite_sequence\": ")));
  EXPECT_EQ(count(*e, "SELECT COUNT(*) FROM sq_parent"), 1) << "nothing after the failing drop";
  // SQLite keeps this setting per connection. A 1 after the failed drop means that enforcement did
  // not stay off.
  EXPECT_EQ(count(*e, "PRAGMA foreign_keys"), 1);

  // Child after parent in the run: the parent goes first, with enforcement off on that connection only.
  Tables t({"sq_child", "sq_parent"});
  CVX_ASSERT_OK(m.resetStep().run(Context(), t.schemas, t.options));
  EXPECT_FALSE(tableExists(*e, "sq_parent"));
  EXPECT_FALSE(tableExists(*e, "sq_child"));
  // The same must hold after a successful reset, so that the load which follows runs with keys
  // enforced.
  EXPECT_EQ(count(*e, "PRAGMA foreign_keys"), 1);
}

}  // namespace
}  // namespace cvx::transfer
