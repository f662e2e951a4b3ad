// The foreign keys after the load on the real engines: keys added to loaded tables, refusals of the
// destination and of the MySQL precheck turned into notes, findings and one summary error, and SQLite's
// check of the loaded rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/format.hpp"
#include "support/matchers.hpp"
#include "transfer/dest_fixture.hpp"
#include "transfer/forwarding_driver.hpp"
#include "transfer/migration/detail/foreign_keys.hpp"
#include "transfer/migration/fk_fixture.hpp"

namespace cvx::transfer {
namespace {

using testing::codesOf;
using ::testing::ElementsAre;
using testing::fkey;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::resultOf;
using ::testing::StartsWith;
using testing::tableWith;

// The real adapter, keeping every statement handed to ExecSQL; `beforeExec` runs first with the statement's
// position (from 1).
class StatementLog final : public testing::ForwardingDriver {
 public:
  using ForwardingDriver::ForwardingDriver;
  std::vector<std::string> statements;
  std::function<void(int)> beforeExec;

  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override {
    statements.emplace_back(statement);
    if (beforeExec) beforeExec(static_cast<int>(statements.size()));
    return inner_->ExecSQL(ctx, statement);
  }
  Result<void> Close() override { return {}; }  // the engine stays the test program's
};

// A migration over the engine (unbound unless the test binds it), with its statements and log lines kept.
struct Finalize {
  std::shared_ptr<StatementLog> log;
  std::shared_ptr<testing::LogCapture> lines = std::make_shared<testing::LogCapture>();
  FullMigration m;
  MigrationReport report;
  TableOptionsMap options;

