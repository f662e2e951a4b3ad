// The type analysis service over a scripted adapter: the generic path's rows, the HFSQL path with the real
// analyzer, the failures and the result's JSON.
#include "service/type_analysis.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "analyzer/typemap/typemap.hpp"
#include "base/json.hpp"
#include "ddl/types.hpp"
#include "service/fakes.hpp"
#include "support/matchers.hpp"

namespace cvx::service {
namespace {

using testing::Col;
using LogCapture = ::cvx::testing::LogLines;
using testing::Script;
using testing::Table;
using L = std::vector<std::string>;

// Every request carries the model id "m1", which the log and JSON expectations further down look
// for. The tables keep the order given here, and the tests rely on that order for rows and skipped
// tables.
TypeAnalysisRequest request(std::string source, std::string target, std::vector<std::string> tables) {
  TypeAnalysisRequest r;
  r.ModelID = "m1";
  r.Source.SGBDType = domain::SGBDType(source);
  r.TargetSGBD = std::move(target);
  for (auto& t : tables) r.Tables.push_back(domain::ModelTable{.TableName = std::move(t)});
  return r;
}

// The script and the log are shared with the service through pointers, so a test fills in the
// script before `analyze` and reads its counters and the logged lines afterwards.
struct Harness {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();

  // A new service is built for each call over the same script, so counters such as `closes` add up
  // over the calls of one harness.
  Result<TypeAnalysisResult> analyze(const TypeAnalysisRequest& req, const Context& ctx = {}) {
    auto svc = NewTypeAnalysisService(testing::factoryOf(script), logging::Logger(log));
    return svc->Analyze(ctx, req);
  }
  // One table "t" holding the columns, analysed from `source` into `target`.
  ColumnAnalysis one(driver::ColumnInfo col, std::string target, std::string source = "mysql") {
    // `emplace` leaves an existing key alone, so a second call would analyse the previous column
    // if the tables were not cleared below. The clearing comes before the result is checked, so it
    // also happens after a failure.
    script->tables.emplace("t", Table("t", {std::move(col)}));
    auto r = analyze(request(source, target, {"t"}));
    script->tables.clear();
    CVX_EXPECT_OK(r);
    // A failed analysis or an unexpected number of rows gives a default row, so the caller's
    // comparisons fail without an index out of range.
    if (!r || r->Columns.size() != 1) return {};
    return r->Columns[0];
  }
};

TEST(TypeAnalysisRules, ClassesOfSQLTypes) {
  struct Case {
    driver::ColumnInfo col;
    std::string want;
  };
  // Each type is enriched before it is classified, so the numbers in its parentheses count as if
  // the driver had reported them. NUMBER(10,2) has scale 2 and is a decimal, while NUMBER(10) has
  // scale 0 and is an integer. A bare NUMBER stays a decimal until the driver itself reports
  // precision 19 and scale 0. The last case shows that the auto-increment flag wins over a type
  // name nobody knows.
  const std::vector<Case> cases = {
      {Col("a", "int unsigned"), "integer"},
      {Col("a", "unsigned int"), "integer"},
      {Col("a", " TINYINT(1) "), "boolean"},
      {Col("a", "tinyint(4)"), "integer"},
      {Col("a", "NUMBER"), "decimal"},  // precision unknown
      {Col("a", "NUMBER(10,2)"), "decimal"},
      {Col("a", "NUMBER(10)"), "integer"},
      {Col("a", "NUMBER(10,0)"), "integer"},
      {Col("a", "NUMBER", false, false, 0, 19, 0), "integer"},
      {Col("a", "varchar(20)"), "string"},
      {Col("a", "varchar(20)", false, false, 20), "string"},
      {Col("a", "text"), "long_text"},
      {Col("a", "character varying(10)"), "string"},
      {Col("a", "timestamptz"), "unknown"},
      {Col("a", ""), "unknown"},
      {Col("a", "whatever", false, true, 0, 0, 0), "auto_increment"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifySQLType(enrichColumnInfo(c.col)), c.want) << c.col.DataType;
  }
  // The base name is trimmed and lower-cased and loses its parameters and the sign word, but the
  // space inside "double precision" has to stay.
  EXPECT_EQ(normalizedSQLBaseType("  Double Precision(10) Unsigned"), "double precision");
}

TEST(TypeAnalysisRules, TypeParametersAndEnrichment) {
  // The tuple is length, precision and scale. The first number fills both length and precision,
  // because the text alone does not tell which one is meant: (12,4) becomes 12, 12, 4.
  EXPECT_EQ(parseTypeParameters("decimal( 12 , 4 )"), std::make_tuple(12, 12, 4));
  // A parameter that is not a number counts as zero, the same answer as for a type without
  // parentheses.
  EXPECT_EQ(parseTypeParameters("varchar(max)"), std::make_tuple(0, 0, 0));
  // A leading plus is accepted. The second parameter, "x", leaves the scale at 0, and the 3 after
  // it does not move up to take its place.
  EXPECT_EQ(parseTypeParameters("numeric(+8,x,3)"), std::make_tuple(8, 8, 0));
  EXPECT_EQ(parseTypeParameters("int"), std::make_tuple(0, 0, 0));
  EXPECT_EQ(parseTypeParameters("x()(5)"), std::make_tuple(5, 5, 0));  // "()" is no group
  driver::ColumnInfo c = enrichColumnInfo(Col("a", "decimal( 12 , 4 )"));
  EXPECT_EQ(std::make_tuple(c.MaxLength, c.Precision, c.Scale), std::make_tuple(12, 12, 4));
  // With nothing numeric to extract, enrichment must hand the column back unchanged in every
  // field.
  driver::ColumnInfo keep = Col("a", "varchar(max)", false, false, 0, 0, 0);
  EXPECT_EQ(enrichColumnInfo(keep), keep);
  // Values the driver reported win over the type text and only zeros are filled in: length 7 and
  // scale 2 stay, although the text says 12 and 4, and the precision goes from 0 to 12.
  driver::ColumnInfo reported = enrichColumnInfo(Col("a", "decimal(12,4)", false, false, 7, 0, 2));
  EXPECT_EQ(std::make_tuple(reported.MaxLength, reported.Precision, reported.Scale), std::make_tuple(7, 12, 2));
}

TEST(TypeAnalysisRules, RolesAndPercentages) {
  // A foreign key is recognised by a suffix, either "_id" or a camel-case "Id", with something in
  // front of it. The bare suffixes and the upper-case "ID" are therefore no match.
  EXPECT_EQ(detectDriverFieldRole(Col("customer_id", "int")), "fk");
  EXPECT_EQ(detectDriverFieldRole(Col("customerId", "int")), "fk");
  EXPECT_EQ(detectDriverFieldRole(Col("customerID", "int")), "");
  EXPECT_EQ(detectDriverFieldRole(Col("_id", "int")), "");
  EXPECT_EQ(detectDriverFieldRole(Col("Id", "int")), "");
  // The flags come before the name, and auto-increment before primary key: "x_id" would be "fk" by
  // its name but gives "auto" with both flags and "pk" with the key flag alone.
  EXPECT_EQ(detectDriverFieldRole(Col("x_id", "int", true, true)), "auto");
  EXPECT_EQ(detectDriverFieldRole(Col("x_id", "int", true)), "pk");
  struct Pct {
    std::int64_t critical, total, want;
  };
  // The critical share is rounded up before it is taken from 100, so a single critical column
  // stays visible. 1 of 3 is 33.3, rounded to 34, which leaves 66; 1 of 200 is 0.5, rounded to 1,
  // which leaves 99. No columns at all give 100, and more critical columns than the total stop at
  // 0.
  for (const Pct& p : std::vector<Pct>{{1, 3, 66}, {1, 200, 99}, {5, 5, 0}, {0, 7, 100}, {0, 0, 100}, {9, 3, 0}}) {
    EXPECT_EQ(computeCompatibilityPercentage(p.critical, p.total), p.want) << p.critical << "/" << p.total;
  }
  EXPECT_EQ(mapSGBDToTargetDB("neon"), "PostgreSQL");
  EXPECT_EQ(mapSGBDToTargetDB("hfsql"), "MySQL");
  EXPECT_EQ(mapSGBDToTargetDB("Oracle"), "MySQL");  // exact names only
  // A label falls back to the name itself when it is unknown, unlike the target mapping above,
  // which falls back to "MySQL".
  EXPECT_EQ(sgbdLabel("supabase"), "Supabase (PostgreSQL)");
  EXPECT_EQ(sgbdLabel("db2"), "db2");
}

TEST(TypeAnalysisGeneric, RowsPerColumn) {
  struct Case {
    driver::ColumnInfo col;
    std::string target;
    // An empty `problem` means that the message is not checked, whereas an empty `role` is an
    // expectation: the column must have no role.
    std::string cls, severity, problem, role;
    std::string proposed;  // empty: the mapped type
    L alternativesStart;   // the first entries
  };
  // All cases come from a MySQL source, so pairs of rows isolate what the target or the column
  // changes. "numeric" without precision is a warning for MariaDB, where it gets a fixed scale,
  // and only an info for PostgreSQL. A varchar(36) key is proposed as UUID for PostgreSQL and
  // Supabase, but a varchar key of unknown length keeps its mapped type. For Oracle, a NUMBER(10)
  // key is widened to NUMBER(19), while NUMBER(10,2) is no integer and keeps its mapped type.
  const std::vector<Case> cases = {
      {Col("n", "int unsigned"), "postgresql", "integer", "info", "", "", "", {}},
      {Col("flag", "tinyint(1)"),
       "postgresql",
       "boolean",
       "warning",
       "TINYINT(1) MySQL détecté comme booléen probable : vérifiez que les valeurs sont bien 0/1 avant conversion "
       "en BOOLEAN.",
       "",
       "",
       {"BOOLEAN"}},
      {Col("amount", "numeric"),
       "mariadb",
       "decimal",
       "warning",
       "Précision MySQL inconnue pour \"numeric\" : la colonne devient DECIMAL(65,30) côté MariaDB et les "
       "décimales au-delà de l'échelle seront arrondies.",
       "",
       "",
       {}},
      {Col("amount", "numeric"),
       "postgresql",
       "decimal",
       "info",
       "Conversion directe MySQL vers PostgreSQL proposée : NUMERIC.",
       "",
       "",
       {}},
      {Col("id", "varchar(36)", true),
       "postgresql",
       "string",
       "warning",
       "Colonne id détectée comme identifiant (pk) — vérifiez le type proposé par rapport au contenu réel.",
       "pk",
       "UUID",
       {"SERIAL", "BIGSERIAL"}},
      {Col("id", "varchar(36)", true), "supabase", "string", "warning", "", "pk", "UUID", {}},
      {Col("id", "varchar(36)", true), "mysql", "string", "warning", "", "pk", "", {"INT AUTO_INCREMENT"}},
      {Col("id", "varchar", true), "postgresql", "string", "warning", "", "pk", "", {}},
      {Col("id", "int", true, true),
       "postgresql",
       "auto_increment",
       "warning",
       "Identifiant auto-incrémenté MySQL à adapter au mécanisme PostgreSQL.",
       "auto",
       "BIGSERIAL",
       {}},
      {Col("id", "int", true, true), "sqlserver", "auto_increment", "warning", "", "auto", "BIGINT IDENTITY(1,1)", {}},
      {Col("id", "int", true, true), "mysql", "auto_increment", "warning", "", "auto", "BIGINT AUTO_INCREMENT", {}},
      {Col("id", "int", true, true),
       "oracle",
       "auto_increment",
       "warning",
       "",
       "auto",
       "NUMBER(19)",
       {"NUMBER(10)", "NUMBER(19)"}},
      {Col("id", "int", true, true),
       "firebird",
       "auto_increment",
       "warning",
       "",
       "auto",
       "BIGINT",
       {"INTEGER", "BIGINT"}},
      {Col("id", "int", true, true), "sqlite", "auto_increment", "warning", "", "auto", "INTEGER", {"INTEGER"}},
      {Col("id", "int", true), "unknown-engine", "integer", "info", "", "pk", "BIGINT AUTO_INCREMENT", {}},
      {Col("id", "int", true), "hfsql", "integer", "info", "", "pk", "BIGINT AUTO_INCREMENT", {}},
      {Col("id", "NUMBER(10,2)", true), "oracle", "decimal", "info", "", "pk", "", {"NUMBER(10)"}},
      {Col("id", "NUMBER(10)", true), "oracle", "integer", "info", "", "pk", "NUMBER(19)", {}},
      {Col("customerId", "varchar(20)"),
       "postgresql",
       "string",
       "info",
       "Colonne customerId probablement clé étrangère — vérifiez si INTEGER/UUID serait plus adapté que VARCHAR.",
       "fk",
       "",
       {"INTEGER", "BIGINT", "UUID"}},
      {Col("customer_id", "varchar(20)"), "mysql", "string", "info", "", "fk", "", {"INT", "BIGINT", "CHAR(36)"}},
      {Col("customerID", "varchar(20)"), "mysql", "string", "info", "", "", "", {}},
      {Col("customer_id", "int"),
       "mysql",
       "integer",
       "info",
       "Conversion directe MySQL vers MySQL proposée : INT.",
       "fk",
       "",
       {}},
      {Col("loc", "geometry"),
       "postgresql",
       "unknown",
       "critical",
       "Type MySQL \"geometry\" non reconnu — choisissez un type PostgreSQL explicite.",
       "",
       "",
       {}},
      {Col("t", "set('a','b')"), "sqlite", "set", "warning", "", "", "", {}},
  };
  // One harness serves all the cases, which is what lets the count of closed adapters after the
  // loop cover every one of them.
  Harness run;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.col.Name + " " + c.col.DataType + " into " + c.target);
    ColumnAnalysis row = run.one(c.col, c.target);
    // The expected type is computed with the DDL mapping itself, on the enriched column. The test
    // thus demands that the analysis announces what the DDL would create, and follows when that
    // mapping changes.
    const std::string mapped = ddl::MapColumnType(domain::SGBDType(c.target), enrichColumnInfo(c.col));
    EXPECT_EQ(row.TableName, "t");
    EXPECT_EQ(row.SourceType, c.col.DataType);
    EXPECT_EQ(row.Category, c.cls);
    EXPECT_EQ(row.Severity, c.severity);
    if (!c.problem.empty()) {
      EXPECT_EQ(row.Problem, c.problem);
    }
    EXPECT_EQ(row.FieldRole, c.role);
    EXPECT_EQ(row.ProposedType, c.proposed.empty() ? mapped : c.proposed);
    // This has to stop the test when the list is too short, because the next line moves an
    // iterator forward by the expected length.
    ASSERT_GE(row.Alternatives.size(), c.alternativesStart.size());
    EXPECT_EQ(L(row.Alternatives.begin(), row.Alternatives.begin() + c.alternativesStart.size()), c.alternativesStart);
    // The role's suggestions and the type's own are joined in one list, so the same type could
    // turn up twice; removing duplicates must change nothing.
    EXPECT_EQ(uniqueStrings(row.Alternatives), row.Alternatives);
  }
  // Each case makes one analysis, and each analysis must close its adapter exactly once.
  EXPECT_EQ(run.script->closes, static_cast<int>(cases.size()));
}

