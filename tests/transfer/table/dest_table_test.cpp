// The destination table's preparation on the real engines: drop and create, the cascade kept inside the run,
// the emptying fallback, the foreign-key switches, Firebird's foreign-key block.
#include <gtest/gtest.h>

#include <unistd.h>

#include "base/unicode.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"
#include "transfer/dest_fixture.hpp"
#include "driver/odbc_engines.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/table/detail/dest_table.hpp"

namespace cvx::transfer {
namespace {

using testing::column;
using testing::index;
using testing::schemaOf;
using testing::TableRun;

using testing::q;

// Only notes of the destination-table kind count; a batch error with the same words does not.
bool hasNote(const TableResult& r, std::string_view text) {
  for (const auto& e : r.Errors)
    if (e.RowRange == NoteKind::DestinationTable && e.Error.find(text) != std::string::npos) return true;
  return false;
}

// Reads the foreign-key switch on the run's own connection, since SQLite and MariaDB keep it per
// session. Engines without such a check here report 1, so callers can expect 1 whatever the
// engine.
std::int64_t switchState(TableRun& run, std::string_view engine) {
  if (engine == "sqlite") return run.integer("PRAGMA foreign_keys");
  if (engine == "mariadb") return run.integer("SELECT @@foreign_key_checks");
  return 1;
}

TEST(DestinationTable, CreatesOrRecreatesWithBeforeLoadIndexesAndNotesDroppedDefaults) {
  for (std::string engine : {"postgresql", "mariadb", "firebird", "sqlite"}) {
    SCOPED_TRACE(engine);
    NEED_ENGINE(engine, e);
    driver::ColumnInfo note = column("note", "varchar");
    note.DefaultValue = "'a', 'b'";  // two expressions: left out of the CREATE TABLE
    driver::ColumnInfo kind = column("kind", "varchar");
    // A single expression, so it is kept without a note. The one note expected below is the one
    // about "note".
    kind.DefaultValue = "'x'";
    // ix_label is to be created before the load, ux_kind after it.
    auto target = schemaOf("dt_items", {column("id", "int", true), column("label", "varchar"), note, kind},
                           {index("ix_label", {"label"}, false, false), index("ux_kind", {"kind"}, true, true)});
    // The absent case runs first, and the DROP at the end of each pass clears the table for the
    // next pass or engine.
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "existing" : "absent");
      // The old table has neither id nor kind, so the count below would fail on it if it had been
      // left in place.
      if (existing)
        e->exec({"CREATE TABLE " + q(*e, "dt_items") + " (old integer)",
                 "INSERT INTO " + q(*e, "dt_items") + " VALUES (7)"});
      TableRun run(*e, "dt_items");
      CVX_ASSERT_OK(ensureDestinationTable(run.step(), Context(), target, target, nullptr, nullptr, run.result));
      // Naming both columns checks the new structure, and the result 0 checks that no old row
      // survived.
      EXPECT_EQ(run.integer("SELECT COUNT(*) FROM " + q(*e, "dt_items") + " WHERE " + q(*e, "id") + " = 1 OR " +
                            q(*e, "kind") + " = 'x'"),
                0);
      // The switch must be back on once the table is prepared, or later work on this connection
      // would run without foreign-key checks.
      EXPECT_EQ(switchState(run, engine), 1);
      ASSERT_EQ(run.result.Errors.size(), 1u);
      EXPECT_EQ(run.result.Errors[0].Error,
                "Valeur par défaut de « note » non reprise : ce n'est pas une expression unique.");
      // Gives up the run's connection before the driver reads the schema and the table is dropped.
      run.release();

      auto schema = e->drv->GetTableSchema(Context(), "dt_items");
      ASSERT_TRUE(schema) << schema.error().text();
      std::vector<std::string> names;
      // Names are compared in lower case because engines differ in the case they store and report.
      for (const auto& c : *schema->Columns) names.push_back(unicode::to_lower(c.Name));
      EXPECT_EQ(names, (std::vector<std::string>{"id", "label", "note", "kind"}));
      bool before = false, after = false;
      for (const auto& i : schema->Indexes.value_or(std::vector<driver::IndexInfo>{})) {
        std::string n = unicode::to_lower(i.Name);
        // A substring is enough, so an index whose final name carries an addition is still
        // recognised.
        before = before || n.find("ix_label") != std::string::npos;
        after = after || n.find("ux_kind") != std::string::npos;
      }
      EXPECT_TRUE(before);
      EXPECT_FALSE(after) << "an after-load index is not created before the load";
      e->exec({"DROP TABLE " + q(*e, "dt_items")});
    }
  }
}

