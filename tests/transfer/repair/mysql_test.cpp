// The MySQL catalogue helpers and the MySQL repair engine on the scripted stand-in driver: the shapes of
// MySQL 8 catalogues that the MariaDB test server cannot show, and the session's statements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "transfer/repair/support.hpp"

#include "transfer/fixture.hpp"
#include "transfer/repair/mysql/catalogue.hpp"
#include "transfer/repair/mysql/engine.hpp"

namespace cvx::transfer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Responses are scripted under these texts, so a change to a catalogue query has to be made here
// too. Without GROUP BY the query gives one row even for a missing table, with count 0, and -1
// stands for a missing row estimate. NULLIF turns an empty namespace into NULL, so that DATABASE()
// takes over.
constexpr const char* kTableQuery =
    "SELECT COUNT(*), COALESCE(MAX(TABLE_ROWS), -1) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
    "COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?";
// Scripted rows must follow this order of ten columns. The default and the generation expression
// are not wrapped in COALESCE, so they can arrive as NULL.
constexpr const char* kColumnsQuery =
    "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, COALESCE(CHARACTER_SET_NAME, ''), COALESCE(COLLATION_NAME, ''), "
    "IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT, EXTRA, GENERATION_EXPRESSION FROM information_schema.COLUMNS "
    "WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
// There is one row per indexed column. The ordering keeps the rows of an index together and its
// columns in key order.
constexpr const char* kIndexesQuery =
    "SELECT INDEX_NAME, COLUMN_NAME, NON_UNIQUE FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
    "COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";
// The two halves cover columns that refer to another table and columns that others refer to.
// Namespace and table name are therefore bound twice, and UNION drops a column found by both.
constexpr const char* kForeignKeysQuery =
    "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), "
    "DATABASE()) AND TABLE_NAME = ? AND REFERENCED_TABLE_NAME IS NOT NULL\n"
    "\t\tUNION SELECT REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE REFERENCED_TABLE_SCHEMA "
    "= COALESCE(NULLIF(?, ''), DATABASE()) AND REFERENCED_TABLE_NAME = ?";
// The clause is lowered in SQL but the argument is not, so the caller has to pass the column name
// in lower case.
constexpr const char* kChecksByTable =
    "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = COALESCE(NULLIF(?, ''), "
    "DATABASE()) AND TABLE_NAME = ? AND INSTR(LOWER(CHECK_CLAUSE), ?) > 0";
// The join supplies the table name on servers whose CHECK_CONSTRAINTS lacks that column. The
// placeholders keep their order, so both forms take the same three arguments.
constexpr const char* kChecksThroughConstraints =
    "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS cc JOIN information_schema.TABLE_CONSTRAINTS tc ON "
    "tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME = cc.CONSTRAINT_NAME WHERE "
    "cc.CONSTRAINT_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND tc.TABLE_NAME = ? AND "
    "INSTR(LOWER(cc.CHECK_CLAUSE), ?) > 0";

using testing::ServerError;

// Turns the bound arguments into text, in binding order, so that they can be compared as plain
// lists.
std::vector<std::string> TextArgs(const sqlscript::Call& call) {
  std::vector<std::string> out;
  for (const auto& a : call.args) out.push_back(sql::to_string(a.value));
  return out;
}

