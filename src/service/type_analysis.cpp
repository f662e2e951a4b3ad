/*
 * Reads table structures from a source database and judges how well each column type carries over
 * to a destination engine. Analyze opens a driver, collects the schemas, sets aside tables that
 * cannot be read, and then branches on the source. HFSQL schemas pass through the converter and
 * are judged by the categories of the typemap; other sources are judged by SQL class and by the
 * type the DDL mapping gives. Both branches build rows with a severity, a problem text in French,
 * a proposed type, alternatives and a field role, then derive the percentage from the critical
 * count.
 */
#include "service/type_analysis.hpp"

#include <map>

#include <re2/re2.h>

#include <charconv>
#include <chrono>

#include "analyzer/typemap/typemap.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "service/detail/names.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"
#include "driver/fk_inference.hpp"

namespace cvx::service {

namespace {

namespace as = analyzer::schema;
namespace tm = analyzer::typemap;
using namespace std::chrono_literals;

// Bounds the reading of one table, so a slow table is skipped instead of using up the whole
// analysis; the caller's context still limits the total.
constexpr auto kTableTimeout = 30s;
constexpr size_t kMaxUnknownListed = 20;

// The first "(" followed by characters other than ")" and a closing ")".
const RE2 kTypeParameters(R"(\(([^)]+)\))");

// A decimal integer with an optional sign, after trimming white space.
std::optional<std::int64_t> readInteger(std::string_view text) {
  std::string_view t = unicode::trim_space(text);
  // std::from_chars accepts a minus sign but no plus sign, so the plus is removed by hand. What
  // follows may not bring a second sign: "+5" gives 5, "+-5" gives nothing.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && t.front() == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed, so "10 CHAR" and "max" are refused, as is a number too large
  // for 64 bits.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// Severity counts of a path's rows.
struct Counts {
  std::int64_t critical = 0;
  std::int64_t warning = 0;
  std::int64_t info = 0;

  // Any severity other than "critical" and "warning" counts as info, so a misspelt one would land
  // there without notice.
  void add(std::string_view severity) {
    if (severity == "critical") {
      ++critical;
    } else if (severity == "warning") {
      ++warning;
    } else {
      ++info;
    }
  }
};

Error analysisError(std::string_view code, std::string message, std::optional<Error> cause = std::nullopt) {
  return Error::typed(AnalysisError{std::string(code), std::move(message), std::move(cause)});
}

// Closes the call's adapter however the call ends.
struct DriverCloser {
  // Not owned. The closer must be declared after the owning pointer, since locals are destroyed in
  // reverse order and Close has to run while the driver still exists.
  driver::Driver* d;
  ~DriverCloser() {
    // The analysis has its answer by now; a failing close changes nothing for the caller.
    (void)d->Close();
  }
};

}  // namespace

// ---- JSON ----

Json ColumnAnalysis::to_json() const {
  Json j = Json::object();
  j["table_name"] = TableName;
  j["column_name"] = ColumnName;
  j["source_type"] = SourceType;
  j["category"] = Category;
  j["severity"] = Severity;
  j["problem"] = Problem;
  j["proposed_type"] = ProposedType;
  // Set to an array before the loop so that a column without alternatives gives [] and not null,
  // unlike the two lists of the result below.
  j["alternatives"] = Json::array();
  for (const auto& a : Alternatives) j["alternatives"].push_back(a);
  j["field_role"] = FieldRole;
  return j;
}

Json TypeAnalysisResult::to_json() const {
  Json j = Json::object();
  j["model_id"] = ModelID;
  j["source_sgbd"] = SourceSGBD;
  j["target_sgbd"] = TargetSGBD;
  j["tables_analyzed"] = TablesAnalyzed;
  // No skipped table is written as null, not as an empty array; the columns below follow the same
  // convention. Readers of the JSON must accept both forms.
  j["tables_skipped"] = TablesSkipped.empty() ? Json(nullptr) : Json(TablesSkipped);
  j["compatibility_percentage"] = CompatibilityPercentage;
  j["critical_count"] = CriticalCount;
  j["warning_count"] = WarningCount;
  j["info_count"] = InfoCount;
  if (Columns.empty()) {
    j["columns"] = nullptr;
  } else {
    j["columns"] = Json::array();
    for (const auto& c : Columns) j["columns"].push_back(c.to_json());
  }
  return j;
}

// ---- names and labels ----

TargetDB mapSGBDToTargetDB(std::string_view sgbd) {
  // Hosted PostgreSQL services share the PostgreSQL destination. The comparison is exact and in
  // lower case, and every name not listed here, "mysql" included, ends at MySQL.
  if (oneOf(sgbd, {"postgresql", "neon", "supabase"})) return TargetDB(as::TargetPostgreSQL);
  if (sgbd == "mariadb") return TargetDB(as::TargetMariaDB);
  if (sgbd == "sqlserver") return TargetDB(as::TargetSQLServer);
  if (sgbd == "oracle") return TargetDB(as::TargetOracle);
  if (sgbd == "firebird") return TargetDB(as::TargetFirebird);
  if (sgbd == "sqlite") return TargetDB(as::TargetSQLite);
  return TargetDB(as::TargetMySQL);
}

std::string sgbdLabel(std::string_view sgbd) {
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"hfsql", "HFSQL"},
      {"mysql", "MySQL"},
      {"mariadb", "MariaDB"},
      {"postgresql", "PostgreSQL"},
      {"neon", "Neon (PostgreSQL)"},
      {"supabase", "Supabase (PostgreSQL)"},
      {"sqlserver", "SQL Server"},
      {"oracle", "Oracle"},
      {"firebird", "Firebird"},
      {"sqlite", "SQLite"},
  };
  for (const auto& [name, label] : labels) {
    if (name == sgbd) return std::string(label);
  }
  // A name without a label is shown as it came, so a message always has something to print.
  return std::string(sgbd);
}