  explicit Finalize(const testing::Engine& e) : log(std::make_shared<StatementLog>(e.drv)) {
    m.Tables.DestDriver = log;
    m.Config.Target.SGBDType = e.name;
    m.Tables.Logger = logging::Logger(lines);
  }
  // Tables with their result status; all replace-mode unless listed in `append`.
  void results(std::vector<std::pair<std::string, std::string_view>> tables, std::vector<std::string> append = {}) {
    for (auto& [name, status] : tables) {
      report.TableResults.push_back(resultOf(name, status));
      options[name].CreateTable = std::find(append.begin(), append.end(), name) == append.end();
    }
  }
  Result<void> apply(const std::vector<driver::TableSchema>& tables, const Context& ctx = Context()) {
    return m.foreignKeyStep().apply(ctx, tables, options, report);
  }
  const TableResult& result(std::string_view table) const {
    for (const auto& r : report.TableResults)
      if (r.TableName == table) return r;
    ADD_FAILURE() << "no result for " << table;
    static const TableResult none;
    return none;
  }
};

using testing::q;

// Three tables under `prefix`: a parent with ids 1 and 2 and two children pointing at `childValues`.
void parentAndChildren(const testing::Engine& e, const std::string& prefix,
                       const std::map<std::string, std::vector<int>>& children) {
  const std::string parent = q(e, prefix + "_PARENT"), id = q(e, "ID"), ref = q(e, "PARENT_ID");
  e.exec({"CREATE TABLE " + parent + " (" + id + " INTEGER NOT NULL PRIMARY KEY)",
          "INSERT INTO " + parent + " (" + id + ") VALUES (1)", "INSERT INTO " + parent + " (" + id + ") VALUES (2)"});
  for (const auto& [child, values] : children) {
    const std::string table = q(e, prefix + "_" + child);
    e.exec({"CREATE TABLE " + table + " (" + id + " INTEGER NOT NULL PRIMARY KEY, " + ref + " INTEGER)"});
    int row = 0;
    for (int v : values)
      e.exec({"INSERT INTO " + table + " (" + id + ", " + ref + ") VALUES (" + std::to_string(++row) + ", " +
              std::to_string(v) + ")"});
  }
}

driver::ForeignKeyInfo parentKey(const std::string& prefix, const std::string& child) {
  std::string name = prefix + "_" + child;
  for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return fkey("fk_" + name, prefix + "_" + child, {"PARENT_ID"}, prefix + "_PARENT", {"ID"});
}

// A row without a parent is refused once the key is there.
void expectEnforced(const testing::Engine& e, const std::string& table) {
  auto r = e.drv->ExecSQL(
      Context(), "INSERT INTO " + q(e, table) + " (" + q(e, "ID") + ", " + q(e, "PARENT_ID") + ") VALUES (1000, 777)");
  EXPECT_FALSE(r.has_value()) << table << " accepts an orphan row";
}

TEST(ForeignKeysAfterLoad, AddedToLoadedTablesAndRefusalsBecomeFindings) {
  for (const std::string engine : {"postgresql", "mariadb", "firebird"}) {
    SCOPED_TRACE(engine);
    NEED_ENGINE(engine, e);
    const std::string p = "FA";
    parentAndChildren(*e, p, {{"GOOD", {1, 2, 2}}, {"BAD", {1, 99}}, {"APPEND", {99}}, {"FAILED", {99}}});
    Finalize f(*e);
    f.results({{"FA_PARENT", TableStatus::Completed},
               {"FA_GOOD", TableStatus::Completed},
               {"FA_BAD", TableStatus::Completed},
               {"FA_APPEND", TableStatus::Completed},
               {"FA_FAILED", TableStatus::Failed}},
              {"FA_APPEND"});
    driver::ForeignKeyInfo bad = parentKey(p, "BAD");
    bad.OnDelete = "CASCADE";
    std::vector<driver::TableSchema> tables = {
        tableWith("FA_PARENT", {}), tableWith("FA_GOOD", {parentKey(p, "GOOD")}), tableWith("FA_BAD", {bad}),
        tableWith("FA_APPEND", {parentKey(p, "APPEND")}), tableWith("FA_FAILED", {parentKey(p, "FAILED")})};

    auto applied = f.apply(tables);
    ASSERT_FALSE(applied.has_value());
    EXPECT_THAT(applied.error().text(), StartsWith("1 contrainte(s) FK non appliquée(s): FK FA_BAD: "));
    ASSERT_EQ(f.log->statements.size(), 2u) << ::testing::PrintToString(f.log->statements);
    EXPECT_THAT(f.log->statements[0], HasSubstr("fk_fa_good"));
    EXPECT_THAT(f.log->statements[1], HasSubstr("fk_fa_bad"));
    expectEnforced(*e, "FA_GOOD");

    const TableResult& r = f.result("FA_BAD");
    const std::string message =
        "Relation « FA_BAD (PARENT_ID) → FA_PARENT (ID) » non créée dans la destination : elle a été refusée à sa "
        "création, le plus souvent parce que des lignes de la table n'ont pas de parent correspondant. Les données "
        "sont transférées ; corrigez les lignes concernées puis créez la relation.";
    EXPECT_THAT(r.Errors, ElementsAre(BatchError{.RowRange = "foreign keys", .Error = message}));
    ASSERT_EQ(r.Findings.size(), 1u);
    EXPECT_EQ(r.Findings[0].Kind, "foreign_key_failed");
    EXPECT_EQ(r.Findings[0].Message, message);
    EXPECT_EQ(json::dump(r.Findings[0].to_json()["details"]),
              R"({"child_table":"FA_BAD","columns":["PARENT_ID"],"key_name":"fk_fa_bad","namespace":"",)"
              R"("on_delete":"CASCADE","on_update":"","reason_codes":["engine_refused"],)"
              R"("referenced_columns":["ID"],"referenced_table":"FA_PARENT"})");
    for (const char* quiet : {"FA_GOOD", "FA_APPEND", "FA_FAILED"}) {
      EXPECT_THAT(f.result(quiet).Findings, IsEmpty()) << quiet;
      EXPECT_THAT(f.result(quiet).Errors, IsEmpty()) << quiet;
    }
    auto warned = f.lines->Starting("WARN foreign key refused by the destination table=\"FA_BAD\" error=");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_THAT(warned[0], HasSubstr("local_only=true"));
  }
}

TEST(ForeignKeysAfterLoad, MySQLPrecheckKeepsTheKeyBackWithItsReasons) {
  NEED_ENGINE("mariadb", e);
  e->exec({"CREATE TABLE PC_PARENT (ID BIGINT PRIMARY KEY)", "CREATE TABLE PC_OTHER (ID INT PRIMARY KEY)",
           "CREATE TABLE PC_CHILD (ID INT PRIMARY KEY, PARENT_ID INT, OTHER_ID INT)",
           "CREATE TABLE PC_ORPHANS (ID INT PRIMARY KEY, OTHER_ID INT)", "INSERT INTO PC_ORPHANS VALUES (1, 5)"});
  auto dest = target::NewResolvedDestination("mariadb", e->ns(), "catalog", e->ns(), "explicit", "require_existing");
  ASSERT_TRUE(dest) << dest.error().text();
  Finalize f(*e);
  // Source names in lower case, destination names in upper case.
  f.m.Config = testing::boundConfig(
      "mariadb", *dest,
      {{"pc_parent", "PC_PARENT"}, {"pc_other", "PC_OTHER"}, {"pc_child", "PC_CHILD"}, {"pc_orphans", "PC_ORPHANS"}});
  f.results({{"pc_parent", TableStatus::Completed},
             {"pc_other", TableStatus::Completed},
             {"pc_child", TableStatus::Completed},
             {"pc_orphans", TableStatus::Completed}});
  driver::ForeignKeyInfo narrow = fkey("fk_pc_parent", "pc_child", {"PARENT_ID"}, "pc_parent", {"ID"});
  narrow.OnUpdate = "CASCADE";
  std::vector<driver::TableSchema> tables = {
      tableWith("pc_child", {narrow, fkey("fk_pc_other", "pc_child", {"OTHER_ID"}, "pc_other", {"ID"})}),
      tableWith("pc_orphans", {fkey("fk_pc_orphans", "pc_orphans", {"OTHER_ID"}, "pc_other", {"ID"})})};

  auto applied = f.apply(tables);
  const std::string refusal =
      "Relation « PC_CHILD (PARENT_ID) → PC_PARENT (ID) » non créée dans la destination : « PC_CHILD.PARENT_ID » est "
      "de type int et « PC_PARENT.ID » de type bigint : la destination exige le même type entier (taille et signe). "
      "Les données sont transférées ; pour ajouter la relation, alignez les deux colonnes dans la destination puis "
      "créez la clé étrangère.";
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied.error().text(),
              StartsWith("2 contrainte(s) FK non appliquée(s): " + refusal + "; FK pc_orphans: "));

