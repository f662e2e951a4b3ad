// Column types, keys and indexes inferred from samples and names; the declared key laid over them.
#include <gtest/gtest.h>

#include "driver/hfsql/detail/hfsql.hpp"

namespace cvx::driver {
namespace {

using sql::Value;

// Tests the rules that turn sampled values and names into column types, keys and indexes. Values
// go one by one through recordSample, then finishSampleStats closes the statistics before any rule
// reads them. A single column is settled by resolveColumn; a table is settled by inferStructure,
// which takes the columns and a parallel vector of statistics, one entry per column in the same
// order. The declared key is applied last, by applyDeclaredPrimaryKey, over indexes already
// inferred. Both table-level functions also change the flags of the columns passed in, so the
// tests check the returned indexes and the columns together.
colSampleStats statsOf(const std::vector<Value>& values) {
  colSampleStats st;
  for (const auto& v : values) recordSample(st, v);
  finishSampleStats(st);
  return st;
}

// Only the name is set beforehand, so what the tests read back comes from resolveColumn or from
// the defaults of ColumnInfo.
ColumnInfo resolved(const std::string& name, const std::vector<Value>& values) {
  ColumnInfo c;
  c.Name = name;
  hfsqlInferenceEngine::resolveColumn(c, statsOf(values));
  return c;
}

Value bytes(std::initializer_list<std::uint8_t> b) { return Value(Bytes(b)); }
Value text(std::string s) { return Value(std::move(s)); }

// Each row pairs a name with samples, because the same values can give different types under
// different names: 0 and 1 stay INTEGER in "etat" but become BOOLEAN in "actif".
TEST(HFSQLInference, ResolveFromSamples) {
  struct Case {
    std::string name;
    std::vector<Value> values;
    std::string dataType, goType;
    std::int64_t maxLength = -1;  // -1: not checked
  };
  const WallTime midnight{.year = 2024, .month = 3, .day = 1};
  // The two times differ only in the hour, so the "cree" rows show that a date whose clock part is
  // zero gives DATE and that noon gives TIMESTAMP.
  WallTime noon = midnight;
  noon.hour = 12;
  // Several rows sit just past a limit. 2147483648 and -2147483649 are one step outside 32 bits,
  // hence BIGINT. Texts of 3, 21 and 201 characters give lengths 10, 100 and 500, while 501
  // characters, or a line break, give TEXT. One value that does not fit turns the whole column
  // into text, as "abc" does among the numbers of "qte". The leading zero of "01234" keeps "cp" as
  // text, and "+-5" is no number although "+5" is.
  const std::vector<Case> cases = {
      {"id", {1, 2, 3}, "INTEGER", "int64"},
      {"id", {1, 2147483648LL}, "BIGINT", "int64"},
      {"qte", {-2147483649LL, 5}, "BIGINT", "int64"},
      {"etat", {0, 1, 1, 0}, "INTEGER", "int64"},
      {"actif", {0, 1}, "BOOLEAN", "bool"},
      {"is_valid", {text("1"), text("0")}, "BOOLEAN", "bool"},
      {"reponse", {text("oui"), text("non")}, "BOOLEAN", "bool"},
      {"reponse", {Value(true), Value(false)}, "BOOLEAN", "bool"},
      {"reponse", {text("oui"), text("non"), text("peut-être")}, "VARCHAR(50)", "string", 50},
      {"drapeau", {text("0"), text("1"), text("true")}, "VARCHAR(10)", "string", 10},
      {"jour", {text("20240131"), text("20240201"), text("20240305")}, "DATE", "time.Time"},
      {"jour", {text("2024-01-31"), text("31/01/2024")}, "DATE", "time.Time"},
      {"vu_le", {text("2024-01-31 10:00:00"), text("2024-02-01T08:30")}, "TIMESTAMP", "time.Time"},
      {"cree", {Value(midnight), Value(midnight)}, "DATE", "time.Time"},
      {"cree", {Value(noon), Value(noon)}, "TIMESTAMP", "time.Time"},
      {"heure", {text("10:15"), text("11:30:00")}, "TIME", "time.Time"},
      {"temps", {text("1h30m"), text("2j"), text("45s")}, "BIGINT", "int64"},
      {"montant_ht", {text("3,5"), text("4,25")}, "DECIMAL(19,4)", "decimal"},
      {"poids", {text("3,5"), Value(4.25)}, "DOUBLE PRECISION", "float64"},
      {"libelle", {text("123"), text("456")}, "VARCHAR(10)", "string", 10},
      {"id_libelle", {text("123"), text("456")}, "INTEGER", "int64"},
      {"code", {text("abc"), text("de")}, "VARCHAR(10)", "string", 10},
      {"code", {text(std::string(21, 'x'))}, "VARCHAR(100)", "string", 100},
      {"code", {text(std::string(201, 'x'))}, "VARCHAR(500)", "string", 500},
      {"note", {text("a\nb")}, "TEXT", "string", 0},
      {"note", {text(std::string(501, 'x'))}, "TEXT", "string", 0},
      {"sexe", {text("M"), text("F")}, "CHAR(1)", "string", 1},
      {"ref",
       {text("0b8a1e0c-9f35-4c2e-8d6b-1a2b3c4d5e6f"), text("0B8A1E0C-9F35-4C2E-8D6B-1A2B3C4D5E60")},
       "UUID",
       "string",
       36},
      {"piece", {bytes({0xFF, 0xD8, 0xFF, 0x10})}, "BLOB", "[]byte"},
      {"piece", {text("x")}, "CHAR(1)", "string", 1},
      {"doc", {bytes({'%', 'P', 'D', 'F', '-', '1'})}, "BLOB", "[]byte"},
      {"doc", {bytes({0, 0, 0})}, "CHAR(1)", "string", 1},
      {"doc", {bytes({1, 2, 3, 4, 5})}, "BLOB", "[]byte"},
      {"doc", {bytes({'a', 'b', 'c'})}, "VARCHAR(10)", "string", 10},
      {"cp", {text("01234"), text("75001"), text("69000")}, "VARCHAR(10)", "string", 10},
      {"qte", {text("1"), text("2"), text("abc")}, "VARCHAR(10)", "string", 10},
      {"qte", {text("+5"), text("-6")}, "INTEGER", "int64"},
      {"qte", {text("+-5"), text("+-6,5")}, "VARCHAR(10)", "string", 10},
      {"x", {Value(), Value()}, "VARCHAR(255)", "string", 255},
  };
  for (const Case& c : cases) {
    ColumnInfo col = resolved(c.name, c.values);
    // Names repeat across the rows, so the expected type is added to tell a failing row from its
    // namesakes.
    SCOPED_TRACE(c.name + " → " + c.dataType);
    EXPECT_EQ(col.DataType, c.dataType);
    EXPECT_EQ(col.GoType, c.goType);
    // Zero has to be checked too: the TEXT rows expect MaxLength 0, and only -1 means that the row
    // says nothing about length.
    if (c.maxLength >= 0) {
      EXPECT_EQ(col.MaxLength, c.maxLength);
    }
  }
}

TEST(HFSQLInference, KeyFlagsAndNullability) {
  // resolveColumn sets the key flags by itself here, without inferStructure: the values 1, 2, 3
  // under the name "id" are enough.
  ColumnInfo id = resolved("id", {1, 2, 3});
  EXPECT_TRUE(id.IsPrimaryKey);
  EXPECT_TRUE(id.IsAutoIncr);
  EXPECT_FALSE(id.IsNullable);

  // The values are distinct, but 0 is not positive, and that alone rules the column out as a key.
  ColumnInfo zero = resolved("id", {0, 1, 2});
  EXPECT_FALSE(zero.IsPrimaryKey);

  // A null makes the column nullable without weighing on its type, which is settled by the
  // remaining value 1.
  ColumnInfo withNull = resolved("qte", {1, Value()});
  EXPECT_TRUE(withNull.IsNullable);
  EXPECT_EQ(withNull.DataType, "INTEGER");

  // The two numbers must agree with the DECIMAL(19,4) written in the type: 19 digits in all, 4 of
  // them after the point.
  ColumnInfo money = resolved("montant", {text("3,5")});
  EXPECT_EQ(money.Precision, 19);
  EXPECT_EQ(money.Scale, 4);
}

// With no samples the name decides alone. A type may then come with another GoType than samples
// would give: DECIMAL(19,4) maps to float64 here but to "decimal" for the sampled "montant_ht".
TEST(HFSQLInference, ResolveFromNameAlone) {
  struct Case {
    std::string name, dataType, goType;
  };
  // The last two rows fix where an "id" prefix ends: the capital É in "idÉtat" starts a new word,
  // so the name is an identifier, whereas the small é of "idéal" continues the word. The test for
  // capitals therefore has to cover accented letters.
  const Case cases[] = {
      {"id", "INTEGER", "int64"},
      {"client_id", "INTEGER", "int64"},
      {"IdClient", "INTEGER", "int64"},
      {"date_creation", "TIMESTAMP", "time.Time"},
      {"updated_at", "TIMESTAMP", "time.Time"},
      {"is_actif", "BOOLEAN", "bool"},
      {"prix_unitaire", "DECIMAL(19,4)", "float64"},
      {"photo", "BLOB", "[]byte"},
      {"uuid_ext", "UUID", "string"},
      {"json_data", "JSON", "string"},
      {"duree_appel", "BIGINT", "int64"},
      {"statut_cmd", "VARCHAR(100)", "string"},
      {"latitude", "TEXT", "string"},
      {"nom", "VARCHAR(255)", "string"},
      {"idÉtat", "INTEGER", "int64"},
      {"idéal", "VARCHAR(255)", "string"},
  };
  for (const Case& c : cases) {
    ColumnInfo col = resolved(c.name, {});
    EXPECT_EQ(col.DataType, c.dataType) << c.name;
    EXPECT_EQ(col.GoType, c.goType) << c.name;
    // Without samples nothing shows that nulls are absent, so even "id" stays nullable, unlike the
    // sampled "id" in KeyFlagsAndNullability.
    EXPECT_TRUE(col.IsNullable) << c.name;
    // Only the exact name "id" is flagged as key; "client_id" and "IdClient" get the integer type
    // but no key flag.
    EXPECT_EQ(col.IsPrimaryKey, c.name == "id") << c.name;
  }
  EXPECT_EQ(resolved("prix_unitaire", {}).Precision, 19);
}

// Keeps the order of the indexes, so comparing the result also checks the order in which they were
// produced.
std::vector<std::string> indexNames(const std::vector<IndexInfo>& idx) {
  std::vector<std::string> out;
  for (const auto& i : idx) out.push_back(i.Name);
  return out;
}

// The "id" column arrives already flagged as key by its name, yet no PK index may come out,
// because no sample proves that its values are unique.
TEST(HFSQLInference, EmptyTableGetsNameBasedIndexesOnly) {
  std::vector<ColumnInfo> cols;
  for (const char* n : {"id", "client_id", "code_article", "nom", "date_cmd", "notes", "token_data"}) {
    cols.push_back(resolved(n, {}));
  }
  // inferStructure still needs one entry per column, so an empty table is given default statistics
  // rather than an empty vector.
  std::vector<colSampleStats> stats(cols.size());
  auto idx = hfsqlInferenceEngine::inferStructure("commandes", cols, stats);
  // The indexes follow column order. "id" and "notes" get none.
  EXPECT_EQ(indexNames(idx),
            (std::vector<std::string>{"IDX_commandes_client_id", "IDX_commandes_code_article", "IDX_commandes_nom",
                                      "IDX_commandes_date_cmd", "IDX_commandes_token_data"}));
  for (const auto& i : idx) {
    EXPECT_FALSE(i.IsPrimary);
    EXPECT_FALSE(i.IsUnique);
  }
}

// Both identifier columns hold distinct positive integers and both names suit the table, so
// position decides: "id_client" becomes the key and "client_id" falls back to an ordinary index.
TEST(HFSQLInference, FirstQualifyingKeyWins) {
  std::vector<ColumnInfo> cols = {{.Name = "id_client", .GoType = "int64"},
                                  {.Name = "client_id", .GoType = "int64"},
                                  {.Name = "nom", .GoType = "string", .MaxLength = 50}};
  std::vector<colSampleStats> stats = {statsOf({1, 2, 3}), statsOf({4, 5, 6}), statsOf({text("a"), text("b")})};
  auto idx = hfsqlInferenceEngine::inferStructure("clients", cols, stats);
  ASSERT_EQ(indexNames(idx), (std::vector<std::string>{"PK_clients", "IDX_clients_client_id", "IDX_clients_nom"}));
  EXPECT_TRUE(idx[0].IsPrimary && idx[0].IsUnique);
  EXPECT_EQ(*idx[0].Columns, std::vector<std::string>{"id_client"});
  // The choice is written back into the columns as well, and only for the winner.
  EXPECT_TRUE(cols[0].IsPrimaryKey && cols[0].IsAutoIncr);
  EXPECT_FALSE(cols[1].IsPrimaryKey);
}

// A key needs a fitting name and fitting samples at once; each row that expects no key breaks one
// of these conditions.
TEST(HFSQLInference, KeyNeedsUniquePositiveIntegers) {
  struct Case {
    const char* table;
    const char* first;
    std::vector<Value> values;
    bool key;
  };
  const Case cases[] = {
      {"articles", "idart", {1, 2, 3}, true},    // first column beginning with id, no better name
      {"articles", "idart", {1, 1, 2}, false},   // repeated value
      {"articles", "idart", {0, 1, 2}, false},   // not positive
      {"articles", "idart", {}, false},          // no sample
      {"articles", "article_id", {5, 6}, true},  // the table's own identifier
      {"articles", "numero", {1, 2, 3}, false},  // not an identifier name
  };
  for (const Case& c : cases) {
    std::vector<ColumnInfo> cols = {{.Name = c.first, .GoType = "int64"}};
    std::vector<colSampleStats> stats = {statsOf(c.values)};
    auto idx = hfsqlInferenceEngine::inferStructure(c.table, cols, stats);
    // The primary key is looked for only in first place, which is where inferStructure puts it;
    // the emptiness test covers tables that get no index at all.
    bool hasPK = !idx.empty() && idx[0].IsPrimary;
    EXPECT_EQ(hasPK, c.key) << c.first;
    EXPECT_EQ(cols[0].IsPrimaryKey, c.key) << c.first;
  }
}

TEST(HFSQLInference, NameRulesSharedWithThePipeline) {
  // The name is compared with the table name after trimming, ignoring case and allowing for a
  // plural: "bureau_id" fits "bureaux", and " ClientID " fits "clients".
  EXPECT_TRUE(IsLikelyIdentifierKey("clients", "id_client"));
  EXPECT_TRUE(IsLikelyIdentifierKey("clients", " ClientID "));
  EXPECT_TRUE(IsLikelyIdentifierKey("bureaux", "bureau_id"));
  EXPECT_TRUE(IsLikelyIdentifierKey("adresses", "idadresse"));
  // An identifier that points to another table counts as well, when a separator or a capital sets
  // "id" apart.
  EXPECT_TRUE(IsLikelyIdentifierKey("clients", "IDProduit"));
  EXPECT_TRUE(IsLikelyIdentifierKey("clients", "produit_id"));
  EXPECT_FALSE(IsLikelyIdentifierKey("clients", "nom"));
  // "identite" has only lower-case letters after "id" and does not match the table, whereas
  // "idadresse" passes above because the rest of it names the table "adresses".
  EXPECT_FALSE(IsLikelyIdentifierKey("clients", "identite"));

  // 255 is the longest text that can be indexed; 256 is refused. Memo, JSON and binary columns are
  // refused too, the last by GoType even where the declared length is only 10.
  EXPECT_TRUE(IsIndexableColumn({.DataType = "VARCHAR(255)", .GoType = "string", .MaxLength = 255}));
  EXPECT_FALSE(IsIndexableColumn({.DataType = "VARCHAR(256)", .GoType = "string", .MaxLength = 256}));
  EXPECT_FALSE(IsIndexableColumn({.DataType = "Mémo texte", .GoType = "string"}));
  EXPECT_FALSE(IsIndexableColumn({.DataType = "json", .GoType = "string"}));
  EXPECT_FALSE(IsIndexableColumn({.DataType = "VARCHAR(10)", .GoType = "[]byte", .MaxLength = 10}));
  EXPECT_TRUE(IsIndexableColumn({.DataType = "INTEGER", .GoType = "int64"}));
}

TEST(HFSQLDeclaredKey, ReplacesTheInferredKey) {
  std::vector<ColumnInfo> cols = {{.Name = "id", .GoType = "int64", .IsPrimaryKey = true, .IsAutoIncr = true},
                                  {.Name = "CODE", .GoType = "string"},
                                  {.Name = "libelle", .GoType = "string"}};
  std::vector<colSampleStats> stats = {statsOf({1, 2}), statsOf({text("a"), text("b")}), statsOf({})};
  // Each entry meets a different fate: the old primary key is replaced, the unique index on "code"
  // goes because the new key covers the same single column, and the pair stays because it covers
  // more than the key.
  std::vector<IndexInfo> inferred = {
      {.Name = "PK_t", .Columns = std::vector<std::string>{"id"}, .IsUnique = true, .IsPrimary = true},
      {.Name = "UX_code", .Columns = std::vector<std::string>{"code"}, .IsUnique = true},
      {.Name = "IDX_pair", .Columns = std::vector<std::string>{"CODE", "libelle"}},
  };
  // The declared name is trimmed and matched without regard to case, and the new index then
  // carries the column's own spelling, "CODE".
  auto [idx, applied] = applyDeclaredPrimaryKey("t", cols, stats, {" code "}, inferred);
  ASSERT_TRUE(applied);
  ASSERT_EQ(indexNames(idx), (std::vector<std::string>{"PK_t", "IDX_pair"}));
  EXPECT_EQ(*idx[0].Columns, std::vector<std::string>{"CODE"});
  EXPECT_TRUE(idx[0].IsPrimary && idx[0].IsUnique);
  // The old key column must lose both flags, or the table would show two keys.
  EXPECT_FALSE(cols[0].IsPrimaryKey);
  EXPECT_FALSE(cols[0].IsAutoIncr);
  EXPECT_TRUE(cols[1].IsPrimaryKey);
  EXPECT_FALSE(cols[1].IsAutoIncr);  // not an integer
}

TEST(HFSQLDeclaredKey, UnknownColumnLeavesInferenceAlone) {
  std::vector<ColumnInfo> cols = {{.Name = "id", .GoType = "int64", .IsPrimaryKey = true, .IsAutoIncr = true}};
  std::vector<IndexInfo> inferred = {{.Name = "PK_t", .Columns = std::vector<std::string>{"id"}, .IsPrimary = true}};
  // "id" exists but "ghost" does not, and one unknown name is enough to drop the whole
  // declaration: indexes and column flags stay as they were.
  auto [idx, applied] = applyDeclaredPrimaryKey("t", cols, {statsOf({1})}, {"id", "ghost"}, inferred);
  EXPECT_FALSE(applied);
  EXPECT_EQ(idx, inferred);
  EXPECT_TRUE(cols[0].IsPrimaryKey && cols[0].IsAutoIncr);

  // An empty list of key columns counts as no declaration, so it reports false instead of removing
  // the inferred key.
  auto [none, noneApplied] = applyDeclaredPrimaryKey("t", cols, {}, {}, inferred);
  EXPECT_FALSE(noneApplied);
  EXPECT_EQ(none, inferred);
}

TEST(HFSQLDeclaredKey, AutoIncrementFromSamples) {
  struct Case {
    std::vector<Value> samples;
    bool before, want;
  };
  // Samples can only add the flag. Distinct positive values turn it on, while the repeated 1 in
  // {1, 1, 2} leaves it as it was before, off or on.
  const Case cases[] = {
      {{1, 2, 3}, false, true},    {{0, 1, 2}, false, false},
      {{1, 1, 2}, false, false},   {{1, 1, 2}, true, true},  // keeps the flag it had
      {{Value(), 1}, false, true},                           // nulls do not count against uniqueness
  };
  for (const Case& c : cases) {
    std::vector<ColumnInfo> cols = {{.Name = "num", .GoType = "int64", .IsAutoIncr = c.before},
                                    {.Name = "other", .GoType = "int64"}};
    auto [idx, applied] = applyDeclaredPrimaryKey("t", cols, {statsOf(c.samples), statsOf({})}, {"NUM"}, {});
    ASSERT_TRUE(applied);
    EXPECT_EQ(cols[0].IsAutoIncr, c.want) << ::testing::PrintToString(c.before);
  }

  // A two-column key never marks auto-increment.
  std::vector<ColumnInfo> cols = {{.Name = "a", .GoType = "int64"}, {.Name = "b", .GoType = "int64"}};
  // Each column holds 1 and 2 and would qualify on its own, so the missing flag comes from the key
  // having two columns.
  auto [idx, applied] = applyDeclaredPrimaryKey("t", cols, {statsOf({1, 2}), statsOf({1, 2})}, {"a", "b"}, {});
  ASSERT_TRUE(applied);
  EXPECT_EQ(*idx[0].Columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(cols[0].IsAutoIncr);
}

}  // namespace
}  // namespace cvx::driver
