/*
 * Checks the HFSQL type catalogue and the helpers around it: lookup by French type name or numeric
 * code, metadata written onto a ColumnInfo, normalisation of type keys and column names, and
 * guesses drawn from a column's name. The normalisation expectations explain the lookup results,
 * because spellings are folded before they can match a stored name. The last two tests weigh a
 * column's type against its name or Go type. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "driver/hfsql/types.hpp"

namespace cvx::driver {
namespace {

TEST(HFSQLCatalog, TableShape) {
  auto cat = HFSQLTypeCatalog();
  // The pointer comparison below needs cat to refer to the same entries that the lookup searches,
  // so HFSQLTypeCatalog must return a view and not a fresh copy.
  ASSERT_EQ(cat.size(), 46u);
  std::set<std::string> keys;
  size_t names = 0;
  for (const auto& e : cat) {
    for (const auto& n : e.Names) {
      // A stored name must already be in normalised form, since lookup input is normalised before
      // matching.
      EXPECT_EQ(normalizeHFSQLTypeKey(n), n) << n;
      keys.insert(n);
      ++names;
      EXPECT_EQ(LookupHFSQLType(n), &e) << n;
    }
  }
  EXPECT_EQ(names, 109u);
  // Equal counts prove that no name is listed twice: a duplicate would leave 109 names but only
  // 108 keys.
  EXPECT_EQ(keys.size(), 109u);
  // For codes 0 to 39 the index equals the code, so inserting or reordering an entry in that range
  // breaks this.
  for (int code = 0; code <= 39; ++code) EXPECT_EQ(cat[code].Code, code);
}

TEST(HFSQLCatalog, Lookup) {
  struct Case {
    std::string name;
    const char* canonical;  // null: not found
  };
  // A parenthesised length is dropped, so "Texte (50)" matches, while "Texte sur 50" keeps its
  // tail and does not. The twenty-digit number exceeds 64 bits and must count as not found,
  // without wrapping round to a real code.
  const Case cases[] = {
      {"Entier signé 4 octets", "Entier4"},
      {"ENTIER", "Entier4"},
      {"Texte (50)", "Texte"},
      {"  Date heure ", "DateHeure"},
      {"Monétaire", "Monétaire"},
      {"MÉMO BINAIRE", "MémoBinaire"},
      {"memo binaire etendu 2", "MémoBinaireEtendu"},
      {"mot de passe securise v2", "MotDePasse"},
      {"Texte sur 50", nullptr},
      {"entier  signe 4 octets", nullptr},  // inner blanks are not collapsed
      {"14", "Date8"},
      {"+14", "Date8"},
      {"-1", "Interrupteur"},
      {"40", nullptr},
      {"99999999999999999999", nullptr},
      {"", nullptr},
      {"   ", nullptr},
      {"varchar", nullptr},
  };
  for (const auto& c : cases) {
    const HFSQLTypeEntry* e = LookupHFSQLType(c.name);
    if (!c.canonical) {
      EXPECT_EQ(e, nullptr) << c.name;
    } else {
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->CanonicalName, c.canonical) << c.name;
    }
  }
  EXPECT_EQ(CategoryForHFSQLType("Booléen"), HFSQLCategory::Boolean);
  EXPECT_EQ(CategoryForHFSQLType("monetary"), HFSQLCategory::Money);
  EXPECT_TRUE(CategoryForHFSQLType("nothing").empty());
}

TEST(HFSQLCatalog, ApplyMetadata) {
  ColumnInfo col{.Name = "prix", .DataType = "Monétaire", .GoType = "string", .MaxLength = 10};
  EXPECT_TRUE(ApplyHFSQLTypeMetadata(&col));
  EXPECT_EQ(col.DataType, "Monétaire");
  EXPECT_EQ(col.GoType, "decimal");
  EXPECT_EQ(col.MaxLength, 0);
  EXPECT_EQ(col.Precision, 19);
  EXPECT_EQ(col.Scale, 4);

  ColumnInfo unknown{.Name = "x", .DataType = "geoloc", .GoType = "string", .MaxLength = 7};
  // The whole struct is compared with this copy, so a failed lookup may not change even one field.
  ColumnInfo before = unknown;
  EXPECT_FALSE(ApplyHFSQLTypeMetadata(&unknown));
  EXPECT_EQ(unknown, before);
  EXPECT_FALSE(ApplyHFSQLTypeMetadata(nullptr));

  // The entry is applied without looking at the column's own type: "whatever" and 50 are both
  // overwritten.
  ColumnInfo applied{.DataType = "whatever", .MaxLength = 50};
  ApplyHFSQLCatalogEntry(applied, *LookupHFSQLType("texte"));
  EXPECT_EQ(applied.DataType, "VARCHAR(255)");
  EXPECT_EQ(applied.MaxLength, 255);
}

TEST(HFSQLCatalog, Normalisation) {
  // Only the lower-case letters lose their accents here; the final É stays, so text has to be
  // lower-cased before this step.
  EXPECT_EQ(stripFrenchAccentsHFSQL("éèêëàâäîïôöùûüç É"), "eeeeaaaiioouuuc É");
  // Everything from the opening parenthesis on is cut, including the trailing x.
  EXPECT_EQ(normalizeHFSQLTypeKey("  Réel Turbo (8) x"), "reel turbo");
  EXPECT_EQ(normalizeHFSQLColumnHint(" Pièce_Jointe-2 a "), "piecejointe2a");
  using W = std::vector<std::string>;
  EXPECT_EQ(hfsqlColumnHintWords("FichierJoint_2"), (W{"fichier", "joint", "2"}));
  // In a run of capitals the last one starts the next word: PDFFile splits before "File".
  EXPECT_EQ(hfsqlColumnHintWords("PDFFile"), (W{"pdf", "file"}));
  EXPECT_EQ(hfsqlColumnHintWords("fichier_mp3"), (W{"fichier", "mp", "3"}));
  EXPECT_EQ(hfsqlColumnHintWords("SécuritéURL"), (W{"securite", "url"}));
  EXPECT_EQ(hfsqlColumnHintWords("__ "), W{});
}

TEST(HFSQLCatalog, ColumnNameHints) {
  struct Case {
    std::string name;
    bool file_path, binary_memo;
  };
  // A path hint beats a binary one: "CheminPhoto" names a photo but counts as a path. "livraison"
  // contains "son" and "client" contains "lien", yet neither matches.
  const Case cases[] = {
      // Whole words only: a key inside a longer word does not count.
      {"Photo_Client", false, true},
      {"raison_sociale", false, false},
      {"Sécurité", false, false},
      {"livraison", false, false},
      {"client", false, false},
      {"Scanner", false, false},
      // Keys made of several words match across word boundaries.
      {"FichierJoint", false, true},
      {"fichier_joint", false, true},
      {"fichierjoint", false, true},
      {"PJ", false, true},
      {"NomPJ", false, true},
      {"fichier_mp3", false, true},
      {"Son", false, true},
      {"photo2", false, true},
      {"ImageURL", true, false},
      {"logo_chemin", true, false},
      {"FilePath", true, false},
      {"file_path", true, false},
      {"CheminPhoto", true, false},
      {"lien_web", true, false},
      {"URI", true, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ColumnNameImpliesFilePath(c.name), c.file_path) << c.name;
    EXPECT_EQ(ColumnNameImpliesBinaryMemo(c.name), c.binary_memo) << c.name;
  }
}

TEST(HFSQLCatalog, LargeBinary) {
  struct Case {
    ColumnInfo col;
    bool want;
  };
  const Case cases[] = {
      {{.Name = "logo_chemin", .DataType = "VARCHAR", .GoType = "string"}, false},
      {{.Name = "x", .DataType = "Image", .GoType = "string"}, true},
      // The type decides before the name: a binary memo named like a path still carries binary.
      {{.Name = "chemin_fichier", .DataType = "Mémo binaire", .GoType = "[]byte"}, true},
      {{.Name = "x", .DataType = "LONGBLOB", .GoType = "string"}, true},
      {{.Name = "x", .DataType = "bytea", .GoType = "string"}, true},
      {{.Name = "x", .DataType = "varbinary", .GoType = "[]byte"}, true},
      {{.Name = "avatar", .DataType = "text", .GoType = "string"}, true},
      {{.Name = "nom", .DataType = "text", .GoType = "string"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ColumnMayCarryLargeBinary(c.col), c.want) << c.col.Name << " " << c.col.DataType;
}

TEST(HFSQLCatalog, IsBooleanColumn) {
  struct Case {
    std::string type, go_type;
    bool want;
  };
  // The Go type counts only when the data type is empty: "int" with "bool" is false, an empty type
  // with "bool" is true. A width matters for tinyint but not for bit, and "bitmap" shows that a
  // bare prefix is not enough.
  const Case cases[] = {
      {"BIT", "", true},          {"bit(8)", "", true},      {"boolean", "", true}, {" bool ", "", true},
      {"int", "bool", false},     {"", "bool", true},        {"", "int64", false},  {"tinyint(1)", "", true},
      {" TINYINT(1) ", "", true}, {"tinyint(4)", "", false}, {"Booléen", "", true}, {"Interrupteur", "", true},
      {"-1", "", true},           {"27", "", true},          {"bitmap", "", false}, {"entier", "bool", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsBooleanColumn(ColumnInfo{.Name = "c", .DataType = c.type, .GoType = c.go_type}), c.want) << c.type;
}

}  // namespace
}  // namespace cvx::driver