TEST(TypeAnalysisGeneric, SQLiteColumnsWeighAsTheDDLWillTreatThem) {
  Harness run;
  auto sqlite = [](std::string name, std::string type, bool key = false) {
    driver::ColumnInfo c = Col(std::move(name), std::move(type), key);
    // SQLite derives the affinity from words inside the declared type and looks for TEXT before
    // BLOB, so "BLOB SUB_TYPE TEXT" counts as text although it starts with BLOB.
    c.Affinity = driver::SQLiteAffinity(c.DataType);
    // The cases here need only the integer and text affinities. Any affinity other than INTEGER
    // and BLOB is given "string".
    c.GoType = c.Affinity == "INTEGER" ? "int64" : c.Affinity == "BLOB" ? "[]byte" : "string";
    return c;
  };
  // A type the classes do not know but the DDL maps by its affinity is no longer critical.
  ColumnAnalysis text = run.one(sqlite("title", "BLOB SUB_TYPE TEXT"), "postgresql", "sqlite");
  EXPECT_EQ(text.Severity, "info");
  EXPECT_EQ(text.ProposedType, "TEXT");
  // The same 64-bit integer as the DDL.
  EXPECT_EQ(run.one(sqlite("credit", "INTEGER"), "postgresql", "sqlite").ProposedType, "BIGINT");
  // A text key MariaDB cannot index as mapped weighs as what would fail.
  ColumnAnalysis key = run.one(sqlite("code", "TEXT", true), "mariadb", "sqlite");
  EXPECT_EQ(key.Severity, "critical");
  EXPECT_NE(key.Problem.find("LONGTEXT, que MariaDB ne peut pas indexer"), std::string::npos) << key.Problem;
  // The same text key drops to a warning for PostgreSQL, so the critical result above comes from
  // the target's indexing limit and not from the key being text.
  EXPECT_EQ(run.one(sqlite("code", "TEXT", true), "postgresql", "sqlite").Severity, "warning");
}