TEST(DestinationTable, PostgreSQLCascadesOnlyInsideTheRun) {
  NEED_ENGINE("postgresql", e);
  // Four parents, each with rows so that an unwanted drop or emptying shows: pc_parent has a child
  // inside the run, po_parent a child outside it, pv_parent a view, and pi_parent a table that
  // inherits from it.
  e->exec({"CREATE TABLE pc_parent (id integer PRIMARY KEY)", "INSERT INTO pc_parent VALUES (1)",
           "CREATE TABLE pc_child (pid integer REFERENCES pc_parent(id))", "INSERT INTO pc_child VALUES (1)",
           "CREATE TABLE po_parent (id integer PRIMARY KEY)", "INSERT INTO po_parent VALUES (1), (2)",
           "CREATE TABLE po_child (pid integer REFERENCES po_parent(id))",
           "CREATE TABLE pv_parent (id integer PRIMARY KEY)", "INSERT INTO pv_parent VALUES (1)",
           "CREATE VIEW pv_view AS SELECT id FROM pv_parent", "CREATE TABLE pi_parent (id integer PRIMARY KEY)",
           "INSERT INTO pi_parent VALUES (1)", "CREATE TABLE pi_child (extra text) INHERITS (pi_parent)"});
  auto target = [](std::string name) { return schemaOf(std::move(name), {column("id", "int", true)}); };

  {  // referenced by a table of the run: the CASCADE form drops the key, the migration adds it again
    TableRun run(*e, "pc_parent");
    // The child is listed as part of the run, which is what allows the drop to cascade to its key.
    run.p.PlanTables = {e->ref("pc_parent"), e->ref("pc_child")};
    CVX_ASSERT_OK(ensureDestinationTable(run.step(), Context(), target("pc_parent"), target("pc_parent"), nullptr,
                                         nullptr, run.result));
    EXPECT_EQ(run.integer("SELECT COUNT(*) FROM pc_parent"), 0);
    // The cascade removes the foreign key but not the child: the cast to regclass would raise an
    // error if pc_child no longer existed.
    EXPECT_EQ(run.integer("SELECT COUNT(*) FROM pg_constraint WHERE conrelid = 'pc_child'::regclass"), 0);
  }
  // Three kinds of dependents that a CASCADE would damage or remove. The error names each with its
  // schema, and a view is marked as such.
  struct Case {
    std::string table;
    std::string named;
  } cases[] = {
      {"po_parent", "public.po_child"}, {"pv_parent", "view public.pv_view"}, {"pi_parent", "public.pi_child"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    TableRun run(*e, c.table);
    // Only the table itself is in the plan, so its dependent counts as outside the run.
    run.p.PlanTables = {e->ref(c.table)};
    auto r =
        ensureDestinationTable(run.step(), Context(), target(c.table), target(c.table), nullptr, nullptr, run.result);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "table " + c.table + " is referenced by tables this transfer does not recreate: " + c.named);
    // The refusal has to come before any destructive statement, so the rows are still there.
    EXPECT_GT(run.integer("SELECT COUNT(*) FROM " + c.table), 0) << "nothing is dropped or emptied";
  }
}

