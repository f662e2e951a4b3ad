// The configuration document: saved models, connections and schedules carried between installations as
// JSON or YAML. Version 2 is the current shape; version 1 is the legacy one (no destination namespace, active
// schema, foreign keys or HFSQL paths). No record has a password field: a password key is refused on reading
// and the conversions leave every password empty.
//
// Every function here is safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text_type.hpp"
#include "domain/connection.hpp"
#include "domain/model.hpp"
#include "domain/schedule.hpp"

namespace cvx::configexport {

struct Format : TextType<Format> {
  using TextType::TextType;
  static constexpr std::string_view JSON = "json";
  static constexpr std::string_view YAML = "yaml";
};

struct ExportDestinationNamespace {
  std::string Mode;
  std::string Name;
  std::string CreatePolicy;
  std::string Origin;
};

struct ExportModelTable {
  std::string TableName;
  bool CreateTable = false;
  bool PreserveIndexes = false;
  std::int64_t SortOrder = 0;
};

struct ExportModelForeignKey {
  std::string Name;
  std::string TableName;  // child table
  std::vector<std::string> Columns;
  std::string ReferencedTable;
  std::vector<std::string> ReferencedColumns;
  std::string RelationType;
};

struct ExportModel {
  std::string ID;
  std::string Name;
  std::string SourceConnectionID;
  std::string DestConnectionID;
  std::int64_t MaxConcurrency = 0;
  std::int64_t BatchSize = 0;
  std::string ActiveSchemaID;                       // version 2 only
  ExportDestinationNamespace DestinationNamespace;  // version 2 only
  std::vector<ExportModelTable> Tables;
  // Version 2 only. Absent and present-but-empty differ: a legacy model may not carry the key at all.
  std::optional<std::vector<ExportModelForeignKey>> ForeignKeys;
};

struct ExportConnection {
  std::string ID;
  std::string Name;
  std::string SGBDType;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string DatabaseName;
  std::string HFSQLBasePath;      // version 2 only
  std::string HFSQLMode;          // version 2 only
  std::string HFSQLAnalysisPath;  // version 2 only
  std::int64_t PoolMaxIdle = 0;
  std::int64_t PoolMaxOpen = 0;
  std::int64_t PoolMaxLifetimeSec = 0;
  std::int64_t TimeoutSec = 0;
};

struct ExportSchedule {
  std::string ID;
  std::string ModelID;
  std::string CronExpression;
  bool Enabled = false;
};

struct ExportData {
  std::int64_t Version = 0;  // 1 or 2
  std::vector<ExportModel> Models;
  std::vector<ExportConnection> Connections;
  std::vector<ExportSchedule> Schedules;
};

// Containers nested deeper than this are refused by both readers before their walks recurse further.
inline constexpr int maxDocumentDepth = 64;

// The 40 keys that a JSON document may use, in any object.
const std::set<std::string, std::less<>>& canonicalExportKeys();

// "unsupported configuration format %q" for anything but "json" and "yaml".
Result<void> validateFormat(const Format& format);

// Writes the document: version 0 becomes 2; it must pass Validate. JSON is indented by two spaces with
// <, > and & escaped and no final line feed; YAML is block style indented by four. Keys in record order;
// version 1 leaves out the fields that version 2 introduced.
Result<std::string> Marshal(ExportData data, const Format& format);

// Reads a document of either version, refusing invalid UTF-8, unpaired surrogate escapes, unknown or
// duplicate keys, YAML aliases and merge keys, more than one value or document, version 2 fields in a
// version 1 document, and anything Validate refuses.
Result<ExportData> Unmarshal(std::string_view payload, const Format& format);

// "json" when the trimmed payload starts with { or [, else "yaml".
Format DetectFormat(std::string_view payload);

// The version and every record's own checks (not the uniqueness of ids nor the references between records).
Result<void> Validate(const ExportData& data);

// A validated connection without id, passwords, revision or times.
Result<domain::Connection> ConnectionFromExport(std::int64_t version, const ExportConnection& c);
// A model with its namespace (the legacy default for version 1), tables and foreign keys, checked.
Result<domain::TransferModel> ModelFromExport(std::int64_t version, const ExportModel& m);

ExportModel ModelToExport(const domain::TransferModel& m);
ExportConnection ConnectionToExport(const domain::Connection& c);
ExportSchedule ScheduleToExport(const domain::Schedule& s);

}  // namespace cvx::configexport
