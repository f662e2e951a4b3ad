// The SQL Server catalogue reader: type texts, the facts read from canned catalogue rows (with the exact
// queries and their bound object id), the data checks and the repair session, on the scripted stand-in.
#include <gmock/gmock.h>

#include "transfer/repair/sqlserver_fixture.hpp"

namespace cvx::transfer::sqlserver_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks how catalogue rows become type texts, quoted names, table facts, data checks and a
// configured session. The pure text helpers are called directly; the other tests script an answer
// per exact query text, call the destination, then compare both the result and the statements
// sent. The facts tests share one scripted table, whose column ids tie the column rows to the
// schema-bound and statistics rows. Scripting a query again is expected to replace its earlier
// answer, which lets a test start from the empty table and change only what it needs.
TEST(SQLServerTypeText, RestatesWhatAnAlterColumnCanRepeat) {
  struct Case {
    std::string type;
    // As the catalogue reports them: the length is in bytes, so nvarchar with 100 becomes
    // nvarchar(50) while char with 10 stays char(10), and -1 becomes MAX. For decimal the
    // precision and scale count instead, 10 and 2 giving decimal(10,2); for datetime2 only the
    // scale is shown.
    std::int64_t maxLength, precision, scale;
    std::string text;
    // False for xml, text and timestamp, which still get a text to show but cannot be repeated in
    // an ALTER COLUMN.
    bool restatable;
  } cases[] = {
      {"nvarchar", 100, 0, 0, "nvarchar(50)", true},
      {"NVarChar", -1, 0, 0, "nvarchar(MAX)", true},
      {"varbinary", -1, 0, 0, "varbinary(MAX)", true},
      {"char", 10, 0, 0, "char(10)", true},
      {"decimal", 9, 10, 2, "decimal(10,2)", true},
      {"numeric", 9, 18, 0, "numeric(18,0)", true},
      {"datetime2", 7, 27, 3, "datetime2(3)", true},
      {"datetimeoffset", 10, 34, 7, "datetimeoffset(7)", true},
      {"float", 8, 53, 0, "float", true},
      {"float", 4, 24, 0, "float(24)", true},
      {"uniqueidentifier", 16, 0, 0, "uniqueidentifier", true},
      {"int", 4, 10, 0, "int", true},
      {"xml", -1, 0, 0, "xml", false},
      {"text", 16, 0, 0, "text", false},
      {"timestamp", 8, 0, 0, "timestamp", false},
  };
  for (const auto& c : cases) {
    // The returned text is in lower case whatever the input, as the NVarChar row shows.
    auto [text, restatable] = sqlServerTypeText(c.type, c.maxLength, c.precision, c.scale);
    EXPECT_EQ(text, c.text) << c.type;
    EXPECT_EQ(restatable, c.restatable) << c.type;
  }
}

TEST(SQLServerQuoting, DoublesClosingBracketsAndQualifiesOnlyWithANamespace) {
  // Only the closing bracket is doubled; an opening one stays as it is, so s[1] becomes [s[1]]].
  EXPECT_EQ(sqlServerQuote("a]b"), "[a]]b]");
  EXPECT_EQ(sqlServerQualified("", "t]"), "[t]]]");
  EXPECT_EQ(sqlServerQualified("s[1]", "t"), "[s[1]]].[t]");
  EXPECT_EQ(sqlServerQuotedList({"a", "b]"}), "[a], [b]]]");
  // Matching ignores case but takes whole identifiers: q must not be found inside [qty], or a
  // column would inherit the constraints of another.
  EXPECT_TRUE(sqlServerMentions("([QTY]>(0))", "qty"));
  EXPECT_FALSE(sqlServerMentions("([qty]>(0))", "q"));
}

