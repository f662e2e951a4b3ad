/*
 * Turns a tool's raw arguments into a complete connection, or into an error ready for WrapError.
 * PrepareConnection runs the steps in a fixed order: decode, fill gaps from the saved connection,
 * take the default port, list what is still missing, check the port's range. PortGiven and
 * PasswordGiven carry from decoding to the later steps whether a value was really sent, so a given
 * 0 or an empty password is not mistaken for an absent one. Host, database and username have no
 * such flag: for them empty means absent.
 */
#include "mcp/tools/connection.hpp"

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "mcp/keystore/keystore.hpp"
#include "mcp/tools/errors.hpp"

namespace cvx::mcp::tools {

namespace {

// A field that also notes whether a value other than null reached it.
jsonrpc::Field noting(jsonrpc::Field inner, bool& given) {
  // The inner setter runs first, so a value it rejects returns its error and leaves the flag
  // alone. The flag is held by reference: the field must not outlive the record it belongs to.
  return {inner.name, [set = std::move(inner.set), &given](std::string_view raw) -> Result<void> {
            CVX_TRY(set(raw));
            if (auto v = jsonrpc::ParseValue(raw); v && !v->is_null()) given = true;
            return {};
          }};
}

}  // namespace

// The fields write into this very object, so it must stay in place until decoding is done.
std::vector<jsonrpc::Field> ConnectionInput::Fields() {
  return {
      jsonrpc::TextField("host", Host),
      noting(jsonrpc::IntField("port", Port), PortGiven),
      jsonrpc::TextField("database", Database),
      jsonrpc::TextField("username", Username),
      noting(jsonrpc::TextField("password", Password), PasswordGiven),
      jsonrpc::OptionalTextField("hfsqlPassword", HfsqlPassword),
      jsonrpc::OptionalTextField("basePath", BasePath),
      jsonrpc::OptionalTextField("connection_id", ConnectionID),
  };
}

// Every refusal comes before the first assignment, so `in` is unchanged when an error is returned.
Result<void> ResolveFromSavedConnection(ConnectionInput& in) {
  if (!in.ConnectionID || in.ConnectionID->empty()) return {};
  auto saved = CVX_TRY(keystore::ResolveConnection(*in.ConnectionID));
  // Its values (and its password) are for a server of its own engine only.
  if (unicode::to_lower(saved.SGBDType) != "hfsql")
    return fail(cvx::sprintf("saved connection %s is a %s connection, not HFSQL", *in.ConnectionID, saved.SGBDType));
  // True only when a non-empty saved secret would really be copied. A caller who sends a password,
  // with no saved file password to fill in, may therefore use the id with another host.
  bool fillsSecret =
      (!in.PasswordGiven && !saved.Password.empty()) || (!in.HfsqlPassword && !saved.HFSQLPassword.empty());
  // Has to run before the filling below, after which given and saved values can no longer be told
  // apart. With saved host "a", a request for host "b" without a password is refused.
  if (fillsSecret && ((!in.Host.empty() && in.Host != saved.Host) || (in.Port != 0 && in.Port != saved.Port) ||
                      (!in.Username.empty() && in.Username != saved.Username)))
    return fail("the saved password goes only to the saved host, port and user");
  if (in.Host.empty()) in.Host = saved.Host;
  // A saved port of 0 means none is stored; the flag then stays false and PrepareConnection takes
  // the default.
  if (!in.PortGiven && saved.Port != 0) {
    in.Port = saved.Port;
    in.PortGiven = true;
  }
  if (in.Database.empty()) in.Database = saved.DatabaseName;
  if (in.Username.empty()) in.Username = saved.Username;
  if (!in.PasswordGiven) {
    in.Password = saved.Password;  // empty when the saved account has none
    // Set even when the saved password is empty, or Validate would report the password as missing.
    in.PasswordGiven = true;
  }
  // Only an absent value is filled, and an empty saved one leaves it absent instead of making it
  // an explicit empty text.
  if (!in.BasePath && !saved.HFSQLBasePath.empty()) in.BasePath = saved.HFSQLBasePath;
  if (!in.HfsqlPassword && !saved.HFSQLPassword.empty()) in.HfsqlPassword = saved.HFSQLPassword;
  return {};
}

std::vector<std::string> Validate(const ConnectionInput& in) {
  std::vector<std::string> missing;
  if (in.Host.empty()) missing.emplace_back("host");
  if (!in.PortGiven && in.Port == 0) missing.emplace_back("port");
  if (in.Database.empty()) missing.emplace_back("database");
  if (in.Username.empty()) missing.emplace_back("username");
  if (!in.PasswordGiven) missing.emplace_back("password");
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
  // A port given as 0 is kept: it skips the default, is not reported as missing, and is refused by
  // the range check below. Without the flag it would silently become 4900.
  if (!in.PortGiven && in.Port == 0) in.Port = DefaultPort;
  // All missing names are reported at once. Without host and username the message ends in "host,
  // username" and the details carry the same two names as a list.
  if (auto missing = Validate(in); !missing.empty()) {
    std::string names;
    for (const auto& m : missing) names += (names.empty() ? "" : ", ") + m;
    json::Json details = json::Json::object();
    details["missing"] = json::to_value(missing);
    return fail(
        AppError{CodeValidation, cvx::sprintf("missing required parameters: %s", names), false, std::move(details)}
            .error());
  }
  if (in.Port < 1 || in.Port > 65535)
    return fail(AppError{CodeValidation, cvx::sprintf("invalid parameters: port %d is outside 1 to 65535", in.Port),
                         false, nullptr}
                    .error());
  return {};
}

Result<void> CheckTargetDb(const std::string& targetDb) {
  std::string names;
  // The comparison is case-sensitive. The names passed over are collected on the way, so a failed
  // search already has the full list for its message.
  for (auto t : TargetEngines) {
    if (t == targetDb) return {};
    names += (names.empty() ? "" : ", ") + std::string(t);
  }
  return fail(
      AppError{CodeValidation,
               sanitizeMessage(cvx::sprintf("invalid parameters: targetDb %s is not one of %s", targetDb, names)),
               false, nullptr}
          .error());
}

}  // namespace cvx::mcp::tools