  // Only the keys that passed went out, qualified with the namespace.
  const std::string db = "`" + e->ns() + "`";
  EXPECT_THAT(f.log->statements,
              ElementsAre("ALTER TABLE " + db +
                              ".`PC_CHILD` ADD CONSTRAINT `fk_pc_other` FOREIGN KEY (`OTHER_ID`) "
                              "REFERENCES " +
                              db + ".`PC_OTHER` (`ID`)",
                          StartsWith("ALTER TABLE " + db + ".`PC_ORPHANS` ADD CONSTRAINT `fk_pc_orphans`")));

  const TableResult& child = f.result("pc_child");
  EXPECT_THAT(child.Errors, ElementsAre(BatchError{.RowRange = "foreign keys", .Error = refusal}));
  ASSERT_EQ(child.Findings.size(), 1u);
  EXPECT_EQ(child.Findings[0].Kind, "foreign_key_refused");
  EXPECT_EQ(child.Findings[0].Severity, "action_required");
  EXPECT_EQ(child.Findings[0].Status, "open");
  EXPECT_EQ(json::dump(child.Findings[0].to_json()["details"]),
            R"({"child_table":"PC_CHILD","columns":["PARENT_ID"],"key_name":"fk_pc_parent","namespace":")" + e->ns() +
                R"(","on_delete":"","on_update":"CASCADE","reason_codes":["integer_mismatch"],)"
                R"("referenced_columns":["ID"],"referenced_table":"PC_PARENT"})");

  const TableResult& orphans = f.result("pc_orphans");
  ASSERT_EQ(orphans.Findings.size(), 1u);
  EXPECT_EQ(orphans.Findings[0].Kind, "foreign_key_failed");
  EXPECT_THAT(codesOf(orphans.Findings[0]), ElementsAre("engine_refused"));
  EXPECT_THAT(orphans.Findings[0].Message, StartsWith("Relation « PC_ORPHANS (OTHER_ID) → PC_OTHER (ID) » non créée"));
}