bool isBooleanTinyInt(std::string_view type) { return driver::IsBooleanTinyInt(type); }

// Only the last two returns use typeText; a known category is described by the source label alone.
// A category missing from this chain is reported as an unknown type, so a new one needs its own
// branch here.
std::string describeProblem(std::string_view category, std::string_view sourceSGBD, std::string_view typeText) {
  const std::string l = sgbdLabel(sourceSGBD);
  if (category == "duration") return sprintf("Le type Durée %s n'a pas d'équivalent direct dans la base cible", l);
  if (category == "monetary") {
    return sprintf("Le type Monétaire %s nécessite un type décimal de précision spécifique", l);
  }
  if (category == "time") return sprintf("Le type Heure %s nécessite une conversion vers un type temporel cible", l);
  if (category == "memo") return sprintf("Le type Mémo %s nécessite un type texte long ou binaire large", l);
  if (category == "binary") return sprintf("Le type Binaire %s nécessite un type binaire spécifique à la cible", l);
  if (category == "boolean") return sprintf("Le type Booléen %s peut nécessiter une adaptation selon la cible", l);
  if (category == "idauto") {
    return sprintf("L'identifiant automatique %s nécessite un mécanisme auto-incrémenté cible", l);
  }
  if (category == "computed") {
    return sprintf(
        "La colonne calculée %s n'est pas transférable directement — nécessite une colonne générée ou "
        "un trigger",
        l);
  }
  if (category == "link") return sprintf("La liaison %s doit être convertie en contrainte de clé étrangère", l);
  if (category == "image") return sprintf("Le type Image %s nécessite un stockage binaire ou un chemin externe", l);
  if (category == "enumeration") {
    return sprintf("Le type Énumération %s nécessite un type ENUM ou CHECK constraint", l);
  }
  if (category == "combination") return sprintf("Le type Combinaison %s nécessite un champ bitmask ou SET", l);
  if (category == "password") {
    return sprintf("Le type Mot de passe %s doit être stocké comme hash dans un champ texte/binaire", l);
  }
  // A blank type text gets its own wording, which avoids printing empty quotation marks.
  if (unicode::trim_space(typeText).empty()) return sprintf("Type %s inconnu — analyse manuelle requise", l);
  return sprintf("Type %s « %s » inconnu — analyse manuelle requise", l, typeText);
}

