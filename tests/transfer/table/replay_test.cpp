// Key signatures and literals, the source predicate, corrected values and the per-row answers of a replay,
// without any engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"
#include "transfer/table/replay.hpp"

namespace cvx::transfer {
namespace {

using driver::ColumnInfo;
using sql::Decimal;
using sql::Value;
using ::testing::HasSubstr;

ColumnInfo replayColumn(std::string name, std::string type, std::string kind, bool pk = true) {
  ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.GoType = std::move(kind);
  c.IsPrimaryKey = pk;
  return c;
}

// Stored keys come back as number texts and scanned keys as typed values; one text for both is
// what lets them be compared. The integer 42, the double 42.0 and the stored 42 give "42", but the
// number text "42.0" keeps its own spelling and so does not meet them.
TEST(CanonicalKeyText, StoredNumberTextsAndScannedValuesMeetOnOneText) {
  struct Case {
    Value value;
    std::string text;
  } cases[] = {
      {Decimal{"42"}, "42"},  // a JSON number text, as stored
      {std::int64_t{42}, "42"},
      {std::uint64_t{18446744073709551615ull}, "18446744073709551615"},
      {Decimal{"42.0"}, "42.0"},  // a number text keeps its lexeme
      {42.0, "42"},
      {-7.0, "-7"},
      {1.5, "1.5"},
      {1e20, "100000000000000000000"},  // no exponent
      {1e15, "1000000000000000"},
      {0.1f, "0.10000000149011612"},  // a 32-bit float as the same value in 64 bits
      {Value(), ""},
      {true, "true"},
      {std::string("AB"), "AB"},
      {Bytes{'o', 'k'}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalKeyText(c.value), c.text) << c.text;
}

// Each key column adds its text's byte length, a colon, the text and a bar, so code AB and id 7
// give "2:AB|1:7|". The order is that of the columns, hence a key listed in another order gives
// the same signature.
TEST(KeySignature, FollowsSchemaOrderAndMarksMissingValues) {
  std::vector<ColumnInfo> cols = {replayColumn("code", "varchar", "string"),
                                  replayColumn("note", "text", "string", false), replayColumn("id", "int", "int64")};
  // Schema order, not the map's order.
  EXPECT_EQ(keySignature(cols, {{"id", std::int64_t{7}}, {"code", "AB"}}), "2:AB|1:7|");
  EXPECT_EQ(keySignature(cols, {{"id", Decimal{"7"}}, {"code", "AB"}, {"note", "x"}}), "2:AB|1:7|");
  // A null value and an absent column both give "0:|"; the signature alone does not tell them
  // apart.
  EXPECT_EQ(keySignature(cols, {{"code", Value()}}), "0:|0:|");
  // Byte lengths keep a text holding the separator apart from two values.
  std::vector<ColumnInfo> two = {replayColumn("a", "t", "string"), replayColumn("b", "t", "string")};
  // The first key gives "5:1|1:2|0:|" and the second "1:1|1:2|". The leading 5 covers the whole
  // text 1|1:2, so the bar inside it is not taken for the end of a value.
  EXPECT_NE(keySignature(two, {{"a", "1|1:2"}, {"b", ""}}), keySignature(two, {{"a", "1"}, {"b", "2"}}));
  std::vector<ColumnInfo> accented = {replayColumn("é", "t", "string")};
  EXPECT_EQ(keySignature(accented, {{"é", "é"}}), "2:é|");
}

TEST(PrimaryKeyOf, TakesKeyColumnsAtTheirPositions) {
  std::vector<ColumnInfo> cols = {replayColumn("a", "int", "int64"), replayColumn("b", "text", "string", false),
                                  replayColumn("c", "text", "string")};
  std::vector<Value> row = {std::int64_t{1}, "x", "y"};
  auto key = primaryKeyOf(cols, row);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, (KeyMap{{"a", std::int64_t{1}}, {"c", "y"}}));
  // The row ends before column c, so the key holds a alone and nothing is read past the end. Such
  // a partial key is still a result, unlike the case below, where the schema has no key column and
  // nothing is returned.
  std::vector<Value> shorter = {std::int64_t{1}};
  EXPECT_EQ(*primaryKeyOf(cols, shorter), (KeyMap{{"a", std::int64_t{1}}}));
  EXPECT_FALSE(primaryKeyOf(std::vector<ColumnInfo>{replayColumn("a", "int", "int64", false)}, row));
}

// Whether a text is written bare depends on the column and on the text: 0042 is bare in an integer
// column and quoted in a character one, and 1e3 is quoted even for an integer. A Decimal stays
// bare in a character column too. The empty type name in the last case shows that the kind, here
// uint32, is enough.
TEST(KeyLiteral, NumbersBareTextsQuotedPerEngine) {
  ColumnInfo intCol = replayColumn("id", "INTEGER", "int64");
  ColumnInfo textCol = replayColumn("code", "VARCHAR(20)", "string");
  ColumnInfo moneyCol = replayColumn("m", "Monétaire", "decimal");
  // Backslashes are doubled for MySQL and MariaDB, where they escape, so a\b becomes a\\b there
  // and stays a\b in PostgreSQL. SQL Server texts take the N prefix, which keeps them Unicode.
  struct Case {
    std::string sgbd;
    Value value;
    ColumnInfo column;
    std::string literal;
  } cases[] = {
      {"postgresql", std::int64_t{-3}, intCol, "-3"},
      {"mysql", std::uint64_t{18446744073709551615ull}, intCol, "18446744073709551615"},
      {"oracle", Decimal{"12345678901234567890123"}, intCol, "12345678901234567890123"},
      {"sqlite", Decimal{"42.50"}, textCol, "42.50"},
      {"hfsql", "O'Neil", textCol, "'O''Neil'"},
      {"sqlserver", "O'Neil", textCol, "N'O''Neil'"},
      {"mysql", "a\\b", textCol, "'a\\\\b'"},
      {"mariadb", "it's\\", textCol, "'it''s\\\\'"},
      {"postgresql", "a\\b", textCol, "'a\\b'"},
      {"firebird", "Zoë", textCol, "'Zoë'"},
      {"hfsql", "0042", intCol, "0042"},     // number-like text in a numeric column: bare
      {"hfsql", "0042", textCol, "'0042'"},  // in a character column: quoted
      {"sqlite", "-1.5", moneyCol, "-1.5"},
      {"sqlite", "1e3", intCol, "'1e3'"},  // not a plain decimal: quoted, never bare
      {"sqlite", "1 OR 1=1", intCol, "'1 OR 1=1'"},
      {"sqlserver", Bytes{'A', 'B'}, textCol, "N'AB'"},
      {"postgresql", "7", replayColumn("k", "", "uint32"), "7"},
  };
  for (const auto& c : cases) EXPECT_THAT(keyLiteral(c.sgbd, c.value, c.column), IsOkAndHolds(c.literal)) << c.literal;
}

TEST(KeyLiteral, RefusesValuesThatCannotBeMatchedAgain) {
  ColumnInfo c = replayColumn("id", "int", "int64");
  // A float, a boolean, a null, a text with a tab and a text of 201 characters, one over the limit
  // of 200 that isExactKeyValue also keeps. They give an error naming the column instead of a
  // literal that might not find the row.
  for (const Value& v : {Value(1.5), Value(true), Value(), Value("a\tb"), Value(std::string(201, 'x'))})
    EXPECT_THAT(keyLiteral("postgresql", v, c),
                ErrorText("la valeur de clé de la colonne \"id\" ne peut pas être relue"));
  // A Decimal holds a text but is written without quotes, so that text must be a plain decimal. An
  // exponent and trailing SQL are both refused here, whereas a string of that kind in an integer
  // column is quoted.
  EXPECT_THAT(keyLiteral("postgresql", Decimal{"1e5"}, c),
              ErrorText("la valeur de clé de la colonne \"id\" n'est pas un nombre"));
  EXPECT_THAT(keyLiteral("postgresql", Decimal{"1; DROP TABLE t"}, c),
              ErrorText("la valeur de clé de la colonne \"id\" n'est pas un nombre"));
}

TEST(BuildKeyPredicate, OneTermPerKeyJoinedByOr) {
  auto quote = [](std::string_view n) { return "\"" + std::string(n) + "\""; };
  std::vector<ColumnInfo> cols = {replayColumn("id", "int", "int64"), replayColumn("v", "text", "string", false)};
  std::vector<KeyMap> keys = {{{"id", Decimal{"3"}}}, {{"id", std::int64_t{9}}}};
  EXPECT_THAT(buildKeyPredicate("postgresql", quote, cols, keys), IsOkAndHolds("(\"id\" = 3) OR (\"id\" = 9)"));

  std::vector<ColumnInfo> composite = {replayColumn("a", "int", "int64"), replayColumn("b", "varchar(5)", "string")};
  std::vector<KeyMap> one = {{{"a", std::int64_t{1}}, {"b", "x'y"}}};
  EXPECT_THAT(buildKeyPredicate("sqlserver", quote, composite, one), IsOkAndHolds("(\"a\" = 1 AND \"b\" = N'x''y')"));

  // A key lacking b is an error: with a = 1 alone the predicate could match several rows of this
  // composite key. An empty key list is refused too, as it leaves no condition to write.
  std::vector<KeyMap> missing = {{{"a", std::int64_t{1}}}};
  EXPECT_THAT(buildKeyPredicate("sqlite", quote, composite, missing),
              ErrorText("la clé ne contient pas la colonne \"b\""));
  EXPECT_THAT(buildKeyPredicate("sqlite", quote, composite, std::vector<KeyMap>{}), ErrorText("aucune ligne à relire"));
  std::vector<ColumnInfo> noKey = {replayColumn("v", "text", "string", false)};
  EXPECT_THAT(buildKeyPredicate("sqlite", quote, noKey, keys),
              ErrorText("la table n'a pas de clé primaire: ses lignes ne peuvent pas être relues"));
  std::vector<KeyMap> floatKey = {{{"a", 1.0}, {"b", "x"}}};
  EXPECT_THAT(buildKeyPredicate("sqlite", quote, composite, floatKey),
              ErrorText("la valeur de clé de la colonne \"a\" ne peut pas être relue"));
}

// A number text becomes a 64-bit integer when it is a plain integer within range: 3 does, and so
// does -9223372036854775808, the lowest value. The 23-digit number, 0.1, 1e5 and 42.0 stay number
// texts, so no digit is lost; the string 12.50, the boolean and the null pass through.
TEST(NormalizeOverride, NumberTextsBecomeIntegersOrStayExact) {
  KeyMap in = {{"a", Decimal{"3"}},   {"b", Decimal{"12345678901234567890123"}},
               {"c", Decimal{"0.1"}}, {"d", Decimal{"-9223372036854775808"}},
               {"e", Decimal{"1e5"}}, {"f", "12.50"},
               {"g", true},           {"h", Value()},
               {"i", Decimal{"42.0"}}};
  KeyMap before = in;
  KeyMap out = normalizeOverride(in);
  EXPECT_EQ(in, before);
  EXPECT_EQ(out, (KeyMap{{"a", std::int64_t{3}},
                         {"b", Decimal{"12345678901234567890123"}},
                         {"c", Decimal{"0.1"}},
                         {"d", std::int64_t{INT64_MIN}},
                         {"e", Decimal{"1e5"}},
                         {"f", "12.50"},
                         {"g", true},
                         {"h", Value()},
                         {"i", Decimal{"42.0"}}}));
}

// The spelling of a number decides its type: 42 fits a signed integer, 18446744073709551615 needs
// the unsigned one, and a point, an exponent or too many digits leaves a Decimal. Going through a
// double would round the 23-digit value of i.
TEST(ReplayValueOf, StoredJsonBecomesReplayValues) {
  auto j = json::parse_exact(R"({"a":42,"b":"x","c":null,"d":true,"e":-1,"f":18446744073709551615,"g":0.5,"h":42.0,)"
                             R"("i":12345678901234567890123,"j":1e5})");
  ASSERT_TRUE(j);
  JsonMap m;
  for (auto it = j->begin(); it != j->end(); ++it) m[it.key()] = it.value();
  EXPECT_EQ(replayValuesOf(m), (KeyMap{{"a", std::int64_t{42}},
                                       {"b", "x"},
                                       {"c", Value()},
                                       {"d", true},
                                       {"e", std::int64_t{-1}},
                                       {"f", std::uint64_t{18446744073709551615ull}},
                                       {"g", Decimal{"0.5"}},
                                       {"h", Decimal{"42.0"}},
                                       {"i", Decimal{"12345678901234567890123"}},
                                       {"j", Decimal{"1e5"}}}));
  // Corrections read this way reach the destination digit for digit.
  KeyMap corrected = normalizeOverride(replayValuesOf(m));
  EXPECT_EQ(corrected.at("i"), Value(Decimal{"12345678901234567890123"}));
  EXPECT_EQ(corrected.at("a"), Value(std::int64_t{42}));
  // The stored 42 and the scanned integer 42 meet on one signature.
  std::vector<ColumnInfo> cols = {replayColumn("a", "int", "int64")};
  EXPECT_EQ(keySignature(cols, replayValuesOf(m)), keySignature(cols, {{"a", std::int64_t{42}}}));
}

TEST(ReplaySelection, WantsKeysBySignatureAndNotesCorrections) {
  std::vector<ColumnInfo> cols = {replayColumn("id", "int", "int64"), replayColumn("nom", "text", "string", false)};
  ReplaySelection sel;
  // wanted and Overrides are both looked up by signature, "2:42|" here. It comes from the stored
  // number text, while the row read later carries an integer; the two agree because keySignature
  // gives both the same text.
  KeyMap stored = {{"id", Decimal{"42"}}};
  sel.wanted.insert(keySignature(cols, stored));
  sel.Overrides[keySignature(cols, stored)] = normalizeOverride({{"Nom", "Dupont"}, {"solde", Decimal{"0.1"}}});

  std::vector<Value> wantedRow = {std::int64_t{42}, "dupont"};
  std::vector<Value> otherRow = {std::int64_t{43}, "x"};
  EXPECT_TRUE(sel.wants(cols, wantedRow));
  EXPECT_FALSE(sel.wants(cols, otherRow));

  // Corrections land by exact destination name (renamed "Nom"; "nom" in another case is left alone).
  std::vector<std::string> dest = {"id", "Nom", "solde", "nom"};
  std::vector<Value> destRow = {std::int64_t{42}, "dupont", Decimal{"5"}, "keep"};
  // The source columns and row give the signature, while the destination names and row take the
  // corrections; the lists are separate because a column may be renamed on the way. At position 1
  // "Nom" becomes Dupont, and at position 2 solde goes from 5 to 0.1.
  sel.noteRow(7, cols, wantedRow, dest, destRow);
  EXPECT_EQ(destRow, (std::vector<Value>{std::int64_t{42}, "Dupont", Decimal{"0.1"}, "keep"}));
  EXPECT_EQ(sel.read, (std::map<std::int64_t, std::string>{{7, "2:42|"}}));

  // A row without corrections is noted, unchanged; a shorter destination row is not overrun.
  ReplaySelection plain;
  std::vector<Value> shortRow = {std::int64_t{43}};
  plain.noteRow(8, cols, otherRow, dest, shortRow);
  EXPECT_EQ(shortRow, (std::vector<Value>{std::int64_t{43}}));
  EXPECT_EQ(plain.read.at(8), "2:43|");
}

ReplayRow row(std::string id) { return ReplayRow{std::move(id), {}, {}}; }

ReplayOutcome failure(std::string id, std::string error,
                      std::string rec = "Corrigez la cause indiquée puis relancez le rejeu de cette ligne.") {
  return ReplayOutcome{std::move(id), "failed", "", "", std::move(error), std::move(rec)};
}

const std::string kNotFound = "Ligne introuvable dans la source (supprimée, ou clé modifiée depuis le transfert).";
const std::string kNotFoundRec = "Vérifiez que la ligne existe encore dans la source avec la même clé primaire.";

// A requested row is found by its signature in sel.read, and the row number found there is looked
// up in written and in RejectedRows. So r2 goes from "1:2|" to number 2 and to the refusal of row
// 2, r5 shares number 1 with r1, and r4 has no number at all.
TEST(ReplayOutcomes, EachRowTakesTheFirstCaseThatApplies) {
  // r1 written, r2 refused again, r3 read but its batch not written, r4 not found, r5 shares r1's key.
  std::vector<ReplayRow> rows = {row("r1"), row("r2"), row("r3"), row("r4"), row("r5")};
  std::vector<std::string> sigs = {"1:1|", "1:2|", "1:3|", "1:4|", "1:1|"};
  ReplaySelection sel;
  sel.read = {{1, "1:1|"}, {2, "1:2|"}, {3, "1:3|"}};
  sel.written = {1, 99};  // 99 was never read: ignored
  TableResult result;
  RejectedRow refused;
  refused.RowNumber = 2;
  refused.Category = "too_long";
  refused.Column = "nom";
  refused.Error = "valeur trop longue";
  refused.Recommendation = "Raccourcissez";
  result.RejectedRows = {refused};

  // A completed run: r3 was read and not written, with the generic reason.
  auto out = replayOutcomes(rows, sigs, sel, &result, std::nullopt);
  std::vector<ReplayOutcome> want = {
      {"r1", "replayed", "", "", "", ""},
      {"r2", "failed", "too_long", "nom", "valeur trop longue", "Raccourcissez"},
      failure("r3", "Rejeu interrompu avant l'écriture de cette ligne : le lot n'a pas été écrit."),
      failure("r4", kNotFound, kNotFoundRec),
      {"r5", "replayed", "", "", "", ""},
  };
  EXPECT_EQ(out, want);

  // A run stopped after a batch error: its first real error is the reason, the rejected-rows note is not.
  result.Status = "failed";
  // The entry with an empty error text is passed over as well, which leaves lock as the reason.
  result.Errors = {{0, "rejected rows", "1 ligne rejetée", ""}, {2, "rows 3-3", "", ""}, {2, "rows 3-3", "lock", ""}};
  out = replayOutcomes(rows, sigs, sel, &result, std::nullopt);
  EXPECT_EQ(out[2], failure("r3", "Rejeu interrompu avant l'écriture de cette ligne : lock"));
  // After a stop, a key that was not read may still exist further on, so r4 is reported as
  // interrupted and no longer as not found.
  EXPECT_EQ(out[3], failure("r4", "Rejeu interrompu : lock"));
  EXPECT_EQ(out[0].Status, "replayed");

  result.Errors.clear();
  result.Status = "completed";
  // One unwritten row makes the run count as stopped even with the status completed; with no error
  // to quote, a general reason is used.
  result.UnwrittenCount = 1;
  out = replayOutcomes(rows, sigs, sel, &result, std::nullopt);
  EXPECT_EQ(out[3], failure("r4", "Rejeu interrompu : le rejeu a échoué"));
}

TEST(ReplayOutcomes, ErrorsAndMissingResults) {
  std::vector<ReplayRow> rows = {row("a"), row("b")};
  std::vector<std::string> sigs = {"1:1|", "1:2|"};
  ReplaySelection sel;
  sel.read = {{1, "1:1|"}};
  sel.written = {1};
  TableResult result;
  // The error concerns the whole run, but row 1 is already in the destination: answering failed
  // for it would invite a second write.
  auto out = replayOutcomes(rows, sigs, sel, &result, Error("la table n'a pas de clé primaire"));
  EXPECT_EQ(out[0].Status, "replayed");  // written before the error: kept
  EXPECT_EQ(out[1], failure("b", "Rejeu interrompu : la table n'a pas de clé primaire"));

  out = replayOutcomes(rows, sigs, ReplaySelection{}, nullptr, std::nullopt);
  EXPECT_EQ(out[0], failure("a", "Rejeu interrompu : le rejeu n'a produit aucun résultat"));

  // A reason over 500 code points is cut, with "…".
  std::string longText;
  for (int i = 0; i < 600; ++i) longText += "é";
  // The cut counts code points, not bytes: an é takes two bytes, so the 500 kept are 1000 bytes,
  // and a cut at byte 500 would leave 250 letters. The prefix is outside the limit.
  out = replayOutcomes(rows, sigs, ReplaySelection{}, &result, Error(longText));
  std::string cut;
  for (int i = 0; i < 500; ++i) cut += "é";
  EXPECT_EQ(out[1].Error, "Rejeu interrompu : " + cut + "…");
}

TEST(FailAll, OneFailureWithTheStandardAdvicePerRow) {
  std::vector<ReplayRow> rows = {row("x"), row("y")};
  EXPECT_EQ(
      failAll(rows, "Rejeu impossible: boom"),
      (std::vector<ReplayOutcome>{failure("x", "Rejeu impossible: boom"), failure("y", "Rejeu impossible: boom")}));
  EXPECT_TRUE(failAll({}, "x").empty());
}

// No driver and no table name are set, so the columns can only come from SourceSchema.
TEST(ReplayKeyColumns, UsesTheHeldSchema) {
  PipelineSettings p;
  driver::TableSchema s;
  s.Name = "t";
  s.Columns = std::vector<ColumnInfo>{replayColumn("id", "int", "int64")};
  p.SourceSchema = s;
  EXPECT_THAT(replayKeyColumns(Context::background(), p), IsOkAndHolds(*s.Columns));
}

}  // namespace
}  // namespace cvx::transfer