// A table holding one column of each kind the reader tells apart, and indexes of every recreatable rule.
class SQLServerFacts : public SQLServerDestinationTest {
 protected:
  // Starts from the empty table's answers, which also supply the object id 42 that the tests
  // expect to see bound, then replaces the answers that matter here.
  void scriptOrders() {
    scriptEmptyTable();
    script->on(kRowEstimate, one(std::int64_t{1200}));
    // The ids are referred to further down: 3 is q and 4 is code. The name q is also the beginning
    // of qty, so a reader that matched parts of names would give q the wrong dependencies.
    script->on(kColumns,
               columnRows({
                   {.id = 1,
                    .name = "id",
                    .systemType = "int",
                    .declaredType = "int",
                    .maxLength = 4,
                    .precision = 10,
                    .nullable = false,
                    .identity = true},
                   {.id = 2,
                    .name = "qty",
                    .systemType = "decimal",
                    .declaredType = "decimal",
                    .maxLength = 9,
                    .precision = 10,
                    .scale = 2,
                    .defaultName = "DF_qty",
                    .defaultDefinition = "((0))"},
                   {.id = 3, .name = "q", .systemType = "int", .declaredType = "int", .maxLength = 4},
                   {.id = 4,
                    .name = "code",
                    .systemType = "nvarchar",
                    .declaredType = "nvarchar",
                    .maxLength = 100,
                    .collation = "French_CI_AS"},
                   {.id = 5,
                    .name = "note",
                    .systemType = "nvarchar",
                    .declaredType = "nvarchar",
                    .maxLength = -1,
                    .collation = "French_CI_AS"},
                   {.id = 6, .name = "doc", .systemType = "xml", .declaredType = "xml", .maxLength = -1},
                   {.id = 7,
                    .name = "owner",
                    .systemType = "nvarchar",
                    .declaredType = "sysname",
                    .maxLength = 256,
                    .collation = "French_CI_AS"},
                   {.id = 8,
                    .name = "twice",
                    .systemType = "decimal",
                    .declaredType = "decimal",
                    .maxLength = 9,
                    .precision = 11,
                    .scale = 2,
                    .computed = true},
                   {.id = 9,
                    .name = "tag",
                    .systemType = "varchar",
                    .declaredType = "varchar",
                    .maxLength = 20,
                    .collation = "French_CI_AS",
                    .sparse = true},
                   {.id = 10, .name = "place", .systemType = nullptr, .declaredType = "geography", .maxLength = -1},
               }));
    // Index 6 is IX_packed, whose own row looks ordinary: this answer alone makes it an index that
    // cannot be recreated.
    script->on(kCompressed, rows({"index_id"}, {{std::int64_t{6}}}));
    // Rows sharing an id describe one index, one row per column. IX_code has two keys, the second
    // descending, and one included column with key ordinal 0. Index 9 comes under two spellings
    // and has no key ordinal at all.
    script->on(kIndexes, indexRows({
                             {.id = 1, .name = "PK_orders", .column = "id", .type = 1, .unique = true, .primary = true},
                             {.id = 2, .name = "IX_code", .column = "code"},
                             {.id = 2, .name = "IX_code", .column = "q", .keyOrdinal = 2, .desc = true},
                             {.id = 2, .name = "IX_code", .column = "note", .keyOrdinal = 0, .included = true},
                             {.id = 3, .name = "IX_fill", .column = "q", .fillFactor = 80},
                             {.id = 4, .name = "IX_part", .column = "q", .dataSpace = "PS"},
                             {.id = 5, .name = "IX_off", .column = "q", .disabled = true},
                             {.id = 6, .name = "IX_packed", .column = "q"},
                             {.id = 7, .name = "IX_pos", .column = "q", .filter = "([q]>(0))"},
                             {.id = 8, .name = "UX_code", .column = "code", .unique = true},
                             {.id = 9, .name = "CCI", .column = "qty", .type = 6, .keyOrdinal = 0},
                             {.id = 9, .name = "cci", .column = "q", .type = 6, .keyOrdinal = 0},
                         }));
    // Given in upper case on purpose: the facts must hold it as q.
    script->on(kForeignKeyColumns, rows({"name"}, {{"Q"}, {"id"}}));
    // A null definition has to be passed over without failing the reading.
    script->on(kChecks, rows({"definition"}, {{"([QTY]>(0))"}, {nullptr}}));
    script->on(kComputed, rows({"definition"}, {{"([qty]*(2))"}}));
    // Id 99 belongs to no column of the table and must be ignored.
    script->on(kSchemaBound, rows({"id"}, {{std::int64_t{4}}, {std::int64_t{99}}}));
    script->on(kStatistics, rows({"id"}, {{std::int64_t{3}}}));
  }
};