// ---- SQL types ----

std::tuple<std::int64_t, std::int64_t, std::int64_t> parseTypeParameters(std::string_view type) {
  re2::StringPiece found;
  if (!RE2::PartialMatch(re2::StringPiece(type.data(), type.size()), kTypeParameters, &found)) return {0, 0, 0};
  // The group is a view into the caller's text, not a copy, so it is valid only as long as that
  // text is.
  std::string_view group(found.data(), found.size());
  std::string_view firstPart = group, secondPart;
  bool hasSecond = false;
  if (auto comma = group.find(','); comma != std::string_view::npos) {
    firstPart = group.substr(0, comma);
    secondPart = group.substr(comma + 1);
    // A third parameter and those after it are cut off before the second is read.
    if (auto next = secondPart.find(','); next != std::string_view::npos) secondPart = secondPart.substr(0, next);
    hasSecond = true;
  }
  auto first = readInteger(firstPart);
  // A first parameter that is not a number voids the whole result: "varchar(max)" and
  // "enum('a','b')" both give zeros.
  if (!first) return {0, 0, 0};
  std::int64_t second = 0;
  if (hasSecond) second = readInteger(secondPart).value_or(0);
  // The first number serves as both length and precision because the text alone does not tell
  // which is meant: "varchar(255)" gives {255, 255, 0} and "decimal(10, 2)" gives {10, 10, 2}.
  return {*first, *first, second};
}

// Works on a copy and fills only values that are zero or negative, so what the driver reported
// wins over the type text. A column reported as "char(36)" without sizes leaves with length and
// precision 36, which the UUID rule in overrideProposedByRole relies on.
driver::ColumnInfo enrichColumnInfo(const driver::ColumnInfo& col) {
  driver::ColumnInfo out = col;
  if (out.MaxLength > 0 && out.Precision > 0) return out;
  auto [length, precision, scale] = parseTypeParameters(out.DataType);
  // Zero here means that no usable parameter was found, so the scale is left alone as well.
  if (length <= 0) return out;
  if (out.MaxLength <= 0) out.MaxLength = length;
  if (out.Precision <= 0) out.Precision = precision;
  if (out.Scale <= 0) out.Scale = scale;
  return out;
}

std::string normalizedSQLBaseType(std::string_view type) {
  std::string t = unicode::to_lower(unicode::trim_space(type));
  // Everything from the parenthesis on is dropped, including words after it: "DECIMAL(10,2)
  // UNSIGNED" becomes "decimal". The unsigned handling below therefore matters for types without
  // parameters, such as "int unsigned".
  if (auto p = t.find('('); p != std::string::npos) t.resize(p);
  std::string out(unicode::trim_space(t));
  if (out.size() > 8 && out.starts_with("unsigned ")) out.erase(0, 9);
  if (out.size() > 8 && out.ends_with(" unsigned")) out.resize(out.size() - 9);
  return out;
}

