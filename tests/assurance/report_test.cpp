// The per-table preflight report: findings, statuses and verdicts over small schemas, the type families,
// the foreign-key suggestions and the report's JSON.
#include <gtest/gtest.h>

#include "assurance/report.hpp"
#include "base/json.hpp"

namespace cvx::assurance {
namespace {

// Builds table schemas by hand, runs the preflight and foreign-key code over them, and compares
// the outcome with expected values, so no database is involved. Small builders make columns,
// tables and a destination, and two flatteners turn findings and column diffs into strings that
// compare and print easily. One table-driven test crosses destination shapes with create and
// append mode; the others check how verdicts escalate, how types are matched, which foreign keys
// are suggested, and the exact JSON. Each test builds its own data, so they can run in any order.
driver::ColumnInfo col(const char* name, const char* type, bool nullable, bool key = false, std::int64_t length = 0,
                       std::int64_t precision = 0, std::int64_t scale = 0) {
  driver::ColumnInfo c;
  c.Name = name;
  c.DataType = type;
  c.IsNullable = nullable;
  c.IsPrimaryKey = key;
  c.MaxLength = length;
  c.Precision = precision;
  c.Scale = scale;
  return c;
}

// Sets only the name and columns. ForeignKeys stays unset, and the foreign-key test relies on that
// to see whether an inferred key was added.
driver::TableSchema table(const char* name, std::vector<driver::ColumnInfo> cols) {
  driver::TableSchema t;
  t.Name = name;
  t.Columns = std::move(cols);
  return t;
}

// The "shop" catalog given here is what qualifies the table in the generated DDL, as in
// `shop`.`Clients` in the JSON test.
target::ResolvedDestination mysqlDestination() {
  return target::NewResolvedDestination(target::Dialect("mysql"), "shop", target::NamespaceKind("catalog"), "shop",
                                        target::SelectionMode("explicit"), target::CreatePolicy("require_existing"))
      .value();
}

// "code" or "code:column" per finding, in order.
std::vector<std::string> codes(const PreflightReport& r) {
  std::vector<std::string> out;
  for (const Finding& f : r.Findings) out.push_back(f.Column.empty() ? f.Code : f.Code + ":" + f.Column);
  return out;
}

// Flattens each column as "name=target type/status", for example "Id=bigint/compatible". The name
// keeps the source spelling. When the target lacks the column, the type shown is the one the
// source type maps to, such as VARCHAR(100).
std::vector<std::string> diffs(const TableReport& t) {
  std::vector<std::string> out;
  for (const ColumnDiff& d : t.Columns) out.push_back(d.Name + "=" + d.TargetType + "/" + d.Status.str());
  return out;
}

TEST(PreflightReport, CasesOverSmallSchemas) {
  // Source: Clients(Id INT key, Name VARCHAR(100) nullable), optionally Amount, a decimal of unknown precision.
  auto source = [](bool withAmount) {
    // The length travels in MaxLength, not in the type text: "varchar" with 100 is expected to map
    // to VARCHAR(100).
    std::vector<driver::ColumnInfo> c = {col("Id", "int", false, true), col("Name", "varchar", true, false, 100)};
    // Precision and scale stay 0, which counts as unknown. The mapping then falls back to
    // DECIMAL(65,30).
    if (withAmount) c.push_back(col("Amount", "decimal", true));
    return table("Clients", c);
  };
  using Dest = std::optional<driver::TableSchema>;
  // An empty optional means no entry is put in the destination map, so the table does not exist on
  // the target.
  const Dest absent;
  // Names differ from the source in case only and must still match. The length sits inside the
  // type text here, unlike in the source column.
  const Dest same = table("clients", {col("ID", "int", false, true), col("NAME", "varchar(100)", true)});
  // The bare "varchar" has its limit in MaxLength, so 50 against the source's 100 must be found
  // from there. The bigint key is wider than INT and raises nothing.
  const Dest narrower = table("clients", {col("id", "bigint", false, true), col("name", "varchar", true, false, 50)});
  const Dest wider = table("clients", {col("id", "bigint", false, true), col("name", "varchar(255)", true)});
  // smallint belongs with the integers, so the column stays compatible, but it holds less than INT
  // and earns a warning in append mode.
  const Dest narrowInt = table("clients", {col("id", "smallint", false, true), col("name", "varchar(100)", true)});
  const Dest incompatible = table("clients", {col("id", "int", false, true), col("name", "int", true)});
  const Dest missing = table("clients", {col("id", "int", false, true)});
  // The key is nullable here and not in the source. That yields a warning while the column and
  // table statuses remain "compatible".
  const Dest nullability = table("clients", {col("id", "int", true, true), col("name", "varchar(100)", true)});
  // Two outcomes in one table: text does not match VARCHAR(100), while decimal(10,2) matches
  // DECIMAL(65,30) by kind but is narrower.
  const Dest withAmount = table(
      "clients", {col("id", "int", false, true), col("name", "text", true), col("amount", "decimal(10,2)", true)});

  // Inputs come first, then the expected results. "create" false means append mode, "resolved"
  // false passes no destination, and "status" is the table's own status, separate from the
  // report's verdict.
  struct Case {
    const char* what;
    bool withAmount;
    Dest dest;
    bool create;
    bool resolved;
    const char* verdict;
    const char* status;
    std::vector<std::string> findings;
    std::vector<std::string> columns;
  };
  // The mode decides what matters. Creating over an existing table gives one replacement warning
  // and silences missing, incompatible and narrower columns, though the diffs still show them; a
  // nullability difference is reported in both modes. Appending blocks on a missing table or on a
  // missing or incompatible column, and only warns on a narrower one. The unknown-precision
  // warning appears only when creating. Findings are compared in order, so table-level ones
  // precede column ones, which follow the source's column order.
  const std::vector<Case> cases = {
      {"no destination",
       false,
       absent,
       true,
       false,
       "blocked",
       "create",
       {"ddl_generation_failed"},
       {"Id=INT/missing_on_target", "Name=VARCHAR(100)/missing_on_target"}},
      {"create, present, compatible",
       false,
       same,
       true,
       true,
       "warning",
       "compatible",
       {"target_table_replaced"},
       {"Id=int/compatible", "Name=varchar(100)/compatible"}},
      {"append, present, compatible",
       false,
       same,
       false,
       true,
       "ready",
       "compatible",
       {},
       {"Id=int/compatible", "Name=varchar(100)/compatible"}},
      {"create, present, incompatible",
       false,
       incompatible,
       true,
       true,
       "warning",
       "different",
       {"target_table_replaced"},
       {"Id=int/compatible", "Name=int/different"}},
      {"append, present, incompatible",
       false,
       incompatible,
       false,
       true,
       "blocked",
       "different",
       {"target_column_incompatible:Name"},
       {"Id=int/compatible", "Name=int/different"}},
      {"append, column missing",
       false,
       missing,
       false,
       true,
       "blocked",
       "different",
       {"target_column_missing:Name"},
       {"Id=int/compatible", "Name=VARCHAR(100)/missing_on_target"}},
      {"create, column missing",
       false,
       missing,
       true,
       true,
       "warning",
       "different",
       {"target_table_replaced"},
       {"Id=int/compatible", "Name=VARCHAR(100)/missing_on_target"}},
      {"append, absent",
       false,
       absent,
       false,
       true,
       "blocked",
       "create",
       {"target_table_missing"},
       {"Id=INT/missing_on_target", "Name=VARCHAR(100)/missing_on_target"}},
      {"create, absent",
       false,
       absent,
       true,
       true,
       "ready",
       "create",
       {},
       {"Id=INT/missing_on_target", "Name=VARCHAR(100)/missing_on_target"}},
      {"append, nullability",
       false,
       nullability,
       false,
       true,
       "warning",
       "compatible",
       {"target_nullability_differs:Id"},
       {"Id=int/compatible", "Name=varchar(100)/compatible"}},
      {"create, nullability",
       false,
       nullability,
       true,
       true,
       "warning",
       "compatible",
       {"target_table_replaced", "target_nullability_differs:Id"},
       {"Id=int/compatible", "Name=varchar(100)/compatible"}},
      {"append, narrower length (catalogue length)",
       false,
       narrower,
       false,
       true,
       "warning",
       "compatible",
       {"target_column_narrower:Name"},
       {"Id=bigint/compatible", "Name=varchar/compatible"}},
      {"create, narrower not reported",
       false,
       narrower,
       true,
       true,
       "warning",
       "compatible",
       {"target_table_replaced"},
       {"Id=bigint/compatible", "Name=varchar/compatible"}},
      {"append, wider",
       false,
       wider,
       false,
       true,
       "ready",
       "compatible",
       {},
       {"Id=bigint/compatible", "Name=varchar(255)/compatible"}},
      {"append, narrower integer",
       false,
       narrowInt,
       false,
       true,
       "warning",
       "compatible",
       {"target_column_narrower:Id"},
       {"Id=smallint/compatible", "Name=varchar(100)/compatible"}},
      {"create, absent, unknown precision",
       true,
       absent,
       true,
       true,
       "warning",
       "create",
       {"source_precision_unknown:Amount"},
       {"Id=INT/missing_on_target", "Name=VARCHAR(100)/missing_on_target", "Amount=DECIMAL(65,30)/missing_on_target"}},
      {"append, absent, unknown precision",
       true,
       absent,
       false,
       true,
       "blocked",
       "create",
       {"target_table_missing"},
       {"Id=INT/missing_on_target", "Name=VARCHAR(100)/missing_on_target", "Amount=DECIMAL(65,30)/missing_on_target"}},
      {"create, present: precision warning in column order",
       true,
       withAmount,
       true,
       true,
       "warning",
       "different",
       {"target_table_replaced", "source_precision_unknown:Amount"},
       {"Id=int/compatible", "Name=text/different", "Amount=decimal(10,2)/compatible"}},
      {"append, present, decimal narrower than the fallback",
       true,
       withAmount,
       false,
       true,
       "blocked",
       "different",
       {"target_column_incompatible:Name", "target_column_narrower:Amount"},
       {"Id=int/compatible", "Name=text/different", "Amount=decimal(10,2)/compatible"}},
  };
  const target::ResolvedDestination dest = mysqlDestination();
  // A fixed instant fed through the clock argument lets GeneratedAt be compared exactly.
  const Instant fixed = Instant{} + std::chrono::seconds(1);
  for (const Case& c : cases) {
    // Adds the case's label to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.what);
    driver::TableSchema src = source(c.withAmount);
    std::map<std::string, driver::TableSchema> destTables;
    // The map key is lower case while the source table is "Clients", so the lookup has to ignore
    // the source's casing.
    if (c.dest) destTables.emplace("clients", *c.dest);
    // The leading null must be skipped: the report is expected to hold exactly one table.
    const driver::TableSchema* sources[] = {nullptr, &src};
    PreflightReport r = BuildPreflight(sources, destTables, domain::SGBDType("mysql"), c.resolved ? &dest : nullptr,
                                       c.create, [&] { return fixed; });
    EXPECT_EQ(r.Verdict.str(), c.verdict);
    EXPECT_EQ(codes(r), c.findings);
    // Stops the test here if the count is wrong, because the checks below index the first table.
    ASSERT_EQ(r.Tables.size(), 1u);
    EXPECT_EQ(r.Tables[0].Name, "Clients");
    EXPECT_EQ(r.Tables[0].Status.str(), c.status);
    EXPECT_EQ(diffs(r.Tables[0]), c.columns);
    // DDL is present whenever a destination is given, in append mode too, and empty otherwise.
    EXPECT_EQ(r.Tables[0].DDL.empty(), !c.resolved);
    EXPECT_EQ(r.GeneratedAt, fixed);
  }
}

TEST(PreflightReport, FindingsCarryTheirTextsAndEscalate) {
  driver::TableSchema src = table("T", {col("a", "int", true)});
  const driver::TableSchema* sources[] = {&src};
  // Append mode with neither a destination nor a target table, so both blockers are raised: first
  // the DDL failure, then the missing table.
  PreflightReport r = BuildPreflight(sources, {}, domain::SGBDType("mysql"), nullptr, false);
  ASSERT_EQ(r.Findings.size(), 2u);
  // The finding concerns the whole table, so its empty column is left out of the JSON instead of
  // being written as "".
  EXPECT_EQ(r.Findings[0].to_json().dump(),
            json::Json::parse(R"x({"severity":"blocker","code":"ddl_generation_failed",)x"
                              R"x("message":"Impossible de générer le DDL de création","table":"T"})x")
                .dump());
  EXPECT_EQ(r.Findings[1].Message, "La table cible est absente alors que la création est désactivée");

  // A new report starts as "ready", and each finding can only raise the verdict. The last warning
  // comes after a blocker to show that it is stored without lowering "blocked".
  PreflightReport e;
  EXPECT_EQ(e.Verdict.str(), "ready");
  e.addFinding({Severity("warning"), "w", "m", "", ""});
  EXPECT_EQ(e.Verdict.str(), "warning");
  e.addFinding({Severity("blocker"), "b", "m", "", ""});
  EXPECT_EQ(e.Verdict.str(), "blocked");
  e.addFinding({Severity("warning"), "w2", "m", "", ""});
  EXPECT_EQ(e.Verdict.str(), "blocked");
  EXPECT_EQ(e.Findings.size(), 3u);
}

// Types match by family, not by size: VARCHAR(255) accepts varchar(100), and width is judged
// elsewhere. Families are still strict in places, since VARCHAR(50) rejects text and INT rejects
// int unsigned.
TEST(PreflightReport, TypesCompatible) {
  struct Case {
    const char* mapped;
    const char* target;
    bool want;
  };
  const std::vector<Case> cases = {
      {"VARCHAR(255)", "varchar(100)", true},
      {"LONGTEXT", "text", true},
      {"VARCHAR(50)", "text", false},
      {"TINYINT(1)", "tinyint(4)", true},
      {"INT", "bigint", true},
      {"DOUBLE PRECISION", "double  precision", true},
      {" Double\tPrecision ", "DOUBLE PRECISION", true},
      {"BLOB SUB_TYPE TEXT", "blob sub_type 1", false},
      {"BLOB SUB_TYPE TEXT", "blob sub_type text", true},
      {"BLOB", "blob sub_type 0", true},
      {"INT", "int unsigned", false},
      {"TIMESTAMP", "timestamp with time zone", true},
      {"UUID", "uniqueidentifier", true},
      {"JSON", "jsonb", true},
      {"NUMBER(10)", "numeric(12,2)", true},
      {"FLOAT", "int", false},
      {"geometry", "GEOMETRY", true},
      {"geometry", "point", false},
  };
  for (const Case& c : cases) EXPECT_EQ(typesCompatible(c.mapped, c.target), c.want) << c.mapped << " / " << c.target;
  // Outer blanks are trimmed, letters lowered, and a run of spaces and tabs becomes one space; the
  // length in parentheses is kept.
  EXPECT_EQ(normalizeTypeToken("  Character \t Varying(20) "), "character varying(20)");
  // The length is ignored even with a space before it. The result is a family label, which need
  // not be the type's own name.
  EXPECT_EQ(typeFamily("character varying (20)"), "text");
  EXPECT_EQ(typeFamily("blob sub_type"), "binary");
  // A type outside the known families stands as its own family, so it matches only the same
  // normalized text. That is also how geometry accepts GEOMETRY but not point.
  EXPECT_EQ(typeFamily("int unsigned"), "int unsigned");
}

TEST(PreflightReport, ForeignKeySuggestions) {
  driver::TableSchema clients = table("Clients", {col("id", "int", false, true)});
  // client_id has no declared key, so its link to Clients must be inferred from the column name.
  driver::TableSchema orders = table("orders", {col("id", "int", false, true), col("client_id", "int", false)});
  // No table here is called after "parent", so parent_id yields only the key declared below.
  driver::TableSchema nodes = table("Nodes", {col("id", "int", false, true), col("parent_id", "int", true)});
  // A confidence of 0 and an empty relation stand for "not given"; the suggestions are expected to
  // replace them with 1 and "many_to_one".
  auto key = [](const char* name, const char* column, const char* refTable, const char* refColumn, double confidence,
                const char* relation) {
    driver::ForeignKeyInfo fk;
    fk.Name = name;
    fk.Columns = std::vector<std::string>{column};
    fk.ReferencedTable = refTable;
    fk.ReferencedColumns = std::vector<std::string>{refColumn};
    fk.Origin = "catalog";
    fk.Confidence = confidence;
    fk.RelationType = relation;
    return fk;
  };
  nodes.ForeignKeys = std::vector<driver::ForeignKeyInfo>{
      key("fk_parent", "parent_id", "nodes", "id", 0, ""),  // self-table key, kept
      key("fk_self", "ID", "NODES", "Id", 0.5, ""),         // a column referring to itself, dropped
      key("fk_one", "id", "clients", "id", 0.7, "one_to_one"),
  };
  // The pointers are not const because inferred keys are written back into the schemas. The null
  // entry must be skipped.
  driver::TableSchema* sources[] = {&clients, nullptr, &orders, &nodes};
  std::vector<ForeignKeySuggestion> s = SuggestForeignKeys(sources);

  // Suggestions follow the order of the tables, then of the keys within a table: one from orders
  // and two from Nodes, the self-referring column having been dropped.
  ASSERT_EQ(s.size(), 3u);
  // An inferred key is named FK_, then the table and the column, joined by underscores.
  EXPECT_EQ(s[0].Name, "FK_orders_client_id");
  EXPECT_EQ(s[0].TableName, "orders");
  EXPECT_EQ(s[0].Columns, (std::vector<std::string>{"client_id"}));
  EXPECT_EQ(s[0].ReferencedTable, "Clients");
  EXPECT_EQ(s[0].ReferencedColumns, (std::vector<std::string>{"id"}));
  EXPECT_EQ(s[0].Origin, "inferred");
  EXPECT_DOUBLE_EQ(s[0].Confidence, 0.85);  // "client_id" names Clients by a variant, not by its own key
  EXPECT_EQ(s[0].RelationType, "many_to_one");
  EXPECT_EQ(s[1].Name, "fk_parent");
  EXPECT_DOUBLE_EQ(s[1].Confidence, 1);
  EXPECT_EQ(s[1].RelationType, "many_to_one");
  EXPECT_EQ(s[2].Name, "fk_one");
  EXPECT_DOUBLE_EQ(s[2].Confidence, 0.7);
  EXPECT_EQ(s[2].RelationType, "one_to_one");
  // The inferred key was added to the schema.
  ASSERT_TRUE(orders.ForeignKeys);
  EXPECT_EQ(orders.ForeignKeys->size(), 1u);

  // Both columns refer to themselves in the same table, yet the result is false: only
  // single-column keys count as self-referential. The next check shows that table and column names
  // are compared without regard to case.
  driver::ForeignKeyInfo twoColumns = key("k", "a", "t", "a", 0, "");
  twoColumns.Columns->push_back("b");
  twoColumns.ReferencedColumns->push_back("b");
  EXPECT_FALSE(isSelfReferentialForeignKey("T", twoColumns));
  EXPECT_TRUE(isSelfReferentialForeignKey("T", key("k", "A", "t", "a", 0, "")));
}

TEST(PreflightReport, GoldenJSON) {
  driver::TableSchema src = table("Clients", {col("Id", "int", false, true), col("Name", "varchar", true, false, 100)});
  std::map<std::string, driver::TableSchema> destTables;
  // The nullable id gives a warning and the absent Name gives a blocker, so the golden text covers
  // both severities.
  destTables.emplace("clients", table("clients", {col("id", "int", true, true)}));
  const driver::TableSchema* sources[] = {&src};
  const target::ResolvedDestination dest = mysqlDestination();
  // These seconds give 2026-12-17T01:02:03, and the 120 milliseconds are printed as .12, without
  // the trailing zero.
  const Instant at = Instant{} + std::chrono::seconds(1797469323) + std::chrono::milliseconds(120);
  PreflightReport r = BuildPreflight(sources, destTables, domain::SGBDType("mysql"), &dest, false, [&] { return at; });
  // A row count of zero must still be written as "source_rows":0, not dropped as empty.
  r.Tables[0].SourceRows = 0;
  // The comparison is on exact text, so key order, accents and DDL line breaks all count.
  // Suggestions that were never set appear as null, and no diagnostics key is written.
  EXPECT_EQ(json::dump(r.to_json()),
            R"x({"generated_at":"2026-12-17T01:02:03.12Z","verdict":"blocked","tables":[{"name":"Clients",)x"
            R"x("status":"different","columns":[{"name":"Id","source_type":"int","target_type":"int",)x"
            R"x("status":"compatible"},{"name":"Name","source_type":"varchar","target_type":"VARCHAR(100)",)x"
            R"x("status":"missing_on_target"}],"ddl":"CREATE TABLE IF NOT EXISTS `shop`.`Clients` (\n  `Id` INT )x"
            R"x(NOT NULL,\n  `Name` VARCHAR(100),\n  PRIMARY KEY (`Id`)\n) DEFAULT CHARACTER SET utf8mb4 COLLATE )x"
            R"x(utf8mb4_unicode_ci","source_rows":0}],"findings":[{"severity":"warning",)x"
            R"x("code":"target_nullability_differs","message":"La nullabilité source et cible diffère )x"
            R"x((métadonnées souvent incomplètes côté HFSQL)","table":"Clients","column":"Id"},)x"
            R"x({"severity":"blocker","code":"target_column_missing","message":"La colonne source n'existe pas dans )x"
            R"x(la table cible","table":"Clients","column":"Name"}],"foreign_key_suggestions":null,)x"
            R"x("orphan_checks":null})x");

  PreflightReport empty;
  empty.GeneratedAt = at;
  // Setting an empty list differs from leaving it unset: the JSON shows [] here and null in the
  // previous report.
  empty.ForeignKeySuggestions.emplace();
  // The step has no column, so that key is omitted from its JSON. Without findings the report
  // writes null, whereas an empty table list is written as [].
  empty.Diagnostics = PreflightDiagnostics{12, {{"ddl", 3}}, {{"compare", "T", "", 2}}};
  EXPECT_EQ(json::dump(empty.to_json()),
            R"x({"generated_at":"2026-12-17T01:02:03.12Z","verdict":"ready","tables":[],"findings":null,)x"
            R"x("foreign_key_suggestions":[],"orphan_checks":null,"diagnostics":{"duration_ms":12,)x"
            R"x("phases_ms":{"ddl":3},"slowest_steps":[{"phase":"compare","table":"T","duration_ms":2}]}})x");
}

}  // namespace
}  // namespace cvx::assurance
