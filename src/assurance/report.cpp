// The per-table preflight report.
#include "assurance/report.hpp"

#include <cctype>
#include <charconv>
#include <limits>
#include <unordered_map>

#include "base/unicode.hpp"
#include "ddl/ddl.hpp"
#include "ddl/types.hpp"
#include "driver/fk_inference.hpp"

namespace cvx::assurance {

Json ColumnDiff::to_json() const {
  Json j = Json::object();
  json::put(j, "name", Name);
  json::put(j, "source_type", SourceType);
  json::put_omitempty(j, "target_type", TargetType);
  json::put(j, "status", Status);
  return j;
}

Json TableReport::to_json() const {
  Json j = Json::object();
  json::put(j, "name", Name);
  json::put(j, "status", Status);
  json::put(j, "columns", Columns);
  json::put_omitempty(j, "ddl", DDL);
  json::put_omitempty(j, "source_rows", SourceRows);
  json::put_omitempty(j, "target_rows", TargetRows);
  return j;
}

Json Finding::to_json() const {
  Json j = Json::object();
  json::put(j, "severity", Severity);
  json::put(j, "code", Code);
  json::put(j, "message", Message);
  json::put_omitempty(j, "table", Table);
  json::put_omitempty(j, "column", Column);
  return j;
}

Json ForeignKeySuggestion::to_json() const {
  Json j = Json::object();
  json::put(j, "name", Name);
  json::put(j, "table_name", TableName);
  json::put_list(j, "columns", Columns);
  json::put(j, "referenced_table", ReferencedTable);
  json::put_list(j, "referenced_columns", ReferencedColumns);
  json::put(j, "origin", Origin);
  json::put(j, "confidence", Confidence);
  json::put(j, "relation_type", RelationType);
  return j;
}

Json OrphanCheck::to_json() const {
  Json j = Json::object();
  json::put(j, "table_name", TableName);
  json::put(j, "column", Column);
  json::put(j, "referenced_table", ReferencedTable);
  json::put(j, "orphan_rows", OrphanRows);
  return j;
}

Json PreflightStep::to_json() const {
  Json j = Json::object();
  json::put(j, "phase", Phase);
  json::put_omitempty(j, "table", Table);
  json::put_omitempty(j, "column", Column);
  json::put(j, "duration_ms", DurationMs);
  return j;
}

Json PreflightDiagnostics::to_json() const {
  Json j = Json::object();
  json::put(j, "duration_ms", DurationMs);
  json::put(j, "phases_ms", PhasesMs);
  json::put(j, "slowest_steps", SlowestSteps);
  return j;
}

Json PreflightReport::to_json() const {
  Json j = Json::object();
  json::put(j, "generated_at", GeneratedAt);
  json::put(j, "verdict", Verdict);
  json::put(j, "tables", Tables);
  // An empty list is turned into null by hand here, so a reader of the report must accept null as
  // well as an array under "findings".
  j["findings"] = Findings.empty() ? Json(nullptr) : json::to_value(Findings);
  json::put_list(j, "foreign_key_suggestions", ForeignKeySuggestions);
  json::put_list(j, "orphan_checks", OrphanChecks);
  json::put_omitempty(j, "diagnostics", Diagnostics);
  return j;
}

// Findings of severity warning, blocker, warning take the verdict from ready to warning, then
// blocked, then blocked again, because the second branch acts only on a ready report. The member
// Verdict hides the type of that name in here, hence the assurance:: prefix.
void PreflightReport::addFinding(Finding f) {
  if (f.Severity == assurance::Severity::Blocker) Verdict = assurance::Verdict(assurance::Verdict::Blocked);
  else if (f.Severity == assurance::Severity::Warning && Verdict == assurance::Verdict::Ready)
    Verdict = assurance::Verdict(assurance::Verdict::Warning);
  // Moves f away, so the severity tests have to come before it.
  Findings.push_back(std::move(f));
}

namespace {

// Compares with the six ASCII blanks directly, so the answer does not depend on the locale and no
// byte of a multi-byte UTF-8 character is taken for a space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct FamilyRow {
  std::string_view family;
  std::initializer_list<std::string_view> names;
};

// Looked up by exact comparison with a base name, so entries must be lower case, single-spaced and
// without parameters. The grouping decides what blocks an append: tinyint counts as boolean, so it
// does not match int, and varchar (text) does not match clob (longtext). Time zone variants share
// one family and so count as compatible.
const FamilyRow kFamilies[] = {
    {"boolean", {"bit", "bool", "boolean", "tinyint"}},
    {"integer", {"int", "integer", "smallint", "mediumint", "bigint", "int128"}},
    {"float", {"real", "float", "double", "double precision", "binary_float", "binary_double"}},
    {"decimal", {"decimal", "numeric", "number", "decfloat", "money", "smallmoney"}},
    {"text", {"char", "nchar", "varchar", "nvarchar", "character", "character varying"}},
    {"longtext", {"text", "ntext", "clob", "longtext", "mediumtext", "blob sub_type text"}},
    {"binary", {"blob", "tinyblob", "mediumblob", "longblob", "bytea", "image", "binary", "varbinary", "raw"}},
    {"date", {"date"}},
    {"time", {"time", "time with time zone", "time without time zone"}},
    {"timestamp",
     {"datetime", "datetime2", "smalldatetime", "timestamp", "timestamp with time zone",
      "timestamp without time zone"}},
    {"uuid", {"uuid", "uniqueidentifier"}},
    {"json", {"json", "jsonb"}},
};

// Cuts at the first "(" and drops all that follows: "varchar(50)" gives "varchar", and
// "timestamp(6) with time zone" gives "timestamp". A type without parentheses is kept whole, extra
// words included.
std::string_view baseName(std::string_view type) {
  if (auto p = type.find('('); p != std::string_view::npos) type = type.substr(0, p);
  return trim(type);
}

// The numbers of a type's first parenthesised list; "max" reads as unbounded, anything else unreadable
// as unknown (-1).
std::vector<std::int64_t> typeParams(std::string_view normalized) {
  // "numeric(10, 2)" gives 10 and 2. A type without a closed list gives an empty vector, which
  // callers treat differently from a list holding -1.
  std::vector<std::int64_t> out;
  auto open = normalized.find('(');
  if (open == std::string_view::npos) return out;
  auto close = normalized.find(')', open);
  if (close == std::string_view::npos) return out;
  std::string_view list = normalized.substr(open + 1, close - open - 1);
  while (true) {
    auto comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    std::int64_t v = -1;
    if (item == "max") {
      // The largest value lets "max" take part in plain comparisons: a varchar(max) destination is
      // never the shorter one, while a varchar(255) destination is shorter than a mapped
      // varchar(max).
      v = std::numeric_limits<std::int64_t>::max();
    } else if (auto [p, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
               ec != std::errc{} || p != item.data() + item.size()) {
      // from_chars stops at the first non-digit and keeps what it has read, so "50 char" would
      // leave 50 in v; the whole item must be a number, else it is reset to unknown. An empty item
      // ends up as -1 too.
      v = -1;
    }
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Width in bytes, with 0 for a name it does not know. It must cover the names in the integer row
// of kFamilies, since a type added only there would never be reported as narrower.
int integerWidth(std::string_view base) {
  if (base == "smallint") return 2;
  if (base == "mediumint") return 3;
  if (base == "int" || base == "integer") return 4;
  if (base == "bigint") return 8;
  if (base == "int128") return 16;
  return 0;
}

// A destination column of the mapped type's family that holds less than the mapped type: a shorter
// length, a smaller precision or scale, or a narrower integer. Sizes that either side leaves unknown are
// not compared.
bool isNarrower(std::string_view mappedType, const driver::ColumnInfo& dest) {
  // Only the mapped type's family is looked at, so the caller must first have found the two types
  // compatible; otherwise lengths and precisions of unrelated types would be compared.
  const std::string mapped = normalizeTypeToken(mappedType);
  const std::string target = normalizeTypeToken(dest.DataType);
  if (mapped == target) return false;
  const std::string family = typeFamily(mapped);
  if (family == "integer") {
    int want = integerWidth(baseName(mapped)), have = integerWidth(baseName(target));
    // A mapped bigint on an int column compares 8 with 4 and is narrower; a width of 0 on either
    // side switches the test off.
    return want > 0 && have > 0 && have < want;
  }
  std::vector<std::int64_t> want = typeParams(mapped), have = typeParams(target);
  if (family == "text" || family == "binary") {
    std::int64_t w = want.empty() ? -1 : want[0];
    // The length written in the type text wins, and the column's MaxLength serves only when the
    // text has no list. A mapped varchar(100) on a plain "varchar" with MaxLength 40 is therefore
    // narrower.
    std::int64_t h = !have.empty() ? have[0] : (dest.MaxLength > 0 ? dest.MaxLength : -1);
    return w > 0 && h > 0 && h < w;
  }
  if (family == "decimal") {
    // Without a known precision on the mapped side there is nothing to measure the destination
    // against.
    if (want.empty() || want[0] <= 0) return false;
    // An omitted scale counts as 0, so "decimal(10)" is compared as 10,0.
    std::int64_t wp = want[0], ws = want.size() > 1 ? want[1] : 0;
    std::int64_t hp = -1, hs = 0;
    if (!have.empty()) {
      hp = have[0];
      hs = have.size() > 1 ? have[1] : 0;
    } else if (dest.Precision > 0) {
      hp = dest.Precision;
      hs = dest.Scale;
    }
    if (hp <= 0) return false;
    // Either shortfall is enough: a mapped decimal(12,4) on decimal(12,2) has equal precision but
    // is narrower by its scale. An unreadable scale is -1 and skips only the scale test.
    return hp < wp || (ws >= 0 && hs >= 0 && hs < ws);
  }
  return false;
}

Finding tableFinding(std::string_view severity, std::string_view code, std::string_view message,
                     const std::string& table, std::string column = {}) {
  return Finding{assurance::Severity(severity), std::string(code), std::string(message), table, std::move(column)};
}

}  // namespace

// A blank is written only when another character follows the run, so "  DOUBLE   Precision "
// becomes "double precision". Blanks within parentheses stay: "numeric(10, 2)" and "numeric(10,2)"
// differ as texts and meet only through their family.
std::string normalizeTypeToken(std::string_view type) {
  std::string lower = unicode::to_lower(trim(type));
  std::string out;
  out.reserve(lower.size());
  bool space = false;
  for (char c : lower) {
    if (isSpace(c)) {
      space = true;
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Expects text already passed through normalizeTypeToken, as the lookup is case-sensitive. An
// unlisted type is its own family, so two uses of it that differ only in parameters still match.
std::string typeFamily(std::string_view type) {
  std::string_view base = baseName(type);
  for (const FamilyRow& row : kFamilies)
    for (std::string_view n : row.names)
      if (base == n) return std::string(row.family);
  // Catches subtypes the table does not list: "blob sub_type 0" is binary, while one with further
  // words after "text" is still longtext.
  if (base.starts_with("blob sub_type")) return base.find("text") != std::string_view::npos ? "longtext" : "binary";
  return std::string(base);
}

// Sizes are ignored here: bigint and int are compatible, and isNarrower judges the loss
// afterwards. Two empty types are equal, but a type with no name before its "(" matches only an
// identical text.
bool typesCompatible(std::string_view mappedType, std::string_view targetType) {
  std::string a = normalizeTypeToken(mappedType), b = normalizeTypeToken(targetType);
  if (a == b) return true;
  std::string fa = typeFamily(a), fb = typeFamily(b);
  return !fa.empty() && fa == fb;
}

// A key from a table's id to that same id is caught, whereas manager_id to id in one table is a
// real relation and is not. Composite keys and keys without column lists give false.
bool isSelfReferentialForeignKey(std::string_view tableName, const driver::ForeignKeyInfo& fk) {
  if (!unicode::equal_fold(fk.ReferencedTable, tableName)) return false;
  if (!fk.Columns || !fk.ReferencedColumns || fk.Columns->size() != 1 || fk.ReferencedColumns->size() != 1)
    return false;
  return unicode::equal_fold(fk.Columns->front(), fk.ReferencedColumns->front());
}

PreflightReport BuildPreflight(std::span<const driver::TableSchema* const> sources,
                               const std::map<std::string, driver::TableSchema>& destinationTables,
                               const domain::SGBDType& sgbd, const target::ResolvedDestination* destination,
                               bool createTables, const std::function<Instant()>& clock) {
  PreflightReport report;
  report.GeneratedAt = clock ? clock() : now();
  report.Tables.reserve(sources.size());
  const std::shared_ptr<const ddl::DDLGenerator> gen = ddl::NewDDLGenerator(sgbd);
  const auto warning = Severity::Warning, blocker = Severity::Blocker;

  for (const driver::TableSchema* source : sources) {
    if (!source) continue;
    TableReport table;
    table.Name = source->Name;
    table.Status = TableStatus(TableStatus::Compatible);

    // Starts as a failure, so a null destination takes the same path as a table name the
    // destination cannot resolve.
    Result<target::ObjectRef> object = fail("resolved destination snapshot is required");
    if (destination) object = destination->Object(source->Name);
    // Also called with an empty reference when the object failed; the next test then discards that
    // result. The failure becomes a finding and does not end the loop, so the columns are still
    // compared.
    auto ddlText = gen->CreateTable(object ? *object : target::ObjectRef{}, source);
    if (!object || !ddlText)
      report.addFinding(
          tableFinding(blocker, "ddl_generation_failed", "Impossible de générer le DDL de création", source->Name));
    else table.DDL = std::move(*ddlText);

    static const std::vector<driver::ColumnInfo> noColumns;
    const std::vector<driver::ColumnInfo>& columns = source->Columns ? *source->Columns : noColumns;
    auto found = destinationTables.find(unicode::to_lower(source->Name));
    if (found != destinationTables.end()) {
      const driver::TableSchema& dest = found->second;
      if (createTables)
        report.addFinding(tableFinding(warning, "target_table_replaced",
                                       "La table cible existante sera remplacée avant le transfert", source->Name));
      // Holds pointers into destinationTables, valid while that map is unchanged. If two
      // destination columns differ only in case, emplace keeps the first.
      std::unordered_map<std::string, const driver::ColumnInfo*> destColumns;
      if (dest.Columns)
        for (const driver::ColumnInfo& c : *dest.Columns) destColumns.emplace(unicode::to_lower(c.Name), &c);
      for (const driver::ColumnInfo& col : columns) {
        const std::string mapped = ddl::MapColumnType(sgbd, col);
        auto it = destColumns.find(unicode::to_lower(col.Name));
        if (it != destColumns.end()) {
          const driver::ColumnInfo& target = *it->second;
          DiffStatus status(DiffStatus::Compatible);
          if (typesCompatible(mapped, target.DataType)) {
            // Matters only when appending, since a recreated table takes the mapped types.
            if (!createTables && isNarrower(mapped, target))
              report.addFinding(tableFinding(
                  warning, "target_column_narrower",
                  "La colonne cible est plus étroite que le type mappé source : des lignes pourront être refusées",
                  source->Name, col.Name));
            if (col.IsNullable != target.IsNullable)
              report.addFinding(
                  tableFinding(warning, "target_nullability_differs",
                               "La nullabilité source et cible diffère (métadonnées souvent incomplètes côté HFSQL)",
                               source->Name, col.Name));
          } else {
            table.Status = TableStatus(TableStatus::Different);
            status = DiffStatus(DiffStatus::Different);
            // With createTables the mismatch still shows in the table's status, but it does not
            // block because the old table is replaced.
            if (!createTables)
              report.addFinding(tableFinding(blocker, "target_column_incompatible",
                                             "Le type de la colonne cible est incompatible avec le type mappé source",
                                             source->Name, col.Name));
          }
          table.Columns.push_back(ColumnDiff{col.Name, col.DataType, target.DataType, status});
        } else {
          table.Status = TableStatus(TableStatus::Different);
          // With no destination column to quote, the mapped type stands in as the target type.
          table.Columns.push_back(ColumnDiff{col.Name, col.DataType, mapped, DiffStatus(DiffStatus::MissingOnTarget)});
          if (!createTables)
            report.addFinding(tableFinding(blocker, "target_column_missing",
                                           "La colonne source n'existe pas dans la table cible", source->Name,
                                           col.Name));
        }
        if (createTables && ddl::DecimalPrecisionUnknown(sgbd, col))
          report.addFinding(tableFinding(warning, "source_precision_unknown",
                                         "Précision décimale inconnue à la source : le type créé par défaut peut "
                                         "arrondir ou refuser des valeurs",
                                         source->Name, col.Name));
      }
    } else {
      // The status is "create" even when creation is disabled; the blocker added below is what
      // tells the two cases apart.
      table.Status = TableStatus(TableStatus::Create);
      for (const driver::ColumnInfo& col : columns) {
        table.Columns.push_back(
            ColumnDiff{col.Name, col.DataType, ddl::MapColumnType(sgbd, col), DiffStatus(DiffStatus::MissingOnTarget)});
        if (createTables && ddl::DecimalPrecisionUnknown(sgbd, col))
          report.addFinding(tableFinding(warning, "source_precision_unknown",
                                         "Précision décimale inconnue à la source : le type créé par défaut peut "
                                         "arrondir ou refuser des valeurs",
                                         source->Name, col.Name));
      }
      if (!createTables)
        report.addFinding(tableFinding(blocker, "target_table_missing",
                                       "La table cible est absente alors que la création est désactivée",
                                       source->Name));
    }
    report.Tables.push_back(std::move(table));
  }
  return report;
}

std::vector<ForeignKeySuggestion> SuggestForeignKeys(std::span<driver::TableSchema* const> sources) {
  // Must run before the loop, which reads the inferred keys from the same ForeignKeys lists as the
  // declared ones. Schemas given to BuildPreflight afterwards carry the added keys into
  // CreateTable.
  driver::InferForeignKeys(sources);
  std::vector<ForeignKeySuggestion> out;
  for (const driver::TableSchema* table : sources) {
    if (!table || !table->ForeignKeys) continue;
    for (const driver::ForeignKeyInfo& fk : *table->ForeignKeys) {
      if (isSelfReferentialForeignKey(table->Name, fk)) continue;
      ForeignKeySuggestion s;
      s.Name = fk.Name;
      s.TableName = table->Name;
      s.Columns = fk.Columns;
      s.ReferencedTable = fk.ReferencedTable;
      s.ReferencedColumns = fk.ReferencedColumns;
      s.Origin = fk.Origin;
      // Only a catalogue key with confidence 0 is raised to 1; an inferred key with 0 keeps it,
      // and so does a catalogue key with any other value.
      s.Confidence = fk.Origin == driver::ForeignKeyOrigin::Catalog && fk.Confidence == 0 ? 1 : fk.Confidence;
      s.RelationType = fk.RelationType.empty() ? "many_to_one" : fk.RelationType;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace cvx::assurance