TEST(DestinationTable, PostgreSQLEmptiesATableItMayNotDropOnlyWhenTheColumnsMatch) {
  NEED_ENGINE("postgresql", e);
  // Members of an extension cannot be dropped, even with CASCADE, but can be emptied.
  e->exec({"CREATE EXTENSION IF NOT EXISTS citext", "CREATE TABLE pe_same (id integer PRIMARY KEY, label varchar(50))",
           "INSERT INTO pe_same VALUES (1, 'a'), (2, 'b')", "CREATE TABLE pe_other (id integer PRIMARY KEY, x text)",
           "INSERT INTO pe_other VALUES (1, 'a')", "ALTER EXTENSION citext ADD TABLE pe_same",
           "ALTER EXTENSION citext ADD TABLE pe_other"});
  // The names differ in case from the existing id and label, so pe_same matches only if case is
  // ignored. In pe_other the second column is x, a real difference.
  auto target = [](std::string name) {
    return schemaOf(std::move(name), {column("ID", "int", true), column("Label", "varchar")});
  };
  {
    TableRun same(*e, "pe_same");
    // The drop is refused by the engine, the columns are found to match, and the table is emptied
    // in its place. The note tells the user that the old structure and types remain.
    CVX_ASSERT_OK(ensureDestinationTable(same.step(), Context(), target("pe_same"), target("pe_same"), nullptr, nullptr,
                                         same.result));
    EXPECT_EQ(same.integer("SELECT COUNT(*) FROM pe_same"), 0);
    EXPECT_TRUE(
        hasNote(same.result, "La table cible n'a pas pu être recréée : vidée, elle garde sa structure et ses types."));

    TableRun other(*e, "pe_other");
    auto r = ensureDestinationTable(other.step(), Context(), target("pe_other"), target("pe_other"), nullptr, nullptr,
                                    other.result);
    // With differing columns, emptying would lose the rows and still leave a table that cannot
    // take the load, so the step fails instead.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "table pe_other cannot be recreated and its columns differ");
    // The row survives and no note is written: the comparison comes before the emptying.
    EXPECT_EQ(other.integer("SELECT COUNT(*) FROM pe_other"), 1);
    EXPECT_TRUE(other.result.Errors.empty());
  }
  // The tables must leave the extension first; as members they could not be dropped.
  e->exec({"ALTER EXTENSION citext DROP TABLE pe_same", "ALTER EXTENSION citext DROP TABLE pe_other",
           "DROP TABLE pe_same", "DROP TABLE pe_other"});
}

// Covers the two error exits of the preparation, one after the drop and one before it. On both,
// the foreign-key switch must be found on again.
TEST(DestinationTable, SwitchesComeBackOnAndOutsideReferencesStopTheDrop) {
  for (std::string engine : {"sqlite", "mariadb"}) {
    SCOPED_TRACE(engine);
    NEED_ENGINE(engine, e);
    e->exec({"CREATE TABLE sw_items (id integer PRIMARY KEY)", "CREATE TABLE sw_parent (id integer PRIMARY KEY)",
             "INSERT INTO sw_parent VALUES (1)",
             "CREATE TABLE sw_child (pid integer, FOREIGN KEY (pid) REFERENCES sw_parent(id))",
             "INSERT INTO sw_child VALUES (1)"});

    {  // a CREATE TABLE the engine refuses (a column twice), after the drop
      TableRun run(*e, "sw_items");
      // The repeated column passes through our own code and is refused only by the engine.
      auto bad = schemaOf("sw_items", {column("id", "int", true), column("id", "int")});
      auto r = ensureDestinationTable(run.step(), Context(), bad, bad, nullptr, nullptr, run.result);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("execute CREATE TABLE for sw_items: ")) << r.error().text();
      // The failing statement travels with the error, so a caller can show the SQL as well as the
      // message.
      EXPECT_TRUE(ddlErrorSQL(r.error()).starts_with("CREATE TABLE")) << ddlErrorSQL(r.error());
      EXPECT_EQ(switchState(run, engine), 1);
    }
    {
      TableRun run(*e, "sw_parent");
      // The plan is not extended with sw_child, so the child counts as outside the run.
      auto target = schemaOf("sw_parent", {column("id", "int", true)});
      auto r = ensureDestinationTable(run.step(), Context(), target, target, nullptr, nullptr, run.result);
      ASSERT_FALSE(r);
      // MariaDB's dependents are named with their database, SQLite's by table name alone.
      std::string child = engine == "mariadb" ? e->ns() + ".sw_child" : "sw_child";
      EXPECT_EQ(r.error().text(), "table sw_parent is referenced by tables this transfer does not recreate: " + child);
      EXPECT_EQ(run.integer("SELECT COUNT(*) FROM sw_parent"), 1);
      EXPECT_EQ(switchState(run, engine), 1);
    }
    // The child goes first because its key points at the parent. sw_items is not listed: it was
    // already dropped when its CREATE failed.
    e->exec({"DROP TABLE sw_child", "DROP TABLE sw_parent"});
  }
}

