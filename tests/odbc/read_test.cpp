// Reading every kind of column through unixODBC and the stand-in driver.
#include <gmock/gmock.h>

#include "fixture.hpp"
#include "odbc/detail/stmt.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"

namespace cvx::odbc::testing {
namespace {

using ::testing::HasSubstr;

// Expected values for the DATE and TIME columns. date leaves the clock fields at zero, and clock
// puts its time on 1 January of year 1, the day the binding is expected to give a bare time. The
// last field stays empty because these columns carry no zone.
WallTime date(int y, int mo, int d) { return WallTime{y, mo, d, 0, 0, 0, 0, std::nullopt}; }
WallTime clock(int h, int mi, int s, int ns = 0) { return WallTime{1, 1, 1, h, mi, s, ns, std::nullopt}; }
sql::Value bytes(std::initializer_list<std::uint8_t> b) { return sql::Value(Bytes(b)); }

class ReadTest : public StandinTest {};

TEST_F(ReadTest, EveryColumnKindBecomesItsValue) {
  std::string memo(20000, 'm');
  // Every 97th byte becomes a capital that depends on its position: index 0 gives 'A', index 97
  // gives 'T' (97 % 26 = 19). In a run of plain 'm' a lost or swapped stretch could pass
  // unnoticed.
  for (size_t i = 0; i < memo.size(); i += 97) memo[i] = static_cast<char>('A' + i % 26);
  // The quoted column types are what SQLite keeps as declared types. The CAST to BLOB matters:
  // stored as text in a NUMERIC column, the 25-digit amount would be turned into a double and lose
  // digits before the driver saw it. The second row is NULL in every column.
  sqlite(
      "CREATE TABLE k(i 'INTEGER', si 'SMALLINT', ti 'TINYINT', bi 'BIGINT', b 'BIT', r 'REAL', d 'DOUBLE',"
      " m 'Monétaire', big 'NUMERIC(38,2)', dt 'DATE', tm 'TIME', ts 'TIMESTAMP', g 'GUID', vc 'VARCHAR(20)',"
      " nvc 'NVARCHAR(10)', ch 'CHAR(5)', vb 'VARBINARY(16)', lt 'TEXT', nlt 'NTEXT', lb 'BLOB');"
      "INSERT INTO k VALUES (42, -7, 200, 9007199254740993, 1, 1.5, 2.25, '1234.5600',"
      " CAST('12345678901234567890123.45' AS BLOB), '2024-02-29', '23:59:59.999', '2024-01-31 10:15:30.123',"
      " '6F9619FF-8B86-D011-B42D-00C04FC964FF', 'héllo', 'Zoë ∑𝄞', 'ab', x'00FF10', '" +
      memo +
      "', 'ünï', x'CAFE');"
      "INSERT INTO k VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,"
      " NULL, NULL, NULL, NULL, NULL, NULL);");
  auto c = open();
  ASSERT_TRUE(c);
  auto t = read(*c, "SELECT * FROM k");
  CVX_ASSERT_OK(t);
  ASSERT_EQ(t->size(), 2u);

  // In the order of the table's columns, since the loop below pairs them by index. Some values sit
  // where a wrong type would show: 200 does not fit a signed byte, and 9007199254740993 is 2^53 +
  // 1, which a double cannot hold.
  const std::vector<std::pair<std::string, sql::Value>> want = {
      {"i", std::int64_t{42}},
      {"si", std::int64_t{-7}},
      {"ti", std::int64_t{200}},
      {"bi", std::int64_t{9007199254740993}},
      {"b", true},
      {"r", 1.5},
      {"d", 2.25},
      {"m", sql::Decimal{"1234.5600"}},
      {"big", sql::Decimal{"12345678901234567890123.45"}},  // exact: no detour through a double
      {"dt", date(2024, 2, 29)},
      {"tm", clock(23, 59, 59, 999000000)},  // the fraction kept: a time is read as a timestamp
      {"ts", WallTime{2024, 1, 31, 10, 15, 30, 123000000, std::nullopt}},  // wall clock, no zone applied
      {"g", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"vc", "héllo"},
      {"nvc", "Zoë ∑𝄞"},
      {"ch", "ab"},
      {"vb", bytes({0x00, 0xFF, 0x10})},
      {"lt", sql::Value(memo)},
      {"nlt", "ünï"},
      {"lb", bytes({0xCA, 0xFE})},
  };
  ASSERT_EQ((*t)[0].size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*t)[0][i], want[i].second) << "column " << want[i].first;
    // The same column in the second row, so each kind is also checked for NULL after a row that
    // held a value.
    EXPECT_TRUE((*t)[1][i].is_null()) << "column " << want[i].first;
  }
}

