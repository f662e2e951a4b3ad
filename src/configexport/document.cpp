/*
 * Converts between export documents, their text in JSON or YAML, and the domain records. Marshal
 * validates and then writes; Unmarshal checks the raw text, decodes it and then validates, so both
 * directions enforce the same rules. Validate does much of its work by running the import
 * conversions and discarding their results, which means a rule added to a conversion also applies
 * to reading and writing. The document version is passed along because it decides which fields are
 * allowed and which defaults are filled in.
 */
#include "configexport/document.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "configexport/detail/readers.hpp"
#include "domain/validate.hpp"

namespace cvx::configexport {

// One flat set for the whole document, so a key such as "name" appears once though several records
// use it, and membership does not say which record a key belongs to. A field added to visitFields
// needs its key here too. std::less<> allows lookup by string_view without building a string.
const std::set<std::string, std::less<>>& canonicalExportKeys() {
  // clang-format off
  static const std::set<std::string, std::less<>> keys = {
      "version", "models", "connections", "schedules",
      "id", "name", "source_connection_id", "dest_connection_id", "max_concurrency", "batch_size",
      "active_schema_id", "destination_namespace", "tables", "foreign_keys",
      "mode", "create_policy", "origin",
      "table_name", "create_table", "preserve_indexes", "sort_order",
      "columns", "referenced_table", "referenced_columns", "relation_type",
      "sgbd_type", "host", "port", "username", "database_name", "hfsql_base_path", "hfsql_mode",
      "hfsql_analysis_path", "pool_max_idle", "pool_max_open", "pool_max_lifetime_sec", "timeout_sec",
      "model_id", "cron_expression", "enabled",
  };
  // clang-format on
  return keys;
}

Result<void> validateFormat(const Format& format) {
  if (format == Format::JSON || format == Format::YAML) return {};
  return fail(cvx::sprintf("unsupported configuration format %q", format.str()));
}

// data is taken by value, so filling in the version leaves the caller's copy alone.
Result<std::string> Marshal(ExportData data, const Format& format) {
  CVX_TRY(validateFormat(format));
  // This has to come before Validate, which refuses version 0.
  if (data.Version == 0) data.Version = 2;
  CVX_TRY(Validate(data));
  if (format == Format::JSON) return detail::writeJSON(data);
  return detail::writeYAML(data);
}

Result<ExportData> Unmarshal(std::string_view payload, const Format& format) {
  CVX_TRY(validateFormat(format));
  if (!unicode::valid_utf8(payload)) return fail("configuration payload contains invalid UTF-8");
  ExportData data;
  if (format == Format::JSON) {
    // The two text checks run before decoding because a decoded record no longer shows a repeated
    // key or how a string was escaped.
    CVX_TRY(detail::validateJSONSurrogatePairs(payload));
    CVX_TRY(detail::rejectDuplicateJSONKeys(payload));
    data = CVX_TRY(detail::decodeJSON(payload));
    // This waits for decoding, which supplies the version. Validate cannot replace it:
    // "hfsql_mode": "" decodes to the same empty string as an absent key, so only the text shows
    // that the key was there.
    if (data.Version == 1) CVX_TRY(detail::rejectLegacyCurrentFieldsJSON(payload));
  } else {
    data = CVX_TRY(detail::readYAML(payload));
  }
  CVX_TRY(Validate(data));
  return data;
}

Format DetectFormat(std::string_view payload) {
  std::string_view trimmed = unicode::trim_space(payload);
  // Only the first character after white space is looked at. A YAML document in flow style that
  // opens with a brace is therefore taken as JSON, and an empty payload as YAML.
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) return Format(Format::JSON);
  return Format(Format::YAML);
}