// Expects a column already completed by enrichColumnInfo, because the NUMBER rule reads precision
// and scale. The returned names are a vocabulary shared with assessSQLTypeCompatibility,
// destinationAlternatives and overrideProposedByRole, so renaming a class means changing those
// too.
std::string classifySQLType(const driver::ColumnInfo& col) {
  // Tested first, so an identity column is never classed by its base type; an auto-incremented
  // "int" is "auto_increment", not "integer".
  if (col.IsAutoIncr) return "auto_increment";
  const std::string base = normalizedSQLBaseType(col.DataType);
  if (base == "number") {
    // An Oracle NUMBER holds fractions when its scale is positive or its precision is unknown.
    return col.Precision <= 0 || col.Scale > 0 ? "decimal" : "integer";
  }
  if (oneOf(base, {"int", "integer", "tinyint", "smallint", "mediumint", "bigint"})) {
    // Looks at the full type text, since the base type has already lost the display width that
    // tells TINYINT(1) from other TINYINT columns.
    return isBooleanTinyInt(col.DataType) ? "boolean" : "integer";
  }
  struct Row {
    std::string_view cls;
    std::initializer_list<std::string_view> bases;
  };
  static const Row rows[] = {
      {"boolean", {"bit", "bool", "boolean"}},
      {"decimal", {"decimal", "numeric", "money", "smallmoney"}},
      {"float", {"float", "real", "double", "double precision", "binary_float", "binary_double"}},
      {"string", {"char", "nchar", "varchar", "nvarchar", "varchar2", "character varying"}},
      {"long_text", {"text", "ntext", "clob", "mediumtext", "longtext"}},
      {"binary", {"binary", "varbinary", "blob", "tinyblob", "mediumblob", "longblob", "bytea", "image"}},
      {"date", {"date"}},
      {"time", {"time"}},
      {"datetime", {"datetime", "datetime2", "smalldatetime", "timestamp"}},
      {"uuid", {"uuid", "uniqueidentifier"}},
      {"json", {"json", "jsonb"}},
      {"enum", {"enum"}},
      {"set", {"set"}},
  };
  // Base names are matched whole, not by prefix, so a spelling absent from the table falls through
  // to "unknown" and is rated critical by assessSQLTypeCompatibility.
  for (const Row& r : rows) {
    if (oneOf(base, r.bases)) return std::string(r.cls);
  }
  return "unknown";
}

// The first matching rule decides, so the order ranks the concerns: an unrecognised type, then
// identity, then engine-specific or content-dependent types, and last the lossy decimal case. What
// none of them catches is a direct conversion rated info. analyzeGeneric may still replace the
// answer.
Assessment assessSQLTypeCompatibility(std::string_view sourceSGBD, std::string_view targetSGBD,
                                      std::string_view sqlClass, std::string_view mappedType,
                                      const driver::ColumnInfo& col) {
  const std::string src = sgbdLabel(sourceSGBD);
  const std::string dst = sgbdLabel(targetSGBD);
  if (sqlClass == "unknown") {
    return {"critical", sprintf("Type %s %q non reconnu — choisissez un type %s explicite.", src, col.DataType, dst)};
  }
  if (col.IsAutoIncr) {
    return {"warning", sprintf("Identifiant auto-incrémenté %s à adapter au mécanisme %s.", src, dst)};
  }
  if (oneOf(sqlClass, {"set", "enum"})) {
    return {"warning", sprintf("Type %s spécifique à %s : vérifiez la contrainte ou le type équivalent côté %s.",
                               col.DataType, src, dst)};
  }
  if (oneOf(sqlClass, {"json", "binary", "long_text"})) {
    return {"warning",
            sprintf("Conversion %s vers %s proposée, à valider selon le contenu réel des données.", src, dst)};
  }
  if (sqlClass == "boolean" && isBooleanTinyInt(col.DataType)) {
    return {"warning", sprintf("TINYINT(1) %s détecté comme booléen probable : vérifiez que les valeurs sont bien "
                               "0/1 avant conversion en %s.",
                               src, mappedType)};
  }
  // Asks the DDL code itself whether the precision is unknown, so the warning about rounding
  // follows the same rule as the table creation.
  if (ddl::DecimalPrecisionUnknown(domain::SGBDType(targetSGBD), col)) {
    return {"warning", sprintf("Précision %s inconnue pour %q : la colonne devient %s côté %s et les décimales "
                               "au-delà de l'échelle seront arrondies.",
                               src, col.DataType, mappedType, dst)};
  }
  return {"info", sprintf("Conversion directe %s vers %s proposée : %s.", src, dst, mappedType)};
}

// ---- roles ----

std::set<std::string> buildPKSet(const as::HfsqlTable& table) {
  std::set<std::string> out;
  for (const auto& idx : table.Indexes) {
    if (!idx.Primary) continue;
    // Names are stored in lower case because detectFieldRole looks them up in lower case. Each
    // member of a composite primary key is entered, so each one gets the "pk" role.
    for (const auto& c : idx.Columns) out.insert(unicode::to_lower(c));
  }
  return out;
}

