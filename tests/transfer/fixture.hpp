// Small builders for the transfer-schema rule tests: columns, indexes, tables and hints.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/transfer_schema.hpp"
#include "driver/driver.hpp"

namespace cvx::transfer::fixture {

// Builds the schema values the rule tests feed in, so that a case states only what differs from a
// plain nullable int column. Cols are written positionally in field order and turned into driver
// columns one by one while a table is put together; indexes are built apart and passed in whole.
// Nothing is checked or derived, so contradictory input goes through as written.
struct Col {
  const char* name;
  const char* type = "int";
  const char* kind = "int64";
  bool key = false;
  bool identity = false;
  bool nullable = true;
  std::int64_t length = 0;
};

// The flags are copied independently: {"id", "int", "int64", true} gives a primary key that is
// still nullable unless nullable is passed as false too.
inline driver::ColumnInfo Column(const Col& c) {
  driver::ColumnInfo out;
  out.Name = c.name;
  out.DataType = c.type;
  out.GoType = c.kind;
  out.IsPrimaryKey = c.key;
  out.IsAutoIncr = c.identity;
  out.IsNullable = c.nullable;
  out.MaxLength = c.length;
  return out;
}

// A primary index is not made unique by itself; pass both flags when a rule looks at both.
inline driver::IndexInfo Index(const char* name, std::vector<std::string> columns, bool unique = false,
                               bool primary = false) {
  driver::IndexInfo i;
  i.Name = name;
  i.Columns = std::move(columns);
  i.IsUnique = unique;
  i.IsPrimary = primary;
  return i;
}

inline driver::TableSchema Table(const char* name, std::vector<Col> cols, std::vector<driver::IndexInfo> indexes = {},
                                 bool inferred = false) {
  driver::TableSchema t;
  t.Name = name;
  std::vector<driver::ColumnInfo> columns;
  for (const Col& c : cols) columns.push_back(Column(c));
  t.Columns = std::move(columns);
  t.Indexes = std::move(indexes);
  t.PrimaryKeyInferred = inferred;
  return t;
}

// Fills the Columns list and leaves ColumnName at its default; HintOn does the reverse, so the two
// cover both ways a hint can name its columns.
inline domain::IndexHint Hint(const char* table, std::vector<std::string> columns, bool unique = false,
                              bool primary = false) {
  domain::IndexHint h;
  h.TableName = table;
  h.Columns = std::move(columns);
  h.Unique = unique;
  h.Primary = primary;
  return h;
}

inline domain::IndexHint HintOn(const char* table, const char* column, bool unique = false, bool primary = false) {
  domain::IndexHint h;
  h.TableName = table;
  h.ColumnName = column;
  h.Unique = unique;
  h.Primary = primary;
  return h;
}

}  // namespace cvx::transfer::fixture
