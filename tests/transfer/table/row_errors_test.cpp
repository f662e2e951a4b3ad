/*
 * Checks, without an engine, the path of a refused row from the engine's error to what the user
 * reads and what is kept. classifyRowError turns the error into a category, a column and a
 * constraint, and adds the advice of recommendationFor. summarizeRejections then groups the rows
 * so classified into one text per table, repeating the advice. Separately, refused values are
 * turned into short JSON, and key values are tested for whether they can serve to find the same
 * row again. Each test builds its own input.
 */
#include "transfer/table/detail/row_errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "sql/errors.hpp"
#include "transfer/table/detail/replay_keys.hpp"
#include "support/values.hpp"

namespace cvx::transfer {
namespace {

using ::cvx::testing::bytes;

// These errors are plain texts with no engine record, so the category and the column come from the
// words alone.
TEST(RowErrors, ClassifiesEngineTextsWithTheirColumn) {
  struct Case {
    std::string text;
    std::string category;  // empty: not classified
    std::string column;
  };
  // The column is the last part of a qualified name: shop.people.born gives born and APP.T.NAME
  // gives NAME. Of two columns in a unique key the first is kept, and of two qualified Oracle
  // names the last. A name present in the text is not always taken: SQL Server's truncation names
  // a column, MySQL's foreign key names item_id, and both cases expect none.
  const std::vector<Case> cases = {
      // MySQL and MariaDB
      {"Error 1292 (22007): Incorrect datetime value: '0000-00-00' for column 'born' at row 1", "invalid_date", "born"},
      {"Error 1292 (22007): Incorrect date value: '2024-02-30' for column `shop`.`people`.`born` at row 3",
       "invalid_date", "born"},
      {"Error 1366 (22007): Incorrect integer value: 'x' for column `shop`.`items`.`qty` at row 1", "invalid_number",
       "qty"},
      {"Error 1366 (22007): Incorrect decimal value: '1,5' for column `items`.`price` at row 2", "invalid_number",
       "price"},
      {"Error 1366 (22007): Incorrect string value: '\\xF0\\x9F\\x98\\x80' for column 'label' at row 1", "invalid_text",
       "label"},
      {"Error 1267 (HY000): Illegal mix of collations (latin1_swedish_ci,IMPLICIT) and (utf8mb4_general_ci,COERCIBLE)",
       "invalid_text", ""},
      {"Error 1406 (22001): Data too long for column 'name' at row 1", "value_too_long", "name"},
      {"Error 1048 (23000): Column 'code' cannot be null", "null_not_allowed", "code"},
      {"Error 1062 (23000): Duplicate entry '17' for key 'PRIMARY'", "duplicate_key", ""},
      {"Error 1452 (23000): Cannot add or update a child row: a foreign key constraint fails (`shop`.`lines`, "
       "CONSTRAINT `fk_lines_items` FOREIGN KEY (`item_id`) REFERENCES `items` (`id`))",
       "missing_parent", ""},
      {"Error 1264 (22003): Out of range value for column 'qty' at row 1", "out_of_range", "qty"},
      // PostgreSQL
      {R"(ERROR: invalid input syntax for type date: "31/02/2024" (SQLSTATE 22007))", "invalid_date", ""},
      {R"(ERROR: date/time field value out of range: "2024-13-01" (SQLSTATE 22008))", "invalid_date", ""},
      {R"(ERROR: invalid input syntax for type integer: "12a" (SQLSTATE 22P02))", "invalid_number", ""},
      {R"(ERROR: invalid input syntax for type double precision: "abc" (SQLSTATE 22P02))", "invalid_number", ""},
      {R"(ERROR: invalid byte sequence for encoding "UTF8": 0x00 (SQLSTATE 22021))", "invalid_text", ""},
      {"ERROR: value too long for type character varying(5) (SQLSTATE 22001)", "value_too_long", ""},
      {R"(ERROR: null value in column "code" of relation "items" violates not-null constraint (SQLSTATE 23502))",
       "null_not_allowed", "code"},
      {R"(ERROR: duplicate key value violates unique constraint "items_pkey" (SQLSTATE 23505))", "duplicate_key", ""},
      {R"(ERROR: insert or update on table "lines" violates foreign key constraint "lines_item_fk" (SQLSTATE 23503))",
       "missing_parent", ""},
      {"ERROR: numeric field overflow (SQLSTATE 22003)", "out_of_range", ""},
      // SQL Server
      {"Conversion failed when converting date and/or time from character string.", "invalid_date", ""},
      {"Error converting data type nvarchar to numeric.", "invalid_number", ""},
      {"String or binary data would be truncated in table 'shop.dbo.items', column 'name'. Truncated value: 'abc'.",
       "value_too_long", ""},
      {"Cannot insert the value NULL into column 'code', table 'shop.dbo.items'; column does not allow nulls. "
       "INSERT fails.",
       "null_not_allowed", "code"},
      {"Violation of PRIMARY KEY constraint 'PK_items'. Cannot insert duplicate key in object 'dbo.items'. The "
       "duplicate key value is (17).",
       "duplicate_key", ""},
      {"The INSERT statement conflicted with the FOREIGN KEY constraint \"FK_lines_items\". The conflict occurred in "
       "database \"shop\", table \"dbo.items\", column 'id'.",
       "missing_parent", ""},
      {"Arithmetic overflow error converting numeric to data type numeric.", "out_of_range", ""},
      // Oracle
      {"ORA-01861: literal does not match format string", "invalid_date", ""},
      {"ORA-01722: invalid number", "invalid_number", ""},
      {"ORA-29275: partial multibyte character", "invalid_text", ""},
      {R"(ORA-12899: value too large for column "APP"."T"."NAME" (actual: 40, maximum: 30))", "value_too_long", "NAME"},
      {R"(ORA-01400: cannot insert NULL into ("APP"."ITEMS"."CODE"))", "null_not_allowed", "CODE"},
      {"ORA-01400: cannot insert NULL into (\"APP\".\"A\".\"FIRST\")\nORA-06512: at line 3 (\"\".\"B\".\"LAST\")",
       "null_not_allowed", "LAST"},
      {"ORA-00001: unique constraint (APP.PK_ITEMS) violated", "duplicate_key", ""},
      {"ORA-02291: integrity constraint (APP.FK_LINES) violated - parent key not found", "missing_parent", ""},
      {"ORA-01438: value larger than specified precision allowed for this column", "out_of_range", ""},
      // Firebird 3
      {"firebird: execute statement: violation of PRIMARY or UNIQUE KEY constraint \"INTEG_4\" on table \"R\"\n"
       "Problematic key value is (\"ID\" = 1) (SQLSTATE 23000)",
       "duplicate_key", "ID"},
      {R"(firebird: execute statement: validation error for column "R"."ID", value "*** null ***" (SQLSTATE 23000))",
       "null_not_allowed", "ID"},
      {R"(firebird: execute statement: conversion error from string "12a" (SQLSTATE 22018))", "invalid_number", ""},
      {"firebird: execute statement: arithmetic exception, numeric overflow, or string truncation\nstring right "
       "truncation\nexpected length 5, actual 9 (SQLSTATE 22001)",
       "value_too_long", ""},
      {"firebird: execute statement: arithmetic exception, numeric overflow, or string truncation\nnumeric value is "
       "out of range (SQLSTATE 22003)",
       "out_of_range", ""},
      {"firebird: execute statement: violation of FOREIGN KEY constraint \"INTEG_5\" on table \"R\"\nForeign key "
       "reference target does not exist\nProblematic key value is (\"PID\" = 9) (SQLSTATE 23000)",
       "missing_parent", "PID"},
      // SQLite
      {"constraint failed: UNIQUE constraint failed: r.id (1555)", "duplicate_key", "id"},
      {"constraint failed: UNIQUE constraint failed: r.a, r.b (2067)", "duplicate_key", "a"},
      {"constraint failed: NOT NULL constraint failed: r.name (1299)", "null_not_allowed", "name"},
      {"constraint failed: CHECK constraint failed: c > 0 (275)", "check_violation", ""},
      {"datatype mismatch (20)", "invalid_number", ""},
      {"constraint failed: FOREIGN KEY constraint failed (787)", "missing_parent", ""},
      // Refused before the write, larger than one statement may be.
      {"row is larger than the server accepts in one statement: 9000 bytes, limit 4096", "row_too_large", ""},
      // The first category of the list wins.
      {"Incorrect date value: '0' for column 'd' at row 1; Duplicate entry '1' for key 'PRIMARY'", "invalid_date", "d"},
      // Not a refusal of the row.
      {"dial tcp 127.0.0.1:3306: connect: connection refused", "", ""},
      {"context canceled", "", ""},
  };
  for (const Case& tc : cases) {
    auto got = classifyRowError(Error(tc.text));
    // An empty category stands for no result at all: a failed connection or a cancelled run says
    // nothing about the row, so it must not be counted as a refusal, even with the word refused in
    // its text.
    if (tc.category.empty()) {
      EXPECT_FALSE(got.has_value()) << tc.text;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << tc.text;
    EXPECT_EQ(got->Category, tc.category) << tc.text;
    EXPECT_EQ(got->Column, tc.column) << tc.text;
    // The constraint is taken from the result because these cases do not list one; the check is
    // that the advice agrees with the category and column found.
    EXPECT_EQ(got->Recommendation, recommendationFor(tc.category, tc.column, got->Constraint)) << tc.text;
  }
}

// Builds the record that goes with an engine's error. Column and constraint are left empty, and a
// test sets them where the engine reports them apart from its message. The PostgreSQL cases pass 0
// as the number, since SQLSTATE alone tells them apart.
sql::EngineError coded(std::string engine, std::string sqlstate, std::int64_t number, std::string message) {
  sql::EngineError e;
  e.engine = std::move(engine);
  e.sqlstate = std::move(sqlstate);
  e.number = number;
  e.message = std::move(message);
  return e;
}

// The engine's code decides, whatever the words say; the words only name the kind a generic code leaves open.
TEST(RowErrors, TheEnginesCodeComesBeforeItsWords) {
  // Three outcomes are kept apart: "-" expects no result, an empty category expects a refusal that
  // no category names, and the rest expect the category given.
  struct Case {
    std::string name;
    sql::EngineError e;
    std::string category;  // "-": not a refusal of the row
    std::string column;
    std::string constraint;
  };
  sql::EngineError check =
      coded("postgres", "23514", 0, R"(ERROR: new row for relation "r" violates check constraint "r_c_pos")");
  check.constraint = "r_c_pos";
  // The message stops before the column's name, so code can only come from the record.
  sql::EngineError notNull = coded("postgres", "23502", 0, "ERROR: null value in column");
  notNull.column = "code";
  // SQLSTATE 22007 is about dates, yet MariaDB sends it with 1366 for a wrong text too, so the
  // words settle on invalid_text. ODBC's 23000 covers several kinds of constraint and is settled
  // the same way. The deadlock case goes the other way: its words speak of a duplicate key, but
  // code 40P01 is not about the row, so they are ignored.
  const std::vector<Case> cases = {
      {"check, named by the record", check, "check_violation", "", "r_c_pos"},
      {"integer out of range, no pattern for its words",
       coded("postgres", "22003", 0, R"(ERROR: value "99999999999" is out of range for type integer)"), "out_of_range",
       "", ""},
      {"column given by the record", notNull, "null_not_allowed", "code", ""},
      {"a value no category names: refused, uncategorised",
       coded("postgres", "22P02", 0, R"(ERROR: invalid input syntax for type uuid: "x")"), "", "", ""},
      {"MariaDB's generic wrong value, its words name a text",
       coded("mysql", "22007", 1366, "Error 1366 (22007): Incorrect string value: '\\xF0' for column 'label' at row 1"),
       "invalid_text", "label", ""},
      {"MariaDB's check, the constraint from its words",
       coded("mysql", "23000", 4025, "Error 4025 (23000): CONSTRAINT `r_c_pos` failed for `db`.`r`"), "check_violation",
       "", "r_c_pos"},
      {"ODBC's generic 23000 named by the driver's words",
       coded("odbc", "23000", 2627, "Violation of PRIMARY KEY constraint 'PK_t'. Cannot insert duplicate key"),
       "duplicate_key", "", ""},
      {"words of a refusal under a code that is something else",
       coded("postgres", "40P01", 0, "ERROR: deadlock detected; duplicate key value violates"), "-", "", ""},
  };
  for (const Case& tc : cases) {
    // wrap puts a context in front of the message; the record must still be found behind it.
    auto got = classifyRowError(sql::engine_error(tc.e).wrap("batch INSERT failed"));
    if (tc.category == "-") {
      EXPECT_FALSE(got.has_value()) << tc.name;
      continue;
    }
    // For the uuid case the result exists with an empty category: the row counts as refused even
    // though its kind is not known.
    ASSERT_TRUE(got.has_value()) << tc.name;
    EXPECT_EQ(got->Category, tc.category) << tc.name;
    EXPECT_EQ(got->Column, tc.column) << tc.name;
    EXPECT_EQ(got->Constraint, tc.constraint) << tc.name;
  }
}

// Recommendation stays empty, so the summary has to work the advice out from the category and
// column.
RejectedRow refused(std::string category, std::string column = "") {
  RejectedRow r;
  r.Category = std::move(category);
  r.Column = std::move(column);
  return r;
}

TEST(RowErrors, SummaryGroupsByCountThenCategory) {
  struct Case {
    std::string name;
    TableResult result;
    std::string want;
  };
  TableResult basic;
  basic.RowsRead = 100;
  basic.RowsWritten = 97;
  basic.RejectedCount = 3;
  // Two refusals on email make one group of 2 with the column listed once, ahead of the single
  // date; the advice is that of the first group.
  basic.RejectedRows = {refused("duplicate_key", "email"), refused("invalid_date"), refused("duplicate_key", "email")};

  TableResult capped;
  capped.RowsRead = 5000;
  capped.RowsWritten = 3000;
  capped.RejectedCount = 1200;
  capped.UnwrittenCount = 600;
  capped.UnwrittenRanges = {"1-100", "201-300", "401-500", "601-700"};
  // value_too_long occurs five times with columns a, b, a, c, d: the repeat is dropped and three
  // names are kept, a, b, c. null_not_allowed has z, none and y, giving z, y in order of
  // appearance. Eight rows are stored for 1200 refused, hence the note on the first 8; likewise
  // three of the four ranges are shown.
  capped.RejectedRows = {refused("value_too_long", "a"), refused("null_not_allowed", "z"),
                         refused("value_too_long", "b"), refused("value_too_long", "a"),
                         refused("null_not_allowed"),    refused("value_too_long", "c"),
                         refused("value_too_long", "d"), refused("null_not_allowed", "y")};

  TableResult unwrittenOnly;
  unwrittenOnly.RowsRead = 50;
  // With no rejected row stored there is no group, so both the detail and the advice are left out.
  unwrittenOnly.UnwrittenCount = 50;
  unwrittenOnly.UnwrittenRanges = {"1-50"};

  // A batch not written whose rows are kept to replay, beside one refused row: the refused rows' detail
  // leaves the kept rows out.
  TableResult notWritten;
  notWritten.RowsRead = 300;
  notWritten.RowsWritten = 249;
  notWritten.RejectedCount = 1;
  notWritten.UnwrittenCount = 50;
  notWritten.UnwrittenRanges = {"101-150"};
  notWritten.RejectedRows = {refused("duplicate_key", "id")};
  // These fifty rows sit in RejectedRows but count as unwritten, not refused: 249 written, 1
  // refused and 50 unwritten make the 300 read. The detail must therefore show one duplicate, and
  // the text offers a replay instead of a new transfer.
  for (int i = 0; i < 50; ++i) notWritten.RejectedRows.push_back(refused("batch_not_written"));

  for (const Case& tc : std::vector<Case>{
           {"rows kept to replay", notWritten,
            "1 ligne(s) rejetée(s) par la destination sur 300 lue(s) ; 249 ligne(s) écrite(s). 50 ligne(s) non "
            "écrite(s) (lignes 101-150) : 50 d'entre elles sont gardées parmi les lignes rejetées, à rejouer. "
            "Détail : doublon : 1 (colonne id). À corriger : Doublon sur une clé unique dans la colonne « id » de la "
            "source : supprimez ou fusionnez les lignes en double dans la source, puis rejouez la ligne."},
           {"two groups", basic,
            "3 ligne(s) rejetée(s) par la destination sur 100 lue(s) ; 97 ligne(s) écrite(s). Détail : doublon : 2 "
            "(colonne email) ; date invalide ou vide : 1. À corriger : Doublon sur une clé unique dans la colonne « "
            "email » de la source : supprimez ou fusionnez les lignes en double dans la source, puis rejouez la "
            "ligne."},
           {"unwritten ranges, three columns at most, detail kept for the first rows", capped,
            "1200 ligne(s) rejetée(s) par la destination sur 5000 lue(s) ; 3000 ligne(s) écrite(s). 600 ligne(s) non "
            "écrite(s) (lignes 1-100, 201-300, 401-500) : l'analyse du lot a été interrompue, corrigez la source puis "
            "relancez le transfert. Détail : valeur trop longue : 5 (colonne a, b, c) ; valeur manquante : 3 (colonne "
            "z, y). Le détail est conservé pour les 8 premières. À corriger : Valeur trop longue pour la colonne de "
            "destination dans la colonne « a » de la source : raccourcissez le texte dans la source ou agrandissez la "
            "colonne de destination, puis rejouez la ligne."},
           {"nothing refused, rows unwritten", unwrittenOnly,
            "0 ligne(s) rejetée(s) par la destination sur 50 lue(s) ; 0 ligne(s) écrite(s). 50 ligne(s) non "
            "écrite(s) (lignes 1-50) : l'analyse du lot a été interrompue, corrigez la source puis relancez le "
            "transfert."},
       }) {
    EXPECT_EQ(summarizeRejections(tc.result), tc.want) << tc.name;
  }

  TableResult tie;
  tie.RejectedCount = 2;
  // Both groups count 1, so the category decides: duplicate_key comes before out_of_range although
  // it was stored second.
  tie.RejectedRows = {refused("out_of_range"), refused("duplicate_key")};
  EXPECT_THAT(summarizeRejections(tie), ::testing::HasSubstr("Détail : doublon : 1 ; valeur hors limites : 1."));
}

TEST(RowErrors, AdviceNamesTheCheckAndSparesTheSourceWhenAppending) {
  EXPECT_EQ(recommendationFor("check_violation", "", "r_c_pos"),
            "Valeur refusée par la contrainte de contrôle « r_c_pos » de la destination dans la source : corrigez la "
            "valeur dans la source, puis rejouez la ligne.");
  EXPECT_EQ(categoryLabel("check_violation"), "contrainte de contrôle non respectée");
  // The last argument says that rows are added to a destination that may already hold some. The
  // duplicate may then be with one of those, so the advice turns to the destination instead of
  // asking to merge rows in the source.
  const std::string appended = recommendationFor("duplicate_key", "id", "", true);
  EXPECT_EQ(appended,
            "Doublon sur une clé unique dans la colonne « id » de la source : la destination contient déjà une ligne "
            "de même clé ; supprimez ou mettez à jour cette ligne dans la destination, ou excluez celle-ci, puis "
            "rejouez la ligne.");
  // The same flag passes through classifyRowError. PRIMARY is the name of a key, not of a column,
  // so no column is given.
  auto got =
      classifyRowError(sql::engine_error(coded("mysql", "23000", 1062, "Duplicate entry '1' for key 'PRIMARY'")), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Recommendation, recommendationFor("duplicate_key", "", "", true));
  EXPECT_THAT(got->Recommendation, ::testing::Not(::testing::HasSubstr("fusionnez")));

  // The table's summary repeats the advice kept with the rows.
  TableResult appendedRows;
  appendedRows.RejectedCount = 1;
  appendedRows.RejectedRows = {refused("duplicate_key", "id")};
  // The advice stored with the row wins. summarizeRejections is given no append flag, so working
  // the advice out again would bring back the text that asks to merge rows in the source.
  appendedRows.RejectedRows[0].Recommendation = appended;
  EXPECT_THAT(summarizeRejections(appendedRows), ::testing::EndsWith(" À corriger : " + appended));
}

TEST(RowErrors, RecommendationsNameTheColumnWhenKnown) {
  EXPECT_EQ(recommendationFor("invalid_date", "born"),
            "Date invalide ou vide dans la colonne « born » de la source : saisissez une date valide ou laissez la "
            "valeur vide dans la source, puis rejouez la ligne.");
  EXPECT_EQ(recommendationFor("duplicate_key", ""),
            "Doublon sur une clé unique dans la source : supprimez ou fusionnez les lignes en double dans la source, "
            "puis rejouez la ligne.");
  EXPECT_EQ(recommendationFor("missing_parent", "item_id"),
            "La ligne parente référencée n'existe pas dans la colonne « item_id » de la source : ajoutez la ligne "
            "parente dans la source ou corrigez la référence, puis rejouez la ligne.");
  // An unknown category and an empty one share one general advice, which leaves the column c out.
  for (std::string_view other : {"", "timeout"}) {
    EXPECT_EQ(recommendationFor(other, "c"),
              "Ligne refusée par la destination : vérifiez ses valeurs dans la source, puis rejouez la ligne.");
    EXPECT_EQ(categoryLabel(other), "autre");
  }
  EXPECT_EQ(categoryLabel("out_of_range"), "valeur hors limites");
}

TEST(RowErrors, SanitisedValues) {
  // é is one code point in two bytes: 300 of them are 600 bytes, and substr(0, 400) below is
  // exactly 200 letters, the length at which a longer text is cut.
  std::string accented300;
  for (int i = 0; i < 300; ++i) accented300 += "é";
  std::string png = "\x89PNG\r\n\x1a\n";
  // Filled to 2048 bytes so that the size in the replacement text is known; the first byte alone
  // already makes it invalid UTF-8.
  png.resize(2048, '\0');
  // The offset is in seconds, so 3600 prints as +01:00. The nanoseconds are left out of the text,
  // and the time below, which has no offset, prints with Z.
  WallTime paris{2024, 3, 9, 14, 5, 6, 123456789, 3600};
  WallTime utc{2024, 3, 9, 14, 5, 6, 999, std::nullopt};

  struct Case {
    std::string name;
    sql::Value value;
    std::string json;
  };
  // The float 0.1 prints in its own precision, not as the 64-bit 0.10000000149011612. A decimal
  // becomes a JSON string, which keeps the trailing zeros of -12.3400. Bytes that form readable
  // text are shown as text, while the PNG is replaced by its size.
  for (const Case& tc : std::vector<Case>{
           {"null", sql::Value(nullptr), "null"},
           {"integer", sql::Value(std::int64_t{-42}), "-42"},
           {"unsigned", sql::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
           {"float32", sql::Value(0.1f), "0.1"},
           {"float64", sql::Value(2.5), "2.5"},
           {"boolean", sql::Value(true), "true"},
           {"short text", sql::Value("abc"), R"("abc")"},
           {"text of 200 code points kept", sql::Value(accented300.substr(0, 400)),
            "\"" + accented300.substr(0, 400) + "\""},
           {"text of 300 code points cut", sql::Value(accented300), "\"" + accented300.substr(0, 400) + "…\""},
           {"time with offset, to the second", sql::Value(paris), R"("2024-03-09T14:05:06+01:00")"},
           {"time without offset", sql::Value(utc), R"("2024-03-09T14:05:06Z")"},
           {"zero date", sql::Value(WallTime{0, 1, 1}), R"("date vide")"},
           {"PNG bytes", bytes(png), R"("[binaire 2048 octets]")"},
           {"text bytes", bytes("abc"), R"("abc")"},
           {"empty bytes", bytes(""), R"("")"},
           {"decimal", sql::Value(sql::Decimal{"-12.3400"}), R"("-12.3400")"},
       }) {
    EXPECT_EQ(json::dump(sanitizeRejectedValue(tc.value)), tc.json) << tc.name;
  }
}

TEST(RowErrors, DisplayableText) {
  struct Case {
    std::string bytes;
    bool displayable;
  };
  // Tab, carriage return and line feed are accepted; NUL, bell and DEL are refused. The text with
  // a NUL needs its length given, as the string would otherwise end at a. In the last case 0xC3
  // opens a two-byte letter that the bracket does not complete.
  for (const Case& tc : std::vector<Case>{
           {"", true},
           {"ligne 1\tcol\r\nligne 2", true},
           {"Élève ✓", true},
           {std::string("a\0b", 3), false},
           {"bell\x07", false},
           {"del\x7f", false},
           {"\xc3(", false},  // invalid UTF-8
       }) {
    // PrintToString escapes the control bytes, which keeps the failure message readable.
    EXPECT_EQ(isDisplayableText(tc.bytes), tc.displayable) << ::testing::PrintToString(tc.bytes);
  }
}

TEST(ReplayKeys, ExactValuesAndReplayableKeys) {
  std::string long200(200, 'k');
  std::string accented200;
  for (int i = 0; i < 200; ++i) accented200 += "é";
  struct Case {
    std::string name;
    sql::Value value;
    bool exact;
  };
  // The limit of 200 counts code points: 200 é are accepted although they take 400 bytes, and 201
  // k are refused. Tab and line feed are refused here even though isDisplayableText accepts them.
  // The float is refused although 1.0 is a whole number: the type decides, not the value.
  // keyLiteral refuses the same kinds when the predicate is built.
  for (const Case& tc : std::vector<Case>{
           {"signed", sql::Value(std::int64_t{7}), true},
           {"unsigned", sql::Value(std::uint64_t{7}), true},
           {"decimal", sql::Value(sql::Decimal{"12.50"}), true},
           {"text of 200", sql::Value(long200), true},
           {"text of 201", sql::Value(long200 + "k"), false},
           {"200 two-byte letters", sql::Value(accented200), true},
           {"text with a tab", sql::Value("a\tb"), false},
           {"text with a line feed", sql::Value("a\nb"), false},
           {"displayable bytes", bytes("K-17"), true},
           {"binary bytes", bytes(std::string("\x00\x01", 2)), false},
           {"null", sql::Value(nullptr), false},
           {"float", sql::Value(1.0), false},
           {"boolean", sql::Value(true), false},
           {"time", sql::Value(WallTime{2024, 1, 1}), false},
       }) {
    EXPECT_EQ(isExactKeyValue(tc.value), tc.exact) << tc.name;
  }

  driver::ColumnInfo id{.Name = "ID", .IsPrimaryKey = true};
  driver::ColumnInfo code{.Name = "CODE", .IsPrimaryKey = true};
  driver::ColumnInfo label{.Name = "LABEL"};
  // LABEL stands between the two key columns and is absent from the keys below: key values are
  // matched by column name, and a column outside the primary key is not required.
  const std::vector<driver::ColumnInfo> composite = {id, label, code};
  EXPECT_TRUE(isReplayableKey(composite, {{"ID", std::int64_t{1}}, {"CODE", "A"}}));
  EXPECT_FALSE(isReplayableKey(composite, {{"ID", std::int64_t{1}}}));                      // a key column missing
  EXPECT_FALSE(isReplayableKey(composite, {{"ID", std::int64_t{1}}, {"CODE", 2.0}}));       // an inexact value
  EXPECT_FALSE(isReplayableKey(std::vector<driver::ColumnInfo>{label}, {{"LABEL", "x"}}));  // no primary key
}

}  // namespace
}  // namespace cvx::transfer