TEST(TypeAnalysisGeneric, CountsAndPercentage) {
  Harness run;
  // One column for each severity: geometry is critical, json a warning and int an info.
  run.script->tables.emplace("a", Table("a", {Col("g", "geometry"), Col("n", "int"), Col("j", "json")}));
  // A table without columns still counts as analysed but adds nothing to the total behind the
  // percentage.
  run.script->tables.emplace("b", Table("b", {}));
  auto r = run.analyze(request("postgresql", "mysql", {"a", "b"}));
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->TablesAnalyzed, 2);
  EXPECT_EQ(std::make_tuple(r->CriticalCount, r->WarningCount, r->InfoCount), std::make_tuple(1, 1, 1));
  // One critical column of three: 33.3 is rounded up to 34, which leaves 66.
  EXPECT_EQ(r->CompatibilityPercentage, 66);
}

// customers: an idauto key, a memo, a standard text, an unknown type; orders: a link inferred by name,
// monetary, and a primary-index member that is also a link source.
std::shared_ptr<Script> hfsqlScript(int unknownColumns) {
  auto s = std::make_shared<Script>();
  s->sgbd = "hfsql";
  driver::TableSchema customers =
      Table("customers", {Col("IDCustomer", "IDAUTO8", true), Col("notes", "Mémo texte"), Col("name", "Texte")});
  // The extra columns u0, u1 and so on have a type the analyzer does not know, so each adds one
  // critical row after those of the three fixed columns.
  for (int i = 0; i < unknownColumns; ++i) customers.Columns->push_back(Col("u" + std::to_string(i), "Gadget"));
  customers.Indexes = std::vector<driver::IndexInfo>{
      {.Name = "pk", .Columns = std::vector<std::string>{"IDCustomer"}, .IsUnique = true, .IsPrimary = true}};
  driver::TableSchema orders = Table("orders", {Col("id", "Entier 4", true), Col("customer_id", "Entier 8"),
                                                Col("total", "Monétaire"), Col("Ref", "Binaire")});
  // The index says "ref", the column "Ref" and the foreign key "REF", so the roles come out right
  // only if names are compared without regard to case. As the column is in both, it also shows
  // that "pk" wins over "fk".
  orders.Indexes = std::vector<driver::IndexInfo>{
      {.Name = "pk", .Columns = std::vector<std::string>{"id", "ref"}, .IsUnique = true, .IsPrimary = true}};
  orders.ForeignKeys = std::vector<driver::ForeignKeyInfo>{{.Name = "fk_ref",
                                                            .Columns = std::vector<std::string>{"REF"},
                                                            .ReferencedTable = "refs",
                                                            .ReferencedColumns = std::vector<std::string>{"id"},
                                                            .Origin = "catalog"}};
  s->tables.emplace("customers", customers);
  s->tables.emplace("orders", orders);
  return s;
}

