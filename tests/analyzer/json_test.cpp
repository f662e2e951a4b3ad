/*
 * Pins how the parser chooses between JSON and CSV, how two JSON forms are read into one schema,
 * and which code, message and path a refusal carries. Successful reads are mostly compared as
 * serialized text, so a key that is dropped, kept or renamed shows at once. Failed parses go
 * through a shared helper that also checks that the generic error agrees with the ParseError
 * inside it.
 */
#include <gtest/gtest.h>

#include "analyzer/helpers.hpp"
#include "analyzer/parser/parser.hpp"
#include "support/matchers.hpp"

namespace cvx::analyzer {
namespace {

using testing::parse_error_of;
using testing::schema_json;

// An explicit format wins over the file name, and the file name over the content: "{}" is csv when
// csv is given or when the file is Export.CSV. An empty explicit format counts as none, while "
// json" is refused rather than trimmed. A folder's dot or an extension such as .txt leaves the
// choice to the content.
TEST(DetectFormat, Decisions) {
  using O = std::optional<std::string_view>;
  struct Case {
    const char* name;
    std::string input;
    O format, file;
    std::string want;  // "json", "csv", or the error code
  } cases[] = {
      {"explicit upper case", "x", "JSON", {}, "json"},
      {"explicit csv beats content", "{}", "csv", {}, "csv"},
      {"explicit empty falls through", "{}", "", {}, "json"},
      {"explicit unknown", "{}", " json", {}, "INVALID_FORMAT"},
      {"file extension any case", "{}", {}, "Export.CSV", "csv"},
      {"json extension", "table;rubrique;type", {}, "a\\b.Json", "json"},
      {"dot in a folder is no extension", "{}", {}, "old.dir/export", "json"},
      {"other extension reads content", "  [1]", {}, "export.txt", "json"},
      {"semicolon header", "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposée\nT;A", {}, {}, "csv"},
      {"comma header with colonne", "table,colonne,type,taille,nullable\n", {}, {}, "INVALID_FORMAT"},
      {"header with column", "TABLE,COLUMN,TYPE\n", {}, {}, "csv"},
      {"only the first line counts", "table,x\ncolumn,type", {}, {}, "INVALID_FORMAT"},
      {"blank", " \r\n\t", {}, {}, "EMPTY_INPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parser::DetectFormat(c.input, c.format, c.file);
    // Formats are lower case and error codes upper case, so one string can hold either outcome
    // without confusion.
    EXPECT_EQ(r ? *r : r.error().code(), c.want);
  }
  auto e = parser::DetectFormat("{}", " json");
  ASSERT_THAT(e, ErrorText(R"(format explicite non reconnu : " json")"));
  auto unknown = parser::DetectFormat("hello");
  ASSERT_THAT(unknown, ErrorText("impossible de déterminer le format de l'entrée (ni JSON, ni CSV détecté)"));
}

TEST(Parse, EmptyAndOversizedInput) {
  // A byte order mark followed only by blanks still counts as empty input.
  auto e = parse_error_of(parser::Parse("\xEF\xBB\xBF   \n "));
  EXPECT_EQ(e.Code, "EMPTY_INPUT");
  EXPECT_EQ(e.Message, "l'entrée est vide");
  EXPECT_FALSE(e.Line);

  std::string big(parser::MaxInputBytes + 1, ' ');
  // One byte over the limit; the brace keeps the text from being blank, so the empty-input answer
  // cannot apply.
  big[0] = '{';
  e = parse_error_of(parser::Parse(big));
  EXPECT_EQ(e.Code, "PARSE_ERROR");
  EXPECT_EQ(e.Message, "l'entrée dépasse la taille maximale autorisée (32 Mio)");
}

// Keys match whatever their case, as TABLES and Name show, but values keep their blanks (" Client
// "). A primary column becomes simpleKey unless it is also a composite key: ID gets it, A does
// not. Null sizes, a false implicit and empty lists disappear from the output, and so do excluded,
// keyType and the table's compositeKeys given in the input.
TEST(Json, ReadsNeutralForm) {
  const std::string input = R"( {
    "TABLES": [
      {"name": " Client ", "columns": [
         {"name": "ID", "type": "IDAuto8", "primary": true, "nullable": false, "size": 8},
         {"Name": "A", "TYPE": "Texte", "compositeKey": true, "primary": true, "size": {"p": [1, 2]}},
         {"name": "B", "type": "Texte", "computed": true, "size": null, "nullable": null, "keyType": "UNIQUE", "excluded": true}
       ],
       "indexes": [{"name": "PK", "columns": ["ID"], "primary": true, "unique": true}],
       "links": [{"fromColumn": "IDX", "toTable": "X", "toColumn": "IDX", "implicit": false}],
       "triggers": ["trg"], "compositeKeys": [{"name": "ignored"}]}
    ],
    "metadata": {"estimatedSize": "2 Go", "recordCount": 12, "views": ["v"], "storedProcedures": [], "triggers": null}
  } )";
  EXPECT_EQ(schema_json(parser::Parse(input)),
            R"({"tables":[{"name":" Client ","columns":[)"
            R"({"name":"ID","type":"IDAuto8","nullable":false,"size":8,"simpleKey":true},)"
            R"({"name":"A","type":"Texte","size":{"p":[1,2]},"compositeKey":true},)"
            R"({"name":"B","type":"Texte","computed":true}],)"
            R"("indexes":[{"name":"PK","columns":["ID"],"primary":true,"unique":true}],)"
            R"("links":[{"fromColumn":"IDX","toTable":"X","toColumn":"IDX"}],"triggers":["trg"]}],)"
            R"("metadata":{"estimatedSize":"2 Go","recordCount":12,"views":["v"]}})");
}

// A typeHFSQL code beats the type text: column A has "1" and reads as IDAuto8, not Texte. A null
// code falls back on the text, and a code that is not a number is kept as Type(x). Column C has
// neither and reads with an empty type, where the Errors cases refuse a blank one. Only the exact
// text "23" on a composite key excludes the column; "+23" gives the same type without the
// exclusion.
TEST(Json, ReadsWinDevForm) {
  const std::string input = R"({"tables": [{"name": "T", "columns": [
      {"name": "A", "type": "Texte", "typeHFSQL": "1"},
      {"name": "B", "typeHFSQL": "x"},
      {"name": "C"},
      {"name": "D", "typeHFSQL": "23", "compositeKey": true},
      {"name": "E", "typeHFSQL": "+23", "compositeKey": true},
      {"name": "F", "typeHFSQL": null, "type": "Mémo texte"},
      {"name": "G", "typeHFSQL": "99"}
  ]}]})";
  EXPECT_EQ(
      schema_json(parser::Parse(input)),
      R"({"tables":[{"name":"T","columns":[)"
      R"j({"name":"A","type":"IDAuto8"},{"name":"B","type":"Type(x)"},{"name":"C","type":""},)j"
      R"j({"name":"D","type":"Binaire","excluded":true,"exclusionReason":"Clé composite binaire HFSQL (exclue de la migration)","compositeKey":true},)j"
      R"({"name":"E","type":"Binaire","compositeKey":true},{"name":"F","type":"Mémo texte"},{"name":"G","type":"Type99"}]}]})");
}

