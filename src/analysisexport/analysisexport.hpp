// HFSQL analysis exports read for their keys (Parse), and those keys planned as index hints on the model's
// source tables (Plan), with a summary in French of what will be created, what is already covered and
// what cannot be applied. Neither touches a database nor keeps state between calls.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"

namespace cvx::analysisexport {

// Larger exports are refused before any reading.
inline constexpr std::size_t MaxExportBytes = 5u * 1024 * 1024;

inline constexpr std::string_view CodeTooLarge = "ANALYSIS_EXPORT_TOO_LARGE";
inline constexpr std::string_view CodeEmpty = "ANALYSIS_EXPORT_EMPTY";
inline constexpr std::string_view CodeInvalid = "INVALID_ANALYSIS_EXPORT";

// The only error of Parse, carried as a typed cvx::Error (cvx::as<analysisexport::Error>); its text is
// Message and its code is Code.
struct Error {
  std::string Code;
  std::string Message;  // French

  std::string text() const { return Message; }
  std::string code() const { return Code; }
};

struct Column {
  std::string Name;  // without surrounding blanks
  std::string Type;  // the HFSQL type name as written
  bool SimpleKey = false;
  bool CompositeKey = false;
  std::string KeyType;    // "UNIQUE" and "PRIMAIRE" count; any other word is a plain index
  bool LongType = false;  // memo, binary or image: cannot be indexed
};

struct CompositeKey {
  std::string Name;  // without surrounding blanks
  std::vector<std::string> Members;
  std::string KeyType;
};

struct Table {
  std::string Name;  // the first spelling met, without surrounding blanks
  std::vector<Column> Columns;
  std::vector<CompositeKey> CompositeKeys;
};

struct Export {
  std::string Format;         // "json" or "csv"
  std::vector<Table> Tables;  // in order of first appearance, merged by name ignoring case
  bool HasComposition = false;
};

// The export in `content`; `fileName` (may be empty) lets the analyzer pick the format by extension.
Result<Export> Parse(std::string_view content, std::string_view fileName);

struct KeyRef {
  std::string Table;
  std::string Column;
  std::vector<std::string> Columns;  // keys on several columns only
  bool Unique = false;
  std::string Reason;

  json::Json to_json() const;
  friend bool operator==(const KeyRef&, const KeyRef&) = default;
};

struct CompositeTable {
  std::string Table;
  std::vector<std::string> Columns;

  json::Json to_json() const;
  friend bool operator==(const CompositeTable&, const CompositeTable&) = default;
};

struct Counts {
  int ToCreate = 0;
  int UniqueToCreate = 0;
  int CompositeToCreate = 0;
  int PrimaryToComplete = 0;
  int PrimaryConflicts = 0;
  int AlreadyCovered = 0;
  int SkippedLong = 0;
  int CompositeColumns = 0;
  int UnknownTables = 0;
  int UnknownColumns = 0;

  json::Json to_json() const;
  friend bool operator==(const Counts&, const Counts&) = default;
};

struct Summary {
  std::string Format;
  int TablesInFile = 0;
  int TablesMatched = 0;
  bool HasComposition = false;
  std::vector<KeyRef> ToCreate;
  std::vector<KeyRef> UniqueToCreate;
  std::vector<KeyRef> CompositeToCreate;
  std::vector<KeyRef> PrimaryToComplete;
  std::vector<KeyRef> PrimaryConflicts;
  std::vector<KeyRef> AlreadyCovered;
  std::vector<KeyRef> SkippedLong;
  std::vector<CompositeTable> Composite;
  std::vector<std::string> UnknownTables;
  std::vector<KeyRef> UnknownColumns;
  std::vector<std::string> TablesNotInFile;
  std::vector<std::string> Warnings;
  analysisexport::Counts Counts;

  json::Json to_json() const;
};

struct PlanResult {
  std::vector<domain::IndexHint> Hints;  // the hints to keep
  analysisexport::Summary Summary;
};

// The export's keys planned on `sources` (null entries are skipped) with the index-hint rules of their
// default engine. Never fails: what cannot be applied is listed in the summary.
PlanResult Plan(const Export& file, std::span<const driver::TableSchema* const> sources);

}  // namespace cvx::analysisexport