TEST(DestinationTable, FirebirdDropsTheKeysOfExactlyThisTableThenTheTable) {
  NEED_ENGINE("firebird", e);
  // Quoted names keep their case in Firebird, so "Orders" and ORDERS are two tables, each with its
  // own child. "O'Brien" carries a quote that has to be doubled inside SQL text, and "Plain" has a
  // child that no plan will list.
  e->exec({R"(CREATE TABLE "Orders" (id integer NOT NULL PRIMARY KEY))",
           R"(CREATE TABLE "Lines" (oid integer REFERENCES "Orders"(id)))",
           R"(CREATE TABLE ORDERS (id integer NOT NULL PRIMARY KEY))",
           R"(CREATE TABLE ITEMS (oid integer REFERENCES ORDERS(id)))",
           R"(CREATE TABLE "O'Brien" (id integer NOT NULL PRIMARY KEY))",
           R"(CREATE TABLE "Kids" (bid integer REFERENCES "O'Brien"(id)))",
           R"(CREATE TABLE "Plain" (id integer NOT NULL PRIMARY KEY))",
           R"(CREATE TABLE "Outer" (pid integer REFERENCES "Plain"(id)))", R"(INSERT INTO "Plain" VALUES (1))"});
  // Counts the foreign keys a table owns. The stored names are padded with blanks, hence TRIM. The
  // table name goes into the literal as it is, so pass only names without a quote.
  auto fkCount = [](TableRun& run, std::string_view table) {
    return run.integer(
        "SELECT COUNT(*) FROM RDB$RELATION_CONSTRAINTS WHERE RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' AND "
        "TRIM(RDB$RELATION_NAME) = '" +
        std::string(table) + "'");
  };
  for (std::string table : {"Orders", "O'Brien"}) {
    SCOPED_TRACE(table);
    TableRun run(*e, table);
    // Both children are in the plan. ITEMS is not, and must not stop the drop of "Orders", since
    // it refers to ORDERS.
    run.p.PlanTables = {e->ref(table), e->ref("Lines"), e->ref("Kids")};
    auto target = schemaOf(table, {column("id", "int", true)});
    CVX_ASSERT_OK(ensureDestinationTable(run.step(), Context(), target, target, nullptr, nullptr, run.result));
  }
  // Serves first to check what the two runs above left behind, then for the refused drop of
  // "Plain".
  TableRun run(*e, "Plain");
  EXPECT_EQ(fkCount(run, "Lines"), 0);
  EXPECT_EQ(fkCount(run, "Kids"), 0);
  // Would be 0 if the names were matched without regard to case.
  EXPECT_EQ(fkCount(run, "ITEMS"), 1) << "ORDERS is another table than Orders";

  auto target = schemaOf("Plain", {column("id", "int", true)});
  auto r = ensureDestinationTable(run.step(), Context(), target, target, nullptr, nullptr, run.result);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "table Plain is referenced by tables this transfer does not recreate: Outer");
  EXPECT_EQ(run.integer(R"(SELECT COUNT(*) FROM "Plain")"), 1);
  // The key of the outside table is still there, so the search for outside references comes before
  // the block that drops keys.
  EXPECT_EQ(fkCount(run, "Outer"), 1);
}

TEST(DestinationTable, FirebirdBlockCarriesTheNameWithItsQuotesDoubled) {
  auto sql = ddl::FirebirdDropForeignKeysSQL(testing::refFor("firebird", "O'Brien"));
  ASSERT_TRUE(sql) << sql.error().text();
  // The name is placed in a string literal, where O'Brien is written 'O''Brien'. The block matches
  // the table on both sides: as the parent of a key and as the child that owns one.
  EXPECT_NE(sql->find("\n        TRIM(parent_c.RDB$RELATION_NAME) = 'O''Brien'\n"), std::string::npos) << *sql;
  EXPECT_NE(sql->find("\n        OR TRIM(child_c.RDB$RELATION_NAME) = 'O''Brien'\n"), std::string::npos) << *sql;
  // Upper-casing the names would make "Orders" and ORDERS the same table and drop the keys of
  // both.
  EXPECT_EQ(sql->find("UPPER"), std::string::npos);
  EXPECT_TRUE(sql->starts_with("EXECUTE BLOCK AS\nDECLARE VARIABLE cname VARCHAR(63);\n"));
  EXPECT_TRUE(sql->ends_with("\n  END\nEND"));
  // A reference that names no table gives an error, not a block with an empty name.
  EXPECT_FALSE(ddl::FirebirdDropForeignKeysSQL(target::ObjectRef{}));
}