std::set<std::string> buildFKSet(const as::HfsqlTable& table) {
  std::set<std::string> out;
  for (const auto& link : table.Links) {
    // A link whose column list was empty arrives with an empty name, which must not become a role
    // entry. Inferred links count the same as declared ones here.
    if (!link.FromColumn.empty()) out.insert(unicode::to_lower(link.FromColumn));
  }
  return out;
}

std::string detectFieldRole(std::string_view columnName, const std::set<std::string>& pkSet,
                            const std::set<std::string>& fkSet, std::string_view category) {
  const std::string name = unicode::to_lower(columnName);
  // The primary key wins over the foreign key, so a column in both sets is "pk". An automatic
  // identifier is also "pk", even when no primary index lists it.
  if (category == as::CategoryIdAuto || pkSet.contains(name)) return "pk";
  if (fkSet.contains(name)) return "fk";
  return "";
}

bool isCamelCaseID(std::string_view name) {
  // Needs at least one lower-case ASCII letter before the suffix: "clientId" matches, while "Id",
  // "clientID" and "USERId" do not.
  if (name.size() < 3 || !name.ends_with("Id")) return false;
  const char before = name[name.size() - 3];
  return before >= 'a' && before <= 'z';
}

std::string detectDriverFieldRole(const driver::ColumnInfo& col) {
  if (col.IsAutoIncr) return "auto";
  if (col.IsPrimaryKey) return "pk";
  const std::string lower = unicode::to_lower(col.Name);
  // Works from the name alone, without looking at declared keys. The lowered name covers
  // "CLIENT_ID", and the length test asks for something before "_id". The camel-case test needs
  // the original spelling, as lowering would erase the capital it looks for.
  if ((lower.size() >= 4 && lower.ends_with("_id")) || isCamelCaseID(col.Name)) return "fk";
  return "";
}

// Here target is the name given by mapSGBDToTargetDB, not the engine name of the request, so Neon
// and Supabase take the PostgreSQL branch. Destinations without a line below keep AUTO_INCREMENT.
std::string overrideProposedByRole(std::string_view role, const driver::ColumnInfo& col, std::string_view sqlClass,
                                   std::string_view target, std::string_view mappedType) {
  // Plain integer types where the destination refuses an identity inside the type: its generator adds it.
  std::string identity = "BIGINT AUTO_INCREMENT";
  if (target == as::TargetPostgreSQL) identity = "BIGSERIAL";
  if (target == as::TargetSQLServer) identity = "BIGINT IDENTITY(1,1)";
  if (target == as::TargetOracle) identity = "NUMBER(19)";
  if (target == as::TargetFirebird) identity = "BIGINT";
  if (target == as::TargetSQLite) identity = "INTEGER";
  if (role == "auto") return identity;
  if (role == "pk" && sqlClass == "integer") return identity;
  // Lengths 32 and 36 are those of a UUID written without and with hyphens. Only the length is
  // checked, not the content, and analyzeGeneric adds a warning to string keys for that reason.
  if (role == "pk" && sqlClass == "string" && (col.MaxLength == 32 || col.MaxLength == 36) &&
      target == as::TargetPostgreSQL) {
    return "UUID";
  }
  // Foreign keys and the remaining primary keys keep the mapped type.
  return std::string(mappedType);
}

// ---- counts ----

std::int64_t computeCompatibilityPercentage(std::int64_t critical, std::int64_t total) {
  // An analysis without columns counts as fully compatible, which also avoids a division by zero.
  if (total <= 0 || critical <= 0) return 100;
  // The critical share is rounded up, so a single critical column is enough to leave 100: 1 of 200
  // gives (100 + 199) / 200 = 1, hence 99, and 1 of 3 gives 34, hence 66.
  std::int64_t p = 100 - (critical * 100 + total - 1) / total;
  return p < 0 ? 0 : p;
}

std::int64_t countTotalColumns(const as::HfsqlSchema& schema) {
  std::int64_t n = 0;
  for (const auto& t : schema.Tables) n += static_cast<std::int64_t>(t.Columns.size());
  return n;
}

