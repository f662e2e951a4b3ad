// The type analysis: which source columns of a transfer model will not move as they are into the chosen
// destination, how serious each problem is, the proposed destination type and the other types that could
// serve. HFSQL sources are judged by the HFSQL analyzer's categories (only incompatible columns are
// reported); every other source column by its SQL type.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "analyzer/schema/schema.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "service/alternatives.hpp"
#include "service/converter.hpp"

namespace cvx::service {

using json::Json;

// A new unconnected adapter for an engine type name, or an error. A factory may also return a null
// adapter without error when it has none for the name.
using DriverFactory = std::function<Result<std::unique_ptr<driver::Driver>>(std::string_view sgbdType)>;

struct TypeAnalysisRequest {
  std::string ModelID;
  driver::ConnectionConfig Source;         // its SGBDType picks the adapter and the path
  std::string TargetSGBD;                  // the destination's engine type name, any text
  std::vector<domain::ModelTable> Tables;  // only TableName is read
};

struct ColumnAnalysis {
  std::string TableName;
  std::string ColumnName;
  std::string SourceType;
  std::string Category;  // HFSQL category, or SQL class on other sources
  std::string Severity;  // "critical", "warning" or "info"
  std::string Problem;
  std::string ProposedType;
  std::vector<std::string> Alternatives;  // written as [] when empty
  std::string FieldRole;                  // "pk", "fk", "auto" or ""

  Json to_json() const;
  friend bool operator==(const ColumnAnalysis&, const ColumnAnalysis&) = default;
};

struct TypeAnalysisResult {
  std::string ModelID;
  std::string SourceSGBD;
  std::string TargetSGBD;
  std::int64_t TablesAnalyzed = 0;
  std::vector<std::string> TablesSkipped;  // written as null when empty
  std::int64_t CompatibilityPercentage = 100;
  std::int64_t CriticalCount = 0;
  std::int64_t WarningCount = 0;
  std::int64_t InfoCount = 0;
  std::vector<ColumnAnalysis> Columns;  // written as null when empty

  Json to_json() const;
};

namespace AnalysisCode {
inline constexpr std::string_view DriverUnavailable = "DRIVER_UNAVAILABLE";
inline constexpr std::string_view SourceConnectionFailed = "SOURCE_CONNECTION_FAILED";
inline constexpr std::string_view AnalysisTimeout = "ANALYSIS_TIMEOUT";
}  // namespace AnalysisCode

// A failure the callers answer by its code; find it with cvx::as<AnalysisError>(err). Its text is Message
// alone; Err, when present, is its cause.
struct AnalysisError {
  std::string Code;
  std::string Message;
  std::optional<Error> Err;

  std::string text() const { return Message; }
  std::string code() const { return Code; }
  const Error* unwrap() const { return Err ? &*Err : nullptr; }
};

// Made once and shared: it holds no mutable state, and each Analyze makes, connects and closes its own
// adapter, so any number of calls may run at once.
class TypeAnalysisService {
 public:
  TypeAnalysisService(DriverFactory driverFactory, logging::Logger logger);

  // Connects to the source, reads the selected tables one at a time (30 s each; a table that fails is
  // skipped with a WARN line) and judges their columns. The caller's context is looked at before each
  // table only. Errors: AnalysisError (DRIVER_UNAVAILABLE, SOURCE_CONNECTION_FAILED, ANALYSIS_TIMEOUT) or
  // the plain "creating driver for <type>: <cause>".
  Result<TypeAnalysisResult> Analyze(const Context& ctx, TypeAnalysisRequest req) const;

  // The path for sources other than HFSQL: one row per column of the read schemas.
  TypeAnalysisResult analyzeGeneric(const std::vector<driver::TableSchema>& schemas, std::vector<std::string> skipped,
                                    const TypeAnalysisRequest& req) const;

 private:
  TypeAnalysisResult analyzeHFSQL(const std::vector<driver::TableSchema>& schemas, std::vector<std::string> skipped,
                                  const TypeAnalysisRequest& req) const;

  DriverFactory driverFactory_;
  SchemaConverter converter_;
  logging::Logger logger_;
};

// A shared service; a logger without handler is replaced by the process's default logger.
std::shared_ptr<const TypeAnalysisService> NewTypeAnalysisService(DriverFactory driverFactory,
                                                                  logging::Logger logger = {});

// ---- the rules, each depending on its arguments alone ----

// The analyzer's destination name of an engine type name (exact); "MySQL" for any other text.
TargetDB mapSGBDToTargetDB(std::string_view sgbd);
// The label French texts show for an engine type name; other texts as they are.
std::string sgbdLabel(std::string_view sgbd);
bool isBooleanTinyInt(std::string_view type);

// The French problem text of an HFSQL category.
std::string describeProblem(std::string_view category, std::string_view sourceSGBD, std::string_view typeText);

// (first, first, second) of the first parenthesised group of a type text; (0, 0, 0) without one or when
// the first part is not an integer.
std::tuple<std::int64_t, std::int64_t, std::int64_t> parseTypeParameters(std::string_view type);
// A copy whose unknown length, precision and scale come from the type text's parameters.
driver::ColumnInfo enrichColumnInfo(const driver::ColumnInfo& col);
// Trimmed, lower-cased, cut before "(", without a leading "unsigned " or trailing " unsigned".
std::string normalizedSQLBaseType(std::string_view type);
// The SQL class of a completed column.
std::string classifySQLType(const driver::ColumnInfo& col);

struct Assessment {
  std::string Severity;
  std::string Problem;
};
Assessment assessSQLTypeCompatibility(std::string_view sourceSGBD, std::string_view targetSGBD,
                                      std::string_view sqlClass, std::string_view mappedType,
                                      const driver::ColumnInfo& col);

// Lower-cased members of the primary indexes; lower-cased source columns of the links.
std::set<std::string> buildPKSet(const analyzer::schema::HfsqlTable& table);
std::set<std::string> buildFKSet(const analyzer::schema::HfsqlTable& table);
std::string detectFieldRole(std::string_view columnName, const std::set<std::string>& pkSet,
                            const std::set<std::string>& fkSet, std::string_view category);
std::string detectDriverFieldRole(const driver::ColumnInfo& col);
bool isCamelCaseID(std::string_view name);
// The proposed type of a column with a field role.
std::string overrideProposedByRole(std::string_view role, const driver::ColumnInfo& col, std::string_view sqlClass,
                                   std::string_view target, std::string_view mappedType);

// 100 - ceil(100 * critical / total), at least 0; 100 when total is 0 or nothing is critical.
std::int64_t computeCompatibilityPercentage(std::int64_t critical, std::int64_t total);
std::int64_t countTotalColumns(const analyzer::schema::HfsqlSchema& schema);
std::int64_t countDriverColumns(const std::vector<driver::TableSchema>& schemas);

}  // namespace cvx::service
