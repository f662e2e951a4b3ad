// The per-table preflight report: for each source table the destination CREATE TABLE, a comparison of each
// source column (mapped to the destination type) with the column the destination table already has, the
// findings that follow and the verdict they set; and the foreign-key suggestions of the source schemas.
// Pure computation: no database access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/text_type.hpp"
#include "base/time.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "target/target.hpp"

namespace cvx::assurance {

using json::Json;

struct Verdict : TextType<Verdict> {
  using TextType::TextType;
  static constexpr std::string_view Ready = "ready";
  static constexpr std::string_view Warning = "warning";
  static constexpr std::string_view Blocked = "blocked";
};

struct Severity : TextType<Severity> {
  using TextType::TextType;
  static constexpr std::string_view Blocker = "blocker";
  static constexpr std::string_view Warning = "warning";
};

struct TableStatus : TextType<TableStatus> {
  using TextType::TextType;
  static constexpr std::string_view Compatible = "compatible";  // the table exists and every column fits
  static constexpr std::string_view Different = "different";    // some column is missing or incompatible
  static constexpr std::string_view Create = "create";          // the destination has no such table
};

struct DiffStatus : TextType<DiffStatus> {
  using TextType::TextType;
  static constexpr std::string_view Compatible = "compatible";
  static constexpr std::string_view Different = "different";
  static constexpr std::string_view MissingOnTarget = "missing_on_target";
};

struct ColumnDiff {
  std::string Name;        // source column
  std::string SourceType;  // as the source adapter reported it
  std::string TargetType;  // the destination column's type, else the mapped type
  DiffStatus Status;
  Json to_json() const;
};

struct TableReport {
  std::string Name;  // source table
  TableStatus Status;
  std::vector<ColumnDiff> Columns;  // one per source column, in schema order
  std::string DDL;                  // the generated CREATE TABLE
  std::optional<std::int64_t> SourceRows;
  std::optional<std::int64_t> TargetRows;
  Json to_json() const;
};

struct Finding {
  assurance::Severity Severity;
  std::string Code;
  std::string Message;  // French
  std::string Table;
  std::string Column;
  Json to_json() const;
};

struct ForeignKeySuggestion {
  std::string Name;
  std::string TableName;
  std::optional<std::vector<std::string>> Columns;
  std::string ReferencedTable;
  std::optional<std::vector<std::string>> ReferencedColumns;
  std::string Origin;  // driver::ForeignKeyOrigin
  double Confidence = 0;
  std::string RelationType;
  Json to_json() const;
};

struct OrphanCheck {
  std::string TableName;
  std::string Column;
  std::string ReferencedTable;
  std::int64_t OrphanRows = 0;
  Json to_json() const;
};

struct PreflightStep {
  std::string Phase;
  std::string Table;
  std::string Column;
  std::int64_t DurationMs = 0;
  Json to_json() const;
};

struct PreflightDiagnostics {
  std::int64_t DurationMs = 0;
  std::map<std::string, std::int64_t> PhasesMs;
  std::vector<PreflightStep> SlowestSteps;
  Json to_json() const;
};

struct PreflightReport {
  Instant GeneratedAt{};
  assurance::Verdict Verdict{assurance::Verdict::Ready};
  std::vector<TableReport> Tables;
  std::vector<Finding> Findings;  // written as null when empty
  std::optional<std::vector<ForeignKeySuggestion>> ForeignKeySuggestions;
  std::optional<std::vector<OrphanCheck>> OrphanChecks;
  std::optional<PreflightDiagnostics> Diagnostics;

  // The one way to add a finding: appends it; a blocker makes the verdict "blocked", a warning makes a
  // "ready" verdict "warning". A blocked report stays blocked.
  void addFinding(Finding f);

  Json to_json() const;
};

// Builds the report of `sources` (null entries skipped) against the destination tables, keyed by
// lower-cased table name, on engine `sgbd`. `destination` may be null: then no table gets a DDL and each
// gets "ddl_generation_failed". `createTables` true: the transfer drops and recreates each destination
// table; false: it appends to existing ones. `clock` gives generated_at (the system clock when empty).
PreflightReport BuildPreflight(std::span<const driver::TableSchema* const> sources,
                               const std::map<std::string, driver::TableSchema>& destinationTables,
                               const domain::SGBDType& sgbd, const target::ResolvedDestination* destination,
                               bool createTables, const std::function<Instant()>& clock = {});

// The declared and inferred foreign keys of the tables as suggestions. Changes its input: the keys that
// the column names imply are added to the schemas. A key whose single column refers to itself is left
// out; catalogue keys of confidence 0 get 1; an empty relation is "many_to_one".
std::vector<ForeignKeySuggestion> SuggestForeignKeys(std::span<driver::TableSchema* const> sources);

// Helpers of the comparison.
// Trimmed, lower-cased, inner white-space runs as one blank.
std::string normalizeTypeToken(std::string_view type);
// The family of a type (boolean, integer, float, decimal, text, longtext, binary, date, time, timestamp,
// uuid, json), else the text before its first "(".
std::string typeFamily(std::string_view type);
// Equal normalised texts, or the same non-empty family.
bool typesCompatible(std::string_view mappedType, std::string_view targetType);
// The key's single column refers to itself (table and column names compared ignoring case).
bool isSelfReferentialForeignKey(std::string_view tableName, const driver::ForeignKeyInfo& fk);

}  // namespace cvx::assurance