TEST_F(SQLServerFacts, ReadsTheTableWithTenQueriesBindingTheObjectId) {
  scriptOrders();
  auto facts = dest->tableFacts(ctx, "sales", "orders");
  CVX_ASSERT_OK(facts);

  // The numeric object id is seen as text among the recorded arguments.
  const std::vector<std::string> id{"42"};
  // The order is part of the check. The object id has to come first because the other nine queries
  // bind it, and the foreign key query binds it twice.
  EXPECT_THAT(sentStatements(),
              ElementsAre(sent{kObjectID, {"sales", "orders"}}, sent{kRowEstimate, id}, sent{kColumns, id},
                          sent{kCompressed, id}, sent{kIndexes, id}, sent{kForeignKeyColumns, {"42", "42"}},
                          sent{kChecks, id}, sent{kComputed, id}, sent{kSchemaBound, id}, sent{kStatistics, id}));
  EXPECT_TRUE(facts->exists);
  EXPECT_EQ(facts->rows, 1200);
  // Names are lowered, Q becoming q, so later lookups need not care about the catalogue's
  // spelling.
  EXPECT_EQ(facts->fkColumns, (std::set<std::string>{"id", "q"}));
}

TEST_F(SQLServerFacts, ColumnsCarryTheirTypeTextsMarkersAndSpecialReasons) {
  scriptOrders();
  auto facts = dest->tableFacts(ctx, "sales", "orders");
  CVX_ASSERT_OK(facts);
  // Stops the test here if a column is missing, since the checks below index the vector directly.
  ASSERT_EQ(facts->columns.size(), 10u);
  // Positions follow the scripted rows, so a column sits at its id minus one: c[3] is code, id 4.
  const auto& c = facts->columns;

  EXPECT_EQ(c[0].columnType, "int");
  EXPECT_TRUE(c[0].identity);
  EXPECT_FALSE(c[0].nullable);
  // Markers are added only where they apply, so an ordinary column, even an identity one, has an
  // empty map.
  EXPECT_THAT(c[0].ext, IsEmpty());

  EXPECT_EQ(c[1].columnType, "decimal(10,2)");
  EXPECT_TRUE(c[1].hasDefault);
  EXPECT_EQ(c[1].defaultValue, "((0))");
  // The constraint's name is kept beside the default's value: SQL Server drops a default by its
  // constraint name.
  EXPECT_EQ(c[1].ext, (std::map<std::string, std::string>{{"default_name", "DF_qty"}}));

  EXPECT_EQ(c[3].columnType, "nvarchar(50)");
  EXPECT_EQ(c[3].dataType, "nvarchar");
  EXPECT_EQ(c[3].collation, "French_CI_AS");
  EXPECT_EQ(c[4].columnType, "nvarchar(MAX)");
  // The length of -1 is what sets this marker; c[3], with the same type and a length of 100, is
  // read as nvarchar(50).
  EXPECT_EQ(c[4].ext, (std::map<std::string, std::string>{{"max", "1"}}));
  // xml has a length of -1 too, hence max, and its type text cannot be restated, hence norestate.
  EXPECT_EQ(c[5].ext, (std::map<std::string, std::string>{{"max", "1"}, {"norestate", "1"}}));

  // The data type is the underlying system type, while the reason quotes the declared one. The two
  // names differing is what marks the column as special.
  EXPECT_EQ(c[6].dataType, "nvarchar");
  EXPECT_EQ(c[6].ext.at("special"),
            "la colonne a un type défini par l'utilisateur (« sysname ») : l'application ne le remplace pas");
  EXPECT_EQ(c[7].generated, "computed");
  EXPECT_EQ(c[7].ext.at("special"), "la colonne est calculée : l'application ne la modifie pas");
  EXPECT_EQ(c[8].ext.at("special"),
            "la colonne est éparse, ROWGUIDCOL, FILESTREAM ou un jeu de colonnes : la modifier ferait perdre cette "
            "propriété, l'application ne le fait pas seule");
  // A CLR type has no system type name: its declared name stands for it, and it is no alias.
  EXPECT_EQ(c[9].dataType, "geography");
  EXPECT_FALSE(c[9].ext.contains("special"));
}

