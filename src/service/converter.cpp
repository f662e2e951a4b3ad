/*
 * Turns driver table descriptions into the records the HFSQL analysis works on, each helper
 * converting one column, index or foreign key, so that Convert only walks the optional lists and
 * skips the absent ones.
 */
#include "service/converter.hpp"

#include <string>
#include <vector>

namespace cvx::service {

namespace {

namespace as = analyzer::schema;

// An absent or empty list gives an empty name, which buildFKSet later passes over.
std::string firstColumn(const std::optional<std::vector<std::string>>& names) {
  return names && !names->empty() ? names->front() : std::string();
}

as::HfsqlColumn convertColumn(const driver::ColumnInfo& c) {
  as::HfsqlColumn out;
  out.Name = c.Name;
  out.Type = c.DataType;
  if (c.IsNullable) out.Nullable = true;
  return out;
}

as::HfsqlIndex convertIndex(const driver::IndexInfo& idx) {
  as::HfsqlIndex out;
  out.Name = idx.Name;
  // An index without a column list keeps its flags but has no members, so a primary one adds
  // nothing to buildPKSet.
  if (idx.Columns) out.Columns = *idx.Columns;
  out.Primary = idx.IsPrimary;
  out.Unique = idx.IsUnique;
  return out;
}

as::HfsqlLink convertLink(const std::string& table, const driver::ForeignKeyInfo& fk) {
  as::HfsqlLink out;
  out.Name = fk.Name;
  out.FromTable = table;
  // A composite key (a, b) referencing (x, y) is reduced to a pointing at x.
  out.FromColumn = firstColumn(fk.Columns);
  out.ToTable = fk.ReferencedTable;
  out.ToColumn = firstColumn(fk.ReferencedColumns);
  out.Implicit = fk.Origin == driver::ForeignKeyOrigin::Inferred;
  return out;
}

}  // namespace

as::HfsqlSchema SchemaConverter::Convert(std::span<const driver::TableSchema> tables) const {
  as::HfsqlSchema out;
  out.Tables.reserve(tables.size());
  for (const driver::TableSchema& t : tables) {
    as::HfsqlTable table;
    table.Name = t.Name;
    if (t.Columns) {
      for (const auto& c : *t.Columns) table.Columns.push_back(convertColumn(c));
    }
    if (t.Indexes) {
      for (const auto& idx : *t.Indexes) table.Indexes.push_back(convertIndex(idx));
    }
    if (t.ForeignKeys) {
      for (const auto& fk : *t.ForeignKeys) table.Links.push_back(convertLink(t.Name, fk));
    }
    out.Tables.push_back(std::move(table));
  }
  return out;
}

}  // namespace cvx::service
