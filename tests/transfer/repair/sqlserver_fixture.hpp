// The SQL Server repair destination over the scripted stand-in driver: its @p1/@p2 markers arrive as ?.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transfer/repair/odbc_fixture.hpp"
#include "transfer/repair/sqlserver/catalogue.hpp"

namespace cvx::transfer::sqlserver_test {

using repair_odbc_test::lines;
using repair_odbc_test::none;
using repair_odbc_test::one;
using repair_odbc_test::rows;
using repair_odbc_test::sent;
using sqlscript::Response;

// The first marker takes the schema and the second the table. An empty schema becomes NULL through
// NULLIF, so COALESCE falls back to the caller's default schema.
inline const std::string kObjectID =
    "SELECT t.object_id FROM sys.tables t JOIN sys.schemas s ON s.schema_id = t.schema_id WHERE s.name = "
    "COALESCE(NULLIF(?, N''), SCHEMA_NAME()) AND t.name = ?";
// Index id 0 is the heap and 1 the clustered index. A table has one or the other, so its rows are
// not counted again for each nonclustered index. SUM adds the partitions up and gives NULL when
// there are none.
inline const std::string kRowEstimate =
    "SELECT SUM(row_count) FROM sys.dm_db_partition_stats WHERE object_id = ? AND index_id IN (0, 1)";
// The select list is positional: columnRows must supply its 17 values in this same order.
inline const std::string kColumns = lines({
    "SELECT c.column_id, c.name, TYPE_NAME(c.system_type_id), TYPE_NAME(c.user_type_id), c.max_length, c.precision, "
    "c.scale,",
    "COALESCE(c.collation_name, N''), c.is_nullable, c.is_identity, c.is_computed, c.is_sparse, c.is_rowguidcol, "
    "c.is_filestream, c.is_column_set,",
    "COALESCE(dc.name, N''), dc.definition",
    "FROM sys.columns c LEFT JOIN sys.default_constraints dc ON dc.parent_object_id = c.object_id AND "
    "dc.parent_column_id = c.column_id",
    "WHERE c.object_id = ? ORDER BY c.column_id",
});
inline const std::string kCompressed =
    "SELECT DISTINCT index_id FROM sys.partitions WHERE object_id = ? AND data_compression > 0";
// One row comes back per index column, not per index. The sort puts key columns before included
// ones, and the keys in key order.
inline const std::string kIndexes = lines({
    "SELECT i.index_id, i.name, i.type, i.is_unique, i.is_primary_key, i.is_unique_constraint, i.is_disabled, "
    "i.is_hypothetical,",
    "COALESCE(i.filter_definition, N''), i.fill_factor, i.is_padded, i.ignore_dup_key, i.allow_row_locks, "
    "i.allow_page_locks, COALESCE(ds.type, N'FG'),",
    "c.name, ic.key_ordinal, ic.is_descending_key, ic.is_included_column",
    "FROM sys.indexes i",
    "JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id",
    "JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id",
    "LEFT JOIN sys.data_spaces ds ON ds.data_space_id = i.data_space_id",
    "WHERE i.object_id = ? AND i.index_id > 0 AND i.name IS NOT NULL",
    "ORDER BY i.index_id, ic.is_included_column, ic.key_ordinal, ic.index_column_id",
});
// Both markers take the same object id: the first half finds columns that refer to another table,
// the second those referred to. UNION removes a column found by both.
inline const std::string kForeignKeyColumns = lines({
    "SELECT c.name FROM sys.foreign_key_columns fk JOIN sys.columns c ON c.object_id = fk.parent_object_id AND "
    "c.column_id = fk.parent_column_id WHERE fk.parent_object_id = ?",
    "UNION SELECT c.name FROM sys.foreign_key_columns fk JOIN sys.columns c ON c.object_id = fk.referenced_object_id "
    "AND c.column_id = fk.referenced_column_id WHERE fk.referenced_object_id = ?",
});
inline const std::string kChecks = "SELECT definition FROM sys.check_constraints WHERE parent_object_id = ?";
inline const std::string kComputed = "SELECT definition FROM sys.computed_columns WHERE object_id = ?";
// The type list keeps views and functions, so a table's own CHECK or computed column does not show
// up here as a dependency.
inline const std::string kSchemaBound =
    "SELECT DISTINCT referenced_minor_id FROM sys.sql_expression_dependencies WHERE referenced_id = ? AND "
    "is_schema_bound_reference = 1 AND referenced_minor_id > 0 AND referencing_id <> referenced_id AND EXISTS "
    "(SELECT 1 FROM sys.objects o WHERE o.object_id = referencing_id AND o.type IN ('V', 'FN', 'IF', 'TF'))";
// The user_created test leaves out the statistics that SQL Server makes by itself.
inline const std::string kStatistics =
    "SELECT DISTINCT sc.column_id FROM sys.stats s JOIN sys.stats_columns sc ON sc.object_id = s.object_id AND "
    "sc.stats_id = s.stats_id WHERE s.object_id = ? AND s.user_created = 1";

// One row of the columns query.
struct col {
  std::int64_t id;
  std::string name;
  sql::Value systemType;
  std::string declaredType;
  std::int64_t maxLength = 0, precision = 0, scale = 0;
  std::string collation;
  bool nullable = true, identity = false, computed = false, sparse = false, rowguid = false, filestream = false,
       columnSet = false;
  std::string defaultName;
  // NULL stands for a column without a DEFAULT, as the LEFT JOIN gives it; the constraint's name
  // comes back as an empty string instead.
  sql::Value defaultDefinition = nullptr;
};
// Values are matched to the query by position, so a change to the select list of kColumns must be
// made here too.
inline Response columnRows(const std::vector<col>& cols) {
  std::vector<std::vector<sql::Value>> out;
  for (const auto& c : cols)
    out.push_back({c.id, c.name, c.systemType, c.declaredType, c.maxLength, c.precision, c.scale, c.collation,
                   c.nullable, c.identity, c.computed, c.sparse, c.rowguid, c.filestream, c.columnSet, c.defaultName,
                   c.defaultDefinition});
  return rows({"id", "name", "st", "ut", "ml", "p", "s", "coll", "n", "i", "c", "sp", "rg", "fs", "cs", "dn", "dd"},
              std::move(out));
}

// One row of the index-columns query; by default a plain nonclustered index on a filegroup.
struct idxcol {
  // Rows with the same id belong to one index: an index on (a, b) takes two idxcol, with
  // keyOrdinal 1 and 2.
  std::int64_t id;
  std::string name;
  std::string column;
  // In sys.indexes, type 1 is a clustered rowstore index and 2 a nonclustered one.
  std::int64_t type = 2;
  bool unique = false, primary = false, constraint = false, disabled = false, hypothetical = false;
  std::string filter;
  std::int64_t fillFactor = 0;
  bool padded = false, ignoreDupKey = false, rowLocks = true, pageLocks = true;
  std::string dataSpace = "FG";
  // An included column has no place in the key, so a row with included set should carry 0 here, as
  // the catalogue does.
  std::int64_t keyOrdinal = 1;
  bool desc = false, included = false;
};
// The 19 values follow the select list of kIndexes; the one-letter labels only give the row set
// its width.
inline Response indexRows(const std::vector<idxcol>& cols) {
  std::vector<std::vector<sql::Value>> out;
  for (const auto& c : cols)
    out.push_back({c.id, c.name, c.type, c.unique, c.primary, c.constraint, c.disabled, c.hypothetical, c.filter,
                   c.fillFactor, c.padded, c.ignoreDupKey, c.rowLocks, c.pageLocks, c.dataSpace, c.column, c.keyOrdinal,
                   c.desc, c.included});
  return rows({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s"},
              std::move(out));
}

// The AtName marker style goes with the queries above, which are matched in their translated form
// with ? markers.
class SQLServerDestinationTest
    : public repair_odbc_test::ScriptedDestinationTest<sqlServerDestination, driver::markerStyle::AtName> {
 protected:
  // Every catalogue query of a table with object id 42 answers with no rows.
  void scriptEmptyTable() {
    script->on(kObjectID, one(std::int64_t{42}));
    // A NULL estimate is what SUM gives over no partitions, so it differs from a count of zero.
    script->on(kRowEstimate, one(nullptr));
    script->on(kColumns, columnRows({}));
    script->on(kCompressed, none());
    script->on(kIndexes, indexRows({}));
    for (const auto& q : {kForeignKeyColumns, kChecks, kComputed, kSchemaBound, kStatistics}) script->on(q, none());
  }
};

// The facts must hold the SQL Server alternative, since get_if gives a null pointer for another
// one and it is dereferenced unchecked. The reference is good only while the extension object is
// still owned by someone.
inline const sqlServerFactsExt& extrasOf(const repairTableFacts& f) {
  return **std::get_if<std::shared_ptr<const sqlServerFactsExt>>(&f.engine);
}

}  // namespace cvx::transfer::sqlserver_test
