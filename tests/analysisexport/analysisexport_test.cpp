// Reading analysis exports and planning their keys: errors, merging, routing of the index-hint decisions,
// warnings and the summary document.
#include "analysisexport/analysisexport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "analyzer/parser/parser.hpp"
#include "support/matchers.hpp"

namespace cvx::analysisexport {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Column names of the comma layout with their newline, so a test makes a valid file by appending
// rows such as "Client,Nom,Texte,50,1".
constexpr std::string_view kHeader = "table,column,type,size,nullable\n";

// Binary mode keeps the bytes and line endings as stored, which matters for the byte-order mark
// and for the exact comparison with a golden file. A file that cannot be opened gives an empty
// string, so the failure shows up in the assertions of the caller.
std::string ReadFile(const std::string& name) {
  std::ifstream in(std::string(CVX_ANALYSISEXPORT_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Short form of a source column. The defaults let a test write {"Nom"} for a plain column and
// {"ID", true} for a primary key.
struct Col {
  const char* name;
  bool key = false;
  const char* type = "varchar(50)";
};

// The primary key is carried by the column flag alone: no index is added for it, and Indexes holds
// just what the caller passes. GoType and MaxLength are the same for every column whatever its
// type, so a "text" column differs from the others by DataType alone.
driver::TableSchema Source(const char* name, std::vector<Col> cols, std::vector<driver::IndexInfo> indexes = {}) {
  driver::TableSchema t;
  t.Name = name;
  std::vector<driver::ColumnInfo> columns;
  for (const Col& c : cols) {
    driver::ColumnInfo info;
    info.Name = c.name;
    info.DataType = c.type;
    info.GoType = "string";
    info.MaxLength = 50;
    info.IsPrimaryKey = c.key;
    columns.push_back(info);
  }
  t.Columns = std::move(columns);
  t.Indexes = std::move(indexes);
  return t;
}

// Sets the name and the columns and leaves the other index fields at their defaults.
driver::IndexInfo Index(const char* name, std::vector<std::string> columns) {
  driver::IndexInfo i;
  i.Name = name;
  i.Columns = std::move(columns);
  return i;
}

// Builds a column marked as a simple key. Plan receives these objects without going through Parse,
// so the long-type flag must be set here by hand, and it is true just for the exact spelling
// "MémoTexte". The string_view makes the comparison look at the text and not at the pointers.
Column Simple(const char* name, const char* keyType = "", const char* type = "Texte") {
  return {name, type, true, false, keyType, type == std::string_view("MémoTexte")};
}
// A column that takes part in a composite key, with nothing to say which other columns complete
// that key.
Column Part(const char* name) { return {name, "Texte", false, true, "", false}; }
// A column without any key mark. It can still be long, which matters when a composite key names it
// as a member.
Column Plain(const char* name, const char* type = "Texte") {
  return {name, type, false, false, "", type == std::string_view("MémoTexte")};
}

// "table.column", "table(a,b)" for several columns, "!" for a unique key.
std::vector<std::string> Refs(const std::vector<KeyRef>& refs) {
  // The entries keep the order of the plan, so comparing the strings also checks the order in
  // which keys were filed.
  std::vector<std::string> out;
  for (const KeyRef& r : refs) {
    std::string s = r.Table;
    // An empty Columns means a reference to one column, held in Column. Otherwise the list is
    // printed and Column is left out, as in "Client(Nom,Email)!" for a unique key on two columns.
    if (r.Columns.empty()) s += "." + r.Column;
    else {
      s += "(";
      for (size_t i = 0; i < r.Columns.size(); i++) s += (i ? "," : "") + r.Columns[i];
      s += ")";
    }
    if (r.Unique) s += "!";
    out.push_back(s);
  }
  return out;
}

// Prints a hint as "table.column", then "+" before each entry of Columns, "!" when unique and "P"
// when primary. A composite hint has its first member both in ColumnName and in Columns, so a
// unique key on Nom and Email reads "Client.Nom+Nom+Email!".
std::vector<std::string> Hints(const std::vector<domain::IndexHint>& hints) {
  std::vector<std::string> out;
  for (const domain::IndexHint& h : hints) {
    std::string s = h.TableName + "." + h.ColumnName;
    for (const std::string& c : h.Columns) s += "+" + c;
    if (h.Unique) s += "!";
    if (h.Primary) s += "P";
    out.push_back(s);
  }
  return out;
}

// Plan takes pointers, so this one borrows the elements of the caller's vector. The vector must
// outlive the call, which holds even for a temporary written in the argument list.
PlanResult PlanOver(const Export& file, const std::vector<driver::TableSchema>& sources) {
  std::vector<const driver::TableSchema*> refs;
  for (const auto& s : sources) refs.push_back(&s);
  return Plan(file, refs);
}

// Expected when no matched table has a marked key, which includes a file whose keys all sit in a
// table the source does not have.
const std::string kNoKeyWarning =
    "Aucune clé n'est marquée dans ce fichier : utilisez l'export WinDev du guide (colonnes CleSimple, CleComposee, "
    "TypeCle et Composition, ou le JSON des procédures du guide).";
// Expected for the JSON format whatever keys the file holds, and after the other warnings.
const std::string kJSONWarning =
    "Dans le JSON, une rubrique à la fois clé simple et clé composée est comptée comme clé composée : le CSV est "
    "plus précis.";

TEST(AnalysisExportParse, SizeEmptinessFormatAndErrors) {
  std::string exact = std::string(kHeader) + "Client,Nom,Texte,50,1\n";
  // Padding with newlines brings the file to exactly the limit without changing its content,
  // because blank lines are skipped. The case then tests the size check and nothing else.
  exact.resize(MaxExportBytes, '\n');
  const std::string refused = "bonjour tout le monde\n";
  // The analyzer is asked for its own message, so the case below checks that Parse passes this
  // text on after its prefix, without fixing the wording here.
  auto analyzerError = analyzer::parser::Parse(refused);
  ASSERT_FALSE(analyzerError.has_value());
  const std::string analyzerMessage = analyzerError.error().text();
  // With an empty message the expected text would be the bare prefix, and the case would no longer
  // show that the cause is passed on.
  ASSERT_FALSE(analyzerMessage.empty());

  struct Case {
    const char* what;
    std::string content;
    std::string fileName;
    std::string code;  // "" when accepted
    std::string message;
    std::string format;
    // Set to false where the end of the message comes from a lower layer and is not fixed by this
    // test.
    bool whole = true;  // false: the message begins with `message`
  };
  // The limit is inclusive: MaxExportBytes is accepted and one more byte is refused. A mark
  // followed by blank lines counts as empty, yet the same prefix before real JSON is skipped. The
  // extension selects JSON in upper case too, so CSV text under that name fails as invalid JSON.
  // The last content is given its length, 6, because the zero byte inside it would otherwise end
  // the string early.
  const std::vector<Case> cases = {
      {"exactly 5 MiB", exact, "export.csv", "", "", "csv"},
      {"one byte more", exact + "\n", "export.csv", "ANALYSIS_EXPORT_TOO_LARGE",
       "Le fichier dépasse 5 Mo : exportez uniquement les tables utiles.", ""},
      {"byte-order mark and blank lines", "\xEF\xBB\xBF\n \r\n\t\n", "", "ANALYSIS_EXPORT_EMPTY",
       "Le fichier est vide.", ""},
      {"JSON after a byte-order mark and blank lines",
       "\xEF\xBB\xBF\n\n  {\"tables\":[{\"name\":\"T\",\"columns\":[{\"name\":\"a\",\"type\":\"Texte\"}]}]}", "", "",
       "", "json"},
      {"a text the analyzer refuses", refused, "", "INVALID_ANALYSIS_EXPORT",
       "Le fichier n'est pas un export d'analyse reconnu : " + analyzerMessage, ""},
      {"CSV named as JSON", std::string(kHeader) + "Client,Nom,Texte,50,1\n", "export.JSON", "INVALID_ANALYSIS_EXPORT",
       "Le fichier n'est pas un export d'analyse reconnu : JSON invalide", "", false},
      {"bytes that are not text", std::string("\xFF\xFE\0\x01{\x80", 6), "", "INVALID_ANALYSIS_EXPORT",
       "Le fichier n'est pas un export d'analyse reconnu : ", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Export> got = Parse(c.content, c.fileName);
    // An empty code means the content must be accepted. There is then no error to inspect, so the
    // loop moves on after checking the detected format.
    if (c.code.empty()) {
      ASSERT_THAT(got, IsOkAndHolds(::testing::Field(&Export::Format, c.format)));
      continue;
    }
    if (c.whole) ASSERT_THAT(got, ErrorText(c.message));
    else ASSERT_THAT(got, ErrorText(::testing::StartsWith(c.message)));
    // The code must be readable in two ways, from the concrete Error type and through the general
    // error interface, and both must agree.
    const Error* e = cvx::as<Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(got.error().code(), c.code);
  }
}

TEST(AnalysisExportParse, MergesTablesByNameAndMarksLongTypes) {
  // The table is written "Client" once and "CLIENT " afterwards, and one type code has a leading
  // space. The rows must still land in one table.
  const std::string csv =
      "Table;Rubrique;TypeHFSQL;Taille;CleSimple;CleComposee;TypeCle;Composition\n"
      "Client;Nom;2;50;Oui;Non;UNIQUE;\n"
      "CLIENT ;Notes;15;0;Non;Non;;\n"
      "CLIENT ;CLE; 2;0;Non;Oui;PRIMAIRE;Nom+Notes\n"
      "Autre;Photo;21;0;Non;Non;;\n";
  Result<Export> got = Parse(csv, "");
  CVX_ASSERT_OK(got);
  EXPECT_EQ(got->Format, "csv");
  EXPECT_TRUE(got->HasComposition);
  // Four rows name the first table in two spellings, and they give a single entry placed before
  // Autre, in order of first appearance.
  ASSERT_EQ(got->Tables.size(), 2u);
  const Table& client = got->Tables[0];
  // The first spelling met is the one kept.
  EXPECT_EQ(client.Name, "Client");
  // Three rows but two columns: the CLE row has a Composition, so it declares a composite key and
  // adds no column.
  ASSERT_EQ(client.Columns.size(), 2u);
  EXPECT_EQ(client.Columns[0].Name, "Nom");
  EXPECT_EQ(client.Columns[0].KeyType, "UNIQUE");
  EXPECT_TRUE(client.Columns[0].SimpleKey);
  EXPECT_FALSE(client.Columns[0].LongType);
  EXPECT_EQ(client.Columns[1].Name, "Notes");
  EXPECT_TRUE(client.Columns[1].LongType);
  ASSERT_EQ(client.CompositeKeys.size(), 1u);
  EXPECT_EQ(client.CompositeKeys[0].Name, "CLE");
  EXPECT_THAT(client.CompositeKeys[0].Members, ElementsAre("Nom", "Notes"));
  EXPECT_EQ(client.CompositeKeys[0].KeyType, "PRIMAIRE");
  EXPECT_EQ(got->Tables[1].Name, "Autre");
  EXPECT_TRUE(got->Tables[1].Columns[0].LongType);  // Image
}

TEST(AnalysisExportPlan, RoutesKeysAndListsWhatCannotBeApplied) {
  struct Case {
    const char* what;
    Export file;
    std::vector<driver::TableSchema> sources;
    std::vector<std::string> hints;
    // A case names just the lists it expects to fill. The others are compared with an empty list,
    // so an entry filed in a second list by mistake fails too.
    std::map<std::string, std::vector<std::string>> lists;  // list name -> Refs; unnamed lists are empty
    std::vector<std::string> unknownTables;
    std::vector<std::string> notInFile;
    int matched;
  };
  // ID is the primary key and no index is declared, so a simple key on Nom or Email is something
  // to create here.
  const auto client = Source("Client", {{"ID", true}, {"Nom"}, {"Email"}, {"Notes"}});
  // Names are matched without regard to case or outer spaces, so " EMAIL " finds Email. A found
  // column is reported in the source's spelling, an unknown one in the file's, as "cLIENT.Absent".
  // A composite key that fails is reported for one member: K_MISSING lists Absent but not Autre,
  // and K_LONG lists Notes but not Absent. A key already covered keeps its hint, whereas two
  // PRIMAIRE columns yield conflicts and no hint.
  const std::vector<Case> cases = {
      {"a file table in another case",
       {"csv", {{"cLIENT", {Simple("nom"), Simple(" EMAIL ", "UNIQUE"), Simple("Absent"), Plain("Notes")}, {}}}},
       {client},
       {"Client.Nom", "Client.Email!"},
       {{"to_create", {"Client.Nom"}}, {"unique_to_create", {"Client.Email!"}}, {"unknown_columns", {"cLIENT.Absent"}}},
       {},
       {},
       1},
      {"primary key and existing index are already covered, their hints kept",
       {"csv", {{"Client", {Simple("ID", "PRIMAIRE"), Simple("Nom")}, {}}}},
       {Source("Client", {{"ID", true}, {"Nom"}}, {Index("IDX_Nom", {"Nom"})})},
       {"Client.ID!P", "Client.Nom"},
       {{"already_covered", {"Client.ID!", "Client.Nom"}}},
       {},
       {},
       1},
      {"two PRIMAIRE columns",
       {"csv", {{"Client", {Simple("Nom", "PRIMAIRE"), Simple("Email", "PRIMAIRE")}, {}}}},
       {Source("Client", {{"Nom"}, {"Email"}})},
       {},
       {{"primary_conflicts", {"Client.Nom!", "Client.Email!"}}},
       {},
       {},
       1},
      {"a memo simple key",
       {"csv", {{"Client", {Simple("Notes", "", "MémoTexte")}, {}}}},
       {client},
       {},
       {{"skipped_long", {"Client.Notes"}}},
       {},
       {},
       1},
      {"composite keys: one completes, one misses its second member, one holds a memo",
       {"csv",
        {{"Client",
          {Plain("Nom"), Plain("Notes", "MémoTexte")},
          {{"K_OK", {"nom", "email"}, "UNIQUE"},
           {"K_MISSING", {"Nom", "Absent", "Autre"}, ""},
           {"K_LONG", {"Notes", "Absent"}, ""}}}},
        true},
       {client},
       {"Client.Nom+Nom+Email!"},
       {{"composite_to_create", {"Client(Nom,Email)!"}},
        {"unknown_columns", {"Client.Absent"}},
        {"skipped_long", {"Client.Notes"}}},
       {},
       {},
       1},
      {"columns marked as composite parts without composition",
       {"csv", {{"Client", {Part("Nom"), Part("email"), Part("Absent")}, {}}}},
       {client},
       {},
       {{"unknown_columns", {"Client.Absent"}}},
       {},
       {},
       1},
      {"a source table absent from the file",
       {"csv", {{"Client", {Simple("Nom")}, {}}}},
       {Source("Produit", {{"Ref"}}), client},
       {"Client.Nom"},
       {{"to_create", {"Client.Nom"}}},
       {},
       {"Produit"},
       1},
      {"an empty source list",
       {"csv", {{"Client", {Simple("Nom")}, {}}, {"Produit", {}, {}}}},
       {},
       {},
       {},
       {"Client", "Produit"},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanResult r = PlanOver(c.file, c.sources);
    const Summary& s = r.Summary;
    EXPECT_THAT(Hints(r.Hints), ::testing::ElementsAreArray(c.hints));
    // Ties the names used in the cases to the lists of this summary. The pointers refer to the
    // plan result, which lives until the end of the iteration.
    const std::map<std::string, const std::vector<KeyRef>*> lists = {
        {"to_create", &s.ToCreate},
        {"unique_to_create", &s.UniqueToCreate},
        {"composite_to_create", &s.CompositeToCreate},
        {"primary_to_complete", &s.PrimaryToComplete},
        {"primary_conflicts", &s.PrimaryConflicts},
        {"already_covered", &s.AlreadyCovered},
        {"skipped_long", &s.SkippedLong},
        {"unknown_columns", &s.UnknownColumns},
    };
    for (const auto& [name, list] : lists) {
      auto want = c.lists.find(name);
      EXPECT_THAT(Refs(*list),
                  ::testing::ElementsAreArray(want == c.lists.end() ? std::vector<std::string>{} : want->second))
          << name;
    }
    EXPECT_EQ(s.UnknownTables, c.unknownTables);
    EXPECT_EQ(s.TablesNotInFile, c.notInFile);
    EXPECT_EQ(s.TablesMatched, c.matched);
    // Counts the tables of the file whether or not the source has them: with an empty source list,
    // Client and Produit give 2 here and 0 matched.
    EXPECT_EQ(s.TablesInFile, static_cast<int>(c.file.Tables.size()));
  }
}

TEST(AnalysisExportPlan, ReasonsOfTheEntriesItFilesItself) {
  // Notes appears twice, as a simple key and as a plain column. The plain one makes no entry of
  // its own: the two long entries expected below come from the simple key and from K2.
  Export file{"csv",
              {{"client",
                {Simple("Absent"), Simple("Notes", "", "MémoTexte"), Plain("Notes", "MémoTexte")},
                {{"K1", {"Nom", "Manque"}, ""}, {"K2", {"Email", "Notes"}, ""}}}},
              true};
  PlanResult r = PlanOver(file, {Source("Client", {{"ID", true}, {"Nom"}, {"Email"}, {"notes"}})});
  // Absent comes from a simple key and is filed before Manque, which comes from the composite key
  // K1.
  ASSERT_EQ(r.Summary.UnknownColumns.size(), 2u);
  EXPECT_EQ(r.Summary.UnknownColumns[0].Reason, "la colonne n'existe pas dans la table source");
  EXPECT_EQ(r.Summary.UnknownColumns[1].Column, "Manque");
  // An unknown column is listed under the file's spelling of the table, "client", while a long one
  // further down is listed under the source's, "Client".
  EXPECT_EQ(r.Summary.UnknownColumns[1].Table, "client");
  EXPECT_EQ(r.Summary.UnknownColumns[1].Reason, "la colonne n'existe pas dans la table source (clé composée « K1 »)");
  ASSERT_EQ(r.Summary.SkippedLong.size(), 2u);
  EXPECT_EQ(r.Summary.SkippedLong[0].Column, "notes");  // the source's spelling
  EXPECT_EQ(r.Summary.SkippedLong[0].Reason,
            "texte long, mémo, image ou binaire : cette rubrique ne peut pas être indexée");
  EXPECT_EQ(r.Summary.SkippedLong[1].Table, "Client");
  EXPECT_EQ(r.Summary.SkippedLong[1].Reason,
            "la clé composée « K2 » contient un texte long, un mémo, une image ou un binaire : elle ne peut pas être "
            "indexée");
  // K1 has one valid member, Nom, but no index on Nom alone replaces the incomplete key.
  EXPECT_THAT(r.Hints, IsEmpty());
}

TEST(AnalysisExportPlan, WarningsInOrder) {
  // This source declares no primary key, so the conflicts below come from the file marking two
  // PRIMAIRE columns.
  const auto client = Source("Client", {{"Nom"}, {"Email"}});
  // The number is that of the columns marked as parts, here Nom and Email.
  const std::string composite =
      "2 rubrique(s) participent à une clé composée : ce fichier ne dit pas comment elles se combinent (colonne "
      "Composition absente), ces index sont à poser à la main. Refaites l'export avec la procédure à jour du guide "
      "pour qu'ils soient créés.";
  const std::string conflicts =
      "2 clé(s) PRIMAIRE du fichier ne sont pas appliquées : la clé primaire déclarée par la source fait foi, ou la "
      "table en a plusieurs dans le fichier. Rien n'est modifié pour elles.";
  struct Case {
    const char* what;
    Export file;
    std::vector<std::string> warnings;
  };
  // The vectors are compared whole, so both the order and the absence of a further warning are
  // checked. With several at once the order is composite parts, primary conflicts, then the JSON
  // remark. Parts and refused primary keys still count as marked keys, so that case has no warning
  // about a missing key.
  const std::vector<Case> cases = {
      {"no marked key", {"csv", {{"Client", {Plain("Nom")}, {}}}}, {kNoKeyWarning}},
      {"no marked key in JSON", {"json", {{"Client", {Plain("Nom")}, {}}}}, {kNoKeyWarning, kJSONWarning}},
      {"keys only in an unmatched table", {"csv", {{"Autre", {Simple("Nom")}, {}}}}, {kNoKeyWarning}},
      {"composite parts and conflicts in JSON",
       {"json", {{"Client", {Part("Nom"), Part("Email"), Simple("Nom", "PRIMAIRE"), Simple("Email", "PRIMAIRE")}, {}}}},
       {composite, conflicts, kJSONWarning}},
      {"a plain key in CSV", {"csv", {{"Client", {Simple("Nom")}, {}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlanResult r = PlanOver(c.file, {client});
    EXPECT_EQ(r.Summary.Warnings, c.warnings);
  }
}

TEST(AnalysisExportPlan, SkipsAbsentSources) {
  const auto client = Source("Client", {{"Nom"}});
  // Null entries stand before and after the real table, so skipping must not end the scan or shift
  // the match.
  std::vector<const driver::TableSchema*> sources = {nullptr, &client, nullptr};
  PlanResult r = Plan(Export{"csv", {{"Client", {Simple("Nom")}, {}}}, false}, sources);
  EXPECT_EQ(r.Summary.TablesMatched, 1);
  // A null source is neither matched nor listed as missing from the file.
  EXPECT_THAT(r.Summary.TablesNotInFile, IsEmpty());
}

// The summary document of a real export read by the analyzer, against its golden file.
TEST(AnalysisExportSummary, GoldenDocuments) {
  const auto client =
      Source("Client",
             {{"IDClient", true}, {"Nom"}, {"Email"}, {"Notes", false, "text"}, {"Photo"}, {"Ville"}, {"CodePostal"}});
  // The index on IDClient gives the plan a source column that is covered without being the primary
  // key.
  const auto commande = Source("Commande", {{"IDCommande", true}, {"IDClient"}, {"Ref"}, {"DateCde"}},
                               {Index("IDX_IDClient", {"IDClient"})});
  const auto produit = Source("Produit", {{"Ref", true}});
  struct Case {
    const char* file;
    const char* golden;
  };
  // The same three source tables serve each file, so the differences between the golden documents
  // come from the exports.
  for (const Case& c : {Case{"windev.csv", "windev.summary.json"}, Case{"plain.csv", "plain.summary.json"},
                        Case{"procedures.json", "procedures.summary.json"}}) {
    SCOPED_TRACE(c.file);
    Result<Export> file = Parse(ReadFile(c.file), c.file);
    CVX_ASSERT_OK(file);
    PlanResult r = PlanOver(*file, {client, commande, produit});
    // The final newline is added to the dump because the golden text is compared to its last byte.
    // The two-space indent is part of that comparison as well.
    const std::string got = json::dump(r.Summary.to_json(), {.indent = 2}) + "\n";
    // The produced document is printed on failure, so it can be compared with the golden file
    // directly.
    EXPECT_EQ(got, ReadFile(c.golden)) << got;
  }
}

}  // namespace
}  // namespace cvx::analysisexport