TEST_F(ReadTest, ColumnTypeAnswers) {
  sqlite("CREATE TABLE k(vc 'VARCHAR(50)' NOT NULL, n 'NUMERIC(18,4)', w 'NVARCHAR(10)', i 'INTEGER', x 'TIMESTAMP')");
  auto c = open("CVX_STANDIN_LENGTH_DELTA=0;");
  ASSERT_TRUE(c);
  // No row matches, so the names and types have to come from the description of the result and not
  // from fetched data.
  auto rows = c->query(Context::background(), "SELECT * FROM k WHERE 1=0", {});
  CVX_ASSERT_OK(rows);
  EXPECT_EQ((*rows)->columns(), (std::vector<std::string>{"vc", "n", "w", "i", "x"}));

  auto vc = (*rows)->column_type(0);
  EXPECT_EQ(vc.database_type_name, "VARCHAR");
  EXPECT_EQ(vc.length, 50);
  EXPECT_EQ(vc.nullable, false);
  // A text column answers with a length and no precision; the NUMERIC column below does the
  // reverse, and INTEGER gives no length.
  EXPECT_FALSE(vc.precision);

  auto n = (*rows)->column_type(1);
  EXPECT_EQ(n.database_type_name, "NUMERIC");
  EXPECT_EQ(n.precision, 18);
  EXPECT_EQ(n.scale, 4);
  EXPECT_FALSE(n.length);

  // NVARCHAR is reported under ODBC's own name for the wide type, and its length counts
  // characters.
  EXPECT_EQ((*rows)->column_type(2).database_type_name, "WVARCHAR");
  EXPECT_EQ((*rows)->column_type(2).length, 10);
  EXPECT_EQ((*rows)->column_type(3).database_type_name, "INTEGER");
  EXPECT_FALSE((*rows)->column_type(3).length);
  EXPECT_EQ((*rows)->column_type(4).database_type_name, "TIMESTAMP");
  EXPECT_EQ((*rows)->column_type(9).database_type_name, "");  // out of range: no answer
  ASSERT_TRUE((*rows)->close());

  // A name longer than the first name buffer (150 units) is described a second time, whole.
  const std::string longName = "é" + std::string(199, 'n');
  auto named = c->query(Context::background(), "SELECT 1 AS \"" + longName + "\"", {});
  CVX_ASSERT_OK(named);
  EXPECT_EQ((*named)->columns(), (std::vector<std::string>{longName}));
  ASSERT_TRUE((*named)->close());
}