TEST(TypeAnalysisHFSQL, ReportsIncompatibleCategoriesWithRoles) {
  Harness run;
  // The script can be replaced here because `analyze` reads the pointer only when it is called.
  run.script = hfsqlScript(1);
  auto r = run.analyze(request("hfsql", "firebird", {"customers", "orders"}));
  CVX_ASSERT_OK(r);
  L seen;
  for (const auto& c : r->Columns) {
    seen.push_back(c.TableName + "." + c.ColumnName + ":" + c.Category + ":" + c.Severity + ":" + c.FieldRole);
  }
  // Only incompatible columns become rows: `name`, `id` and `customer_id` are missing because
  // their types are compatible. The rows follow the order of the requested tables and, within a
  // table, that of its columns, which the indexes below depend on.
  EXPECT_EQ(seen,
            (L{"customers.IDCustomer:idauto:warning:pk", "customers.notes:memo:warning:",
               "customers.u0:unknown:critical:", "orders.total:monetary:warning:", "orders.Ref:binary:warning:pk"}));
  EXPECT_EQ(r->TablesAnalyzed, 2);
  EXPECT_EQ(std::make_tuple(r->CriticalCount, r->WarningCount, r->InfoCount), std::make_tuple(1, 4, 0));
  // Compatible columns give no row but stay in the total of 8. The integer division 107 / 8 gives
  // 13, the rounded-up share of one column, which leaves 87.
  EXPECT_EQ(r->CompatibilityPercentage, 100 - (100 + 8 - 1) / 8);  // 1 critical of 8 columns
  const ColumnAnalysis& id = r->Columns[0];
  EXPECT_EQ(id.Problem, "L'identifiant automatique HFSQL nécessite un mécanisme auto-incrémenté cible");
  // The analyzer is asked with the display name "Firebird", not with the lower-case "firebird" of
  // the request.
  EXPECT_EQ(id.ProposedType, analyzer::typemap::GetSolution("idauto", "Firebird"));
  EXPECT_EQ(id.Alternatives, (L{"INTEGER", "BIGINT", "INTEGER GENERATED BY DEFAULT AS IDENTITY",
                                "BIGINT GENERATED BY DEFAULT AS IDENTITY"}));
  EXPECT_EQ(r->Columns[1].Alternatives, (L{"BLOB SUB_TYPE TEXT", "VARCHAR(8191)"}));
  EXPECT_EQ(r->Columns[2].Problem, "Type HFSQL « Gadget » inconnu — analyse manuelle requise");
  // For an unknown source type nothing can be narrowed down, so the whole catalog of the target is
  // offered.
  EXPECT_EQ(r->Columns[2].Alternatives, fullTypeCatalog("Firebird"));
}