TEST(ForeignKeysAfterLoad, UnboundTablesAndAnUnresolvedNamespaceAreFindingsWithoutStatements) {
  NEED_ENGINE("postgresql", e);
  parentAndChildren(*e, "BD", {{"CHILD", {1}}, {"LOST", {1}}});
  auto dest = target::NewResolvedDestination("postgresql", "db", "schema", "public", "default", "require_existing");
  ASSERT_TRUE(dest) << dest.error().text();
  std::vector<driver::TableSchema> tables = {
      tableWith("BD_CHILD",
                {fkey("fk_bd_out", "BD_CHILD", {"PARENT_ID"}, "BD_OUTSIDE", {"ID"}), parentKey("BD", "CHILD")}),
      tableWith("BD_LOST", {parentKey("BD", "LOST")})};
  {
    Finalize f(*e);
    f.m.Config = testing::boundConfig("postgresql", *dest, {{"BD_PARENT", "BD_PARENT"}, {"BD_CHILD", "BD_CHILD"}});
    f.results({{"BD_PARENT", TableStatus::Completed},
               {"BD_CHILD", TableStatus::Completed},
               {"BD_LOST", TableStatus::Completed}});
    auto applied = f.apply(tables);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().text(),
              R"(2 contrainte(s) FK non appliquée(s): FK "fk_bd_out" on "BD_CHILD" references source table )"
              R"("BD_OUTSIDE" without a sealed target binding; source table "BD_LOST" has no sealed target binding)");
    // The other key of the table is still added.
    ASSERT_EQ(f.log->statements.size(), 1u);
    EXPECT_THAT(f.log->statements[0], HasSubstr("fk_bd_child"));
    expectEnforced(*e, "BD_CHILD");

    const std::string message =
        "Une relation de la table vers une table qui ne fait pas partie de ce transfert n'a pas été créée. Les "
        "données sont transférées ; transférez aussi la table référencée ou créez la relation dans la destination.";
    for (const char* table : {"BD_CHILD", "BD_LOST"}) {
      const TableResult& r = f.result(table);
      EXPECT_THAT(r.Errors, ElementsAre(BatchError{.RowRange = "foreign keys", .Error = message})) << table;
      ASSERT_EQ(r.Findings.size(), 1u) << table;
      EXPECT_EQ(r.Findings[0].Kind, "foreign_key_failed");
      EXPECT_EQ(
          json::dump(r.Findings[0].to_json()["details"]),
          R"({"child_table":")" + std::string(table) + R"(","namespace":"","reason_codes":["table_not_transferred"]})");
    }
    EXPECT_EQ(f.lines->Starting("WARN foreign key could not be prepared issue=").size(), 2u);
    EXPECT_EQ(f.lines
                  ->Starting("WARN foreign key could not be prepared issue=\"source table \\\"BD_LOST\\\" has no "
                             "sealed target binding\" local_only=true")
                  .size(),
              1u);
  }
  {  // a destination whose namespace cannot be read
    Finalize f(*e);
    f.m.Config.ResolvedDestination = target::ResolvedDestination{};
    f.results({{"BD_CHILD", TableStatus::Completed}});
    auto applied = f.apply({tables[0]});
    ASSERT_FALSE(applied.has_value());
    EXPECT_THAT(applied.error().text(),
                StartsWith("1 contrainte(s) FK non appliquée(s): FK BD_CHILD: resolve destination namespace: "));
    EXPECT_THAT(f.log->statements, IsEmpty());
    const TableResult& r = f.result("BD_CHILD");
    ASSERT_EQ(r.Findings.size(), 1u);
    EXPECT_EQ(r.Findings[0].Message,
              "Les relations de la table n'ont pas été créées : le schéma de destination n'a pas pu être déterminé. "
              "Les données sont transférées.");
    EXPECT_EQ(json::dump(r.Findings[0].to_json()["details"]),
              R"({"child_table":"BD_CHILD","namespace":"","reason_codes":["destination_unresolved"]})");
  }
}