Result<void> Validate(const ExportData& data) {
  // The version is settled first because both conversions below branch on it.
  if (data.Version != 1 && data.Version != 2) return fail("missing or invalid version field");
  for (size_t i = 0; i < data.Connections.size(); ++i) {
    const ExportConnection& c = data.Connections[i];
    // Only the success of the conversion matters here. The first failure ends the check, and its
    // position counts from 0, so the second connection is reported as connection[1].
    if (auto r = ConnectionFromExport(data.Version, c); !r) {
      return fail(cvx::errorf("connection[%d] %q: %w", i, c.Name, r.error()));
    }
  }
  for (size_t i = 0; i < data.Models.size(); ++i) {
    const ExportModel& m = data.Models[i];
    if (m.Name.empty()) return fail(cvx::sprintf("model[%d]: name is required", i));
    if (auto r = ModelFromExport(data.Version, m); !r) {
      return fail(cvx::errorf("model[%d] %q: %w", i, m.Name, r.error()));
    }
  }
  for (size_t i = 0; i < data.Schedules.size(); ++i) {
    const ExportSchedule& s = data.Schedules[i];
    if (s.CronExpression.empty()) return fail(cvx::sprintf("schedule[%d]: cron_expression is required", i));
    if (s.ModelID.empty()) return fail(cvx::sprintf("schedule[%d]: model_id is required", i));
  }
  return {};
}

Result<domain::Connection> ConnectionFromExport(std::int64_t version, const ExportConnection& c) {
  if (version == 1) {
    // A version 1 document has no place for these fields, so a value in one is refused rather than
    // dropped.
    if (!c.HFSQLBasePath.empty() || !c.HFSQLMode.empty() || !c.HFSQLAnalysisPath.empty()) {
      return fail("legacy export contains fields introduced in export version 2");
    }
  } else if (version != 2) {
    return fail(cvx::sprintf("unsupported export version %d", version));
  }
  // The ID is not copied, so conn.ID keeps its default; a caller that needs the exported ID takes
  // it from c.
  domain::Connection conn;
  conn.Name = c.Name;
  conn.SGBDType = c.SGBDType;
  conn.Host = c.Host;
  conn.Port = c.Port;
  conn.Username = c.Username;
  conn.DatabaseName = c.DatabaseName;
  conn.HFSQLBasePath = c.HFSQLBasePath;
  conn.HFSQLMode = c.HFSQLMode;
  conn.HFSQLAnalysisPath = c.HFSQLAnalysisPath;
  conn.PoolMaxIdle = c.PoolMaxIdle;
  conn.PoolMaxOpen = c.PoolMaxOpen;
  // The number of seconds is copied as it is, and ConnectionToExport copies it back the same way.
  conn.PoolMaxLifetime = c.PoolMaxLifetimeSec;
  conn.TimeoutSec = c.TimeoutSec;
  CVX_TRY(conn.Validate());
  return conn;
}

Result<domain::TransferModel> ModelFromExport(std::int64_t version, const ExportModel& m) {
  domain::DestinationNamespace ns;
  if (version == 1) {
    const ExportDestinationNamespace& d = m.DestinationNamespace;
    bool namespaceSet = !d.Mode.empty() || !d.Name.empty() || !d.CreatePolicy.empty() || !d.Origin.empty();
    // has_value makes even an empty foreign_keys list count as present: [] decodes to a set
    // optional, null or an absent key to an unset one.
    if (!m.ActiveSchemaID.empty() || namespaceSet || m.ForeignKeys.has_value()) {
      return fail("legacy model contains fields introduced in export version 2");
    }
    // Version 1 carries no namespace, so these fixed values stand in for it. They go through the
    // same ns.Validate as values read from version 2.
    ns.Mode = domain::DestinationNamespaceMode::Default;
    ns.CreatePolicy = domain::DestinationNamespaceCreatePolicy::RequireExisting;
    ns.Origin = domain::DestinationNamespaceOrigin::LegacyMigration;
  } else if (version == 2) {
    ns.Mode = m.DestinationNamespace.Mode;
    ns.Name = m.DestinationNamespace.Name;
    ns.CreatePolicy = m.DestinationNamespace.CreatePolicy;
    ns.Origin = m.DestinationNamespace.Origin;
  } else {
    return fail(cvx::sprintf("unsupported export version %d", version));
  }
  if (auto r = ns.Validate(); !r) return fail(cvx::errorf("destination namespace: %w", r.error()));

  std::vector<domain::ModelTable> tables;
  tables.reserve(m.Tables.size());
  for (const ExportModelTable& t : m.Tables) {
    domain::ModelTable mt;
    mt.TableName = t.TableName;
    mt.CreateTable = t.CreateTable;
    mt.PreserveIndexes = t.PreserveIndexes;
    mt.SortOrder = t.SortOrder;
    tables.push_back(std::move(mt));
  }
  std::vector<domain::ModelForeignKey> foreignKeys;
  // An absent list and an empty one both end as an empty foreignKeys.
  if (m.ForeignKeys) {
    for (const ExportModelForeignKey& fk : *m.ForeignKeys) {
      domain::ModelForeignKey k;
      k.Name = fk.Name;
      k.TableName = fk.TableName;
      k.Columns = fk.Columns;
      k.ReferencedTable = fk.ReferencedTable;
      k.ReferencedColumns = fk.ReferencedColumns;
      k.RelationType = fk.RelationType;
      foreignKeys.push_back(std::move(k));
    }
  }

  domain::TransferModel model;
  model.ID = m.ID;
  model.Name = m.Name;
  model.SourceConnectionID = m.SourceConnectionID;
  model.DestConnectionID = m.DestConnectionID;
  model.MaxConcurrency = m.MaxConcurrency;
  model.BatchSize = m.BatchSize;
  model.ActiveSchemaID = m.ActiveSchemaID;
  model.DestinationNamespace = std::move(ns);
  model.Tables = std::move(tables);
  model.ForeignKeys = std::move(foreignKeys);
  // The check reads the lists through model because the locals have been moved from. Dereferencing
  // Tables is valid since it was assigned just above, even when the list is empty.
  if (auto r = domain::ValidateModelForeignKeys(model.ForeignKeys, *model.Tables); !r) {
    return fail(cvx::errorf("foreign keys: %w", r.error()));
  }
  return model;
}

