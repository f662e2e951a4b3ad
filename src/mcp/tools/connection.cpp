#include "mcp/tools/connection.hpp"

#include "base/format.hpp"
#include "mcp/keystore/keystore.hpp"
#include "mcp/tools/errors.hpp"

namespace cvx::mcp::tools {

std::vector<jsonrpc::Field> ConnectionInput::Fields() {
  return {
      jsonrpc::TextField("host", Host),
      jsonrpc::IntField("port", Port),
      jsonrpc::TextField("database", Database),
      jsonrpc::TextField("username", Username),
      jsonrpc::TextField("password", Password),
      jsonrpc::OptionalTextField("hfsqlPassword", HfsqlPassword),
      jsonrpc::OptionalTextField("basePath", BasePath),
      jsonrpc::OptionalTextField("connection_id", ConnectionID),
  };
}

Result<void> ResolveFromSavedConnection(ConnectionInput& in) {
  if (!in.ConnectionID || in.ConnectionID->empty()) return {};
  auto saved = CVX_TRY(keystore::ResolveConnection(*in.ConnectionID));
  bool fillsSecret =
      (in.Password.empty() && !saved.Password.empty()) || (!in.HfsqlPassword && !saved.HFSQLPassword.empty());
  if (fillsSecret && ((!in.Host.empty() && in.Host != saved.Host) || (in.Port != 0 && in.Port != saved.Port) ||
                      (!in.Username.empty() && in.Username != saved.Username)))
    return fail("the saved password goes only to the saved host, port and user");
  if (in.Host.empty()) in.Host = saved.Host;
  if (in.Port == 0) in.Port = saved.Port;
  if (in.Database.empty()) in.Database = saved.DatabaseName;
  if (in.Username.empty()) in.Username = saved.Username;
  if (in.Password.empty()) in.Password = saved.Password;
  if (!in.BasePath && !saved.HFSQLBasePath.empty()) in.BasePath = saved.HFSQLBasePath;
  if (!in.HfsqlPassword && !saved.HFSQLPassword.empty()) in.HfsqlPassword = saved.HFSQLPassword;
  return {};
}

std::vector<std::string> Validate(const ConnectionInput& in) {
  std::vector<std::string> missing;
  if (in.Host.empty()) missing.emplace_back("host");
  if (in.Port == 0) missing.emplace_back("port");
  if (in.Database.empty()) missing.emplace_back("database");
  if (in.Username.empty()) missing.emplace_back("username");
  if (in.Password.empty()) missing.emplace_back("password");
  return missing;
}

Result<void> PrepareConnection(std::string_view arguments, ConnectionInput& in, std::span<const jsonrpc::Field> extra) {
  auto fields = in.Fields();
  fields.insert(fields.end(), extra.begin(), extra.end());
  if (auto r = jsonrpc::DecodeObject(arguments, fields); !r)
    return fail(AppError{CodeValidation, sanitizeMessage(cvx::sprintf("invalid parameters: %s", r.error().text())),
                         false, nullptr}
                    .error());
  if (auto r = ResolveFromSavedConnection(in); !r)
    return fail(AppError{CodeValidation,
                         sanitizeMessage(cvx::sprintf("connection_id resolution failed: %s", r.error().text())), false,
                         nullptr}
                    .error());
  if (auto missing = Validate(in); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    json::Json details = json::Json::object();
    details["missing"] = json::to_value(missing);
    return fail(
        AppError{CodeValidation, cvx::sprintf("missing required parameters: %s", names), false, std::move(details)}
            .error());
  }
  return {};
}

}  // namespace cvx::mcp::tools
