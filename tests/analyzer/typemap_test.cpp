/*
 * Checks the path from a HFSQL type code or free type text to a category, and from a category to
 * its severity and to the advice for a destination database. The categories are plain strings
 * shared by these lookups, so a renamed one breaks the later steps without a compile error. The
 * last tests pin which unset fields of the schema and analysis JSON are left out, written as null
 * or written as an empty array.
 */
#include <gtest/gtest.h>

#include "analyzer/schema/schema.hpp"
#include "analyzer/typemap/typemap.hpp"
#include "base/json.hpp"

namespace cvx::analyzer {
namespace {

using typemap::CategorizeType;

// Accents, case, blanks and punctuation go, but digits stay: "VARCHAR(50)" becomes "varchar50", so
// a length remains part of the normalized name.
TEST(Typemap, NormalizeTypeName) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Mémo binaire étendu", "memobinaireetendu"},
      {"Entier sur 8 octets", "entiersur8octets"},
      {"EntierNonSigné2", "entiernonsigne2"},
      {"  NUMÉRIQUE haute-précision ", "numeriquehauteprecision"},
      {"VARCHAR(50)", "varchar50"},
      {"", ""},
      {"Énumération", "enumeration"},
  };
  for (const auto& c : cases) EXPECT_EQ(typemap::NormalizeTypeName(c.in), c.want) << c.in;
}

// The computed flag wins over the type, even an empty one. A length can decide the category:
// tinyint(1) is a boolean and tinyint(4) is not. A trailing word is not simply ignored either,
// since "tinyint(1) unsigned" is still a boolean but "int unsigned" is unknown.
TEST(Typemap, CategorizeType) {
  struct Case {
    const char* type;
    bool computed;
    std::string_view want;
  } cases[] = {
      {"VARCHAR(50)", false, schema::CategoryStandard},
      {"nvarchar(max)", false, schema::CategoryStandard},
      {"NUMBER(10,2)", false, schema::CategoryNumeric},
      {"double precision", false, schema::CategoryStandard},
      {"Texte Unicode", false, schema::CategoryStandard},
      {"TEXTE", false, schema::CategoryStandard},
      {"texte", false, schema::CategoryStandard},
      {"Mémo texte", false, schema::CategoryMemo},
      {"longtext", false, schema::CategoryMemo},
      {"Image", false, schema::CategoryImage},
      {"DateHeure", false, schema::CategoryDatetime},
      {"IDAuto8", false, schema::CategoryIdAuto},
      {"tinyint(1)", false, schema::CategoryBoolean},
      {"tinyint(1) unsigned", false, schema::CategoryBoolean},
      {"BIT(1)", false, schema::CategoryBoolean},
      {"tinyint(4)", false, schema::CategoryStandard},
      {"bit", false, schema::CategoryBoolean},
      {"timestamp(6) with time zone", false, schema::CategoryDatetime},
      {"Durée", false, schema::CategoryDuration},
      {"Monétaire", false, schema::CategoryMonetary},
      {"MotDePasse", false, schema::CategoryPassword},
      {"", false, schema::CategoryUnknown},
      {"int unsigned", false, schema::CategoryUnknown},
      {"Type40", false, schema::CategoryUnknown},
      {"Texte", true, schema::CategoryComputed},
      {"", true, schema::CategoryComputed},
  };
  for (const auto& c : cases) EXPECT_EQ(CategorizeType(c.type, c.computed), c.want) << c.type;
}

// Codes 1 to 39 have a name that falls in a known category. Outside that range the name is built
// from the number, as in Type40 or Type-1, and the table above shows Type40 ending up as unknown.
TEST(Typemap, EveryTypeCodeCategorises) {
  EXPECT_EQ(CategorizeType(typemap::ResolveTypeCode(0), false), "unknown");
  for (int code = 1; code < 40; ++code)
    EXPECT_NE(CategorizeType(typemap::ResolveTypeCode(code), false), "unknown") << code;
  EXPECT_EQ(typemap::ResolveTypeCode(23), "Binaire");
  EXPECT_EQ(typemap::ResolveTypeCode(31), "NumériqueHautePrécision");
  EXPECT_EQ(typemap::ResolveTypeCode(40), "Type40");
  EXPECT_EQ(typemap::ResolveTypeCode(-1), "Type-1");
}