TEST_F(SQLServerFacts, IndexesKeepTheirDefinitionsAndOnlyKeyedOnesAreListed) {
  scriptOrders();
  auto facts = dest->tableFacts(ctx, "sales", "orders");
  CVX_ASSERT_OK(facts);
  // Holds the full definitions and the dependencies, including those of indexes that the plain
  // list leaves out.
  const auto& extras = extrasOf(*facts);

  std::vector<std::string> listed;
  // Listed names keep the catalogue's spelling and order. CCI is absent because none of its
  // columns has a key ordinal.
  for (const auto& i : facts->indexes) listed.push_back(i.name);
  EXPECT_THAT(listed,
              ElementsAre("PK_orders", "IX_code", "IX_fill", "IX_part", "IX_off", "IX_packed", "IX_pos", "UX_code"));
  const auto& pk = facts->indexes[0];
  EXPECT_TRUE(pk.primary);
  EXPECT_TRUE(pk.unique);
  // Comes from index type 1 in the scripted row.
  EXPECT_EQ(pk.ext, (std::map<std::string, std::string>{{"clustered", "1"}}));
  // Key columns only, in key order; the included column note appears in the definition but not
  // here.
  EXPECT_EQ(facts->indexes[1].columns, (std::vector<std::string>{"code", "q"}));
  EXPECT_EQ(facts->indexes[6].ext, (std::map<std::string, std::string>{{"filter", "([q]>(0))"}}));

  // Definitions are keyed by the lowered name, unlike the list above, which says IX_code.
  const auto& code = extras.indexDefs.at("ix_code");
  ASSERT_EQ(code.keys.size(), 2u);
  EXPECT_FALSE(code.keys[0].desc);
  EXPECT_TRUE(code.keys[1].desc);
  EXPECT_EQ(code.includes, (std::vector<std::string>{"note"}));

  // Being recreatable and being plain are separate answers: a filtered or unique index can be
  // rebuilt but is not plain, while the primary key and the particular indexes are neither. The
  // kind is the wording for that index in messages, so it is compared in full.
  struct Want {
    std::string index;
    bool recreatable, plain;
    std::string kind;
  } wants[] = {
      {"pk_orders", false, false, "la clé primaire"},
      {"ix_code", true, true, "l'index"},
      {"ix_fill", false, false, "l'index particulier (partitionné, compressé, désactivé ou aux options spéciales)"},
      {"ix_part", false, false, "l'index particulier (partitionné, compressé, désactivé ou aux options spéciales)"},
      {"ix_off", false, false, "l'index particulier (partitionné, compressé, désactivé ou aux options spéciales)"},
      {"ix_packed", false, false, "l'index particulier (partitionné, compressé, désactivé ou aux options spéciales)"},
      {"ix_pos", true, false, "l'index filtré"},
      {"ux_code", true, false, "l'index unique"},
  };
  for (const auto& w : wants) {
    // A missing name makes at() throw, so an index dropped by the reader fails the test instead of
    // passing unnoticed.
    const auto& def = extras.indexDefs.at(w.index);
    EXPECT_EQ(def.recreatable, w.recreatable) << w.index;
    EXPECT_EQ(def.plain(), w.plain) << w.index;
    EXPECT_EQ(def.kind(), w.kind) << w.index;
  }

  // The columnstore index (met under two spellings) has no key: a dependency of its columns only.
  ASSERT_TRUE(extras.indexDefs.contains("cci"));
  // Both columns end up in one definition, although their rows spell the index name differently.
  EXPECT_THAT(extras.indexDefs.at("cci").includes, ElementsAre("qty", "q"));
  // An index without keys still depends on its columns, so qty has to know about it.
  EXPECT_THAT(extras.deps.at("qty").indexes, ElementsAre("cci"));
  // Each index appears once, in catalogue order. ix_code is there because q is its second key;
  // ux_code is not, as it covers code alone.
  EXPECT_THAT(extras.deps.at("q").indexes,
              ElementsAre("ix_code", "ix_fill", "ix_part", "ix_off", "ix_packed", "ix_pos", "cci"));
}

