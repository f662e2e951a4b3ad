// The Oracle repair destination on the scripted stand-in: name resolution and its cache, the facts read from
// the dictionary (queries and their bound owner and table), the probes and the repair session.
#include <gmock/gmock.h>
#include <re2/re2.h>

#include <set>
#include <thread>

#include "base/unicode.hpp"
#include "support/matchers.hpp"
#include "transfer/repair/oracle_fixture.hpp"

namespace cvx::transfer::oracle_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks the exact SQL, the bound values and the answers of the Oracle destination against a
// script that plays the database. A case registers responses by statement text, calls the
// destination, then compares the recorded calls with the expected ones. Name resolution comes
// first in the flow: facts bind, and probes quote, the owner and table spelling that the lookup
// found, so a case must make the table known before it expects an answer about it. The facts cases
// share a setup of empty result sets and override single queries. The session cases read the raw
// call log, because there the connection matters as much as the text.
TEST(OracleQuoting, DoublesDoubleQuotesKeepsCaseAndQualifiesOnlyWithAnOwner) {
  EXPECT_EQ(oracleQuote("Order \"x\""), "\"Order \"\"x\"\"\"");
  EXPECT_EQ(oracleQualify("", "t"), "\"t\"");
  EXPECT_EQ(oracleQualify("App", "t"), "\"App\".\"t\"");
  EXPECT_EQ(oracleQuoteList({"A", "b"}), "\"A\", \"b\"");
}