// Values longer than the bound buffer are read again whole, or the transfer stops with a message that
// names the column and what to change.
TEST_F(ReadTest, TruncatedBoundValues) {
  // SQLite does not enforce declared widths, which lets the row overflow them: v holds 10
  // characters of two bytes each, 20 bytes against a width of 10, and w holds 15 characters
  // against 10. f and g fill their widths exactly.
  sqlite(
      "CREATE TABLE k(v 'VARCHAR(10)', w 'NVARCHAR(10)', f 'VARCHAR(1024)', g 'VARCHAR(1025)');"
      "INSERT INTO k VALUES ('éééééééééé', 'abcdefghijklmno', '" +
      std::string(1024, 'f') + "', '" + std::string(1025, 'g') + "')");
  const std::string narrowStop =
      "column \"v\" (position 1): the ODBC driver returned 20 bytes for a column declared with width 10; the value "
      "would be truncated, so the table transfer was stopped. Increase the declared column width or use a long text "
      "type, then retry";
  struct Case {
    std::string refetch;
    bool whole;
  };
  // The mode is part of the connection string, so each round opens its own connection. With "none"
  // the read must fail instead of returning a shortened value.
  for (const Case& k : {Case{"restart", true}, Case{"continue", true}, Case{"none", false}}) {
    SCOPED_TRACE(k.refetch);
    auto c = open("CVX_STANDIN_LENGTH_DELTA=0;CVX_STANDIN_REFETCH=" + k.refetch + ";");
    ASSERT_TRUE(c);
    auto v = scalar(*c, "SELECT v FROM k");
    if (k.whole) {
      ASSERT_THAT(v, IsOkAndHolds(sql::Value("éééééééééé")));
    } else {
      ASSERT_THAT(v, ErrorText(narrowStop));
    }
  }
  // A wide column counts characters; a 1024 column is bound and a 1025 column read in pieces.
  auto c = open("CVX_STANDIN_LENGTH_DELTA=0;CVX_STANDIN_REFETCH=none;");
  ASSERT_TRUE(c);
  // Read on its own: selecting v as well would stop the read at v, before w was reported.
  auto w = scalar(*c, "SELECT w FROM k");
  ASSERT_THAT(w, HasErrorText(HasSubstr("column \"w\" (position 1): the ODBC driver returned 15 characters for a "
                                        "column declared with width 10")));
  // Succeeds even though refetching is off, because neither value is truncated.
  auto fg = read(*c, "SELECT f, g FROM k");
  CVX_ASSERT_OK(fg);
  EXPECT_EQ((*fg)[0][0], sql::Value(std::string(1024, 'f')));
  EXPECT_EQ((*fg)[0][1], sql::Value(std::string(1025, 'g')));
}

TEST_F(ReadTest, BoundTextWithoutLengthStops) {
  // Eight characters in a column of width 5, with the total length withheld. The read cannot tell
  // how much is missing, so it must fail and not return the part that fitted.
  sqlite("CREATE TABLE k(v 'VARCHAR(5)'); INSERT INTO k VALUES ('abcdefgh')");
  auto c = open("CVX_STANDIN_LENGTH_DELTA=0;CVX_STANDIN_NO_TOTAL=1;");
  ASSERT_TRUE(c);
  auto v = scalar(*c, "SELECT v FROM k");
  ASSERT_THAT(
      v, ErrorText(
             "column \"v\" (position 1): the ODBC driver did not report the length of the value, so it cannot be read "
             "safely; the table transfer was stopped. Use a long text type for this column, then retry"));
}

// Long values arrive in pieces, with or without the total length; the piece boundaries of the work buffer
// (8192 bytes) must not show in the values, nor a wide character split across two pieces.
TEST_F(ReadTest, LongValuesAcrossPieces) {
  std::string narrow(20000, 'x');
  // The cycle of 23 letters does not divide 8192 (the remainder is 4), so successive pieces start
  // on different letters and a dropped or repeated piece changes the text.
  for (size_t i = 0; i < narrow.size(); ++i) narrow[i] = static_cast<char>('a' + i % 23);
  std::string wide;
  // Characters of two, four and one bytes in UTF-8. The middle one takes a surrogate pair in
  // UTF-16, which a piece boundary can cut in half.
  for (int i = 0; i < 7000; ++i) wide += i % 3 == 0 ? "é" : i % 3 == 1 ? "𝄞" : "z";
  // The 8191-byte value is one short of the work buffer, leaving room for just a terminator. The
  // second row has empty values and the third NULLs, which must stay distinct.
  sqlite(
      "CREATE TABLE k(n 'Mémo texte', w 'Mémo unicode', b 'Mémo binaire');"
      "INSERT INTO k VALUES ('" +
      narrow + "', '" + wide +
      "', randomblob(70000));"
      "INSERT INTO k VALUES ('" +
      narrow.substr(0, 8191) +
      "', '', x'');"
      "INSERT INTO k VALUES ('" +
      narrow.substr(0, 19999) + "', NULL, NULL);");
  for (const std::string sw : {"", "CVX_STANDIN_NO_TOTAL=1;"}) {
    SCOPED_TRACE(sw);
    auto c = open(sw);
    ASSERT_TRUE(c);
    auto t = read(*c, "SELECT n, w, b, length(b) FROM k");
    CVX_ASSERT_OK(t);
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0][0], sql::Value(narrow));
    EXPECT_EQ((*t)[0][1], sql::Value(wide));
    // Checked first because std::get throws on another kind. The blob is random, so only its size
    // can be compared.
    ASSERT_EQ((*t)[0][2].kind(), sql::Kind::Bytes);
    EXPECT_EQ(std::get<Bytes>((*t)[0][2]).size(), 70000u);
    EXPECT_EQ((*t)[1][0], sql::Value(narrow.substr(0, 8191)));
    EXPECT_EQ((*t)[1][1], sql::Value(""));  // empty, not null
    EXPECT_EQ((*t)[1][2], sql::Value(Bytes{}));
    EXPECT_EQ((*t)[2][0], sql::Value(narrow.substr(0, 19999)));
    EXPECT_TRUE((*t)[2][1].is_null());
  }
}