TEST(TypeAnalysisHFSQL, InferredLinksGiveForeignKeyRoles) {
  Harness run;
  run.script->sgbd = "hfsql";
  driver::TableSchema customer = Table("customer", {Col("IDCustomer", "IDAUTO8", true)});
  (*customer.Columns)[0].GoType = "int64";
  // The link column has the type "Combinaison" so that it gets a row at all; a compatible type
  // such as "Entier 8" would be left out and its role could not be seen. Neither table declares an
  // index or a foreign key, so the roles can come only from names and types.
  driver::TableSchema orders = Table("orders", {Col("customer_id", "Combinaison"), Col("IDOrders", "IDAUTO4")});
  (*orders.Columns)[0].GoType = "int64";
  run.script->tables.emplace("customer", customer);
  run.script->tables.emplace("orders", orders);
  auto r = run.analyze(request("hfsql", "postgresql", {"customer", "orders"}));
  CVX_ASSERT_OK(r);
  L roles;
  for (const auto& c : r->Columns) roles.push_back(c.ColumnName + ":" + c.FieldRole);
  // The link is inferred from the name; an idauto column is "pk" without any index naming it.
  EXPECT_EQ(roles, (L{"IDCustomer:pk", "customer_id:fk", "IDOrders:pk"}));
  // For a link the integer types and UUID come first, ahead of the other suggestions.
  EXPECT_EQ(r->Columns[1].Alternatives, (L{"INTEGER", "BIGINT", "UUID", "SERIAL", "BIGSERIAL", "VARCHAR"}));
}