// Two forms give back a column name: a quoted name alone, and CASE WHEN … THEN "name" END, whose
// THEN part is the name returned, not the tested one. So the first case yields A although B is
// tested. Keywords match in either case, surrounding blanks and line feeds are ignored, and a
// doubled quote becomes a single one: "we""ird" gives we"ird. An expression that computes
// something, such as UPPER("NAME") or "A"+1, gives an empty string, as does empty input.
TEST(OracleExpressionColumn, ReadsTheCaseWhenFormAndAQuotedName) {
  struct Case {
    std::string expression, want;
  } cases[] = {
      {R"(CASE WHEN "B" IS NOT NULL THEN "A" END)", "A"},
      {"case when \"B\" is not null\n then \"B\"  end \n", "B"},
      {R"(CASE WHEN "x" IS NOT NULL THEN "we""ird" END)", "we\"ird"},
      {R"( "Qty" )", "Qty"},
      {R"(UPPER("NAME"))", ""},
      {R"("A"+1)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oracleExpressionColumn(c.expression), c.want) << c.expression;
}

// ---- resolution ----

TEST_F(OracleDestinationTest, ResolutionTriesTheNameAsAskedThenUpperCase) {
  struct Case {
    std::string name;
    // The third value is NUM_ROWS. A null there means the table exists without statistics, which
    // must come out as found with -1 rows, not as a missing table.
    std::vector<std::tuple<std::string, std::string, sql::Value>> known;
    std::string owner, table;
    oracleTableRef want;
    // The owner as asked is tried with both table spellings before the upper-case owner is. A
    // spelling that is already upper case adds no second attempt: APP/T sends one query, and APP/t
    // sends two instead of four. The list stops at the first hit.
    std::vector<std::string> asked;  // owner/table pairs sent, in order
  } cases[] = {
      {"upper-case names only",
       {{"APP", "ORDERS", std::int64_t{7}}},
       "app",
       "orders",
       {"APP", "ORDERS", 7, true},
       {"app/orders", "app/ORDERS", "APP/orders", "APP/ORDERS"}},
      {"the name as asked wins",
       {{"APP", "orders", std::int64_t{3}}, {"APP", "ORDERS", std::int64_t{7}}},
       "app",
       "orders",
       {"APP", "orders", 3, true},
       {"app/orders", "app/ORDERS", "APP/orders"}},
      {"no statistics", {{"APP", "T", nullptr}}, "APP", "T", {"APP", "T", -1, true}, {"APP/T"}},
      {"not found", {}, "APP", "t", {"", "", -1, false}, {"APP/t", "APP/T"}},
  };
  for (const auto& c : cases) {
    // The first two cases both ask for app/orders. On a shared destination the second would be
    // answered from the names kept by the first: it would send nothing and return ORDERS with 7
    // rows instead of orders with 3.
    fresh();
    tables(c.known);
    auto ref = dest->resolve(ctx, c.owner, c.table);
    CVX_ASSERT_OK(ref);
    EXPECT_EQ(ref->owner, c.want.owner) << c.name;
    EXPECT_EQ(ref->table, c.want.table) << c.name;
    EXPECT_EQ(ref->rows, c.want.rows) << c.name;
    EXPECT_EQ(ref->found, c.want.found) << c.name;
    std::vector<std::string> asked;
    // The log keeps the order of sending, so comparing whole lists checks both which spellings
    // were tried and which one came first. The text check also shows that resolution used no other
    // query.
    for (const auto& s : sentStatements()) {
      EXPECT_EQ(s.text, kNumRows) << c.name;
      asked.push_back(s.args.at(0) + "/" + s.args.at(1));
    }
    EXPECT_EQ(asked, c.asked) << c.name;

    // Found or not, the answer is kept: asking again sends nothing.
    script->clear_calls();
    auto again = dest->resolve(ctx, c.owner, c.table);
    CVX_ASSERT_OK(again);
    EXPECT_EQ(again->found, c.want.found) << c.name;
    EXPECT_THAT(sentStatements(), IsEmpty()) << c.name;
  }
}

// Without an owner the schema comes from the session, and its spelling is taken as final. Only the
// table name gets the upper-case attempt, so two lookups follow the schema query, where an owner
// typed in lower case could need four.
TEST_F(OracleDestinationTest, AnEmptyOwnerIsTheCurrentSchemaAlone) {
  script->on(kCurrentSchema, one("scott"));
  tables({{"scott", "ORDERS", std::int64_t{1}}});
  auto ref = dest->resolve(ctx, "", "orders");
  CVX_ASSERT_OK(ref);
  EXPECT_TRUE(ref->found);
  EXPECT_EQ(ref->owner, "scott");  // not upper-cased: it is the schema's own spelling
  EXPECT_THAT(sentStatements(), ElementsAre(sent{kCurrentSchema, {}}, sent{kNumRows, {"scott", "orders"}},
                                            sent{kNumRows, {"scott", "ORDERS"}}));
  // The quoted name is built from the spelling found, not the one asked for: orders becomes
  // "ORDERS". Quoted names are case-sensitive in Oracle, so quoting the asked spelling would point
  // at a different table.
  EXPECT_THAT(dest->qualified(ctx, "", "orders"), IsOkAndHolds(std::string("\"scott\".\"ORDERS\"")));
}

// A missing table is an answer worth keeping, but a failed query says nothing about the table.
// Were the failure kept, one lost connection would make the name unusable for the rest of the
// destination's life.
TEST_F(OracleDestinationTest, ErrorsAreNotCached) {
  Error down("ORA-03113: end-of-file on communication channel");
  // The failure is scripted for one call. The lasting answers registered further down can then
  // serve the same names, and success there proves that neither the failed schema query nor the
  // failed lookup was remembered.
  script->once(kCurrentSchema, Response::fails(down));
  EXPECT_THAT(dest->resolve(ctx, "", "t"), ErrorIs(down));
  script->once(kNumRows, Response::fails(down));
  EXPECT_THAT(dest->resolve(ctx, "APP", "T"), ErrorIs(down));

  script->on(kCurrentSchema, one("APP"));
  tables({{"APP", "T", std::int64_t{5}}});
  EXPECT_THAT(dest->qualified(ctx, "", "t"), IsOkAndHolds(std::string("\"APP\".\"T\"")));
  EXPECT_THAT(dest->qualified(ctx, "APP", "T"), IsOkAndHolds(std::string("\"APP\".\"T\"")));
  // resolve reports a missing table as a success with found set to false; qualified has no name to
  // return in that case and turns it into an error.
  EXPECT_THAT(dest->qualified(ctx, "APP", "missing"), ErrorText("oracle repair: table not found"));
}

// ---- facts ----

class OracleFacts : public OracleDestinationTest {
 protected:
  // The base setup has to run first, since it opens the pool and builds the destination. The
  // columns query is left without an answer here, so a test must call columns() before read(). The
  // headers are bare letters, which means the reader has to take values by position.
  void SetUp() override {
    OracleDestinationTest::SetUp();
    tables({{"APP", "ORDERS", std::int64_t{1200}}});
    script->on(kConstraints, rows({"n", "t", "i", "c"}, {}));
    script->on(kIndexes, rows({"n", "u", "c", "e"}, {}));
    script->on(kForeignKeyColumns, none());
    script->on(kDependents, none());
  }
  // One row of ALL_TAB_COLS.
  struct col {
    std::string name, type;
    // A null precision is how a plain NUMBER appears in the dictionary; the defaults of this
    // struct therefore describe an ordinary nullable column with nothing special about it.
    sql::Value precision = nullptr, scale = nullptr;
    std::string nullable = "Y";
    sql::Value dataDefault = nullptr;
    std::string isVirtual = "NO", identity = "NO";
  };
  // The eight values must stay in the order of the SELECT list in kColumns, because nothing but
  // the position tells them apart. An empty list still registers an answer: a table with no
  // visible columns.
  void columns(const std::vector<col>& cols) {
    std::vector<std::vector<sql::Value>> out;
    for (const auto& c : cols)
      out.push_back({c.name, c.type, c.precision, c.scale, c.nullable, c.dataDefault, c.isVirtual, c.identity});
    script->on(kColumns, rows({"a", "b", "c", "d", "e", "f", "g", "h"}, std::move(out)));
  }
  // Asks in lower case on purpose, so that later bindings of APP and ORDERS can only come from
  // resolution. A failed read is recorded as a test failure and replaced by empty facts, which
  // lets the caller carry on without touching an error result.
  repairTableFacts read() {
    auto f = dest->tableFacts(ctx, "app", "orders");
    CVX_EXPECT_OK(f);
    return f ? *f : repairTableFacts{};
  }
  // Call it only with facts of a table that was found by the Oracle destination, since neither
  // dereference is checked. The reference lives as long as some facts value still shares the
  // Oracle part, so keep f in a variable while using it.
  static const oracleFacts& extrasOf(const repairTableFacts& f) {
    return **std::get_if<std::shared_ptr<const oracleFacts>>(&f.engine);
  }
};

TEST_F(OracleFacts, ReadsTheTableWithFiveQueriesBindingTheResolvedNames) {
  columns({});
  auto f = read();
  EXPECT_TRUE(f.exists);
  EXPECT_EQ(f.rows, 1200);
  EXPECT_EQ(extrasOf(f).owner, "APP");
  EXPECT_EQ(extrasOf(f).table, "ORDERS");
  auto s = sentStatements();
  // app/orders, app/ORDERS, APP/orders and APP/ORDERS are tried before the hit, and five reads
  // follow: 4 + 5 = 9. This stops the test on a mismatch because the range below starts at the
  // fifth statement.
  ASSERT_EQ(s.size(), 9u);  // four resolution attempts, then the reads
  // The last two queries are unions whose halves each have their own owner and table markers. The
  // markers reach the driver as plain question marks, so the same pair has to be bound twice.
  EXPECT_THAT(
      std::vector<sent>(s.begin() + 4, s.end()),
      ElementsAre(sent{kColumns, {"APP", "ORDERS"}}, sent{kConstraints, {"APP", "ORDERS"}},
                  sent{kIndexes, {"APP", "ORDERS"}}, sent{kForeignKeyColumns, {"APP", "ORDERS", "APP", "ORDERS"}},
                  sent{kDependents, {"APP", "ORDERS", "APP", "ORDERS"}}));
}

TEST_F(OracleFacts, ColumnsReadTheirTypesDefaultsAndMarks) {
  // Precision and scale shape the displayed type: none gives NUMBER, 10 with scale 0 gives
  // NUMBER(10), and 10 with 2 gives NUMBER(10,2). Default text is trimmed but keeps its quotes,
  // and a default that is blank or the word null counts as no default. The lower-case "n", "yes"
  // and "number" check that dictionary marks and type names are read without regard to case.
  columns({
      {.name = "N", .type = "NUMBER"},
      {.name = "ID", .type = "NUMBER", .precision = std::int64_t{10}, .scale = std::int64_t{0}, .nullable = "N"},
      {.name = "AMOUNT",
       .type = "number",
       .precision = std::int64_t{10},
       .scale = std::int64_t{2},
       .dataDefault = " '12.5'\n"},
      {.name = "NOTE", .type = "VARCHAR2", .dataDefault = "null "},
      {.name = "BLANK", .type = "VARCHAR2", .dataDefault = " \n "},
      {.name = "TOTAL", .type = "BINARY_DOUBLE", .isVirtual = "YES"},
      {.name = "SEQ", .type = "NUMBER", .nullable = "n", .identity = "yes"},
  });
  auto f = read();
  // The loop below indexes the expected list by the position of the column read, so a longer
  // result must end the test here.
  ASSERT_EQ(f.columns.size(), 7u);
  struct Want {
    std::string columnType, dataType;
    bool nullable, hasDefault;
    std::string defaultValue, generated;
    bool identity;
  } want[] = {
      {"NUMBER", "number", true, false, "", "", false},
      {"NUMBER(10)", "number", false, false, "", "", false},
      {"NUMBER(10,2)", "number", true, true, "'12.5'", "", false},
      {"VARCHAR2", "varchar2", true, false, "", "", false},
      {"VARCHAR2", "varchar2", true, false, "", "", false},
      {"BINARY_DOUBLE", "binary_double", true, false, "", "virtual", false},
      {"NUMBER", "number", false, false, "", "", true},
  };
  for (std::size_t i = 0; i < f.columns.size(); ++i) {
    const auto& c = f.columns[i];
    EXPECT_EQ(c.columnType, want[i].columnType) << c.name;
    EXPECT_EQ(c.dataType, want[i].dataType) << c.name;
    EXPECT_EQ(c.nullable, want[i].nullable) << c.name;
    EXPECT_EQ(c.hasDefault, want[i].hasDefault) << c.name;
    EXPECT_EQ(c.defaultValue, want[i].defaultValue) << c.name;
    EXPECT_EQ(c.generated, want[i].generated) << c.name;
    EXPECT_EQ(c.identity, want[i].identity) << c.name;
  }
}

TEST_F(OracleFacts, ConstraintsComeFirstAndTheirIndexesAreNotListedTwice) {
  columns({});
  // A key is listed under its index name when it has one, otherwise under the constraint name:
  // SYS_C0042 for the primary key, UQ_CODE for the other. The two UQ_CODE rows fold into one entry
  // whose columns keep the row order, Region before CODE.
  script->on(kConstraints, rows({"n", "t", "i", "c"}, {
                                                          {"PK_ORDERS", "P", "SYS_C0042", "ID"},
                                                          {"UQ_CODE", "U", nullptr, "Region"},
                                                          {"UQ_CODE", "U", nullptr, "CODE"},
                                                      }));
  // Four index names arrive and three are kept, because sys_c0042 matches the key's index when
  // case is ignored. With the two constraints that makes five entries. Expression rows carry a
  // generated column name, so the real one is taken from the expression: UX_PAIR becomes A, B.
  // UPPER("NOTE") names no single column, which leaves an empty entry and the expression mark.
  script->on(kIndexes, rows({"n", "u", "c", "e"},
                            {
                                {"sys_c0042", "UNIQUE", "ID", nullptr},  // the key's index, in another case
                                {"IX_DATE", "NONUNIQUE", "CREATED", nullptr},
                                {"UX_PAIR", "UNIQUE", "SYS_NC00007$", R"(CASE WHEN "B" IS NOT NULL THEN "A" END)"},
                                {"UX_PAIR", "UNIQUE", "SYS_NC00008$", R"(CASE WHEN "B" IS NOT NULL THEN "B" END)"},
                                {"IX_FN", "NONUNIQUE", "SYS_NC00009$", R"(UPPER("NOTE"))"},
                            }));
  script->on(kForeignKeyColumns, rows({"c"}, {{"CUSTOMER_ID"}, {"ID"}}));
  script->on(kDependents, rows({"n"}, {{"V_ORDERS"}, {"ORDERS_BI"}, {"MV_TOTALS"}}));
  auto f = read();

  auto fact = [](std::string name, std::vector<std::string> cols, bool unique, bool primary,
                 std::map<std::string, std::string> ext) {
    return repairIndexFact{std::move(name), std::move(cols), unique, primary, std::move(ext)};
  };
  const std::map<std::string, std::string> constraint = {{"constraint", "1"}}, expression = {{"expression", "1"}};
  ASSERT_EQ(f.indexes.size(), 5u);
  auto same = [](const repairIndexFact& a, const repairIndexFact& b) {
    return a.name == b.name && a.columns == b.columns && a.unique == b.unique && a.primary == b.primary &&
           a.ext == b.ext;
  };
  const repairIndexFact want[] = {
      fact("SYS_C0042", {"ID"}, true, true, constraint), fact("UQ_CODE", {"Region", "CODE"}, true, false, constraint),
      fact("IX_DATE", {"CREATED"}, false, false, {}),    fact("UX_PAIR", {"A", "B"}, true, false, expression),
      fact("IX_FN", {""}, false, false, expression),
  };
  for (std::size_t i = 0; i < 5; ++i) EXPECT_TRUE(same(f.indexes[i], want[i])) << i << " " << f.indexes[i].name;

  // These sets are lower-cased so that later membership checks need not know the dictionary's
  // spelling. Dependents are names to show to a person, so they keep their case and are merely
  // sorted.
  EXPECT_THAT(extrasOf(f).constraintColumns, ElementsAre("code", "id", "region"));
  EXPECT_THAT(f.fkColumns, ElementsAre("customer_id", "id"));
  EXPECT_THAT(extrasOf(f).dependents, ElementsAre("MV_TOTALS", "ORDERS_BI", "V_ORDERS"));
}

TEST_F(OracleFacts, AMissingTableIsNoErrorAndAFailedReadIsReturned) {
  auto missing = dest->tableFacts(ctx, "APP", "nowhere");
  CVX_ASSERT_OK(missing);
  EXPECT_FALSE(missing->exists);
  EXPECT_EQ(missing->rows, -1);
  EXPECT_TRUE(missing->fkColumns.empty());
  // Once the name is known to be missing, no further dictionary query may go out; the log holds
  // lookups and nothing else.
  for (const auto& s : sentStatements()) EXPECT_EQ(s.text, kNumRows);

  columns({});
  // Each turn fails one of the five reads for a single call while the others answer normally. A
  // read whose error was swallowed would let tableFacts succeed with incomplete facts, and a plan
  // would then rest on them.
  for (const auto& query : {kColumns, kConstraints, kIndexes, kForeignKeyColumns, kDependents}) {
    Error refused("ORA-00942: table or view does not exist");
    script->once(query, Response::fails(refused));
    EXPECT_THAT(dest->tableFacts(ctx, "app", "orders"), ErrorIs(refused)) << query;
  }
}

// ---- probes ----

TEST_F(OracleDestinationTest, ProbesQuoteEveryNameAndCountWithoutParameters) {
  tables({{"APP", "Orders", std::int64_t{10}}});
  // The second column is b"c, so its quote is doubled inside the quoted name. The mixed-case table
  // is known exactly as asked, hence "Orders" and not "ORDERS".
  const std::string nulls = "SELECT COUNT(*) FROM \"APP\".\"Orders\" WHERE \"A\" IS NULL OR \"b\"\"c\" IS NULL";
  const std::string dups =
      "SELECT COUNT(*) FROM (SELECT 1 FROM \"APP\".\"Orders\" WHERE \"A\" IS NOT NULL AND \"b\"\"c\" IS NOT NULL "
      "GROUP BY \"A\", \"b\"\"c\" HAVING COUNT(*) > 1)";
  script->on(nulls, one(std::int64_t{0}));
  script->on(dups, one(std::int64_t{0}));
  script->on("SELECT COUNT(*) FROM \"APP\".\"Orders\" WHERE \"A\" IS NULL", one(std::int64_t{3}));
  script->on("SELECT COUNT(\"A\") FROM \"APP\".\"Orders\"", one(std::int64_t{7}));

  // A primary key accepts neither NULL nor duplicates, so it needs both counts. A unique index
  // needs the duplicate count alone, which skips rows holding a NULL in one of the columns. The
  // two calls together send three probes: nulls, dups, dups.
  EXPECT_THAT(dest->isNotUnique(ctx, "APP", "Orders", {"A", "b\"c"}, uniqueKind::primaryKey), IsOkAndHolds(false));
  EXPECT_THAT(dest->isNotUnique(ctx, "APP", "Orders", {"A", "b\"c"}, uniqueKind::uniqueIndex), IsOkAndHolds(false));
  EXPECT_THAT(dest->nullCount(ctx, "APP", "Orders", "A"), IsOkAndHolds(3));
  EXPECT_THAT(dest->oracleNonNullCount(ctx, "APP", "Orders", "A"), IsOkAndHolds(7));
  std::vector<sent> probes;
  for (const auto& s : sentStatements())
    if (s.text != kNumRows) probes.push_back(s);
  EXPECT_THAT(probes, ElementsAre(sent{nulls, {}}, sent{dups, {}}, sent{dups, {}},
                                  sent{"SELECT COUNT(*) FROM \"APP\".\"Orders\" WHERE \"A\" IS NULL", {}},
                                  sent{"SELECT COUNT(\"A\") FROM \"APP\".\"Orders\"", {}}));

  // A NULL answers a primary-key probe at once; duplicates answer both.
  script->on(nulls, one(std::int64_t{1}));
  script->clear_calls();
  EXPECT_THAT(dest->isNotUnique(ctx, "APP", "Orders", {"A", "b\"c"}, uniqueKind::primaryKey), IsOkAndHolds(true));
  // A count of one would not hold if the table name were looked up again, so this also relies on
  // the name kept from the calls above.
  EXPECT_EQ(sentStatements().size(), 1u);
  script->on(dups, one(std::int64_t{2}));
  EXPECT_THAT(dest->isNotUnique(ctx, "APP", "Orders", {"A", "b\"c"}, uniqueKind::uniqueIndex), IsOkAndHolds(true));

  EXPECT_THAT(dest->isNotUnique(ctx, "APP", "gone", {"A"}, uniqueKind::uniqueIndex),
              ErrorText("oracle repair: table not found"));
  EXPECT_THAT(dest->nullCount(ctx, "APP", "gone", "A"), ErrorText("oracle repair: table not found"));
  EXPECT_THAT(dest->oracleNonNullCount(ctx, "APP", "gone", "A"), ErrorText("oracle repair: table not found"));
}

// The CHECK probe answered as Oracle would: conditions of the table that differ from the third value and whose
// upper-cased text matches the pattern of the fourth.
TEST_F(OracleDestinationTest, CheckMentionsFindsTheColumnAsAWholeWordButNotItsOwnNotNull) {
  tables({{"APP", "ITEMS", std::int64_t{1}}});
  std::vector<std::string> conditions;
  // The conditions are captured by reference, so a case can swap them without registering another
  // handler. Returning nothing for other statements leaves the table lookup to its own handler.
  script->handle([&conditions](const sqlscript::Call& c) -> std::optional<Response> {
    if (c.text != kCheck) return std::nullopt;
    const std::string notNull = sql::to_string(c.args.at(2).value);
    RE2 pattern(sql::to_string(c.args.at(3).value));
    EXPECT_TRUE(pattern.ok()) << pattern.error();
    std::int64_t n = 0;
    for (const auto& cond : conditions)
      if (cond != notNull && RE2::PartialMatch(unicode::to_upper(cond), pattern)) ++n;
    return one(n);
  });

  // Digits, letters, underscore, dollar and hash continue a name. QTY is therefore not found in
  // QTY2 or X_QTY, but it is found between quotes or before a blank. The exact text "QTY" IS NOT
  // NULL is left out, as it is only the column's own NOT NULL; a second condition on the same
  // column still counts. A$BXC shows that the dot of A$B.C is matched literally.
  struct Case {
    std::vector<std::string> conditions;
    std::string column;
    bool want;
  } cases[] = {
      {{"qty > 0"}, "QTY", true},
      {{"QTY2 > 0"}, "QTY", false},
      {{"QTY2 > 0"}, "QTY2", true},
      {{"\"QTY\" IS NOT NULL"}, "QTY", false},
      {{"\"QTY\" IS NOT NULL", "\"QTY\" BETWEEN 1 AND 9"}, "QTY", true},
      {{"\"A$B.C\" > 0"}, "A$B.C", true},
      {{"\"A$BXC\" > 0"}, "A$B.C", false},
      {{"X_QTY > 0"}, "QTY", false},
  };
  for (const auto& c : cases) {
    conditions = c.conditions;
    EXPECT_THAT(dest->checkMentions(ctx, "APP", "ITEMS", c.column), IsOkAndHolds(c.want))
        << c.column << " in " << c.conditions[0];
  }

  conditions = {"QTY > 0"};
  script->clear_calls();
  EXPECT_THAT(dest->checkMentions(ctx, "APP", "ITEMS", "QTY"), IsOkAndHolds(true));
  EXPECT_THAT(dest->checkMentions(ctx, "APP", "ITEMS", "A$B.C"), IsOkAndHolds(false));
  // The table was resolved during the cases above, so two CHECK queries are the whole log. Dollar
  // and dot are escaped in the pattern, but the NOT NULL text carries the name unescaped because
  // it is compared as plain text.
  EXPECT_THAT(
      sentStatements(),
      ElementsAre(
          sent{kCheck, {"APP", "ITEMS", "\"QTY\" IS NOT NULL", "(^|[^A-Z0-9_$#])QTY($|[^A-Z0-9_$#])"}},
          sent{kCheck, {"APP", "ITEMS", "\"A$B.C\" IS NOT NULL", R"((^|[^A-Z0-9_$#])A\$B\.C($|[^A-Z0-9_$#]))"}}));

  // A table not found mentions nothing and sends no CHECK query.
  script->clear_calls();
  EXPECT_THAT(dest->checkMentions(ctx, "APP", "gone", "QTY"), IsOkAndHolds(false));
  for (const auto& s : sentStatements()) EXPECT_NE(s.text, kCheck);
}

// ---- session ----

constexpr const char* kSetTimeout = "ALTER SESSION SET DDL_LOCK_TIMEOUT = 60";
// Zero is Oracle's default: a DDL statement fails at once when the table is locked. The connection
// returns to a pool, so a session that left its 60 seconds in place would change how the next
// user's statements wait.
constexpr const char* kResetTimeout = "ALTER SESSION SET DDL_LOCK_TIMEOUT = 0";

TEST_F(OracleDestinationTest, TheSessionSetsTheLockTimeoutAndResetsItAfterACancelledStatement) {
  for (const char* s : {kSetTimeout, kResetTimeout, "CREATE INDEX \"I\" ON \"T\" (\"A\")"})
    script->on(s, Response::affected(0));
  Response hangs;
  // The scripted call waits instead of answering, so that the statement is still running when the
  // cancellation arrives.
  hangs.block = true;
  script->on("ALTER TABLE \"T\" MODIFY (\"A\" BINARY_DOUBLE)", hangs);

  auto opened = dest->session(ctx);
  CVX_ASSERT_OK(opened);
  CVX_ASSERT_OK((*opened)->exec(ctx, "CREATE INDEX \"I\" ON \"T\" (\"A\")"));
  // Only the hanging statement runs under the cancellable context. The reset on close must not
  // depend on it, or a cancelled repair would leave the time-out set.
  auto [cancellable, cancel] = with_cancel(ctx);
  // exec blocks this thread, so the cancellation has to come from another one. The short wait
  // gives the statement time to start.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  EXPECT_FALSE((*opened)->exec(cancellable, "ALTER TABLE \"T\" MODIFY (\"A\" BINARY_DOUBLE)").has_value());
  canceller.join();
  (*opened)->close();

  // ALTER SESSION acts on its own connection alone. Were the statements spread over several pooled
  // connections, some would run without the lock time-out, so the connection numbers are gathered
  // along with the texts.
  std::set<int> connections;
  std::vector<std::string> texts;
  for (const auto& c : script->calls()) {
    if (c.kind == sqlscript::Call::Kind::Exec || c.kind == sqlscript::Call::Kind::Query) {
      texts.push_back(c.text);
      connections.insert(c.conn);
    }
  }
  EXPECT_THAT(texts, ElementsAre(kSetTimeout, "CREATE INDEX \"I\" ON \"T\" (\"A\")",
                                 "ALTER TABLE \"T\" MODIFY (\"A\" BINARY_DOUBLE)", kResetTimeout));
  EXPECT_EQ(connections.size(), 1u);
  EXPECT_EQ(db->stats().in_use, 0);
}

// The connection is already taken from the pool when the time-out is set, so a failure there has
// to hand it back; no session exists that the caller could close.
TEST_F(OracleDestinationTest, AFailedLockTimeoutGivesTheConnectionBack) {
  Error refused("ORA-02248: invalid option for ALTER SESSION");
  script->once(kSetTimeout, Response::fails(refused));
  EXPECT_THAT(dest->session(ctx), ErrorIs(refused));
  EXPECT_EQ(db->stats().in_use, 0);
  // The first pool may still hold an idle connection, and reusing it would never reach the
  // scripted open failure. A new pool has to open one.
  fresh();
  script->fail_open(Error("ORA-12541: TNS:no listener"));
  EXPECT_THAT(dest->session(Context()), ErrorText("ORA-12541: TNS:no listener"));
}

}  // namespace
}  // namespace cvx::transfer::oracle_test