TEST_F(ReadTest, Windows1252TextIsDecoded) {
  // The euro sign, the dash and œ lie in the 0x80 to 0x9F range of windows-1252, where Latin-1 has
  // control codes, so decoding as Latin-1 would fail here. The two columns cover short and long
  // text.
  sqlite(
      "CREATE TABLE k(v 'VARCHAR(40)', m 'Mémo texte');"
      "INSERT INTO k VALUES ('Éléonore paie 5 € – œuvre', 'Ça coûte 10 €');");
  auto c = open("CVX_STANDIN_CHARSET=windows-1252;");
  ASSERT_TRUE(c);
  auto t = read(*c, "SELECT v, m FROM k");
  CVX_ASSERT_OK(t);
  EXPECT_EQ((*t)[0][0], sql::Value("Éléonore paie 5 € – œuvre"));
  EXPECT_EQ((*t)[0][1], sql::Value("Ça coûte 10 €"));
}

TEST_F(ReadTest, EmptyFixedWidthValueReadsAsNull) {
  // SQLite keeps text it cannot convert, so an INTEGER or DATE column can hold an empty or blank
  // string. The 5 in the second row shows that a null does not carry over to the next row.
  sqlite("CREATE TABLE k(i 'INTEGER', d 'DATE'); INSERT INTO k VALUES ('', '  '); INSERT INTO k VALUES (5, '');");
  auto c = open();
  ASSERT_TRUE(c);
  auto t = read(*c, "SELECT i, d FROM k");
  CVX_ASSERT_OK(t);
  EXPECT_TRUE((*t)[0][0].is_null());
  EXPECT_TRUE((*t)[0][1].is_null());
  EXPECT_EQ((*t)[1][0], sql::Value(std::int64_t{5}));
  EXPECT_TRUE((*t)[1][1].is_null());
}

TEST_F(ReadTest, DeclaredPrimaryKeys) {
  std::string wide = "CREATE TABLE wide(";
  std::string key;
  // Builds a table of 70 columns, all of them in the key, to go past the 64 columns expected back.
  for (int i = 1; i <= 70; ++i) {
    wide += "c" + std::to_string(i) + " 'INTEGER', ";
    key += (i > 1 ? ", c" : "c") + std::to_string(i);
  }
  wide += "PRIMARY KEY (" + key + "))";
  sqlite(
      "CREATE TABLE ligne(commande 'INTEGER', rang 'INTEGER', article 'VARCHAR(20)', PRIMARY KEY (rang, commande));"
      "CREATE TABLE nokey(a 'INTEGER');" +
      wide);
  auto c = open();
  ASSERT_TRUE(c);
  auto k = c->PrimaryKeyColumns("ligne");
  // Key order, not table order: the table declares commande before rang, the key the other way
  // round.
  ASSERT_THAT(k, IsOkAndHolds((std::vector<std::string>{"rang", "commande"})));
  auto none = c->PrimaryKeyColumns("nokey");
  CVX_ASSERT_OK(none);
  // A table without a key is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
  auto many = c->PrimaryKeyColumns("wide");
  CVX_ASSERT_OK(many);
  // The list ends at c64; c65 to c70 are left out without an error, so a caller cannot take 64
  // names for the whole key.
  ASSERT_EQ(many->size(), 64u);
  EXPECT_EQ(many->front(), "c1");
  EXPECT_EQ(many->back(), "c64");
  auto blank = c->PrimaryKeyColumns(" \t");
  ASSERT_THAT(blank, ErrorText("odbc: empty table name"));
  EXPECT_EQ(handleStats().StmtCount, 0);  // every catalogue handle was released
}

}  // namespace
}  // namespace cvx::odbc::testing