std::int64_t countDriverColumns(const std::vector<driver::TableSchema>& schemas) {
  std::int64_t n = 0;
  // A table without a column list adds nothing, matching analyzeGeneric, which passes over such
  // tables.
  for (const auto& s : schemas) n += s.Columns ? static_cast<std::int64_t>(s.Columns->size()) : 0;
  return n;
}

// ---- the service ----

TypeAnalysisService::TypeAnalysisService(DriverFactory driverFactory, logging::Logger logger)
    : driverFactory_(std::move(driverFactory)), logger_(std::move(logger)) {}

std::shared_ptr<const TypeAnalysisService> NewTypeAnalysisService(DriverFactory driverFactory, logging::Logger logger) {
  // A logger without a handler is replaced by the default one, so the methods can log without
  // checking.
  if (!logger.handler()) logger = logging::Default();
  return std::make_shared<const TypeAnalysisService>(std::move(driverFactory), std::move(logger));
}

// Either the whole analysis succeeds or an error is returned; a table that cannot be read is the
// exception, since it is only recorded as skipped. The driver is created for this call and closed
// on the ways out that follow the connection attempt.
Result<TypeAnalysisResult> TypeAnalysisService::Analyze(const Context& ctx, TypeAnalysisRequest req) const {
  const std::string& sourceType = req.Source.SGBDType.str();
  // An empty factory is treated like one that returns no driver: both reach the DriverUnavailable
  // error below instead of calling an empty function.
  auto made = driverFactory_ ? driverFactory_(sourceType) : Result<std::unique_ptr<driver::Driver>>(nullptr);
  if (!made) return fail(errorf("creating driver for %s: %w", sourceType, made.error()));
  std::unique_ptr<driver::Driver> drv = std::move(*made);
  if (!drv) {
    return fail(
        analysisError(AnalysisCode::DriverUnavailable, sprintf("no driver available for source type %q", sourceType)));
  }
  if (auto connected = drv->Connect(ctx, req.Source); !connected) {
    // Connect may have opened part of its resources before failing.
    DriverCloser closer{drv.get()};
    return fail(analysisError(AnalysisCode::SourceConnectionFailed,
                              sprintf("failed to connect to source: %v", connected.error()), connected.error()));
  }
  // Covers the returns from here on, including the timeout in the loop and both analyses at the
  // end.
  DriverCloser closer{drv.get()};

  std::vector<driver::TableSchema> schemas;
  std::vector<std::string> skipped;
  schemas.reserve(req.Tables.size());
  for (const domain::ModelTable& table : req.Tables) {
    // Checked before each table so that an expired caller context ends the analysis, whereas the
    // expiry of a single table's own limit only skips that table.
    if (ctx.done()) {
      return fail(
          analysisError(AnalysisCode::AnalysisTimeout,
                        sprintf("analysis timed out after introspecting %d tables (%d skipped)",
                                static_cast<std::int64_t>(schemas.size()), static_cast<std::int64_t>(skipped.size())),
                        ctx.err()));
    }
    auto [tableCtx, release] = with_timeout(ctx, kTableTimeout);
    auto schema = drv->GetTableSchema(tableCtx, table.TableName);
    // Releases the timeout at once instead of letting one pile up per table until the end of the
    // call.
    release();
    if (!schema) {
      logger_.Warn("failed to introspect table, skipping", "table", table.TableName, "error", schema.error().text());
      skipped.push_back(table.TableName);
      continue;
    }
    schemas.push_back(std::move(*schema));
  }

  if (sourceType == domain::SGBDType::HFSQL) {
    // Runs once the loop is over, because a link can be inferred only among tables already
    // collected. It must precede the conversion, which copies the foreign keys into the links that
    // give columns their "fk" role.
    driver::InferForeignKeys(schemas);
    return analyzeHFSQL(schemas, std::move(skipped), req);
  }
  return analyzeGeneric(schemas, std::move(skipped), req);
}