TEST(TypeAnalysisHFSQL, UnknownTypesWarnListsAtMostTwenty) {
  Harness run;
  // 25 unknown columns are five more than the warning may list, so the cut falls between u19 and
  // u20.
  run.script = hfsqlScript(25);
  auto r = run.analyze(request("hfsql", "mysql", {"customers"}));
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->CriticalCount, 25);
  std::string warn;
  // The scan keeps the last matching line; if none matches, `warn` stays empty and the assertion
  // after the loop stops the test.
  for (const auto& l : run.log->Lines()) {
    if (l.starts_with("WARN type analysis: unknown source types")) warn = l;
  }
  ASSERT_FALSE(warn.empty());
  // The count is the full 25, although only 20 columns are named.
  EXPECT_NE(warn.find("model_id=\"m1\" count=25"), std::string::npos) << warn;
  // The closing quote directly after u19 shows that the list ends there, with nothing appended to
  // mark the cut.
  EXPECT_NE(warn.find("customers.u19=Gadget\""), std::string::npos) << warn;
  EXPECT_EQ(warn.find("u20"), std::string::npos) << warn;
  EXPECT_NE(warn.find("\"customers.u0=Gadget, customers.u1=Gadget"), std::string::npos) << warn;
}

TEST(TypeAnalysisHFSQL, AllCompatibleColumnsGiveNoRows) {
  Harness run;
  run.script->sgbd = "hfsql";
  run.script->tables.emplace("t", Table("t", {Col("a", "Texte"), Col("b", "Date"), Col("c", "Entier 4")}));
  auto r = run.analyze(request("hfsql", "postgresql", {"t"}));
  CVX_ASSERT_OK(r);
  EXPECT_TRUE(r->Columns.empty());
  EXPECT_EQ(r->TablesAnalyzed, 1);
  EXPECT_EQ(r->CompatibilityPercentage, 100);
  // The warning about unknown types must not be logged when there are none.
  EXPECT_TRUE(run.log->Lines().empty());
}

TEST(TypeAnalysisFailures, DriverAndConnection) {
  auto log = std::make_shared<LogCapture>();
  // This factory reports an error, while the next one succeeds with a null driver. The service has
  // to tell the two apart.
  auto failing = NewTypeAnalysisService(
      [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return fail("no such engine"); },
      logging::Logger(log));
  auto r = failing->Analyze({}, request("db2", "mysql", {"t"}));
  ASSERT_THAT(r, ErrorText("creating driver for db2: no such engine"));
  // A factory error only gets a prefix and carries no analysis code, so callers cannot expect an
  // AnalysisError for every failure.
  EXPECT_EQ(as<AnalysisError>(r.error()), nullptr);

  auto none = NewTypeAnalysisService(
      [](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return nullptr; }, logging::Logger(log));
  // The quote inside the type name checks that the message escapes it.
  r = none->Analyze({}, request("db\"2", "mysql", {"t"}));
  ASSERT_FALSE(r.has_value());
  const AnalysisError* e = as<AnalysisError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "DRIVER_UNAVAILABLE");
  EXPECT_THAT(r, ErrorText("no driver available for source type \"db\\\"2\""));
  EXPECT_EQ(r.error().code(), "DRIVER_UNAVAILABLE");

  Harness run;
  // The error is kept in a variable so that the test can later find this same error inside the
  // wrapped one, beyond comparing its text.
  const Error refused("connection refused");
  run.script->connectError = refused;
  r = run.analyze(request("mysql", "postgresql", {"t"}));
  ASSERT_FALSE(r.has_value());
  // `e` is looked up again because `r` has been assigned a new result since the last lookup.
  e = as<AnalysisError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "SOURCE_CONNECTION_FAILED");
  EXPECT_THAT(r, ErrorText("failed to connect to source: connection refused"));
  EXPECT_TRUE(is(r.error(), refused));
  // No table is read after a failed connection, but the adapter was already made and still has to
  // be closed.
  EXPECT_EQ(run.script->reads, 0);
  EXPECT_EQ(run.script->closes, 1);
}

