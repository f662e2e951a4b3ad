/*
 * Answers the connection endpoints from two helpers: the repository, which stores the records, and
 * a browser built over that same repository, which looks into the databases they point to. Create
 * and Update decode one shared body into a domain record, validate it and then store it. The
 * remaining calls pass the path id to the repository or the browser, and a missing id is refused
 * before either is reached. Browser faults are turned into statuses in one place,
 * BrowseFailureAnswer, and records go out through toConnectionResponse, which carries no password.
 */
#include "api/handlers/connections.hpp"

#include <chrono>
#include <utility>

#include "api/handlers/respond.hpp"
#include "base/time.hpp"

namespace cvx::api {

using json::Json;

namespace {

constexpr std::int64_t kDefaultPoolMaxIdle = 5;
constexpr std::int64_t kDefaultPoolMaxOpen = 10;
constexpr std::int64_t kDefaultPoolMaxLifetimeSec = 300;
constexpr std::int64_t kDefaultTimeoutSec = 5;

// The create and update body (the same keys for both): absent keys are empty, unknown keys ignored.
struct createConnectionRequest {
  std::string name, sgbd_type, host;
  std::int64_t port = 0;
  std::string username, password, database_name, hfsql_base_path, hfsql_mode, hfsql_analysis_path, hfsql_password;
  std::int64_t pool_max_idle = 0, pool_max_open = 0, pool_max_lifetime_sec = 0, timeout_sec = 0;

  using R = createConnectionRequest;
  static constexpr auto JSONKeys() {
    return std::tuple{Key("name", &R::name),
                      Key("sgbd_type", &R::sgbd_type),
                      Key("host", &R::host),
                      Key("port", &R::port),
                      Key("username", &R::username),
                      Key("password", &R::password),
                      Key("database_name", &R::database_name),
                      Key("hfsql_base_path", &R::hfsql_base_path),
                      Key("hfsql_mode", &R::hfsql_mode),
                      Key("hfsql_analysis_path", &R::hfsql_analysis_path),
                      Key("hfsql_password", &R::hfsql_password),
                      Key("pool_max_idle", &R::pool_max_idle),
                      Key("pool_max_open", &R::pool_max_open),
                      Key("pool_max_lifetime_sec", &R::pool_max_lifetime_sec),
                      Key("timeout_sec", &R::timeout_sec)};
  }