// Both predicates go by the message text. One marks failures worth another attempt, the other
// recognises a table that is already there, including when Firebird reports it as a duplicate in
// its own catalogue tables. "index already exists" shows that the words "already exists" are not
// enough.
TEST(DestinationTable, ErrorPredicates) {
  struct Case {
    std::string text;
    bool lock, exists;
  } cases[] = {
      {"Deadlock found when trying to get lock", true, false},
      {"update conflicts with concurrent update", true, false},
      {"lock conflict on no wait transaction", true, false},
      {"could not serialize: concurrent transaction", true, false},
      {"Table ORDERS already exists", false, true},
      {"violation of PRIMARY or UNIQUE KEY constraint \"RDB$INDEX_0\" on table \"RDB$RELATIONS\"", false, true},
      {"attempt to store duplicate value (visible to active transactions) in unique index \"RDB$INDEX_0\": "
       "RDB$RELATIONS",
       false, true},
      {"violation of constraint on RDB$RELATION_NAME", false, true},
      {"syntax error at or near \"CREAT\"", false, false},
      {"index already exists", false, false},
  };
  // Each text is put to both predicates, so a lock message must also not pass for an existing
  // table, and the reverse.
  for (const auto& c : cases) {
    EXPECT_EQ(isRetryableMetadataLockError(Error(c.text)), c.lock) << c.text;
    EXPECT_EQ(isFirebirdTableAlreadyExistsError(Error(c.text)), c.exists) << c.text;
  }
}

TEST(DestinationTable, TypeMappingsFollowTheTransformationsIntoTheCreate) {
  NEED_ENGINE("postgresql", e);
  // The columns take different paths: id has neither mapping nor recipe, label is mapped and
  // renamed, secret is mapped and omitted, code is only mapped.
  auto source = schemaOf("tm_src", {column("id", "int", true), column("label", "varchar"), column("secret", "varchar"),
                                    column("code", "varchar")});
  auto mapping = [](std::string table, std::string col, std::string type) {
    domain::ColumnTypeMapping m;
    m.TableName = std::move(table);
    m.ColumnName = std::move(col);
    m.TargetType = std::move(type);
    return m;
  };
  auto recipe = [](std::string kind, std::string col, std::string to = "") {
    domain::ColumnTransformation t;
    t.TableName = "tm_src";
    t.SourceColumn = std::move(col);
    t.Kind = domain::ColumnTransformationKind(kind);
    t.TargetColumn = std::move(to);
    return t;
  };
  domain::TransferSchema ts;
  // Mappings use source column names, before any rename. ghost is not a column of tm_src; the same
  // name under "other" belongs to another table.
  ts.ColumnMappings = std::vector<domain::ColumnTypeMapping>{
      mapping("tm_src", "label", "text"), mapping("tm_src", "ghost", "integer"), mapping("tm_src", "secret", "bytea"),
      mapping("tm_src", "code", "char(3)"), mapping("other", "ghost", "integer")};
  std::vector<domain::ColumnTransformation> recipes{recipe("rename", "label", "title"), recipe("omit", "secret")};
  auto plan = BuildColumnTransformPlan(std::make_shared<driver::TableSchema>(source), recipes);
  ASSERT_TRUE(plan) << plan.error().text();

  TableRun run(*e, "tm_src");
  auto logs = std::make_shared<testing::LogCapture>();
  // Filtering has to come before the projection, because it compares the mappings with the source
  // columns. Only tm_src.ghost goes, with a warning; other.ghost stays since this source says
  // nothing about another table.
  auto kept = filterValidMappings(run.step(), *ts.ColumnMappings, source, logging::Logger(logs));
  EXPECT_EQ(logs->Starting("WARN"), std::vector<std::string>{"WARN transfer schema references non-existent column, "
                                                             "skipping mapping table=\"tm_src\" column=\"ghost\" "
                                                             "target_type=\"integer\""});
  std::vector<std::string> names;
  for (const auto& m : kept) names.push_back(m.TableName + "." + m.ColumnName);
  EXPECT_EQ(names, (std::vector<std::string>{"tm_src.label", "tm_src.secret", "tm_src.code", "other.ghost"}));
  names.clear();
  // The projection moves each mapping to its target name: label becomes title, and the mapping of
  // the omitted secret disappears. A column the plan does not change keeps its name.
  for (const auto& m : projectTypeMappings(kept, **plan)) names.push_back(m.ColumnName + " " + m.TargetType);
  EXPECT_EQ(names, (std::vector<std::string>{"title text", "code char(3)", "ghost integer"}));

  // Receives the unfiltered mappings, tm_src.ghost included, together with the transformed target
  // schema, so the filtering and projection must also happen inside this call.
  CVX_ASSERT_OK(
      ensureDestinationTable(run.step(), Context(), source, *(*plan)->TargetSchema, &ts, plan->get(), run.result));
  std::string types;
  auto read = run.pin
                  ->QueryRow(Context(),
                             "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) FROM "
                             "information_schema.columns WHERE table_name = 'tm_src'")
                  .scan(&types);
  CVX_ASSERT_OK(read);
  // The catalogue reports char(3) as "character", without its length. The renamed column has the
  // mapped type, and neither secret nor ghost was created.
  EXPECT_EQ(types, "id integer, title text, code character");
}

