// Internal: each record's keys in the order they are written, and the decoding of records from a parsed tree
// shared by the JSON and YAML readers.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/format.hpp"
#include "configexport/document.hpp"

namespace cvx::configexport::detail {

// Field flags: written unless empty, and left out of version 1 documents.
enum FieldFlag : unsigned { Always = 0, OmitEmpty = 1, V2Only = 2 };

template <class T, class R>
concept RecordOf = std::same_as<std::remove_const_t<T>, R>;

// visitFields(v, record) calls v(key, field, flags) for every key of the record, in record order.
template <class V>
void visitFields(V&& v, RecordOf<ExportDestinationNamespace> auto& r) {
  v("mode", r.Mode, Always);
  v("name", r.Name, OmitEmpty);
  v("create_policy", r.CreatePolicy, OmitEmpty);
  v("origin", r.Origin, Always);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportModelTable> auto& r) {
  v("table_name", r.TableName, Always);
  v("create_table", r.CreateTable, Always);
  v("preserve_indexes", r.PreserveIndexes, Always);
  v("sort_order", r.SortOrder, Always);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportModelForeignKey> auto& r) {
  v("name", r.Name, OmitEmpty);
  v("table_name", r.TableName, Always);
  v("columns", r.Columns, Always);
  v("referenced_table", r.ReferencedTable, Always);
  v("referenced_columns", r.ReferencedColumns, Always);
  v("relation_type", r.RelationType, Always);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportModel> auto& r) {
  v("id", r.ID, Always);
  v("name", r.Name, Always);
  v("source_connection_id", r.SourceConnectionID, Always);
  v("dest_connection_id", r.DestConnectionID, Always);
  v("max_concurrency", r.MaxConcurrency, Always);
  v("batch_size", r.BatchSize, Always);
  v("active_schema_id", r.ActiveSchemaID, OmitEmpty | V2Only);
  v("destination_namespace", r.DestinationNamespace, V2Only);
  v("tables", r.Tables, OmitEmpty);
  v("foreign_keys", r.ForeignKeys, OmitEmpty | V2Only);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportConnection> auto& r) {
  v("id", r.ID, Always);
  v("name", r.Name, Always);
  v("sgbd_type", r.SGBDType, Always);
  v("host", r.Host, Always);
  v("port", r.Port, OmitEmpty);
  v("username", r.Username, Always);
  v("database_name", r.DatabaseName, OmitEmpty);
  v("hfsql_base_path", r.HFSQLBasePath, OmitEmpty | V2Only);
  v("hfsql_mode", r.HFSQLMode, OmitEmpty | V2Only);
  v("hfsql_analysis_path", r.HFSQLAnalysisPath, OmitEmpty | V2Only);
  v("pool_max_idle", r.PoolMaxIdle, Always);
  v("pool_max_open", r.PoolMaxOpen, Always);
  v("pool_max_lifetime_sec", r.PoolMaxLifetimeSec, Always);
  v("timeout_sec", r.TimeoutSec, Always);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportSchedule> auto& r) {
  v("id", r.ID, Always);
  v("model_id", r.ModelID, Always);
  v("cron_expression", r.CronExpression, Always);
  v("enabled", r.Enabled, Always);
}

template <class V>
void visitFields(V&& v, RecordOf<ExportData> auto& r) {
  v("version", r.Version, Always);
  v("models", r.Models, OmitEmpty);
  v("connections", r.Connections, OmitEmpty);
  v("schedules", r.Schedules, OmitEmpty);
}

template <class T>
concept Record = requires(T& r) {
  visitFields([](const char*, auto&, unsigned) {}, r);
};

template <class T>
bool isEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (requires { v.has_value(); }) return !v.has_value() || v->empty();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

// Whether a field is written for the given document version.
template <class T>
bool writesField(const T& value, unsigned flags, std::int64_t version) {
  if ((flags & V2Only) && version == 1) return false;
  if ((flags & OmitEmpty) && isEmptyValue(value)) return false;
  return true;
}

// Decodes records from a parsed tree. The adapter A gives, for its node type N:
//   isNull(n), isMapping(n), isSequence(n),
//   forEachMember(n, f) calling f(key, child) -> Result<void> in document order,
//   forEachItem(n, f) calling f(child) -> Result<void>,
//   readText(n, out, where), readInteger(n, out, where), readBoolean(n, out, where) -> Result<void>,
//   where(n, path) -> the position for error texts.
// Every key must name a field of the receiving record; null leaves a field empty.
template <class A>
class RecordDecoder {
 public:
  using Node = typename A::Node;
  explicit RecordDecoder(const A& a) : a_(a) {}

  template <Record R>
  Result<void> decode(const Node& n, R& out, const std::string& path) const {
    if (a_.isNull(n)) return {};
    if (!a_.isMapping(n)) return fail(cvx::sprintf("%s: expected a mapping of keys", a_.where(n, path)));
    return a_.forEachMember(n, [&](const std::string& key, const Node& child) -> Result<void> {
      bool found = false;
      Result<void> r;
      visitFields(
          [&](const char* k, auto& field, unsigned) {
            if (found || key != k) return;
            found = true;
            r = decode(child, field, path + "." + key);
          },
          out);
      if (!found) return fail(cvx::sprintf("%s: unknown field %q", a_.where(n, path), key));
      return r;
    });
  }

  Result<void> decode(const Node& n, std::string& out, const std::string& path) const {
    if (a_.isNull(n)) return {};
    return a_.readText(n, out, a_.where(n, path));
  }
  Result<void> decode(const Node& n, std::int64_t& out, const std::string& path) const {
    if (a_.isNull(n)) return {};
    return a_.readInteger(n, out, a_.where(n, path));
  }
  Result<void> decode(const Node& n, bool& out, const std::string& path) const {
    if (a_.isNull(n)) return {};
    return a_.readBoolean(n, out, a_.where(n, path));
  }

  template <class T>
  Result<void> decode(const Node& n, std::vector<T>& out, const std::string& path) const {
    out.clear();
    if (a_.isNull(n)) return {};
    if (!a_.isSequence(n)) return fail(cvx::sprintf("%s: expected a list", a_.where(n, path)));
    return a_.forEachItem(n, [&](const Node& item) -> Result<void> {
      T v{};
      auto r = decode(item, v, path + "[" + std::to_string(out.size()) + "]");
      if (!r) return r;
      out.push_back(std::move(v));
      return {};
    });
  }

  template <class T>
  Result<void> decode(const Node& n, std::optional<std::vector<T>>& out, const std::string& path) const {
    out.reset();
    if (a_.isNull(n)) return {};
    std::vector<T> v;
    auto r = decode(n, v, path);
    if (!r) return r;
    out = std::move(v);
    return {};
  }

 private:
  const A& a_;
};

}  // namespace cvx::configexport::detail
