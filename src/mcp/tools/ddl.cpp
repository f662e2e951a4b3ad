// The tool generate_ddl.
#include "mcp/tools/ddl.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/types.hpp"
#include "mcp/tools/errors.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {
namespace {

// The engine of the backend's DDL for a tool's engine name; PostgreSQL's for any other name.
domain::SGBDType ddlEngine(std::string_view engine) {
  // Expects lower-case names, as HandleGenerateDDL passes them; "SQL Server" in its original
  // spelling would fall through to PostgreSQL.
  if (engine == "mysql" || engine == "mariadb") return domain::SGBDType(std::string(engine));
  if (engine == "sql server") return domain::SGBDType(domain::SGBDType::SQLServer);
  if (engine == "oracle") return domain::SGBDType(domain::SGBDType::Oracle);
  return domain::SGBDType(domain::SGBDType::PostgreSQL);
}

// A type no rule maps: the engine's unbounded text.
std::string otherType(const domain::SGBDType& sgbd) {
  // Asks the backend's mapping for its memo type instead of keeping a second table of text types
  // here, so the fallback follows any change to that mapping.
  driver::ColumnInfo memo;
  memo.DataType = "Mémo";
  return ddl::MapColumnType(sgbd, memo);
}

// An empty TargetDb stands for a missing one, while Tables may be absent; absent and empty both
// select every table.
struct GenerateDDLInput {
  ConnectionInput Connection;
  std::string TargetDb;
  std::optional<std::string> Tables;
};

// Takes the target twice: `targetDb` in the caller's spelling for the reply, `engine` in lower
// case for quoting and type mapping.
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
  // Counted before the list is moved into the reply, since a moved-from value no longer tells its
  // size.
  std::size_t count = statements.size();
  out["statements"] = std::move(statements);
  out["summary"] = cvx::sprintf("%d tables, DDL généré pour %s", static_cast<int>(count), targetDb);
  return out;
}

}  // namespace

// Names are trimmed, lower-cased and kept once, and empty pieces are dropped: " Client,
// ,COMMANDE,client" gives client and commande.
std::set<std::string> parseTableList(std::string_view text) {
  std::set<std::string> names;
  std::size_t start = 0;
  // The last piece has no comma, so its end is the text's size and the next start lies one past
  // it, which ends the loop. For "a,b" the starts are 0, 2 and 4.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = unicode::trim_space(text.substr(start, comma - start));
    if (!piece.empty()) names.insert(unicode::to_lower(piece));
    start = comma + 1;
  }
  return names;
}

// No names means no filter, so a list holding only commas and blanks also selects every table. The
// result keeps the order of `tables`, not that of the request, and tables whose names differ only
// in case are kept together.
std::vector<convert::TableMeta> filterTables(const std::vector<convert::TableMeta>& tables,
                                             const std::set<std::string>& names) {
  if (names.empty()) return tables;
  std::vector<convert::TableMeta> kept;
  for (const auto& t : tables)
    if (names.contains(unicode::to_lower(t.Name))) kept.push_back(t);
  return kept;
}

// Only the closing character is doubled inside the name. For SQL Server, a]b becomes [a]]b], while
// an inner [ stays single.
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
    // The comma goes after every column but the last, because a trailing one before the closing
    // bracket is a syntax error.
    if (i + 1 < columns.size()) sql += ",";
    sql += "\n";
  }
  sql += ");";
  return sql;
}

std::string mapType(std::string_view engine, const convert::ColumnMeta& column) {
  // The backend's own mapping of the same HFSQL type, length, precision and scale.
  driver::ColumnInfo c;
  c.Name = column.Name;
  c.DataType = column.DataType;
  // The HFSQL catalogue would put its own default sizes on these names: the sizes the column carries stand.
  if (column.DataType == "Chaîne") c.DataType = "varchar";
  // Renamed only when the column carries a precision of its own; without one the HFSQL name stays
  // and the catalogue's sizes apply.
  if (column.DataType == "Monétaire" && column.Precision > 0) c.DataType = "money";
  // Negative sizes are passed on as 0, just like absent ones.
  c.MaxLength = column.MaxLength > 0 ? column.MaxLength : 0;
  c.Precision = column.Precision > 0 ? column.Precision : 0;
  c.Scale = column.Scale > 0 ? column.Scale : 0;
  c.IsNullable = column.IsNullable;
  c.IsPrimaryKey = column.IsPrimaryKey;
  const domain::SGBDType sgbd = ddlEngine(engine);
  // A column whose type could not be read takes the unbounded text, never a bounded one.
  if (column.DataType == "UNKNOWN" || !ddl::TypeIsMapped(sgbd, c)) return otherType(sgbd);
  // Reached only for types the engine has a rule for; TypeIsMapped has to be asked first, while
  // `c` is still whole.
  return ddl::MapColumnType(sgbd, std::move(c));
}

// Arguments are checked in full before the database is introspected. Connection errors come first:
// a request lacking both host and targetDb is told about the host.
Result<server::ToolResult> HandleGenerateDDL(const Context& ctx, const std::string& arguments) {
  GenerateDDLInput in;
  const jsonrpc::Field extra[] = {jsonrpc::TextField("targetDb", in.TargetDb),
                                  jsonrpc::OptionalTextField("tables", in.Tables)};
  if (auto r = PrepareConnection(arguments, in.Connection, extra); !r) return WrapError(r.error());
  // Tested apart from CheckTargetDb so that a missing target gets its own message instead of being
  // called an unknown engine.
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
    // What remains after the erasing matched no table. Asking for "Client,foo" in a database with
    // only Client generates one statement and reports foo, in lower case, as unknown; the call
    // still succeeds.
    for (const auto& t : chosen) names.erase(unicode::to_lower(t.Name));
    unknown.assign(names.begin(), names.end());
  }
  // Done after CheckTargetDb, which needs the exact spelling. From here "SQL Server" is "sql
  // server", the form that ddlEngine and QuoteName compare with.
  std::string engine = unicode::to_lower(in.TargetDb);
  json::Json out = ddlOutput(in.TargetDb, chosen, engine);
  if (!unknown.empty()) out["unknownTables"] = json::to_value(unknown);  // named but not in the database
  return server::ToolResult::text(json::dump(out));
}

}  // namespace cvx::mcp::tools