  // Copies the fields one to one. Defaults, id and validation stay with the callers, because
  // Create and Update differ there. A new key needs a line both here and in JSONKeys, or its value
  // is lost without an error.
  domain::Connection ToConnection() const {
    domain::Connection c;
    c.Name = name;
    c.SGBDType = domain::SGBDType(sgbd_type);
    c.Host = host;
    c.Port = port;
    c.Username = username;
    c.Password = password;
    c.DatabaseName = database_name;
    c.HFSQLBasePath = hfsql_base_path;
    c.HFSQLMode = hfsql_mode;
    c.HFSQLAnalysisPath = hfsql_analysis_path;
    c.HFSQLPassword = hfsql_password;
    c.PoolMaxIdle = pool_max_idle;
    c.PoolMaxOpen = pool_max_open;
    c.PoolMaxLifetime = pool_max_lifetime_sec;
    c.TimeoutSec = timeout_sec;
    return c;
  }
};

// Fails only when the body cannot be decoded. Values that decode but make no sense pass through
// and are left to Validate.
Result<domain::Connection> DecodeConnectionRequest(const http::Request& r) {
  createConnectionRequest body;
  CVX_TRY(decodeJSON(r, body));
  return body.ToConnection();
}

// Zero stands for "not given", since an absent key and an explicit 0 look the same after decoding.
// A body with only pool_max_open 20 ends with 5 idle, 20 open, a lifetime of 300 seconds and a
// timeout of 5. Negative values are left as they are for Validate.
void ApplyCreateDefaults(domain::Connection& c) {
  if (c.PoolMaxIdle == 0) c.PoolMaxIdle = kDefaultPoolMaxIdle;
  if (c.PoolMaxOpen == 0) c.PoolMaxOpen = kDefaultPoolMaxOpen;
  if (c.PoolMaxLifetime == 0) c.PoolMaxLifetime = kDefaultPoolMaxLifetimeSec;
  if (c.TimeoutSec == 0) c.TimeoutSec = kDefaultTimeoutSec;
}

http::Response NoContent() {
  http::Response r;
  r.status = 204;
  return r;
}

http::Response IDRequired() { return writeError(400, "connection id is required"); }
http::Response ConnectionNotFound() { return writeError(404, "connection not found"); }
http::Response TableNotFound() { return writePreviewError(404, "table_not_found", "table does not exist"); }

// The error key appears only when there is a text, so a client must not expect it on success.
Json TestAnswer(bool success, std::string_view error = {}) {
  Json j = Json::object();
  j["success"] = success;
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

Json NamesAnswer(const char* key, const std::vector<std::string>& names) {
  Json j = Json::object();
  j[key] = json::to_value(names);
  return j;
}

class StoredConnectionHandler final : public ConnectionHandler {
 public:
  explicit StoredConnectionHandler(detail::ConnectionDeps deps) : deps_(std::move(deps)) {}

  Response List(Request& r) override {
    auto all = deps_.store->List(r.ctx);
    if (!all) return writeError(500, "failed to list connections");
    Json out = Json::array();
    for (const auto& c : *all) out.push_back(toConnectionResponse(c));
    return writeJSON(200, out);
  }

  Response Create(Request& r) override {
    auto c = DecodeConnectionRequest(r);
    if (!c) return writeInvalidBody(c.error());
    // Must come before Validate, which then judges the values that will be stored and not the
    // zeros of omitted keys.
    ApplyCreateDefaults(*c);
    if (auto v = c->Validate(); !v) return writeError(400, v.error().text());
    auto created = deps_.store->Create(r.ctx, std::move(*c));
    if (!created) {
      // A taken name is something the caller can change, so it is told apart before the general
      // 500.
      if (auto taken = writeNameTaken(created.error())) return std::move(*taken);
      return writeError(500, "failed to create connection");
    }
    return writeJSON(201, toConnectionResponse(*created));
  }

  Response Update(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    auto c = DecodeConnectionRequest(r);
    if (!c) return writeInvalidBody(c.error());
    // The path alone names the record; the body has no id key.
    c->ID = id;
    // No defaults are filled in here, unlike in Create: an omitted pool or timeout value reaches
    // Validate as 0.
    if (auto v = c->Validate(); !v) return writeError(400, v.error().text());
    // An empty password field keeps the stored password: the store's update leaves that column as it is.
    if (auto u = deps_.store->Update(r.ctx, *c); !u) {
      if (auto taken = writeNameTaken(u.error())) return std::move(*taken);
      if (isNotFound(u.error())) return ConnectionNotFound();
      return writeError(500, "failed to update connection");
    }
    // The answer is built from this request's record, and the passwords have no use once the
    // update is done.
    c->Password.clear();
    c->HFSQLPassword.clear();
    // Read back only for the timestamps. The update has already succeeded, so a failed read does
    // not turn it into an error; the current time, cut to whole seconds, stands in for the update
    // time.
    if (auto stored = deps_.store->GetByID(r.ctx, id)) {
      c->CreatedAt = stored->CreatedAt;
      c->UpdatedAt = stored->UpdatedAt;
    } else {
      c->UpdatedAt = std::chrono::floor<std::chrono::seconds>(cvx::now());
    }
    return writeJSON(200, toConnectionResponse(*c));
  }

  Response Delete(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    if (auto d = deps_.store->Delete(r.ctx, id); !d) {
      if (isNotFound(d.error())) return ConnectionNotFound();
      return writeError(500, "failed to delete connection");
    }
    return NoContent();
  }

  Response Test(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    // A test only looks: it never makes a missing file nor writes to an existing one.
    auto tested = deps_.browser->Test(r.ctx, id);
    // Two outcomes are kept apart. A test that could not be carried out gets an error status,
    // while one that ran and failed is still a 200, with success false and the reason in the body.
    if (!tested) return detail::BrowseFailureAnswer(tested.error());
    return writeJSON(200, TestAnswer(tested->success, tested->error));
  }

  Response Databases(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    auto names = deps_.browser->Databases(r.ctx, id);
    if (!names) return detail::BrowseFailureAnswer(names.error());
    return writeJSON(200, NamesAnswer("databases", *names));
  }

  Response Tables(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    // Without a chosen database, the saved one.
    auto names = deps_.browser->Tables(r.ctx, id, r.QueryValue("database"));
    if (!names) return detail::BrowseFailureAnswer(names.error());
    return writeJSON(200, NamesAnswer("tables", *names));
  }

  Response TableSchema(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return IDRequired();
    std::string table = r.QueryValue("table");
    // Refused before the browser is called: unlike the database in Tables, a table has no saved
    // value to fall back on.
    if (table.empty()) return writeError(400, "table query parameter is required");
    auto schema = deps_.browser->TableSchema(r.ctx, id, table);
    if (!schema) return detail::BrowseFailureAnswer(schema.error());
    return writeJSON(200, schema->to_json());
  }

  Response TablePreview(Request& r) override { return detail::ServeTablePreview(deps_, r); }

 private:
  detail::ConnectionDeps deps_;
};

}  // namespace

// The one place that decides which fields leave the server, used by List, Create and Update.
// Password and HFSQLPassword are deliberately not among the keys, so a new secret field on the
// record stays hidden unless it is added here.
Json toConnectionResponse(const domain::Connection& c) {
  Json j = Json::object();
  json::put(j, "id", c.ID);
  json::put(j, "name", c.Name);
  json::put(j, "sgbd_type", c.SGBDType);
  json::put(j, "host", c.Host);
  json::put_omitempty(j, "port", c.Port);
  json::put(j, "username", c.Username);
  json::put_omitempty(j, "database_name", c.DatabaseName);
  json::put_omitempty(j, "hfsql_base_path", c.HFSQLBasePath);
  json::put_omitempty(j, "hfsql_mode", c.HFSQLMode);
  json::put_omitempty(j, "hfsql_analysis_path", c.HFSQLAnalysisPath);
  json::put(j, "pool_max_idle", c.PoolMaxIdle);
  json::put(j, "pool_max_open", c.PoolMaxOpen);
  json::put(j, "pool_max_lifetime_sec", c.PoolMaxLifetime);
  json::put(j, "timeout_sec", c.TimeoutSec);
  j["created_at"] = format_store(c.CreatedAt);
  j["updated_at"] = format_store(c.UpdatedAt);
  return j;
}

namespace detail {

http::Response BrowseFailureAnswer(const services::BrowseError& error) {
  using F = services::BrowseFault;
  // There is no default case, so a compiler that checks enum switches can point out a new fault
  // without an answer. ReadFailed breaks out to the general 500 below, which sends the fault's own
  // text. The preview faults use writePreviewError, which adds a code that clients can test
  // instead of the wording.
  switch (error.fault) {
    case F::ConnectionNotFound: return ConnectionNotFound();
    case F::ConnectionUnreadable: return writeError(500, "failed to retrieve connection");
    case F::UnsupportedEngine: return writeError(400, "unsupported driver type: " + error.text);
    case F::ConnectFailed: return writeError(500, "connection failed: " + error.text);
    case F::TableNotFound: return TableNotFound();
    case F::CatalogUnavailable: return writeError(422, error.text, "HFSQL_REMOTE_CATALOG_UNAVAILABLE");
    case F::DiscoveryIncomplete: return writeError(422, error.text);
    case F::InvalidFilter: return writePreviewError(400, "invalid_preview_filter", error.text);
    case F::IterationFailed: return writePreviewError(500, "preview_iteration_failed", "failed to read table preview");
    case F::ReadFailed: break;
  }
  return writeError(500, error.text);
}

}  // namespace detail

std::shared_ptr<ConnectionHandler> NewConnectionHandler(std::shared_ptr<store::ConnectionRepository> store,
                                                        DriverFactory drivers) {
  // The browser takes a copy of the store pointer, and only the next line moves it away. Moving it
  // here would leave the handler with a null store. Both therefore work on the same repository.
  auto browser = std::make_shared<const services::ConnectionBrowser>(store, std::move(drivers));
  return std::make_shared<StoredConnectionHandler>(detail::ConnectionDeps{std::move(store), std::move(browser)});
}

}  // namespace cvx::api
