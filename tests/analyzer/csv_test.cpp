/*
 * Checks how CSV text becomes the analyzer's schema, from the helpers that split lines, fields and
 * key names up to the complete parser. The reading tests give a literal document to Parse and
 * compare the whole schema as JSON, so a lost field, an extra index or a changed order fails. The
 * comma layout describes columns, while the semicolon layout also marks keys, from which indexes
 * and composite keys are derived. The last test checks the message and line number of refused
 * files. No state is shared between the tests.
 */
#include <gtest/gtest.h>

#include "analyzer/parser/parser.hpp"
#include "analyzer/parser/readers.hpp"
#include "analyzer/helpers.hpp"

namespace cvx::analyzer {
namespace {

using testing::parse_error_of;
using testing::schema_json;

// A quoted delimiter does not split, and quotes are dropped from the result. A doubled quote is no
// escape here: "x""y" gives xy. A trailing delimiter yields a last empty field and an empty line
// yields one empty field. Spaces stay, so trimming is left to the caller. A byte that is not valid
// UTF-8 becomes the replacement character U+FFFD.
TEST(CsvFields, Split) {
  struct Case {
    std::string line;
    char delimiter;
    std::vector<std::string> want;
  } cases[] = {
      {R"("a;b";c)", ';', {"a;b", "c"}},
      {"a,", ',', {"a", ""}},
      {"", ',', {""}},
      {R"("x""y",z)", ',', {"xy", "z"}},
      {" a ; b ", ';', {" a ", " b "}},
      {"a\xff;b\xc3", ';', {"a\xEF\xBF\xBD", "b\xEF\xBF\xBD"}},
      {"é;ü", ';', {"é", "ü"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parser::splitCSVFields(c.line, c.delimiter), c.want) << c.line;
}

TEST(CsvLines, SplitAndDelimiter) {
  // Lines are trimmed and blank ones dropped, so positions in this list differ from those in the
  // text as soon as it has a blank line.
  EXPECT_EQ(parser::splitLines("a\r\n\r\n  \n b \nc"), (std::vector<std::string_view>{"a", "b", "c"}));
  // Two commas against two semicolons: a tie goes to the comma. The semicolon needs a strict
  // majority, as on the next line with two against one.
  EXPECT_EQ(parser::detectDelimiter("a,b;c,d;"), ',');
  EXPECT_EQ(parser::detectDelimiter("a;b;c,d"), ';');
  EXPECT_EQ(parser::detectDelimiter("abc"), ',');
  // Members are trimmed, and the empty piece after the last "+" is dropped.
  EXPECT_EQ(parser::splitComposition(" A + B +"), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(parser::normalizeKeyType(" primaire "), "PRIMAIRE");
  // A word that is not a known key type gives an empty string, not an error.
  EXPECT_EQ(parser::normalizeKeyType("clé"), "");
}

TEST(CsvComma, ReadsColumnsGroupedByTable) {
  // The rows cover the lenient readings: a mark and spaces in the header, a blank line, an extra
  // field, a quoted size, a signed size and an empty table name.
  const std::string input =
      "\xEF\xBB\xBF Table , Colonne , Type , Taille , Nullable \r\n"
      "\r\n"
      "CLIENT,ID,IDAuto8,8,non\r\n"
      "CLIENT,NOM,Texte,50,Oui,extra\r\n"
      "ORDERS,MONTANT,NUMBER,\"10,2\",peut-être\r\n"
      "CLIENT,NOTE,Mémo texte,,1\r\n"
      ",X,int,+7,TRUE\r\n";
  // NOTE joins CLIENT although an ORDERS row stands between them, and tables keep their order of
  // first appearance. "+7" becomes the number 7, "10,2" stays text and an empty size is left out.
  // An answer that is neither yes nor no, "peut-être", leaves nullable out instead of choosing a
  // value.
  EXPECT_EQ(
      schema_json(parser::Parse(input, "csv")),
      R"({"tables":[)"
      R"({"name":"CLIENT","columns":[{"name":"ID","type":"IDAuto8","nullable":false,"size":8},)"
      R"({"name":"NOM","type":"Texte","nullable":true,"size":50},{"name":"NOTE","type":"Mémo texte","nullable":true}]},)"
      R"({"name":"ORDERS","columns":[{"name":"MONTANT","type":"NUMBER","size":"10,2"}]},)"
      R"({"name":"","columns":[{"name":"X","type":"int","nullable":true,"size":7}]}]})");
}

TEST(CsvSemicolon, ReadsWinDevExport) {
  // The trailing TypeCle and Composition fields may be missing from a row: B has six fields where
  // the header has eight.
  const std::string input =
      "\xEF\xBB\xBFTable;Rubrique;Type HFSQL;Taille;CleSimple;CleComposée;TypeCle;Composition\r\n"
      "CLIENT;ID;1;8;OUI;NON;;\r\n"
      "CLIENT;CODE;2;10;oui;non;unique\r\n"
      "CLIENT;A;2;5;NON;OUI;;\r\n"
      "\r\n"
      "ORDERS;ID;28;4;OUI;NON;;\r\n"
      "CLIENT;B;4;;NON;OUI\r\n"
      "CLIENT;K;0;;NON;OUI;primaire;A + B +\r\n"
      "CLIENT;BIN;23;;NON;oui;;\r\n"
      "client;X;99;abc;NON;NON\r\n"
      "ORDERS;NOTE;abc;\"10;2\";NON;NON\r\n";
  // The automatic identifier ID gives the primary index. A and B, marked as parts without a
  // composition, are gathered in one index, while BIN is excluded and stays out of it. K has a
  // composition, so it becomes a key and no column. Table names are case-sensitive at this stage:
  // "client" stays apart from "CLIENT".
  EXPECT_EQ(
      schema_json(parser::Parse(input)),
      R"({"tables":[{"name":"CLIENT","columns":[)"
      R"({"name":"ID","type":"IDAuto8","size":8,"simpleKey":true},)"
      R"({"name":"CODE","type":"Texte","size":10,"simpleKey":true,"keyType":"UNIQUE"},)"
      R"({"name":"A","type":"Texte","size":5,"compositeKey":true},)"
      R"({"name":"B","type":"Entier1","compositeKey":true},)"
      R"j({"name":"BIN","type":"Binaire","excluded":true,"exclusionReason":"Clé composite binaire HFSQL (exclue de la migration)","compositeKey":true}],)j"
      R"("indexes":[{"name":"PK_CLIENT","columns":["ID"],"primary":true,"unique":true},)"
      R"({"name":"IDX_COMPOSITE_CLIENT","columns":["A","B"]},{"name":"IDX_CLIENT_CODE","columns":["CODE"]},)"
      R"({"name":"K","columns":["A","B"],"primary":true,"unique":true}],)"
      R"("compositeKeys":[{"name":"K","members":["A","B"],"keyType":"PRIMAIRE"}]},)"
      R"({"name":"ORDERS","columns":[{"name":"ID","type":"IDAuto4","size":4,"simpleKey":true},)"
      R"({"name":"NOTE","type":"Inconnu","size":"10;2"}],)"
      R"("indexes":[{"name":"PK_ORDERS","columns":["ID"],"primary":true,"unique":true}]},)"
      R"({"name":"client","columns":[{"name":"X","type":"Type99","size":"abc"}]}]})");
}

TEST(CsvSemicolon, KeysWithoutIdAutoAndBinaryDeclarations) {
  // No IDAuto key: every simple key gets its own index. A binary declaration row is a key, not a column.
  const std::string input =
      "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee;TypeCle;Composition\n"
      "T;CODE;2;5;OUI;NON\n"
      "T;REF;5;;OUI;NON;doublon\n"
      "T;KB;23;;NON;OUI;UNIQUE;CODE+REF\n";
  // No primary index is invented for this table. DOUBLON is kept on the column and its index is
  // not unique, whereas UNIQUE on KB makes that index unique.
  EXPECT_EQ(schema_json(parser::Parse(input)),
            R"({"tables":[{"name":"T","columns":[)"
            R"({"name":"CODE","type":"Texte","size":5,"simpleKey":true},)"
            R"({"name":"REF","type":"Entier4","simpleKey":true,"keyType":"DOUBLON"}],)"
            R"("indexes":[{"name":"IDX_T_CODE","columns":["CODE"]},{"name":"IDX_T_REF","columns":["REF"]},)"
            R"({"name":"KB","columns":["CODE","REF"],"unique":true}],)"
            R"("compositeKeys":[{"name":"KB","members":["CODE","REF"],"keyType":"UNIQUE"}]}]})");
}

TEST(Csv, Errors) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;
    int line;
  } cases[] = {
      {"comma header without nullable", "table,column,type,size\nT,A,Texte,5\n",
       "en-tête CSV invalide : colonne 'nullable' non trouvée", 1},
      {"comma header without size", "table,column,type,nullable\nT,A,Texte,1\n",
       "en-tête CSV invalide : colonne 'size' non trouvée", 1},
      {"comma header without type", "table,column,size,nullable\n",
       "en-tête CSV invalide : colonnes requises 'table', 'column', 'type' non trouvées", 1},
      {"equal counts read as comma", "table,column;type,size;nullable\n",
       "en-tête CSV invalide : colonnes requises 'table', 'column', 'type' non trouvées", 1},
      {"header then blank lines", "table,column,type,size,nullable\n\n   \n", "aucune donnée après l'en-tête CSV", 2},
      {"blank lines are not counted",
       "table,column,type,size,nullable\n\n\n\nT,A,Texte,1,1\nT,B,Texte,1,1\nT,C,Texte,1\n",
       "ligne 4 : nombre de colonnes insuffisant", 4},
      {"semicolon header without Rubrique", "Table;Colonne;TypeHFSQL;Taille;CleSimple;CleComposee\n",
       "en-tête CSV invalide : colonnes requises 'Table', 'Rubrique', 'TypeHFSQL' non trouvées", 1},
      {"semicolon header without Taille", "Table;Rubrique;TypeHFSQL;CleSimple;CleComposee\n",
       "en-tête CSV invalide : colonne 'Taille' non trouvée", 1},
      {"semicolon header without CleComposee", "Table;Rubrique;TypeHFSQL;Taille;CleSimple\n",
       "en-tête CSV invalide : colonnes 'CleSimple' et 'CleComposée' requises", 1},
      {"semicolon header only", "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee\r\n",
       "aucune donnée après l'en-tête CSV", 2},
      {"semicolon short line", "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee\nT;A;2;5;NON;NON\nT;B;2;5;NON\n",
       "ligne 3 : nombre de colonnes insuffisant", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_error_of(parser::Parse(c.input, "csv"));
    EXPECT_EQ(e.Code, "PARSE_ERROR");
    EXPECT_EQ(e.Message, c.message);
    EXPECT_EQ(e.Line, c.line);
    EXPECT_EQ(e.Path, "");
  }
}

}  // namespace
}  // namespace cvx::analyzer