TEST(ForeignKeysAfterLoad, OneToOneWhoseUniqueIsRefusedAfterTheKeyWasAdded) {
  NEED_ENGINE("postgresql", e);
  parentAndChildren(*e, "OO", {{"CHILD", {1, 1}}});
  Finalize f(*e);
  f.results({{"OO_PARENT", TableStatus::Completed}, {"OO_CHILD", TableStatus::Completed}});
  driver::ForeignKeyInfo key = parentKey("OO", "CHILD");
  key.RelationType = "one_to_one";
  auto applied = f.apply({tableWith("OO_CHILD", {key})});
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied.error().text(), StartsWith("1 contrainte(s) FK non appliquée(s): FK OO_CHILD: "));
  ASSERT_EQ(f.log->statements.size(), 2u);
  EXPECT_THAT(f.log->statements[1], HasSubstr("UNIQUE"));
  expectEnforced(*e, "OO_CHILD");
  const TableResult& r = f.result("OO_CHILD");
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_THAT(codesOf(r.Findings[0]), ElementsAre("engine_refused"));
  EXPECT_EQ(r.Errors.size(), 1u);
}

TEST(ForeignKeysAfterLoad, AKeyToATableMissingAtTheDestinationNamesThatTable) {
  NEED_ENGINE("postgresql", e);
  parentAndChildren(*e, "NP", {{"CHILD", {1}}});
  Finalize f(*e);
  f.results({{"NP_PARENT", TableStatus::Completed}, {"NP_CHILD", TableStatus::Completed}});
  auto applied = f.apply({tableWith("NP_CHILD", {fkey("fk_np_gone", "NP_CHILD", {"PARENT_ID"}, "NP_GONE", {"ID"})})});
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied.error().text(), HasSubstr("42P01"));
  const TableResult& r = f.result("NP_CHILD");
  ASSERT_EQ(r.Findings.size(), 1u);
  EXPECT_EQ(r.Findings[0].Message,
            "Relation « NP_CHILD (PARENT_ID) → NP_GONE (ID) » non créée dans la destination : la table référencée "
            "« NP_GONE » n'existe pas dans la destination. Les données sont transférées ; créez ou transférez la table "
            "référencée puis créez la relation.");
  EXPECT_THAT(codesOf(r.Findings[0]), ElementsAre("engine_refused", "table_missing"));
}

TEST(ForeignKeysAfterLoad, KeysAllAddedLeaveTheReportAsItWas) {
  NEED_ENGINE("postgresql", e);
  parentAndChildren(*e, "OK", {{"ONE", {1}}, {"TWO", {2}}});
  Finalize f(*e);
  f.results({{"OK_ONE", TableStatus::Completed}, {"OK_TWO", TableStatus::Completed}});
  f.report.Errors = {"earlier"};
  auto applied =
      f.apply({tableWith("OK_ONE", {parentKey("OK", "ONE")}), tableWith("OK_TWO", {parentKey("OK", "TWO")})});
  CVX_ASSERT_OK(applied);
  recordForeignKeyApplyError(f.report, std::nullopt, f.m.Tables.logger());
  EXPECT_THAT(f.report.Errors, ElementsAre("earlier"));
  EXPECT_EQ(f.log->statements.size(), 2u);
  for (const char* t : {"OK_ONE", "OK_TWO"}) {
    expectEnforced(*e, t);
    EXPECT_THAT(f.result(t).Findings, IsEmpty());
  }
}

// The context ends while the second statement is under way: its failure is no refusal, and the third key is
// never sent.
TEST(ForeignKeysAfterLoad, AnEndedContextStopsTheKeysWithoutFindings) {
  NEED_ENGINE("postgresql", e);
  parentAndChildren(*e, "CX", {{"A", {1}}, {"B", {99}}, {"C", {1}}});
  Finalize f(*e);
  f.results({{"CX_A", TableStatus::Completed}, {"CX_B", TableStatus::Completed}, {"CX_C", TableStatus::Completed}});
  auto [ctx, cancel] = with_cancel(Context());
  f.log->beforeExec = [&](int n) {
    if (n == 2) cancel();
  };
  auto applied = f.apply({tableWith("CX_A", {parentKey("CX", "A")}), tableWith("CX_B", {parentKey("CX", "B")}),
                          tableWith("CX_C", {parentKey("CX", "C")})},
                         ctx);
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied, ErrorIs(Canceled()));
  EXPECT_EQ(f.log->statements.size(), 2u);
  for (const auto& r : f.report.TableResults) {
    EXPECT_THAT(r.Findings, IsEmpty()) << r.TableName;
    EXPECT_THAT(r.Errors, IsEmpty()) << r.TableName;
  }
  EXPECT_THAT(f.lines->Starting("WARN"), IsEmpty());
}