TEST(DestinationTable, OracleListsTheForeignKeysOfOtherOwnersAndTablesOutsideTheRun) {
  auto script = std::make_shared<sqlscript::Script>();
  sqlscript::Install("dest-oracle", script);
  std::shared_ptr<driver::Driver> drv =
      driver::newOracleDriver(driver::odbcEngineSource{.sqlDriver = "script", .dsn = "dest-oracle"});
  driver::ConnectionConfig cfg;
  // The connection's user differs from the owner of the table, so a lookup that used the login as
  // owner would show in the bound values below.
  cfg.Username = "scott";
  cfg.Database = "ORCLPDB1";
  CVX_ASSERT_OK(drv->Connect(Context(), cfg));
  script->handle([](const sqlscript::Call& c) -> std::optional<sqlscript::Response> {
    // Answers only the query for referencing tables; the handler declines everything else. Of its
    // two rows, App.LINES is in the plan and AUDIT.ORDERS_LOG is not.
    if (c.text.find("FROM all_constraints c JOIN all_constraints p") == std::string::npos) return std::nullopt;
    return sqlscript::Response::rows_of({"owner", "table_name", "kind"},
                                        {{"App", "LINES", "table"}, {"AUDIT", "ORDERS_LOG", "table"}});
  });
  auto pin = PinnedConn::Acquire(Context(), *drv);
  ASSERT_TRUE(pin) << pin.error().text();
  script->clear_calls();
  auto orders = testing::refFor("oracle", "ORDERS");
  std::vector<target::ObjectRef> plan{orders, testing::refFor("oracle", "LINES")};
  auto outside = OutsideDependents(Context(), **pin, orders, plan);
  // The planned table is taken out of the list, and the remaining one is named with its owner
  // because it may live in another schema.
  EXPECT_THAT(outside, IsOkAndHolds(std::vector<std::string>{"AUDIT.ORDERS_LOG"}));
  auto calls = script->calls();
  bool asked = false;
  for (const auto& c : calls) {
    // Only queries are examined; other kinds of calls on the connection carry no such arguments.
    if (c.kind != sqlscript::Call::Kind::Query) continue;
    asked = true;
    EXPECT_EQ(c.text.find(":1"), std::string::npos) << "markers reach the driver as ?: " << c.text;
    ASSERT_EQ(c.args.size(), 2u);
    // The owner and the table are bound as values, in this order and with their case unchanged.
    EXPECT_EQ(sql::to_string(c.args[0].value), "App");
    EXPECT_EQ(sql::to_string(c.args[1].value), "ORDERS");
  }
  // Without this check the loop would also pass if no query had been sent at all.
  EXPECT_TRUE(asked);
  // Runs the same search again and turns a non-empty list into the error that stops the drop.
  auto r = CheckOutsideDependents(Context(), **pin, orders, plan);
  EXPECT_THAT(
      r,
      ErrorText(std::string("table ORDERS is referenced by tables this transfer does not recreate: AUDIT.ORDERS_LOG")));
  // The connection is given up before its driver is closed.
  pin->reset();
  (void)drv->Close();  // teardown
}

}  // namespace
}  // namespace cvx::transfer