TEST_F(SQLServerFacts, DependenciesComeFromDefinitionsAndColumnIds) {
  scriptOrders();
  auto facts = dest->tableFacts(ctx, "sales", "orders");
  CVX_ASSERT_OK(facts);
  const auto& deps = extrasOf(*facts).deps;

  // Found by name in the definition text, in spite of the different case.
  EXPECT_TRUE(deps.at("qty").check);     // ([QTY]>(0))
  EXPECT_TRUE(deps.at("qty").computed);  // ([qty]*(2))
  // The same two definitions mention qty only, so nothing may be recorded for q.
  EXPECT_FALSE(deps.at("q").check);
  EXPECT_FALSE(deps.at("q").computed);
  // Found through column id 3 in the statistics answer, with no text to search.
  EXPECT_TRUE(deps.at("q").stat);
  // Column id 4 in the schema-bound answer.
  EXPECT_TRUE(deps.at("code").view);
  EXPECT_FALSE(deps.contains("doc"));  // nothing depends on it: no record
}

TEST_F(SQLServerDestinationTest, AMissingTableIsNoErrorAndAnEmptyNamespaceIsLeftToTheServer) {
  script->on(kObjectID, none());
  auto facts = dest->tableFacts(ctx, "", "ghost");
  CVX_ASSERT_OK(facts);
  EXPECT_FALSE(facts->exists);
  // Minus one stands for an unknown row count, which differs from an empty table's zero.
  EXPECT_EQ(facts->rows, -1);
  // The reading stops after the failed lookup, with no id to bind in the other queries. The empty
  // namespace is bound as it is, without a default schema being filled in.
  EXPECT_THAT(sentStatements(), ElementsAre(sent{kObjectID, {"", "ghost"}}));
}

// The estimate is the one query allowed to fail: an error and a null value both leave the rest of
// the facts intact.
TEST_F(SQLServerDestinationTest, AnUnreadableOrEmptyRowEstimateLeavesMinusOne) {
  for (auto estimate :
       {Response::fails(Error("The user does not have permission to perform this action.")), one(nullptr)}) {
    scriptEmptyTable();
    script->on(kRowEstimate, estimate);
    auto facts = dest->tableFacts(ctx, "dbo", "t");
    CVX_ASSERT_OK(facts);
    EXPECT_TRUE(facts->exists);
    EXPECT_EQ(facts->rows, -1);
    // All ten queries are still sent, so the reading went on past the failed estimate.
    EXPECT_EQ(sentStatements().size(), 10u);
    // Without this the second round would count the statements of both rounds, 20 instead of 10.
    script->clear_calls();
  }
}

TEST_F(SQLServerDestinationTest, EveryOtherCatalogueFailureEndsTheReadingWithItsError) {
  // The nine queries other than the row estimate, whose failure is tolerated.
  const std::string failing[] = {kObjectID, kColumns,  kCompressed,  kIndexes,   kForeignKeyColumns,
                                 kChecks,   kComputed, kSchemaBound, kStatistics};
  for (const auto& query : failing) {
    // Runs on each turn to restore the answer of the query that failed on the turn before;
    // otherwise an earlier query would stop the reading first.
    scriptEmptyTable();
    Error refused("catalogue refused");
    script->on(query, Response::fails(refused));
    auto facts = dest->tableFacts(ctx, "dbo", "t");
    // The same error must come back, so a caller can still recognise its cause.
    EXPECT_THAT(facts, ErrorIs(refused)) << query;
  }
  // A failure while stepping through the rows counts the same.
  scriptEmptyTable();
  auto broken = indexRows({{.id = 2, .name = "IX", .column = "a"}});
  broken.row_error = Error("link lost mid-rows");
  script->on(kIndexes, broken);
  EXPECT_THAT(dest->tableFacts(ctx, "dbo", "t"), ErrorText("link lost mid-rows"));
}