// Only incompatible columns get a row, rated critical or warning. The compatible ones still count
// in the total, so the percentage covers the whole schema and not just the rows returned.
TypeAnalysisResult TypeAnalysisService::analyzeHFSQL(const std::vector<driver::TableSchema>& schemas,
                                                     std::vector<std::string> skipped,
                                                     const TypeAnalysisRequest& req) const {
  const as::HfsqlSchema converted = converter_.Convert(schemas);
  const TargetDB target = mapSGBDToTargetDB(req.TargetSGBD);
  const std::string& sourceType = req.Source.SGBDType.str();

  TypeAnalysisResult result;
  Counts counts;
  std::vector<std::string> unknown;
  for (const as::HfsqlTable& table : converted.Tables) {
    const auto pkSet = buildPKSet(table);
    const auto fkSet = buildFKSet(table);
    for (const as::HfsqlColumn& col : table.Columns) {
      const std::string category = tm::CategorizeType(col.Type, col.is_computed());
      if (!tm::IsIncompatible(category)) continue;
      const std::string severity = tm::IsCritical(category) ? "critical" : "warning";
      counts.add(severity);
      const std::string role = detectFieldRole(col.Name, pkSet, fkSet, category);
      std::vector<std::string> alternatives = getAlternatives(category, target);
      // The role's types go in front of those of the category, and the merge drops the duplicates.
      if (!role.empty()) alternatives = mergeAlternatives(getFieldRoleAlternatives(role, target), alternatives);
      if (category == as::CategoryUnknown) unknown.push_back(sprintf("%s.%s=%s", table.Name, col.Name, col.Type));
      result.Columns.push_back(ColumnAnalysis{
          .TableName = table.Name,
          .ColumnName = col.Name,
          .SourceType = col.Type,
          .Category = category,
          .Severity = severity,
          .Problem = describeProblem(category, sourceType, col.Type),
          .ProposedType = tm::GetSolution(category, target),
          .Alternatives = std::move(alternatives),
          .FieldRole = role,
      });
    }
  }

  if (!unknown.empty()) {
    // Taken before the list is cut, so the log gives the true number even when only the first 20
    // columns are named.
    const auto count = static_cast<std::int64_t>(unknown.size());
    if (unknown.size() > kMaxUnknownListed) unknown.resize(kMaxUnknownListed);
    logger_.Warn("type analysis: unknown source types", "model_id", req.ModelID, "count", count, "columns",
                 cvx::join(unknown, ", "));
  }

  result.ModelID = req.ModelID;
  result.SourceSGBD = sourceType;
  result.TargetSGBD = req.TargetSGBD;
  result.TablesAnalyzed = static_cast<std::int64_t>(schemas.size());
  result.TablesSkipped = std::move(skipped);
  // The total comes from the tables that were read; skipped ones weigh neither for nor against the
  // percentage.
  result.CompatibilityPercentage = computeCompatibilityPercentage(counts.critical, countTotalColumns(converted));
  result.CriticalCount = counts.critical;
  result.WarningCount = counts.warning;
  result.InfoCount = 0;
  return result;
}

