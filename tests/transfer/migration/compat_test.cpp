// The source-type compatibility gate: the per-destination type tables, what is judged, and the message.
#include "transfer/migration/detail/compat.hpp"

#include <gtest/gtest.h>

#include "transfer/fixture.hpp"

namespace cvx::transfer {
namespace {

using fixture::Col;
using fixture::Table;

// A store answering GetByID from its list, or failing; ListByModelID gives the list as it stands.
class ListRepo : public domain::TransferSchemaRepository {
 public:
  // Order matters: GetByID returns the first match, and the gate takes the first listed schema
  // when no active one is found.
  std::vector<domain::TransferSchema> schemas;
  // Makes both reads fail while the writes still succeed; the stored schemas stay in place, which
  // shows that the gate ignores what it could not read.
  bool failing = false;

  Result<void> Create(const Context&, const domain::TransferSchema&) override { return {}; }
  Result<void> Delete(const Context&, const std::string&) override { return {}; }
  // A failing store and an unknown id end in the same "not found" error, so a caller cannot tell
  // them apart here.
  Result<domain::TransferSchema> GetByID(const Context&, const std::string& id) override {
    if (!failing)
      for (const auto& s : schemas)
        if (s.ID == id) return s;
    return fail(Error("transfer_schemas: not found: " + id));
  }
  // The model id is not used to filter; an empty list is a success, unlike a failing store.
  Result<std::vector<domain::TransferSchema>> ListByModelID(const Context&, const std::string&) override {
    if (failing) return fail(Error("store closed"));
    return schemas;
  }
  Result<void> Update(const Context&, const domain::TransferSchema&) override { return {}; }
};

// Without mappings, ColumnMappings keeps its initial value instead of receiving an empty list. The
// model id matches the "m1" that Judge puts in its run.
domain::TransferSchema Schema(const char* id, const char* name, std::vector<std::array<const char*, 3>> mappings = {}) {
  domain::TransferSchema s;
  s.ID = id;
  s.ModelID = "m1";
  s.Name = name;
  if (!mappings.empty()) {
    std::vector<domain::ColumnTypeMapping> list;
    // Each triple is table, column, target type, in that order; all three are plain strings, so a
    // swap would compile unnoticed.
    for (const auto& [table, column, type] : mappings) {
      domain::ColumnTypeMapping m;
      m.TableName = table;
      m.ColumnName = column;
      m.TargetType = type;
      list.push_back(m);
    }
    s.ColumnMappings = std::move(list);
  }
  return s;
}

// The gate's verdict: "" when accepted, else the message; the error is always the typed one.
std::string Judge(const char* source, const char* dest, ListRepo* repo, const std::vector<driver::TableSchema>& tables,
                  const char* active = "") {
  // A null repo stands for a run without a store, and an empty active id for a model with no
  // active schema.
  CompatibilityRun run{domain::SGBDType(source), domain::SGBDType(dest), repo, "m1", active};
  auto r = validateSchemaCompatibility(Context::background(), run, tables);
  if (r) return "";
  // This check does not stop the test, so the text is still returned and compared even when the
  // error has another type.
  EXPECT_NE(as<SchemaCompatibilityError>(r.error()), nullptr);
  return r.error().text();
}

// Closes each refusal message, after the column list and after the "... et N autre(s)" line when
// there is one.
const std::string kAdvice =
    "\n\nVeuillez créer ou corriger le schéma de transfert dans l'écran d'édition du modèle avant de relancer.";

// Calls the type check directly, without the gate's choice of schema or its mapping of source
// types. An empty want means the type is accepted. The cases also fix that case and outer spaces
// do not matter, that neon and supabase follow PostgreSQL's rules, and which rule wins when two
// could apply: "int(11) auto_increment" on Oracle gets the AUTO_INCREMENT message, not the int(11)
// one.
TEST(CompatibilityTypes, PerDestinationTables) {
  struct Case {
    const char* dest;
    const char* type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"oracle", " TinyInt(1) ",
       "TINYINT n'existe pas en Oracle — utiliser NUMBER(1) pour booléen ou NUMBER(3) pour petit entier"},
      {"oracle", "bool", "BOOLEAN n'est pas un type de colonne valide en Oracle (pre-23c) — utiliser NUMBER(1)"},
      {"oracle", "DATETIME", "DATETIME n'existe pas en Oracle — utiliser TIMESTAMP"},
      {"oracle", "tinytext", "TEXT n'existe pas en Oracle — utiliser CLOB ou VARCHAR2"},
      {"oracle", "int(11) auto_increment",
       "AUTO_INCREMENT n'existe pas en Oracle — utiliser GENERATED ALWAYS AS IDENTITY"},
      {"oracle", "double", "DOUBLE n'est pas un type valide en Oracle — utiliser BINARY_DOUBLE ou NUMBER"},
      {"oracle", "INT(11)", "int(11) n'existe pas en Oracle — utiliser NUMBER(10)"},
      {"oracle", "mediumint", "mediumint n'existe pas en Oracle — utiliser NUMBER(10)"},
      {"oracle", "bigint", ""},
      {"oracle", "enum('a','b')", "ENUM/SET n'existent pas en Oracle — utiliser VARCHAR2 avec contrainte CHECK"},
      {"oracle", "MediumBlob", "mediumblob n'existe pas en Oracle — utiliser BLOB"},
      {"oracle", "NUMBER(10)", ""},
      {"postgresql", "tinyint(1)", "TINYINT(1) n'existe pas en PostgreSQL — utiliser BOOLEAN"},
      {"neon", "tinyint", "tinyint n'existe pas en PostgreSQL — utiliser SMALLINT ou INTEGER"},
      {"supabase", "datetime", "DATETIME n'existe pas en PostgreSQL — utiliser TIMESTAMP"},
      {"postgresql", "serial auto_increment",
       "AUTO_INCREMENT n'existe pas en PostgreSQL — utiliser GENERATED ALWAYS AS IDENTITY"},
      {"postgresql", "longblob", "longblob n'existe pas en PostgreSQL — utiliser BYTEA"},
      {"postgresql", "set('x')",
       "ENUM/SET MySQL n'existent pas tels quels en PostgreSQL — utiliser un type ENUM créé ou TEXT"},
      {"postgresql", "double", "DOUBLE n'est pas un type valide en PostgreSQL — utiliser DOUBLE PRECISION"},
      {"postgresql", "text", ""},
      {"sqlserver", "LONGTEXT", "longtext n'existe pas en SQL Server — utiliser NVARCHAR(MAX)"},
      {"sqlserver", "boolean", "BOOLEAN n'existe pas en SQL Server — utiliser BIT"},
      {"sqlserver", "tinyblob", "tinyblob n'existe pas en SQL Server — utiliser VARBINARY(MAX)"},
      {"sqlserver", "int auto_increment", "AUTO_INCREMENT n'existe pas en SQL Server — utiliser IDENTITY(1,1)"},
      {"sqlserver", "enum('a')", "ENUM/SET n'existent pas en SQL Server — utiliser NVARCHAR avec contrainte CHECK"},
      {"sqlserver", "datetime", ""},
      {"mysql", "set('x')", ""},
      {"mariadb", "boolean", ""},
      {"firebird", "longtext", ""},
      {"sqlite", "tinyint(1)", ""},
      {"hfsql", "datetime", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkTypeForDest(c.type, domain::SGBDType(c.dest)), c.want) << c.dest << " " << c.type;
}

TEST(CompatibilityGate, WhatIsJudged) {
  // A SET whose values the adapter does not name: no rule maps it, so it goes as written and is judged. (Read as
  // text, it would map to the destination's text type.)
  const std::vector<driver::TableSchema> sources = {Table("orders", {{"id"}, {"tags", "set('a','b')", ""}})};
  // Has a schema but no mappings: the message must name "vide" while the columns judged are those
  // of the sources.
  ListRepo noMappings;
  noMappings.schemas = {Schema("s1", "vide")};
  ListRepo mappings;
  // The expected message counts only other.at, a table absent from the sources, and the sources'
  // orders.tags is not judged at all. orders.flag is not reported either, although
  // checkTypeForDest alone refuses tinyint(1) for postgresql.
  mappings.schemas = {Schema(
      "s1", "principal", {{"orders", "flag", " TinyInt(1) "}, {"other", "at", "DateTime "}, {"orders", "n", "text"}})};
  // A copy, so setting its flag leaves mappings usable. It still holds "principal", yet the
  // message must say that no schema is defined.
  ListRepo failing = mappings;
  failing.failing = true;
  const std::string setProblem =
      "ENUM/SET MySQL n'existent pas tels quels en PostgreSQL — utiliser un type ENUM créé ou TEXT";
  struct Case {
    const char* what;
    const char* source;
    const char* dest;
    ListRepo* repo;
    std::string want;
  };
  // The sources hold a SET column that PostgreSQL refuses, so an empty result for postgresql to
  // postgresql shows that the gate was skipped. The skip goes by engine name: neon to postgresql
  // is judged even though both share the same type rules. The two spaces after DateTime come from
  // the mapping's own trailing space, kept in the message.
  const std::vector<Case> cases = {
      {"same engine", "postgresql", "postgresql", nullptr, ""},
      {"never refused on MySQL", "postgresql", "mysql", nullptr, ""},
      {"neon to postgresql is judged", "neon", "postgresql", nullptr,
       "incompatibilité de types détectée pour le transfert neon → postgresql — aucun schéma de transfert défini. "
       "1 colonne(s) incompatible(s) :\n  • orders.tags : set('a','b') → set('a','b') — " +
           setProblem + kAdvice},
      {"schema without mappings judges the sources", "mysql", "postgresql", &noMappings,
       "incompatibilité de types détectée pour le transfert mysql → postgresql (schéma \"vide\" contient des types "
       "invalides pour postgresql). 1 colonne(s) incompatible(s) :\n  • orders.tags : set('a','b') → set('a','b') — " +
           setProblem + kAdvice},
      {"mappings alone are judged, of every table", "mysql", "postgresql", &mappings,
       "incompatibilité de types détectée pour le transfert mysql → postgresql (schéma \"principal\" contient des "
       "types invalides pour postgresql). 1 colonne(s) incompatible(s) :\n  • other.at : DateTime  — DATETIME "
       "n'existe pas en PostgreSQL — utiliser TIMESTAMP" +
           kAdvice},
      {"a failing store means no schema", "mysql", "postgresql", &failing,
       "incompatibilité de types détectée pour le transfert mysql → postgresql — aucun schéma de transfert défini. "
       "1 colonne(s) incompatible(s) :\n  • orders.tags : set('a','b') → set('a','b') — " +
           setProblem + kAdvice},
  };
  for (const Case& c : cases) EXPECT_EQ(Judge(c.source, c.dest, c.repo, sources), c.want) << c.what;

  // Without a model id the store is not asked.
  CompatibilityRun run{domain::SGBDType("mysql"), domain::SGBDType("postgresql"), &mappings, "", ""};
  // Still refused, because the SET column of the sources is judged once no schema applies.
  auto r = validateSchemaCompatibility(Context::background(), run, sources);
  ASSERT_FALSE(r.has_value());
  // The repo does hold a schema, so false here proves that it was not consulted.
  EXPECT_FALSE(as<SchemaCompatibilityError>(r.error())->HasSchema);
}

TEST(CompatibilityGate, ActiveSchemaFirstThenTheNewest) {
  ListRepo repo;
  // The two schemas give opposite verdicts for PostgreSQL, double refused and int accepted, so the
  // result tells which one was used. With no source tables, nothing but the mappings can cause a
  // refusal.
  repo.schemas = {Schema("newest", "récent", {{"t", "a", "double"}}), Schema("active", "actif", {{"t", "a", "int"}})};
  const std::vector<driver::TableSchema> none;
  EXPECT_EQ(Judge("mysql", "postgresql", &repo, none, "active"), "");
  // An active id the store does not know falls back to the model's first schema.
  std::string unknown = Judge("mysql", "postgresql", &repo, none, "gone");
  // Only the start is compared, since the schema name in it is what identifies the fallback.
  EXPECT_TRUE(
      unknown.starts_with("incompatibilité de types détectée pour le transfert mysql → postgresql (schéma "
                          "\"récent\""))
      << unknown;
}

TEST(CompatibilityGate, OverrideThatIsNotOneTypeIsRefusedEverywhere) {
  ListRepo repo;
  repo.schemas = {
      Schema("s1", "principal",
             {{"t", "a", "INT; DROP TABLE t"}, {"t", "b", "VARCHAR(10) DEFAULT 'x'"}, {"t", "c", "ENUM('a','b')"}})};
  const std::string refused = "type refusé : un seul nom de type est attendu, sans autre clause";
  // No destination equals the hfsql source, which would skip the gate. The list includes engines
  // such as mysql and sqlite that accept the types tried in the table test, so a refusal there
  // comes from the form of the override, not from a type rule.
  for (const char* dest : {"mysql", "postgresql", "sqlite", "firebird"}) {
    CompatibilityRun run{domain::SGBDType("hfsql"), domain::SGBDType(dest), &repo, "m1", ""};
    auto r = validateSchemaCompatibility(Context::background(), run, {});
    ASSERT_FALSE(r.has_value()) << dest;
    const auto* e = as<SchemaCompatibilityError>(r.error());
    ASSERT_NE(e, nullptr);
    // At least two, not exactly two: ENUM('a','b') is a single type and passes the form check, but
    // PostgreSQL's own rules may add it as a third entry. The assertion also guards the indexing
    // below.
    ASSERT_GE(e->IncompatibleCols.size(), 2u) << dest;
    EXPECT_EQ(e->IncompatibleCols[0].ColumnName, "a");
    // The override is reported as it was written, in SourceType, not the type of a source column.
    EXPECT_EQ(e->IncompatibleCols[0].SourceType, "INT; DROP TABLE t");
    EXPECT_EQ(e->IncompatibleCols[0].Problem, refused) << dest;
    EXPECT_EQ(e->IncompatibleCols[1].ColumnName, "b");
    EXPECT_EQ(e->IncompatibleCols[1].Problem, refused) << dest;
  }
}

TEST(CompatibilityGate, MessageListsTenColumns) {
  // Built by hand, without running the gate, to test the text alone; the false is HasSchema, which
  // selects the "aucun schéma" wording.
  SchemaCompatibilityError e{domain::SGBDType("mysql"), domain::SGBDType("oracle"), {}, false, {}};
  // Twelve entries exceed the ten that are listed, so the count in the header stays 12 and the
  // last line reports 12 - 10 = 2 others.
  for (int i = 1; i <= 12; i++)
    e.IncompatibleCols.push_back({"t", "c" + std::to_string(i), "double", "DOUBLE n'est pas un type valide en Oracle"});
  std::string want =
      "incompatibilité de types détectée pour le transfert mysql \xE2\x86\x92 oracle \xE2\x80\x94 aucun schéma de "
      "transfert défini. 12 colonne(s) incompatible(s) :";
  // Each entry was given a single type, so its line shows that type alone, without the arrow and
  // second type seen when source columns are judged.
  for (int i = 1; i <= 10; i++)
    want +=
        "\n  \xE2\x80\xA2 t.c" + std::to_string(i) + " : double \xE2\x80\x94 DOUBLE n'est pas un type valide en Oracle";
  want += "\n  ... et 2 autre(s)" + kAdvice;
  EXPECT_EQ(e.text(), want);
  // Wrapping the typed error in an Error must not change its text, as callers read the message
  // through the wrapper.
  EXPECT_EQ(Error::typed(e).text(), want);
}

}  // namespace
}  // namespace cvx::transfer