TEST(TypeAnalysisFailures, FailedTableIsSkippedWithWarning) {
  Harness run;
  run.script->tables.emplace("a", Table("a", {Col("n", "int")}));
  run.script->tables.emplace("c", Table("c", {Col("n", "int")}));
  // The unknown table stands in the middle, so the result also shows that the loop goes on after a
  // failure: "c" is still analysed.
  auto r = run.analyze(request("mysql", "postgresql", {"a", "missing", "c"}));
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->TablesAnalyzed, 2);
  EXPECT_EQ(r->TablesSkipped, L{"missing"});
  EXPECT_EQ(r->Columns.size(), 2u);
  EXPECT_EQ(run.log->Lines(),
            L{"WARN failed to introspect table, skipping table=\"missing\" error=\"table not found: missing\""});
  EXPECT_EQ(run.script->closes, 1);

  // Even when every table fails, the analysis succeeds. Callers have to look at the skipped
  // tables, since a total of zero columns gives 100 percent.
  Harness all;
  r = all.analyze(request("mysql", "postgresql", {"x", "y"}));
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->TablesAnalyzed, 0);
  EXPECT_EQ(r->TablesSkipped, (L{"x", "y"}));
  EXPECT_EQ(r->CompatibilityPercentage, 100);
  EXPECT_TRUE(r->Columns.empty());
}

TEST(TypeAnalysisFailures, ContextEndingBeforeTheThirdTable) {
  Harness run;
  for (const char* t : {"t1", "t2", "t3", "t4", "t5"}) run.script->tables.emplace(t, Table(t, {Col("n", "int")}));
  auto [ctx, cancel] = with_cancel(Context::background());
  // The callback holds its own copy of `cancel`. It fires just before t2 is read, yet that read
  // still completes and counts; the ended context is noticed only before t3.
  run.script->beforeRead = [cancel = cancel](std::string_view table) {
    if (table == "t2") cancel();
  };
  auto r = run.analyze(request("mysql", "postgresql", {"t1", "t2", "t3", "t4", "t5"}), ctx);
  ASSERT_FALSE(r.has_value());
  const AnalysisError* e = as<AnalysisError>(r.error());
  ASSERT_NE(e, nullptr);
  // A cancelled context gets the same code as an expired one; the stored cause below tells which
  // of the two it was.
  EXPECT_EQ(e->Code, "ANALYSIS_TIMEOUT");
  EXPECT_THAT(r, ErrorText("analysis timed out after introspecting 2 tables (0 skipped)"));
  ASSERT_TRUE(e->Err.has_value());
  EXPECT_EQ(*e->Err, *ctx.err());
  // Two reads of five tables prove that t3 was not attempted, and the adapter is closed on this
  // way out as well.
  EXPECT_EQ(run.script->reads, 2);
  EXPECT_EQ(run.script->closes, 1);
}

TEST(TypeAnalysisFailures, EachTableReadHasItsOwnDeadline) {
  Harness run;
  // The adapter writes here through a pointer, so this variable has to outlive the call to
  // `Analyze`.
  std::optional<Duration> left;
  run.script->tables.emplace("t", Table("t", {Col("n", "int")}));
  auto svc = NewTypeAnalysisService(
      [s = run.script, &left](std::string_view) -> Result<std::unique_ptr<driver::Driver>> {
        // The probe notes how much time is left on the context it receives and then behaves like
        // the ordinary fake.
        struct Probe : testing::FakeDriver {
          using FakeDriver::FakeDriver;
          std::optional<Duration>* out;
          Result<driver::TableSchema> GetTableSchema(const Context& c, std::string_view t) override {
            *out = c.remaining();
            return FakeDriver::GetTableSchema(c, t);
          }
        };
        auto d = std::make_unique<Probe>(s);
        d->out = &left;
        return d;
      },
      logging::Logger(run.log));
  // The caller's context has no deadline, so whatever time is left was set by the service for this
  // read.
  CVX_ASSERT_OK(svc->Analyze({}, request("mysql", "mysql", {"t"})));
  ASSERT_TRUE(left.has_value());
  // The limit is 30 seconds, less the moment that passes between setting it and reading it. The
  // lower bound leaves one second for that on a slow machine.
  EXPECT_GT(*left, std::chrono::seconds(29));
  EXPECT_LE(*left, std::chrono::seconds(30));
}

