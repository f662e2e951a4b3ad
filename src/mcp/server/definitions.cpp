// The five tools as tools/list shows them. The descriptions advise the assistant; the tools check their
// arguments themselves.
#include "mcp/server/server.hpp"

namespace cvx::mcp::server {
namespace {

// Each call builds a fresh object, so a caller may add keys to the result, as the port property
// does with its default and bounds.
Json property(const char* type, const char* description) {
  Json p = Json::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// These spellings must stay the same as TargetEngines: CheckTargetDb compares exactly, so a name
// changed or added only here would be offered to the assistant and then refused.
Json targets() { return Json::array({"PostgreSQL", "MySQL", "MariaDB", "SQL Server", "Oracle"}); }

// Whether the choice is mandatory is not recorded in the property; that depends on the "required"
// list its tool passes to object_schema.
Json target_property(const char* description) {
  Json p = Json::object();
  p["type"] = "string";
  p["enum"] = targets();
  p["description"] = description;
  return p;
}

// The connection properties that every tool but list_connections takes, in order.
Json connection_properties() {
  Json p = Json::object();
  p["connection_id"] = property("string",
                                "ID of a saved connection from the Corvane app (use list_connections to discover). "
                                "Replaces host/port/database/username/password.");
  p["host"] = property("string", "HFSQL server hostname or IP");
  Json port = property("integer", "HFSQL server port (default: 4900)");
  // Must agree with DefaultPort, the value PrepareConnection puts in when no port is given. The
  // schema only announces the default and the bounds; the range check itself is made there too.
  port["default"] = 4900;
  port["minimum"] = 1;
  port["maximum"] = 65535;
  p["port"] = std::move(port);
  p["database"] = property("string", "HFSQL database name");
  p["username"] = property("string", "Connection username");
  p["password"] = property("string", "Connection password");
  p["hfsqlPassword"] = property("string", "File encryption password (optional)");
  p["basePath"] = property("string", "Path to .fic files directory (optional)");
  return p;
}

// A server is named either by a saved connection or by its values (the port has its default; the password
// may be empty, not absent).
Json server_choice() {
  // The two alternatives are joined by "anyOf", so arguments may satisfy both: an id together with
  // a host is valid, and ResolveFromSavedConnection then lets the given values win.
  Json saved = Json::object();
  saved["required"] = Json::array({"connection_id"});
  Json given = Json::object();
  given["required"] = Json::array({"host", "database", "username", "password"});
  return Json::array({std::move(saved), std::move(given)});
}

// Returns text, not a Json, because ToolDefinition keeps its schema raw. Without `required` the
// key is left out altogether, and `connection` adds the choice between a saved and a spelled-out
// server.
std::string object_schema(Json properties, std::optional<Json> required = std::nullopt, bool connection = false) {
  Json s = Json::object();
  s["type"] = "object";
  if (required) s["required"] = *required;
  s["properties"] = std::move(properties);
  if (connection) s["anyOf"] = server_choice();
  return json::dump(s);
}

}  // namespace

std::vector<ToolDefinition> Definitions() {
  const std::string connection_schema = object_schema(connection_properties(), std::nullopt, true);

  Json strategy = connection_properties();
  // Goes in after the shared connection properties and stays out of any "required" list, since the
  // strategy can be worked out without a target.
  strategy["targetDb"] = target_property("Preferred target DBMS (optional)");

  Json ddl = connection_properties();
  ddl["targetDb"] = target_property("Target DBMS for DDL generation (required)");
  // One text, not an array: parseTableList splits it at the commas.
  ddl["tables"] = property("string", "Comma-separated table names to include (optional, defaults to all)");

  // Every name here must also be a key of Server::tools, where HandleToolsCall looks it up; a
  // definition without a handler would be listed and then answered with "Unknown tool".
  return {
      {"list_connections",
       "List saved database connections from the Corvane app (metadata only, no passwords). Use the returned ID with "
       "other tools via the connection_id parameter.",
       object_schema(Json::object())},
      {"get_schema", "Retrieve the full schema (tables, columns, indexes, relationships) of an HFSQL database",
       connection_schema},
      {"analyze_complexity", "Analyze migration complexity of an HFSQL database and produce a scored report",
       connection_schema},
      {"migration_strategy", "Generate a migration strategy with table ordering, type mappings, and recommendations",
       object_schema(std::move(strategy), std::nullopt, true)},
      {"generate_ddl",
       "Generate CREATE TABLE SQL statements for migrating HFSQL tables to a target DBMS (PostgreSQL, MySQL, MariaDB, "
       "SQL Server, Oracle)",
       object_schema(std::move(ddl), Json::array({"targetDb"}), true)},
  };
}

}  // namespace cvx::mcp::server
