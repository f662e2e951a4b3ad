/*
 * Answers with the structure of a database as one JSON text. The handler fills the connection
 * input from the arguments, reads the tables under a time budget shorter than the request's, and
 * passes them to schemaOutput, which keeps their order. A failure in preparing or reading becomes
 * an error tool result, not a failed Result.
 */
#include <algorithm>
#include <chrono>
#include <map>

#include "mcp/conn/conn.hpp"
#include "mcp/tools/connection.hpp"
#include "mcp/tools/errors.hpp"
#include "mcp/tools/tools.hpp"

namespace cvx::mcp::tools {
namespace {

json::Json strings(const std::vector<std::string>& list) {
  json::Json a = json::Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

json::Json schemaOutput(const std::vector<conn::TableMeta>& tables) {
  json::Json out = json::Json::array();
  for (const auto& t : tables) {
    // Turns the indexes round, from column to index names, once per table. Index A on (x, y) and B
    // on (x) give x: [A, B] and y: [A]; a column in no index gets an empty array below.
    std::map<std::string, std::vector<std::string>> indexNames;
    for (const auto& ix : t.Indexes)
      for (const auto& c : ix.Columns) indexNames[c].push_back(ix.Name);
    json::Json columns = json::Json::array();
    for (const auto& c : t.Columns) {
      json::Json col = json::Json::object();
      col["name"] = c.Name;
      col["type"] = c.DataType;
      col["maxSize"] = c.MaxLength;
      col["nullable"] = c.IsNullable;
      col["hasDefault"] = c.HasDefault;
      col["isPrimaryKey"] = c.IsPrimaryKey;
      auto it = indexNames.find(c.Name);
      col["indexNames"] = strings(it == indexNames.end() ? std::vector<std::string>{} : it->second);
      columns.push_back(std::move(col));
    }
    json::Json indexes = json::Json::array();
    for (const auto& ix : t.Indexes) {
      json::Json i = json::Json::object();
      i["name"] = ix.Name;
      i["columns"] = strings(ix.Columns);
      i["unique"] = ix.IsUnique;
      i["primary"] = ix.IsPrimary;
      indexes.push_back(std::move(i));
    }
    json::Json keys = json::Json::array();
    for (const auto& fk : t.ForeignKeys) {
      json::Json k = json::Json::object();
      k["sourceColumn"] = fk.SourceColumn;
      k["referencedTable"] = fk.ReferencedTable;
      k["referencedColumn"] = fk.ReferencedColumn;
      // Origin and confidence are written only when set, so a reader must accept keys without
      // them.
      if (!fk.Origin.empty()) k["origin"] = fk.Origin;
      if (fk.Confidence != 0) k["confidence"] = fk.Confidence;
      keys.push_back(std::move(k));
    }
    json::Json table = json::Json::object();
    table["name"] = t.Name;
    table["columns"] = std::move(columns);
    table["indexes"] = std::move(indexes);
    table["foreignKeys"] = std::move(keys);
    out.push_back(std::move(table));
  }
  json::Json schema = json::Json::object();
  schema["tables"] = std::move(out);
  return schema;
}

}  // namespace

int WorkSeconds(const Context& ctx) {
  auto left = ctx.remaining();
  if (!left) return conn::DefaultTimeoutSeconds * 5 / 6;
  // Truncates to whole seconds: 12 s left gives 10, while 1 s left gives 0, which the next line
  // lifts to 1.
  auto budget = std::chrono::duration_cast<std::chrono::seconds>(*left * 5 / 6).count();
  return static_cast<int>(std::max<std::int64_t>(1, budget));
}

Result<std::vector<conn::TableMeta>> IntrospectInput(const Context& ctx, const ConnectionInput& in) {
  // Connection and reading end before the request's deadline, so a silent server or a stuck statement is
  // told as such rather than lost to the deadline.
  const int seconds = WorkSeconds(ctx);
  auto [work, cancel] = with_timeout(ctx, std::chrono::seconds(seconds));
  // The destructor also runs when CVX_TRY below returns early, so a failed connection still ends
  // the work context.
  struct CancelOnExit {
    CancelFunc& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  auto db = CVX_TRY(conn::Connect(work, in.Host, in.Port, in.Database, in.Username, in.Password,
                                  in.HfsqlPassword.value_or(""), in.BasePath.value_or(""), seconds));
  // Held without CVX_TRY so that a failed read still reaches Close before its error is returned.
  auto tables = db.IntrospectAll(work);
  (void)db.Close();  // read-only: a failed close loses nothing
  // True when this function's own budget ran out while the request is still alive; the timeout
  // error then replaces whatever tables holds. If the request itself has ended, the result of the
  // read goes back as it is.
  if (work.done() && !ctx.done()) {
    Error cause = work.err().value_or(DeadlineExceeded());
    return fail(conn::classifyError(cause, in.Host, in.Port, in.Username, seconds));
  }
  return tables;
}

Result<server::ToolResult> HandleGetSchema(const Context& ctx, const std::string& arguments) {
  ConnectionInput in;
  if (auto r = PrepareConnection(arguments, in); !r) return WrapError(r.error());
  auto tables = IntrospectInput(ctx, in);
  if (!tables) return WrapError(tables.error());
  return server::ToolResult::text(json::dump(schemaOutput(*tables)));
}

}  // namespace cvx::mcp::tools