TEST(Json, EmptyDocuments) {
  for (const char* doc : {"{}", R"({"tables": null})", "null"}) {
    SCOPED_TRACE(doc);
    // The format is given here so that the outcome does not depend on detecting a bare null.
    auto r = parser::Parse(doc, "json");
    CVX_ASSERT_OK(r);
    EXPECT_TRUE(r->Tables.empty());
    EXPECT_FALSE(r->Metadata);
    EXPECT_EQ(schema_json(r), R"({"tables":[]})");
  }
  // An empty metadata object is kept, unlike an absent one.
  auto r = parser::Parse(R"({"metadata": {}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(schema_json(r), R"({"tables":[],"metadata":{}})");
}

// Failures while reading the JSON all point at "$", while missing names and types point at the
// exact element. The reading ends before names are checked: a number among the second table's
// triggers is reported although the first table has an empty name. With several missing names, the
// first one is reported.
TEST(Json, Errors) {
  struct Case {
    const char* name;
    std::string input;
    std::string message;  // exact, or a prefix when it ends with ": "
    std::string path;
  } cases[] = {
      {"top-level array", "[1, 2]", "JSON invalide : ", "$"},
      {"syntax", R"({"tables": [)", "JSON invalide : ", "$"},
      {"trailing content", "{} {}", "JSON invalide : ", "$"},
      {"typeHFSQL as a number", R"({"tables":[{"name":"T","columns":[{"name":"A","typeHFSQL":23}]}]})",
       "JSON invalide : ", "$"},
      {"recordCount with a fraction", R"({"metadata":{"recordCount":1.5}})", "JSON invalide : ", "$"},
      {"nullable as text", R"({"tables":[{"name":"T","columns":[{"name":"A","type":"x","nullable":"true"}]}]})",
       "JSON invalide : ", "$"},
      {"tables as an object", R"({"tables":{}})", "JSON invalide : ", "$"},
      {"type error wins over a missing name", R"({"tables":[{"name":""},{"name":"T","triggers":[1]}]})",
       "JSON invalide : ", "$"},
      {"too deep",
       R"({"tables":[{"name":"T","columns":[{"name":"A","type":"x","size":)" + std::string(996, '[') +
           std::string(996, ']') + "}]}]}",
       "JSON invalide : ", "$"},
      {"missing table name", R"({"tables":[{"name":"A"},{"name":"  ","columns":[]}]})",
       "le nom de la table est manquant (index 1)", "$.tables[1].name"},
      {"null table", R"({"tables":[null]})", "le nom de la table est manquant (index 0)", "$.tables[0].name"},
      {"missing column name", R"({"tables":[{"name":"A","columns":[{"type":"x"},{"name":""}]}]})",
       "le nom de la colonne est manquant (table index 0, colonne index 0)", "$.tables[0].columns[0].name"},
      {"missing type",
       R"({"tables":[{"name":"A","columns":[{"name":"a","type":"x"},{"name":"b","type":"y"},{"name":"c\"d","type":" "}]}]})",
       R"(le type de la colonne "c\"d" est manquant (table index 0, colonne index 2))", "$.tables[0].columns[2].type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = parse_error_of(parser::Parse(c.input, "json"));
    EXPECT_EQ(e.Code, "PARSE_ERROR");
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(e.Message.starts_with(c.message)) << e.Message;
      EXPECT_GT(e.Message.size(), c.message.size()) << "the reader's own description follows";
    } else {
      EXPECT_EQ(e.Message, c.message);
    }
    EXPECT_EQ(e.Path, c.path);
    EXPECT_FALSE(e.Line);
  }
}

// Five levels surround the size value (root, tables, table, columns, column), so 995 arrays make
// 1000 levels and pass; the "too deep" case above has 996 and fails at 1001.
TEST(Json, NestingUpToTheLimit) {
  auto r = parser::Parse(R"({"tables":[{"name":"T","columns":[{"name":"A","type":"x","size":)" + std::string(995, '[') +
                         std::string(995, ']') + "}]}]}");
  CVX_ASSERT_OK(r);
  EXPECT_TRUE(r->Tables[0].Columns[0].Size->is_array());
}

// The lone byte FF is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD, instead of
// failing the read.
TEST(Json, InvalidBytesReadAsReplacement) {
  auto r = parser::Parse("{\"tables\":[{\"name\":\"T\xff\",\"columns\":[{\"name\":\"A\",\"type\":\"x\"}]}]}");
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->Tables[0].Name, "T\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cvx::analyzer
