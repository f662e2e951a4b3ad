// The structure of an HFSQL database as the assistant server reads it over ODBC, and what it makes of it:
// foreign keys guessed from table and column names, and the analyzer's schema.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "analyzer/schema/schema.hpp"

namespace cvx::mcp::convert {

struct ColumnMeta {
  std::string Name;
  std::string DataType;  // an HFSQL type name
  bool IsNullable = false;
  bool IsPrimaryKey = false;
  int MaxLength = 0;
  int Precision = 0;
  int Scale = 0;
  bool HasDefault = false;
};

struct IndexMeta {
  std::string Name;
  std::vector<std::string> Columns;
  bool IsUnique = false;
  bool IsPrimary = false;
};

struct ForeignKeyMeta {
  std::string SourceColumn;
  std::string ReferencedTable;
  std::string ReferencedColumn;
  std::string Origin;  // "inferred" for a guessed key
  double Confidence = 0;
};

struct TableMeta {
  std::string Name;
  std::vector<ColumnMeta> Columns;
  std::vector<IndexMeta> Indexes;
  std::vector<ForeignKeyMeta> ForeignKeys;
};

inline constexpr std::string_view OriginInferred = "inferred";
inline constexpr double InferredConfidence = 0.85;

// Appends to each table the foreign keys its column names suggest, after the keys it has, in column order.
// A column is linked to the one table one of its name's candidates designates, to that table's id column,
// when both columns have the same type.
void InferForeignKeys(std::vector<TableMeta>& tables);

// The analyzer's schema of the tables; a fresh one at each call.
analyzer::schema::HfsqlSchema ToHfsqlSchema(const std::vector<TableMeta>& tables);

// ---- the rules InferForeignKeys is made of ----

// The name's Unicode letters and decimal digits, trimmed and lower-cased: Client_ID and clientid share one.
std::string identifierKey(std::string_view name);
// The column is named like the table's own key: id, id<table> or <table>id.
bool isLikelyOwnPrimaryKey(std::string_view table, std::string_view column);
// The keys a column may use to name the table: its key and its singular form (Categories: categories,
// category; Clients: clients, client).
std::vector<std::string> identifierVariants(std::string_view table);
// The table keys a column name points at: after a prefix fk_ or ID (followed by an upper-case letter),
// then before a suffix _id or Id/ID; at most two, in that order.
std::vector<std::string> foreignKeyTargetCandidates(std::string_view column);
// The table's id column: its one primary-key column, else the first named like its own key; else empty.
std::string primaryColumn(const TableMeta& table);
// "integer", "string" or the trimmed lower-case type.
std::string normalizeType(std::string_view type);
bool compatibleTypes(std::string_view a, std::string_view b);

}  // namespace cvx::mcp::convert
