// The source-type compatibility gate: the tables of types each destination refuses, and the run's check.
#include "transfer/migration/detail/compat.hpp"

#include <optional>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/ddl.hpp"
#include "ddl/override.hpp"
#include "ddl/types.hpp"

namespace cvx::transfer {

namespace {

// Caps the detail lines of the error text; columns beyond it are just counted.
constexpr size_t kListedColumns = 10;

// Compares whole strings, so a length or modifier defeats a match: "double" does not cover "double
// precision".
bool IsOneOf(std::string_view t, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (t == w) return true;
  return false;
}

bool StartsWithEnumOrSet(std::string_view t) { return t.starts_with("enum(") || t.starts_with("set("); }

// Searches the whole text because the words follow a base type, as in "bigint auto_increment".
bool HoldsAutoIncrement(std::string_view t) { return t.find("auto_increment") != std::string_view::npos; }

// In these tables t is trimmed and lower-cased, and the first matching row decides. The texts that repeat the
// type take t itself, joined as text (a type is never read as a format).

std::string checkTypeForOracle(const std::string& t) {
  if (IsOneOf(t, {"tinyint(1)", "tinyint"}))
    return "TINYINT n'existe pas en Oracle — utiliser NUMBER(1) pour booléen ou NUMBER(3) pour petit entier";
  if (IsOneOf(t, {"boolean", "bool"}))
    return "BOOLEAN n'est pas un type de colonne valide en Oracle (pre-23c) — utiliser NUMBER(1)";
  if (t == "datetime") return "DATETIME n'existe pas en Oracle — utiliser TIMESTAMP";
  if (IsOneOf(t, {"text", "mediumtext", "longtext", "tinytext"}))
    return "TEXT n'existe pas en Oracle — utiliser CLOB ou VARCHAR2";
  // Must stay above the int( row: "int(11) auto_increment" matches both, and here it gets the
  // identity advice instead of NUMBER(10).
  if (HoldsAutoIncrement(t)) return "AUTO_INCREMENT n'existe pas en Oracle — utiliser GENERATED ALWAYS AS IDENTITY";
  if (t == "double") return "DOUBLE n'est pas un type valide en Oracle — utiliser BINARY_DOUBLE ou NUMBER";
  // For int, the width decides: "int(11)" stops here, while plain "int" is accepted by the next
  // row.
  if (t.starts_with("int(") || t == "mediumint") return t + " n'existe pas en Oracle — utiliser NUMBER(10)";
  if (IsOneOf(t, {"int", "integer", "smallint", "bigint"})) return "";
  if (StartsWithEnumOrSet(t)) return "ENUM/SET n'existent pas en Oracle — utiliser VARCHAR2 avec contrainte CHECK";
  if (IsOneOf(t, {"longblob", "mediumblob", "tinyblob"})) return t + " n'existe pas en Oracle — utiliser BLOB";
  return "";
}

std::string checkTypeForPostgres(const std::string& t) {
  // Has its own row because this width maps to BOOLEAN; plain "tinyint" gets the integer advice
  // from the next row.
  if (t == "tinyint(1)") return "TINYINT(1) n'existe pas en PostgreSQL — utiliser BOOLEAN";
  if (IsOneOf(t, {"tinyint", "mediumint"})) return t + " n'existe pas en PostgreSQL — utiliser SMALLINT ou INTEGER";
  if (t == "datetime") return "DATETIME n'existe pas en PostgreSQL — utiliser TIMESTAMP";
  if (HoldsAutoIncrement(t)) return "AUTO_INCREMENT n'existe pas en PostgreSQL — utiliser GENERATED ALWAYS AS IDENTITY";
  if (IsOneOf(t, {"longblob", "mediumblob", "tinyblob"})) return t + " n'existe pas en PostgreSQL — utiliser BYTEA";
  if (StartsWithEnumOrSet(t))
    return "ENUM/SET MySQL n'existent pas tels quels en PostgreSQL — utiliser un type ENUM créé ou TEXT";
  if (t == "double") return "DOUBLE n'est pas un type valide en PostgreSQL — utiliser DOUBLE PRECISION";
  return "";
}

std::string checkTypeForSQLServer(const std::string& t) {
  // Plain "text" is absent from this table, so it is accepted here although the Oracle table
  // refuses it.
  if (IsOneOf(t, {"tinytext", "mediumtext", "longtext"}))
    return t + " n'existe pas en SQL Server — utiliser NVARCHAR(MAX)";
  if (IsOneOf(t, {"boolean", "bool"})) return "BOOLEAN n'existe pas en SQL Server — utiliser BIT";
  if (IsOneOf(t, {"longblob", "mediumblob", "tinyblob"}))
    return t + " n'existe pas en SQL Server — utiliser VARBINARY(MAX)";
  if (HoldsAutoIncrement(t)) return "AUTO_INCREMENT n'existe pas en SQL Server — utiliser IDENTITY(1,1)";
  if (StartsWithEnumOrSet(t)) return "ENUM/SET n'existent pas en SQL Server — utiliser NVARCHAR avec contrainte CHECK";
  return "";
}

// Every mapping of the schema, whatever its table. A type that is not one type name would never reach a
// statement (the override generator refuses it too): it is listed here, before anything is dropped.
std::vector<IncompatibleColumn> validateOverrideTypes(const std::vector<domain::ColumnTypeMapping>& mappings,
                                                      const domain::SGBDType& dest) {
  std::vector<IncompatibleColumn> out;
  for (const domain::ColumnTypeMapping& m : mappings) {
    std::string normalized = ddl::NormalizeOverrideType(m.TargetType, dest);
    // Both the text as entered and its normalized form must be a single type name; the destination
    // table is consulted after that, with the normalized form.
    std::string problem = !ddl::IsSingleTypeText(m.TargetType) || !ddl::IsSingleTypeText(normalized)
                              ? "type refusé : un seul nom de type est attendu, sans autre clause"
                              : checkTypeForDest(normalized, dest);
    if (!problem.empty()) out.push_back({m.TableName, m.ColumnName, m.TargetType, std::move(problem)});
  }
  return out;
}

std::vector<IncompatibleColumn> validateSourceTypes(std::span<const driver::TableSchema> sources,
                                                    const domain::SGBDType& dest) {
  std::vector<IncompatibleColumn> out;
  for (const driver::TableSchema& t : sources) {
    if (!t.Columns) continue;
    for (const driver::ColumnInfo& c : *t.Columns) {
      // The mapped type is what gets checked, not the source type; the message shows both, joined
      // by an arrow, so that a refusal can be traced to the column's own type.
      std::string mapped = ddl::MapColumnType(dest, c);
      std::string problem = checkTypeForDest(mapped, dest);
      if (!problem.empty()) out.push_back({t.Name, c.Name, c.DataType + " → " + mapped, std::move(problem)});
    }
  }
  return out;
}

// The model's schema: the active one, else the newest of the model's list; read failures count as none.
std::optional<domain::TransferSchema> FindModelSchema(const Context& ctx, const CompatibilityRun& run) {
  if (!run.TransferSchemaRepo || run.ModelID.empty()) return std::nullopt;
  // An active schema that cannot be read does not end the search: the list is tried next. Without
  // a repository or model id there is no lookup at all, and the caller falls back to the source
  // columns.
  if (!run.ActiveSchemaID.empty()) {
    auto active = run.TransferSchemaRepo->GetByID(ctx, run.ActiveSchemaID);
    if (active) return std::move(*active);
  }
  auto list = run.TransferSchemaRepo->ListByModelID(ctx, run.ModelID);
  if (list && !list->empty()) return std::move(list->front());
  return std::nullopt;
}

}  // namespace

// Trims and lower-cases once for all the tables, whose rows are lower-case literals, so "
// TinyInt(1) " for PostgreSQL is refused as "tinyint(1)". Neon and Supabase share the PostgreSQL
// table. An empty result means accepted, which is also the answer for every destination without a
// table.
std::string checkTypeForDest(std::string_view type, const domain::SGBDType& dest) {
  const std::string t = unicode::to_lower(unicode::trim_space(type));
  if (dest == domain::SGBDType::PostgreSQL || dest == domain::SGBDType::Neon || dest == domain::SGBDType::Supabase)
    return checkTypeForPostgres(t);
  if (dest == domain::SGBDType::Oracle) return checkTypeForOracle(t);
  if (dest == domain::SGBDType::SQLServer) return checkTypeForSQLServer(t);
  return "";
}

std::string SchemaCompatibilityError::text() const {
  std::string s =
      cvx::sprintf("incompatibilité de types détectée pour le transfert %s → %s", SourceSGBD.str(), DestSGBD.str());
  if (HasSchema) s += cvx::sprintf(" (schéma \"%s\" contient des types invalides pour %s)", SchemaName, DestSGBD.str());
  else s += " — aucun schéma de transfert défini";
  s += cvx::sprintf(". %d colonne(s) incompatible(s) :", IncompatibleCols.size());
  // With 13 columns, ten are listed and the step after the loop adds "... et 3 autre(s)"; with
  // exactly ten, that line is left out.
  for (size_t i = 0; i < IncompatibleCols.size() && i < kListedColumns; i++) {
    const IncompatibleColumn& c = IncompatibleCols[i];
    s += cvx::sprintf("\n  • %s.%s : %s — %s", c.TableName, c.ColumnName, c.SourceType, c.Problem);
  }
  if (IncompatibleCols.size() > kListedColumns)
    s += cvx::sprintf("\n  ... et %d autre(s)", IncompatibleCols.size() - kListedColumns);
  s += "\n\nVeuillez créer ou corriger le schéma de transfert dans l'écran d'édition du modèle avant de relancer.";
  return s;
}

// Chooses one list to check: the schema's mappings when it has any, otherwise the source columns
// as they would be mapped. A missing schema, an absent mapping list and an empty one all lead to
// the source columns. Success means no refused type; otherwise a single typed error carries every
// refused column, not just the first.
Result<void> validateSchemaCompatibility(const Context& ctx, const CompatibilityRun& run,
                                         std::span<const driver::TableSchema> sources) {
  // Equal source and destination types skip the gate before any schema is read.
  if (run.SourceSGBD == run.DestSGBD) return {};
  std::optional<domain::TransferSchema> schema = FindModelSchema(ctx, run);
  std::vector<IncompatibleColumn> cols = schema && schema->ColumnMappings && !schema->ColumnMappings->empty()
                                             ? validateOverrideTypes(*schema->ColumnMappings, run.DestSGBD)
                                             : validateSourceTypes(sources, run.DestSGBD);
  if (cols.empty()) return {};
  // The name is filled in afterwards, so without a schema SchemaName stays empty and text() takes
  // its other wording.
  SchemaCompatibilityError err{run.SourceSGBD, run.DestSGBD, std::move(cols), schema.has_value(), {}};
  if (schema) err.SchemaName = schema->Name;
  return fail(Error::typed(std::move(err)));
}

}  // namespace cvx::transfer