// One service shared by concurrent callers: each call makes and closes its own adapter.
TEST(TypeAnalysisFailures, SharedServiceServesConcurrentCalls) {
  auto script = std::make_shared<Script>();
  // The tables are filled before any thread starts and are not changed afterwards.
  script->tables.emplace("t", Table("t", {Col("id", "int", true, true), Col("g", "geometry")}));
  auto svc = NewTypeAnalysisService(testing::factoryOf(script), logging::Logger(std::make_shared<LogCapture>()));
  constexpr int kThreads = 4, kCalls = 25;
  // The workers increment this at the same time, so it has to be atomic.
  std::atomic<int> good{0};
  {
    // Leaving this block joins the threads, so both counters are read only after the last call has
    // ended.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kThreads; ++i) {
      workers.emplace_back([&] {
        for (int n = 0; n < kCalls; ++n) {
          auto r = svc->Analyze({}, request("mysql", "postgresql", {"t"}));
          // The auto-increment key is a warning and the geometry critical, so one of two columns
          // gives 50 percent.
          if (r && r->Columns.size() == 2 && r->CompatibilityPercentage == 50) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good, kThreads * kCalls);
  EXPECT_EQ(script->closes, kThreads * kCalls);
}

TEST(TypeAnalysisResultJSON, Golden) {
  TypeAnalysisResult empty;
  empty.ModelID = "m";
  empty.SourceSGBD = "hfsql";
  empty.TargetSGBD = "hfsql";
  // Lists that were never set are written as null, not as empty arrays, and a result without
  // columns already stands at 100 percent.
  EXPECT_EQ(
      json::dump(empty.to_json()),
      R"j({"model_id":"m","source_sgbd":"hfsql","target_sgbd":"hfsql","tables_analyzed":0,"tables_skipped":null,)j"
      R"j("compatibility_percentage":100,"critical_count":0,"warning_count":0,"info_count":0,"columns":null})j");

  Harness run;
  run.script->tables.emplace("t", Table("t", {Col("g", "geometry"), Col("customerId", "varchar(20)")}));
  auto r = run.analyze(request("mysql", "oracle", {"t", "gone"}));
  CVX_ASSERT_OK(r);
  // The comparison is on the whole text, so the order of the fields counts too. The foreign key
  // suggestions come before the mapped type in the alternatives, and the skipped table has no
  // effect on the percentage, which is 50 for one critical column of two.
  EXPECT_EQ(
      json::dump(r->to_json()),
      R"j({"model_id":"m1","source_sgbd":"mysql","target_sgbd":"oracle","tables_analyzed":1,"tables_skipped":["gone"],)j"
      R"j("compatibility_percentage":50,"critical_count":1,"warning_count":0,"info_count":1,"columns":[)j"
      R"j({"table_name":"t","column_name":"g","source_type":"geometry","category":"unknown","severity":"critical",)j"
      R"j("problem":"Type MySQL \"geometry\" non reconnu — choisissez un type Oracle explicite.","proposed_type":)j"
      R"j("CLOB","alternatives":["CLOB","VARCHAR2(255)"],"field_role":""},)j"
      R"j({"table_name":"t","column_name":"customerId","source_type":"varchar(20)","category":"string",)j"
      R"j("severity":"info","problem":"Colonne customerId probablement clé étrangère — vérifiez si INTEGER/UUID )j"
      R"j(serait plus adapté que VARCHAR.","proposed_type":"VARCHAR2(20)","alternatives":["INT","BIGINT",)j"
      R"j("CHAR(36)","VARCHAR2(20)","CHAR(20)","CLOB"],"field_role":"fk"}]})j");

  // Unlike the lists of the result, a column's alternatives are written as an empty array when
  // there are none.
  ColumnAnalysis bare;
  EXPECT_EQ(bare.to_json()["alternatives"], json::Json::array());
}

}  // namespace
}  // namespace cvx::service