TEST(MySQLCatalogue, IntegerColumnTypes) {
  struct Case {
    const char* type;
    std::optional<std::string> sql;  // nullopt: not a plain integer
    // Left at 0 for rejected types, where it is not compared.
    int bytes = 0;
  };
  // The display width is dropped, so int(11) and int give the same SQL. ZEROFILL is rejected, as
  // are empty brackets and a missing space before unsigned, and "interval" shows that starting
  // with "int" is not enough.
  const Case cases[] = {
      {"int(11) unsigned", "int unsigned", 4},
      {"INT UNSIGNED", "int unsigned", 4},
      {"int", "int", 4},
      {" integer ", "int", 4},
      {"tinyint(1)", "tinyint", 1},
      {"mediumint(8) unsigned", "mediumint unsigned", 3},
      {"bigint(20)", "bigint", 8},
      {"smallint", "smallint", 2},
      {"int(11) zerofill", std::nullopt},
      {"tinyint(1) unsigned zerofill", std::nullopt},
      {"decimal(10,0)", std::nullopt},
      {"int()", std::nullopt},
      {"int(11)unsigned", std::nullopt},
      {"interval", std::nullopt},
      {"varchar(11)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto parsed = parseIntegerColumn(c.type);
    // ASSERT stops the test on a mismatch, so past this line parsed and the expected text are
    // either both present or both empty.
    ASSERT_EQ(parsed.has_value(), c.sql.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->sql(), *c.sql);
    EXPECT_EQ(parsed->bytes, c.bytes);
  }
}

TEST(MySQLCatalogue, QuotingDoublesBackticks) {
  EXPECT_EQ(quoteMySQLName("a`b"), "`a``b`");
  // An empty namespace gives no prefix at all, not an empty pair of backticks. The three closing
  // backticks are the doubled one from the name plus the end quote.
  EXPECT_EQ(qualifiedMySQLTable("", "t`"), "`t```");
  EXPECT_EQ(qualifiedMySQLTable("d b", "t"), "`d b`.`t`");
  EXPECT_EQ(quotedMySQLNames({"a", "b`"}), "`a`, `b```");
}

// The probe's first query fails on servers whose CHECK_CONSTRAINTS has no TABLE_NAME; the second decides.
TEST(MySQLCatalogue, CheckMentionsFallsBackAndToleratesAMissingCatalogue) {
  struct Case {
    const char* name;
    std::optional<Error> second;  // nullopt: the second query counts 1
    // For a failure, just the fact that it is an error is used; its text is not compared with this
    // value.
    Result<bool> want;
  };
  // Errors 1109 and 1146 mean that the server has no such catalogue table, so the answer is "not
  // mentioned". A denied read leaves the question open and has to come back as an error.
  const Case cases[] = {
      {"fallback counts", std::nullopt, true},
      {"no such catalogue table (1109)", ServerError(1109, "Unknown table 'CHECK_CONSTRAINTS'"), false},
      {"no such table (1146)", ServerError(1146, "Table doesn't exist"), false},
      {"other failure", ServerError(1142, "SELECT command denied"), fail(Error("denied"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<sqlscript::Script>();
    // 1054 is "unknown column", the sign that this server needs the form with the join.
    script->on(kChecksByTable, sqlscript::Response::fails(ServerError(1054, "Unknown column 'TABLE_NAME'")));
    script->on(kChecksThroughConstraints, c.second ? sqlscript::Response::fails(*c.second)
                                                   : sqlscript::Response::rows_of({"n"}, {{std::int64_t{1}}}));
    auto db = sqlscript::Open(script);
    auto got = columnCheckMentions(Context::background(), *db, "", "t", "Price");
    // This asks whether the Result holds a value, not whether the value is true, so the two cases
    // that expect false take this branch as well.
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
    } else {
      EXPECT_THAT(got, ErrorText(HasSubstr("SELECT command denied")));
    }
    auto calls = script->calls();
    std::vector<std::vector<std::string>> args;
    for (const auto& call : calls)
      if (call.kind == sqlscript::Call::Kind::Query) args.push_back(TextArgs(call));
    // Exactly two queries, both with "price" in lower case although the caller passed "Price".
    EXPECT_THAT(args, ElementsAre(ElementsAre("", "t", "price"), ElementsAre("", "t", "price")));
    (void)db->close();  // the test has judged
  }
}

// A MySQL 8 catalogue: the CHECK table has no TABLE_NAME, a NULL default reads as the text "NULL", a collation
// may come in capitals, and the table has no row estimate.
TEST(MySQLRepairEngine, PlansOnMySQL8CatalogueShapes) {
  auto script = std::make_shared<sqlscript::Script>();
  script->on(kTableQuery, sqlscript::Response::rows_of({"n", "rows"}, {{std::int64_t{1}, std::int64_t{-1}}}));
  using V = sql::Value;
  // The id row has a real NULL as default and its data type in capitals, while the two other
  // defaults are the text "NULL". The collation UTF8MB4_BIN must be recognised as binary despite
  // its letter case.
  script->on(kColumnsQuery,
             sqlscript::Response::rows_of(
                 {"COLUMN_NAME", "COLUMN_TYPE", "DATA_TYPE", "cs", "co", "IS_NULLABLE", "COLUMN_DEFAULT",
                  "COLUMN_COMMENT", "EXTRA", "GENERATION_EXPRESSION"},
                 {{V("id"), V("int"), V("INT"), V(""), V(""), V("NO"), V(), V(""), V(""), V("")},
                  {V("amount"), V("decimal(10,2)"), V("decimal"), V(""), V(""), V("YES"), V("NULL"), V(""), V(""), V()},
                  {V("api_token"), V("varchar(64)"), V("varchar"), V("utf8mb4"), V("UTF8MB4_BIN"), V("YES"), V("NULL"),
                   V(""), V(""), V()}}));
  // NON_UNIQUE 0 on PRIMARY makes id the existing key, so the plan has no key step for it.
  script->on(kIndexesQuery, sqlscript::Response::rows_of({"INDEX_NAME", "COLUMN_NAME", "NON_UNIQUE"},
                                                         {{V("PRIMARY"), V("id"), V(std::int64_t{0})}}));
  script->on(kForeignKeysQuery, sqlscript::Response::rows_of({"COLUMN_NAME"}, {}));
  // The first probe fails and the second counts 0, so no check concerns amount and its type may be
  // changed.
  script->on(kChecksByTable, sqlscript::Response::fails(ServerError(1054, "Unknown column 'TABLE_NAME'")));
  script->on(kChecksThroughConstraints, sqlscript::Response::rows_of({"n"}, {{std::int64_t{0}}}));
  auto db = sqlscript::Open(script);

  auto schema = fixture::Table("t", {{.name = "id", .key = true},
                                     {.name = "amount", .type = "double", .kind = "float64"},
                                     {.name = "api_token", .type = "varchar", .kind = "string", .length = 64}});
  RepairInput in{domain::SGBDType("mysql"),
                 {{.SourceName = "T", .Name = "t", .Schema = std::make_shared<driver::TableSchema>(schema)}}};
  auto plan = PlanSchemaRepair(Context::background(), db, in);
  CVX_ASSERT_OK(plan);
  EXPECT_EQ(plan->Engine, "mysql");
  ASSERT_EQ(plan->Steps.size(), 1u);  // the binary collation, whatever its letter case, needs no step
  EXPECT_EQ(plan->Steps[0].Kind, "float");
  // No DEFAULT clause appears: the text "NULL" was not taken for a default that would have to be
  // carried over.
  EXPECT_THAT(plan->Statements, ElementsAre("ALTER TABLE `t` MODIFY COLUMN `amount` DOUBLE"));
  ASSERT_FALSE(plan->Risks.empty());
  // The estimate of -1 removes the "(environ ... lignes)" part from the sentence, so no false row
  // count is shown.
  EXPECT_EQ(plan->Risks[0],
            "La table « T » est reconstruite par la destination : elle est verrouillée en écriture pendant "
            "l'opération.");

  // A CHECK catalogue that cannot be read keeps the column as it is.
  script->on(kChecksThroughConstraints, sqlscript::Response::fails(ServerError(1142, "SELECT command denied")));
  plan = PlanSchemaRepair(Context::background(), db, in);
  CVX_ASSERT_OK(plan);
  EXPECT_THAT(plan->Statements, ElementsAre());
  // The step stays in the plan, now as a skipped one, so the user still learns about the column
  // although there is no statement.
  ASSERT_EQ(plan->Steps.size(), 1u);
  EXPECT_EQ(plan->Steps[0].SkipReason,
            "les contraintes de contrôle de la table n'ont pas pu être lues : par prudence, l'application ne modifie "
            "pas cette colonne seule");
  (void)db->close();  // the test has judged
}

// The session saves what it changes, sets the lock wait and the modes, and puts the saved values back on close.
TEST(MySQLRepairEngine, SessionSetsAndRestoresItsSettings) {
  auto script = std::make_shared<sqlscript::Script>();
  // These are the values to be put back at the end, so they have to be read before the first SET.
  script->on("SELECT @@SESSION.sql_mode, @@SESSION.lock_wait_timeout",
             sqlscript::Response::rows_of({"m", "w"}, {{sql::Value("STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION"),
                                                        sql::Value(std::int64_t{86400})}}));
  // The new mode is added to the saved list instead of replacing it. NO_AUTO_VALUE_ON_ZERO lets a
  // stored key 0 keep its value when its column becomes auto-increment. The wait goes from 86400
  // to 60 seconds, which limits how long an ALTER TABLE stays blocked.
  for (const char* stmt : {"SET SESSION lock_wait_timeout = 60",
                           "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO'",
                           "SET SESSION lock_wait_timeout = 86400",
                           "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION'", "ALTER TABLE x"})
    script->on(stmt, sqlscript::Response::affected(0));
  auto db = sqlscript::Open(script);
  sqlRepairDestination dest(db);
  {
    auto session = dest.session(Context::background());
    CVX_ASSERT_OK(session);
    CVX_EXPECT_OK((*session)->exec(Context::background(), "ALTER TABLE x"));
    (*session)->close();
  }
  // The order is the point here: read, set, work, restore. Restoring matters because the
  // connection goes back to the pool, where other code would otherwise inherit the settings.
  EXPECT_THAT(
      script->statements(),
      ElementsAre("SELECT @@SESSION.sql_mode, @@SESSION.lock_wait_timeout", "SET SESSION lock_wait_timeout = 60",
                  "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION,NO_AUTO_VALUE_ON_ZERO'",
                  "ALTER TABLE x", "SET SESSION lock_wait_timeout = 86400",
                  "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,NO_ENGINE_SUBSTITUTION'"));

  // A failed setting gives the error and leaves no connection in use.
  script->on("SET SESSION lock_wait_timeout = 60", sqlscript::Response::fails(ServerError(1227, "denied")));
  EXPECT_THAT(dest.session(Context::background()), ErrorText(HasSubstr("denied")));
  // The caller gets no session to close in this case, so the failed call itself has to hand the
  // connection back.
  EXPECT_EQ(db->stats().in_use, 0);
  (void)db->close();  // the test has judged
}

TEST(MySQLRepairEngine, BareNumericDefaults) {
  struct Case {
    const char* in;
    std::optional<std::string> want;
  };
  // Outer spaces and one pair of quotes are removed, then a sign and digits may remain, with
  // digits on both sides of a point. A lone quote must not count as both the opening and the
  // closing one.
  const Case cases[] = {{"0.00", "0.00"},        {"'0.00'", "0.00"},      {" -12 ", "-12"},     {"'-3.5'", "-3.5"},
                        {"'", std::nullopt},     {"1.", std::nullopt},    {".5", std::nullopt}, {"1e3", std::nullopt},
                        {"(1+1)", std::nullopt}, {"'abc'", std::nullopt}, {"''", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(bareNumericDefault(c.in), c.want) << c.in;
}

TEST(MySQLRepairEngine, ClassifiesServerErrorsAsRefusals) {
  const auto& engine = *GetMySQLRepairEngine();
  struct Case {
    const char* name;
    Error err;
    repairErrorClass want;
  };
  // The number decides together with the engine: codes from 2000 to 2999 come from the MySQL
  // client and say nothing about what the server did, while 1142 and 3819 are the server's own.
  // The same 1142 from another engine proves nothing, and a wrapped error must still be
  // recognised.
  const Case cases[] = {
      {"server refusal, wrapped", wrap(ServerError(1142, "ALTER command denied"), "exec"),
       repairErrorClass::repairRefused},
      {"newer server error range", ServerError(3819, "Check constraint violated"), repairErrorClass::repairRefused},
      {"client error: lost connection", ServerError(2013, "Lost connection"), repairErrorClass::repairUncertain},
      {"bad connection", sql::ErrBadConn(), repairErrorClass::repairUncertain},
      {"another engine", sql::engine_error({.engine = "postgres", .message = "x", .number = 1142}),
       repairErrorClass::repairUncertain},
      {"plain error", Error("boom"), repairErrorClass::repairUncertain},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.ClassifyError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace cvx::transfer