TEST_F(SQLServerDestinationTest, DataChecksQuoteEveryNameAndCountWithoutParameters) {
  // A primary key forbids nulls, so this query adds the rows with a null in either column to the
  // number of duplicated groups. The names contain closing brackets to show that each one is
  // quoted wherever it occurs.
  const std::string dup =
      "SELECT (SELECT COUNT(*) FROM [s]].x].[t]]1] WHERE [a]]] IS NULL OR [b] IS NULL) + (SELECT COUNT(*) FROM "
      "(SELECT 1 AS one FROM [s]].x].[t]]1] GROUP BY [a]]], [b] HAVING COUNT(*) > 1) d)";
  // For a unique index, rows with a null in either column are left out before grouping, so they
  // neither count as duplicates nor as faults.
  const std::string dupIgnoringNulls =
      "SELECT COUNT(*) FROM (SELECT 1 AS one FROM [t]]1] WHERE [a]]] IS NOT NULL AND [b] IS NOT NULL GROUP BY [a]]], "
      "[b] HAVING COUNT(*) > 1) d";
  const std::string nulls = "SELECT COUNT(*) FROM [t]]1] WHERE [a]]] IS NULL";
  script->on(dup, one(std::int64_t{0}));
  script->on(dupIgnoringNulls, one(std::int64_t{3}));
  script->on(nulls, one(std::int64_t{7}));

  // A count of 0 means the key would hold, hence false.
  EXPECT_THAT(dest->isNotUnique(ctx, "s].x", "t]1", {"a]", "b"}, uniqueKind::primaryKey), IsOkAndHolds(false));
  // Three duplicated groups give true: only whether the count is above zero matters.
  EXPECT_THAT(dest->isNotUnique(ctx, "", "t]1", {"a]", "b"}, uniqueKind::uniqueIndex), IsOkAndHolds(true));
  EXPECT_THAT(dest->nullCount(ctx, "", "t]1", "a]"), IsOkAndHolds(7));
  // Identifiers cannot be bound as parameters, so the names must be in the text and the argument
  // lists empty.
  for (const auto& s : sentStatements()) EXPECT_THAT(s.args, IsEmpty()) << s.text;

  Error refused("permission denied");
  // Replaces the count of 7 scripted above for the same query text.
  script->on(nulls, Response::fails(refused));
  EXPECT_THAT(dest->nullCount(ctx, "", "t]1", "a]"), ErrorIs(refused));
  script->on(dup, Response::fails(refused));
  EXPECT_THAT(dest->isNotUnique(ctx, "s].x", "t]1", {"a]", "b"}, uniqueKind::primaryKey), ErrorIs(refused));
}

TEST_F(SQLServerDestinationTest, CheckMentionsReadsTheTablesCheckDefinitions) {
  script->on(kObjectID, one(std::int64_t{42}));
  // The null comes first so that the test fails if the search stops at a definition it cannot
  // read.
  script->on(kChecks, rows({"definition"}, {{nullptr}, {"([Qty]>(0))"}}));
  EXPECT_THAT(dest->checkMentions(ctx, "dbo", "orders", "QTY"), IsOkAndHolds(true));
  // q is only a part of Qty and is no mention of the column.
  EXPECT_THAT(dest->checkMentions(ctx, "dbo", "orders", "q"), IsOkAndHolds(false));
  // The first statement is the object id lookup, whose result 42 is bound here.
  EXPECT_EQ(sentStatements()[1], (sent{kChecks, {"42"}}));

  script->on(kObjectID, none());
  // Clears the earlier calls so that the count below covers the missing table alone.
  script->clear_calls();
  EXPECT_THAT(dest->checkMentions(ctx, "dbo", "ghost", "qty"), IsOkAndHolds(false));
  // Only the object lookup is sent: without a table there are no definitions to read, and the
  // answer is false, not an error.
  EXPECT_EQ(sentStatements().size(), 1u);

  script->on(kObjectID, one(std::int64_t{42}));
  Error refused("no access");
  script->on(kChecks, Response::fails(refused));
  EXPECT_THAT(dest->checkMentions(ctx, "dbo", "orders", "qty"), ErrorIs(refused));
}

// ---- session ----

std::vector<std::string> transcript(const sqlscript::Script& s) {
  using K = sqlscript::Call::Kind;
  std::vector<std::string> out;
  for (const auto& c : s.calls()) {
    // Statements and queries are kept by their text and transaction calls by a fixed word. Opening
    // and closing connections fall to the default and are left out, so the lists compared show
    // only what ran on a connection.
    switch (c.kind) {
      case K::Exec:
      case K::Query: out.push_back(c.text); break;
      case K::Begin: out.push_back("BEGIN"); break;
      case K::Commit: out.push_back("COMMIT"); break;
      case K::Rollback: out.push_back("ROLLBACK"); break;
      default: break;
    }
  }
  return out;
}