// Gives a row to every column, direct conversions included, which is why the info count is filled
// here. Severity and problem start from the general assessment and may be replaced by the steps
// that follow, the last one that applies winning.
TypeAnalysisResult TypeAnalysisService::analyzeGeneric(const std::vector<driver::TableSchema>& schemas,
                                                       std::vector<std::string> skipped,
                                                       const TypeAnalysisRequest& req) const {
  // Two forms of the destination are needed: the mapped name for the role rules, and the request's
  // own name for the DDL mapping and the labels.
  const TargetDB target = mapSGBDToTargetDB(req.TargetSGBD);
  const domain::SGBDType targetSGBD(req.TargetSGBD);
  const std::string& sourceType = req.Source.SGBDType.str();

  TypeAnalysisResult result;
  Counts counts;
  for (const driver::TableSchema& schema : schemas) {
    if (!schema.Columns) continue;
    std::map<std::string, ddl::UnindexableTextKey> unindexable;
    // Indexed by column name so the loop below finds a key problem with one lookup. The names must
    // match exactly, without case folding.
    for (ddl::UnindexableTextKey& k : ddl::UnindexableTextKeys(targetSGBD, schema)) unindexable[k.Column] = k;
    for (const driver::ColumnInfo& original : *schema.Columns) {
      // Done before anything else, since the class, the mapped type and the role override all read
      // the completed sizes.
      const driver::ColumnInfo col = enrichColumnInfo(original);
      const std::string cls = classifySQLType(col);
      const std::string mapped = ddl::MapColumnType(targetSGBD, col);
      std::vector<std::string> alternatives = destinationAlternatives(cls, req.TargetSGBD, mapped, col);
      auto [severity, problem] = assessSQLTypeCompatibility(sourceType, req.TargetSGBD, cls, mapped, col);
      if (cls == "unknown" && !col.Affinity.empty() && ddl::TypeIsMapped(targetSGBD, col)) {
        // A SQLite type the classes do not name: the DDL maps it by its affinity.
        severity = "info";
        problem = sprintf("Type %s %q lu d'après ce qu'il contient : la colonne devient %s côté %s.",
                          sgbdLabel(sourceType), col.DataType, mapped, sgbdLabel(req.TargetSGBD));
      }
      const std::string role = detectDriverFieldRole(col);
      std::string proposed = mapped;
      if (!role.empty()) {
        // May replace the mapped type, for example a "char(36)" primary key becoming UUID on
        // PostgreSQL. The problem text written earlier still names the mapped type unless a later
        // step rewrites it.
        proposed = overrideProposedByRole(role, col, cls, target, mapped);
        alternatives = mergeAlternatives(getFieldRoleAlternatives(role, target), alternatives);
        // A textual identifier is worth a look even when its conversion is direct, so the general
        // message gives way to one about its use as a key.
        if (cls == "string") {
          if (col.IsPrimaryKey || col.IsAutoIncr) {
            severity = "warning";
            problem = sprintf(
                "Colonne %s détectée comme identifiant (%s) — vérifiez le type proposé par rapport au contenu réel.",
                col.Name, role);
          } else if (role == "fk") {
            severity = "info";
            problem = sprintf(
                "Colonne %s probablement clé étrangère — vérifiez si INTEGER/UUID serait plus adapté que VARCHAR.",
                col.Name);
          }
        }
      }
      // Must stay after the role step, or a string key would have its critical rating lowered to
      // warning or info.
      if (auto key = unindexable.find(col.Name); key != unindexable.end()) {
        // What CREATE TABLE or the index would fail on, unless the transfer can size the key.
        severity = "critical";
        problem = sprintf(
            "Colonne %s : clé ou index de type %s, que %s ne peut pas indexer. Le transfert la crée en VARCHAR à la "
            "taille de sa plus longue valeur si elle ne dépasse pas %d caractères ; au-delà, la vérification "
            "préalable refuse le transfert.",
            col.Name, mapped, sgbdLabel(req.TargetSGBD), key->second.LimitChars);
      }
      // Counted once the severity is final, and before it is moved into the row, which leaves the
      // local string unspecified.
      counts.add(severity);
      result.Columns.push_back(ColumnAnalysis{
          .TableName = schema.Name,
          .ColumnName = col.Name,
          .SourceType = col.DataType,
          .Category = cls,
          .Severity = std::move(severity),
          .Problem = std::move(problem),
          .ProposedType = std::move(proposed),
          .Alternatives = std::move(alternatives),
          .FieldRole = role,
      });
    }
  }

  result.ModelID = req.ModelID;
  result.SourceSGBD = sourceType;
  result.TargetSGBD = req.TargetSGBD;
  result.TablesAnalyzed = static_cast<std::int64_t>(schemas.size());
  result.TablesSkipped = std::move(skipped);
  result.CompatibilityPercentage = computeCompatibilityPercentage(counts.critical, countDriverColumns(schemas));
  result.CriticalCount = counts.critical;
  result.WarningCount = counts.warning;
  result.InfoCount = counts.info;
  return result;
}

}  // namespace cvx::service