ExportModel ModelToExport(const domain::TransferModel& m) {
  ExportModel e;
  e.ID = m.ID;
  e.Name = m.Name;
  e.SourceConnectionID = m.SourceConnectionID;
  e.DestConnectionID = m.DestConnectionID;
  e.MaxConcurrency = m.MaxConcurrency;
  e.BatchSize = m.BatchSize;
  e.ActiveSchemaID = m.ActiveSchemaID;
  e.DestinationNamespace.Mode = m.DestinationNamespace.Mode.str();
  e.DestinationNamespace.Name = m.DestinationNamespace.Name;
  e.DestinationNamespace.CreatePolicy = m.DestinationNamespace.CreatePolicy.str();
  e.DestinationNamespace.Origin = m.DestinationNamespace.Origin.str();
  if (m.Tables) {
    for (const domain::ModelTable& t : *m.Tables) {
      // The braces fill ExportModelTable by position, so this order must follow the struct's field
      // order; the foreign keys below and ScheduleToExport depend on theirs in the same way.
      e.Tables.push_back({t.TableName, t.CreateTable, t.PreserveIndexes, t.SortOrder});
    }
  }
  // A model without foreign keys carries no list at all, as a legacy model would.
  if (!m.ForeignKeys.empty()) {
    // The optional has to be set before push_back can go through it.
    e.ForeignKeys.emplace();
    for (const domain::ModelForeignKey& k : m.ForeignKeys) {
      // The domain's column lists may be absent while the export record holds plain vectors, so an
      // absent list is written as an empty one and comes back from an import as present but empty.
      e.ForeignKeys->push_back({k.Name, k.TableName, k.Columns.value_or(std::vector<std::string>{}), k.ReferencedTable,
                                k.ReferencedColumns.value_or(std::vector<std::string>{}), k.RelationType});
    }
  }
  return e;
}

// No validation happens here; Marshal validates the assembled document. Unlike the import
// direction, this one carries the ID, which models refer to in their source and destination
// connection fields.
ExportConnection ConnectionToExport(const domain::Connection& c) {
  ExportConnection e;
  e.ID = c.ID;
  e.Name = c.Name;
  e.SGBDType = c.SGBDType.str();
  e.Host = c.Host;
  e.Port = c.Port;
  e.Username = c.Username;
  e.DatabaseName = c.DatabaseName;
  e.HFSQLBasePath = c.HFSQLBasePath;
  e.HFSQLMode = c.HFSQLMode;
  e.HFSQLAnalysisPath = c.HFSQLAnalysisPath;
  e.PoolMaxIdle = c.PoolMaxIdle;
  e.PoolMaxOpen = c.PoolMaxOpen;
  e.PoolMaxLifetimeSec = c.PoolMaxLifetime;
  e.TimeoutSec = c.TimeoutSec;
  return e;
}

ExportSchedule ScheduleToExport(const domain::Schedule& s) {
  return ExportSchedule{s.ID, s.ModelID, s.CronExpression, s.Enabled};
}

}  // namespace cvx::configexport
