// CREATE TABLE statements for a destination engine, written from the introspected columns with this
// tool's own type maps and quoting.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/convert/meta.hpp"

namespace cvx::mcp::tools {

// The comma-separated names, trimmed, without empty pieces, in lower case.
std::set<std::string> parseTableList(std::string_view text);

// The tables whose lower-case name is in the set, in their order; every table when the set is empty.
std::vector<convert::TableMeta> filterTables(const std::vector<convert::TableMeta>& tables,
                                             const std::set<std::string>& names);

// The name quoted for the engine key ("mysql" and "mariadb": backticks, "sql server": brackets, any other:
// double quotes), with a closing quote character inside doubled.
std::string QuoteName(std::string_view engine, std::string_view name);

// One statement, a column a line; indexes and foreign keys are not written.
std::string generateCreateTable(std::string_view engine, std::string_view table,
                                const std::vector<convert::ColumnMeta>& columns,
                                const std::vector<convert::IndexMeta>& indexes,
                                const std::vector<convert::ForeignKeyMeta>& foreignKeys);

// The destination type of the column's HFSQL type, length, precision and scale for the engine key, by the
// backend's own DDL mapping; any key but "mysql", "mariadb", "sql server" and "oracle" takes PostgreSQL's. A
// type no rule maps takes the engine's unbounded text.
std::string mapType(std::string_view engine, const convert::ColumnMeta& column);

}  // namespace cvx::mcp::tools
