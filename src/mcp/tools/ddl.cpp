// The tool generate_ddl.
#include "mcp/tools/ddl.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "mcp/tools/errors.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {
namespace {

// The destination types in the order of the map: PostgreSQL, MySQL and MariaDB, SQL Server, Oracle.
enum Rules { RulesPostgreSQL, RulesMySQL, RulesSQLServer, RulesOracle };

struct TypeRow {
  std::string_view hfsql;
  const char* types[4];
};

constexpr TypeRow TypeMap[] = {
    {"Entier", {"INTEGER", "INT", "INT", "NUMBER(10)"}},
    {"Entier sur 8 octets", {"BIGINT", "BIGINT", "BIGINT", "NUMBER(19)"}},
    {"Réel", {"DOUBLE PRECISION", "DOUBLE", "FLOAT", "BINARY_DOUBLE"}},
    {"Monétaire", {"NUMERIC(15,2)", "DECIMAL(15,2)", "MONEY", "NUMBER(15,2)"}},
    {"Booléen", {"BOOLEAN", "TINYINT(1)", "BIT", "NUMBER(1)"}},
    {"Date", {"DATE", "DATE", "DATE", "DATE"}},
    {"Heure", {"TIME", "TIME", "TIME", "TIMESTAMP"}},
    {"DateHeure", {"TIMESTAMP", "DATETIME", "DATETIME2", "TIMESTAMP"}},
    {"UUID", {"UUID", "CHAR(36)", "UNIQUEIDENTIFIER", "RAW(16)"}},
    {"Binaire", {"BYTEA", "LONGBLOB", "VARBINARY(MAX)", "BLOB"}},
    {"Mémo", {"TEXT", "LONGTEXT", "NVARCHAR(MAX)", "CLOB"}},
};
constexpr const char* OtherTypes[4] = {"TEXT", "TEXT", "NVARCHAR(MAX)", "CLOB"};

std::string mapWith(Rules rules, const convert::ColumnMeta& column) {
  if (column.DataType == "Chaîne") {
    int n = column.MaxLength > 0 ? column.MaxLength : 255;
    switch (rules) {
      case RulesPostgreSQL:
      case RulesMySQL: return cvx::sprintf("VARCHAR(%d)", n);
      case RulesSQLServer: return cvx::sprintf("NVARCHAR(%d)", n);
      case RulesOracle: return cvx::sprintf("VARCHAR2(%d)", n);
    }
  }
  for (const auto& row : TypeMap)
    if (row.hfsql == column.DataType) return row.types[rules];
  return OtherTypes[rules];
}

struct GenerateDDLInput {
  ConnectionInput Connection;
  std::string TargetDb;
  std::optional<std::string> Tables;
};

json::Json ddlOutput(const std::string& targetDb, const std::vector<convert::TableMeta>& tables,
                     std::string_view engine) {
  json::Json statements = json::Json::array();
  for (const auto& t : tables) {
    json::Json s = json::Json::object();
    s["table"] = t.Name;
    s["sql"] = generateCreateTable(engine, t.Name, t.Columns, t.Indexes, t.ForeignKeys);
    statements.push_back(std::move(s));
  }
  json::Json out = json::Json::object();
  out["targetDb"] = targetDb;
  std::size_t count = statements.size();
  out["statements"] = std::move(statements);
  out["summary"] = cvx::sprintf("%d tables, DDL généré pour %s", static_cast<int>(count), targetDb);
  return out;
}

}  // namespace

std::set<std::string> parseTableList(std::string_view text) {
  std::set<std::string> names;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = unicode::trim_space(text.substr(start, comma - start));
    if (!piece.empty()) names.insert(unicode::to_lower(piece));
    start = comma + 1;
  }
  return names;
}

std::vector<convert::TableMeta> filterTables(const std::vector<convert::TableMeta>& tables,
                                             const std::set<std::string>& names) {
  if (names.empty()) return tables;
  std::vector<convert::TableMeta> kept;
  for (const auto& t : tables)
    if (names.contains(unicode::to_lower(t.Name))) kept.push_back(t);
  return kept;
}

std::string QuoteName(std::string_view engine, std::string_view name) {
  char open = '"', close = '"';
  if (engine == "mysql" || engine == "mariadb") open = close = '`';
  else if (engine == "sql server") open = '[', close = ']';
  std::string out(1, open);
  for (char c : name) {
    out += c;
    if (c == close) out += c;  // a name cannot end the identifier early
  }
  out += close;
  return out;
}

std::string generateCreateTable(std::string_view engine, std::string_view table,
                                const std::vector<convert::ColumnMeta>& columns, const std::vector<convert::IndexMeta>&,
                                const std::vector<convert::ForeignKeyMeta>&) {
  std::string sql = cvx::sprintf("CREATE TABLE %s (\n", QuoteName(engine, table));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const auto& c = columns[i];
    sql += cvx::sprintf("  %s %s%s%s", QuoteName(engine, c.Name), mapType(engine, c),
                        !c.IsNullable && c.IsPrimaryKey ? " NOT NULL" : "", c.IsPrimaryKey ? " PRIMARY KEY" : "");
    if (i + 1 < columns.size()) sql += ",";
    sql += "\n";
  }
  sql += ");";
  return sql;
}

std::string mapTypePostgreSQL(const convert::ColumnMeta& column) { return mapWith(RulesPostgreSQL, column); }
std::string mapTypeMySQL(const convert::ColumnMeta& column) { return mapWith(RulesMySQL, column); }
std::string mapTypeSQLServer(const convert::ColumnMeta& column) { return mapWith(RulesSQLServer, column); }
std::string mapTypeOracle(const convert::ColumnMeta& column) { return mapWith(RulesOracle, column); }

std::string mapType(std::string_view engine, const convert::ColumnMeta& column) {
  if (engine == "mysql" || engine == "mariadb") return mapTypeMySQL(column);
  if (engine == "sql server") return mapTypeSQLServer(column);
  if (engine == "oracle") return mapTypeOracle(column);
  return mapTypePostgreSQL(column);
}

Result<server::ToolResult> HandleGenerateDDL(const Context& ctx, const std::string& arguments) {
  GenerateDDLInput in;
  const jsonrpc::Field extra[] = {jsonrpc::TextField("targetDb", in.TargetDb),
                                  jsonrpc::OptionalTextField("tables", in.Tables)};
  if (auto r = PrepareConnection(arguments, in.Connection, extra); !r) return WrapError(r.error());
  if (in.TargetDb.empty())
    return appErrorToToolResult(AppError{CodeValidation, "missing required parameter: targetDb", false, nullptr});
  if (auto r = CheckTargetDb(in.TargetDb); !r) return WrapError(r.error());
  auto tables = IntrospectInput(ctx, in.Connection);
  if (!tables) return WrapError(tables.error());
  std::vector<convert::TableMeta> chosen = *tables;
  std::vector<std::string> unknown;
  if (in.Tables && !in.Tables->empty()) {
    auto names = parseTableList(*in.Tables);
    chosen = filterTables(*tables, names);
    for (const auto& t : chosen) names.erase(unicode::to_lower(t.Name));
    unknown.assign(names.begin(), names.end());
  }
  std::string engine = unicode::to_lower(in.TargetDb);
  json::Json out = ddlOutput(in.TargetDb, chosen, engine);
  if (!unknown.empty()) out["unknownTables"] = json::to_value(unknown);  // named but not in the database
  return server::ToolResult::text(json::dump(out));
}

}  // namespace cvx::mcp::tools