// Critical is narrower than incompatible: memo is the second but not the first.
TEST(Typemap, SeverityAndSolutions) {
  EXPECT_FALSE(typemap::IsIncompatible("standard"));
  EXPECT_FALSE(typemap::IsIncompatible("numeric"));
  EXPECT_TRUE(typemap::IsIncompatible("memo"));
  EXPECT_TRUE(typemap::IsCritical("link"));
  EXPECT_FALSE(typemap::IsCritical("memo"));

  EXPECT_EQ(typemap::GetSolution("unknown", "SQLite"), "Type inconnu — choisir explicitement une affinité SQLite");
  // Destination names are matched with their case, so "postgresql" finds no advice. The answer is
  // then an empty string and not an error, as it is for a category without advice such as date.
  EXPECT_EQ(typemap::GetSolution("memo", "postgresql"), "");
  EXPECT_EQ(typemap::GetSolution("date", "Oracle"), "");
  EXPECT_EQ(typemap::GetSolution("memo", "SQL Server"), "Utiliser NVARCHAR(MAX)");
  EXPECT_EQ(typemap::GetSolution("computed", "MariaDB"), "Utiliser une colonne GENERATED (VIRTUAL ou PERSISTENT)");
  EXPECT_EQ(typemap::GetSolution("binary", "Firebird"), "Utiliser BLOB");
  EXPECT_EQ(typemap::GetSolution("computed", "PostgreSQL"),
            "Créer une colonne GENERATED ALWAYS AS (...) STORED ou un trigger");
  EXPECT_EQ(typemap::GetSolution("computed", "SQLite"),
            "Utiliser une colonne GENERATED ALWAYS AS (...) STORED ou un trigger");

  // Every incompatible category has a text for each of the seven destinations.
  const char* categories[] = {"duration", "monetary", "time",  "memo",        "binary",      "boolean",  "idauto",
                              "computed", "link",     "image", "enumeration", "combination", "password", "unknown"};
  const char* targets[] = {"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle", "Firebird", "SQLite"};
  // 14 categories times 7 destinations, so 98 texts must exist; a new destination needs one for
  // each category.
  for (auto c : categories)
    for (auto t : targets) EXPECT_FALSE(typemap::GetSolution(c, t).empty()) << c << " " << t;
}

// Optional fields are written once they are set, whatever their value: nullable false and size 0
// both appear. The order of the keys is fixed and does not follow the assignments, as nullable
// comes before size although it was set after it.
TEST(SchemaJson, ColumnKeys) {
  schema::HfsqlColumn c;
  c.Name = "ID";
  c.Type = "Texte";
  EXPECT_EQ(json::dump(c.to_json()), R"({"name":"ID","type":"Texte"})");
  c.Size = schema::Json(0);
  c.Nullable = false;
  c.Excluded = true;
  c.ExclusionReason = "x";
  c.KeyType = "UNIQUE";
  EXPECT_EQ(
      json::dump(c.to_json()),
      R"({"name":"ID","type":"Texte","nullable":false,"size":0,"excluded":true,"exclusionReason":"x","keyType":"UNIQUE"})");
}

// Lists that were never set are null, while tableScores and the reasons inside a score stay arrays
// even when empty. Readers of the JSON can tell the two apart, so neither form may replace the
// other.
TEST(SchemaJson, ResultNullsAndArrays) {
  schema::AnalysisResult r;
  r.TableScores.push_back({"T", "simple", {}});
  auto j = r.to_json();
  EXPECT_TRUE(j["incompatibilities"].is_null());
  EXPECT_TRUE(j["topRisks"].is_null());
  EXPECT_TRUE(j["missingInfo"].is_null());
  EXPECT_EQ(json::dump(j["tableScores"]), R"([{"table":"T","level":"simple","reasons":[]}])");
  EXPECT_EQ(json::dump(j["inventory"]),
            R"({"tableCount":0,"columnCount":0,"viewCount":0,"storedProcedureCount":0,"triggerCount":0})");
  r.TableScores.clear();
  EXPECT_EQ(json::dump(r.to_json()["tableScores"]), "[]");
}

}  // namespace
}  // namespace cvx::analyzer