// ---- SQLite: the loaded rows are checked, no statement is sent ----

struct SQLiteFile {
  std::filesystem::path dir;
  std::shared_ptr<driver::Driver> drv;

  SQLiteFile() {
    char tmpl[] = "/tmp/cvx_fk_XXXXXX";
    if (!::mkdtemp(tmpl)) ADD_FAILURE() << "mkdtemp " << tmpl;
    dir = tmpl;
    drv = std::move(*driver::NewDriver("sqlite"));
    driver::ConnectionConfig cfg;
    cfg.SGBDType = "sqlite";
    cfg.Database = (dir / "db.sqlite").string();
    if (auto r = drv->Connect(Context(), cfg); !r) ADD_FAILURE() << r.error().text();
  }
  ~SQLiteFile() {
    (void)drv->Close();  // teardown
    std::filesystem::remove_all(dir);
  }
  // A parent with row 1 and a child holding `orphans` rows without a parent and one row with it; loaded with
  // enforcement off on the pool's only connection.
  void load(int orphans) {
    std::vector<std::string> s = {
        "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id))",
        "INSERT INTO parent VALUES (1)", "INSERT INTO child VALUES (1000, 1)", "PRAGMA foreign_keys = OFF"};
    for (int i = 1; i <= orphans; ++i) s.push_back(cvx::sprintf("INSERT INTO child VALUES (%d, %d)", i, 100 + i));
    s.push_back("PRAGMA foreign_keys = ON");
    for (const auto& stmt : s)
      if (auto r = drv->ExecSQL(Context(), stmt); !r) ADD_FAILURE() << stmt << ": " << r.error().text();
  }
};

TEST(ForeignKeysAfterLoad, SQLiteChecksTheLoadedRowsAndSendsNothing) {
  struct Case {
    int orphans;
    std::string error;  // empty: no violation
  };
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += cvx::sprintf("%stable=child rowid=%d parent=parent fk=0", i > 1 ? "; " : "", i);
  const std::vector<Case> cases = {
      {0, ""},
      {3,
       "SQLite foreign_key_check found 3 violation(s): table=child rowid=1 parent=parent fk=0; table=child rowid=2 "
       "parent=parent fk=0; table=child rowid=3 parent=parent fk=0"},
      {25, "SQLite foreign_key_check found 25 violation(s): " + ten},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.orphans);
    SQLiteFile file;
    file.load(tc.orphans);
    auto log = std::make_shared<StatementLog>(file.drv);
    FullMigration m;
    m.Tables.DestDriver = log;
    m.Config.Target.SGBDType = "sqlite";
    MigrationReport report;
    report.TableResults = {resultOf("parent"), resultOf("child")};
    TableOptionsMap options{{"parent", {.CreateTable = true}}, {"child", {.CreateTable = true}}};
    std::vector<driver::TableSchema> tables = {
        tableWith("child", {fkey("fk", "child", {"parent_id"}, "parent", {"id"})})};
    auto checked = m.foreignKeyStep().apply(Context(), tables, options, report);
    if (tc.error.empty()) CVX_EXPECT_OK(checked);
    else EXPECT_THAT(checked, ErrorText(tc.error));
    EXPECT_THAT(log->statements, IsEmpty());
    EXPECT_THAT(report.TableResults[1].Findings, IsEmpty());
    // The row set was given back: the pool's only connection serves the next statement at once.
    auto [ctx, cancel] = with_timeout(Context(), std::chrono::seconds(5));
    CVX_EXPECT_OK(file.drv->ExecSQL(ctx, "INSERT INTO parent VALUES (2)"));
  }
}

}  // namespace
}  // namespace cvx::transfer