TEST_F(SQLServerDestinationTest, TheSessionSetsTheLockWaitAndAbortOnErrorThenRunsTransactions) {
  // The two settings are undone in reverse order on close. The lock wait is in milliseconds, 60000
  // being one minute, and -1 is SQL Server's default of waiting without limit.
  for (const char* s : {"SET LOCK_TIMEOUT 60000", "SET XACT_ABORT ON", "SET XACT_ABORT OFF", "SET LOCK_TIMEOUT -1",
                        "ALTER TABLE [t] ALTER COLUMN [a] float NULL", "CREATE INDEX [i] ON [t] ([a])"})
    script->on(s, Response::affected(0));
  auto opened = dest->session(ctx);
  CVX_ASSERT_OK(opened);
  // Only a borrowed view of the object: opened still owns it, and close is later called through
  // that owner.
  auto* session = dynamic_cast<repairTxSession*>(opened->get());
  ASSERT_NE(session, nullptr);

  CVX_ASSERT_OK(session->begin(ctx));
  CVX_ASSERT_OK(session->exec(ctx, "ALTER TABLE [t] ALTER COLUMN [a] float NULL"));
  CVX_ASSERT_OK(session->commit(ctx));
  // The first commit ended the transaction, so this one is refused and adds no second COMMIT to
  // the transcript.
  EXPECT_THAT(session->commit(ctx), ErrorText("no transaction to commit"));
  // Also sends nothing: the only ROLLBACK expected below comes from close.
  CVX_ASSERT_OK(session->rollback(ctx));  // none open: nothing to do
  CVX_ASSERT_OK(session->begin(ctx));
  CVX_ASSERT_OK(session->exec(ctx, "CREATE INDEX [i] ON [t] ([a])"));
  (*opened)->close();  // rolls the open transaction back, then undoes the settings

  // The order matters at both ends: settings come before the first transaction, and the open
  // transaction is rolled back before they are undone.
  EXPECT_THAT(transcript(*script),
              ElementsAre("SET LOCK_TIMEOUT 60000", "SET XACT_ABORT ON", "BEGIN",
                          "ALTER TABLE [t] ALTER COLUMN [a] float NULL", "COMMIT", "BEGIN",
                          "CREATE INDEX [i] ON [t] ([a])", "ROLLBACK", "SET XACT_ABORT OFF", "SET LOCK_TIMEOUT -1"));
  // Settings and transactions belong to one connection, so a statement run on another would escape
  // the lock wait and the transaction.
  std::set<int> connections;
  for (const auto& c : script->calls())
    if (c.kind != sqlscript::Call::Kind::Open && c.kind != sqlscript::Call::Kind::Close) connections.insert(c.conn);
  EXPECT_EQ(connections.size(), 1u);
  // Close has to hand the connection back, not just end the transaction.
  EXPECT_EQ(db->stats().in_use, 0);
}

TEST_F(SQLServerDestinationTest, AFailedSettingGivesTheConnectionBack) {
  // These lasting answers let the other setting succeed; the single failure added in the loop is
  // used up by one call.
  script->on("SET LOCK_TIMEOUT 60000", Response::affected(0));
  script->on("SET XACT_ABORT ON", Response::affected(0));
  // The second turn is the less obvious one: the lock wait has already been set when the next
  // setting fails, and the connection must still be released.
  for (const std::string setting : {"SET LOCK_TIMEOUT 60000", "SET XACT_ABORT ON"}) {
    Error refused("setting refused");
    script->once(setting, Response::fails(refused));
    EXPECT_THAT(dest->session(ctx), ErrorIs(refused)) << setting;
    EXPECT_EQ(db->stats().in_use, 0) << setting;
  }
  // Here the failure comes before any setting, when a connection is asked for, and its text must
  // reach the caller.
  script->fail_open(Error("server unreachable"));
  EXPECT_THAT(dest->session(Context()), ErrorText("server unreachable"));
}

}  // namespace
}  // namespace cvx::transfer::sqlserver_test
