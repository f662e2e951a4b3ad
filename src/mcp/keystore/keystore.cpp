/*
 * Reads saved connections from the local SQLite database without ever writing to it. Both queries
 * open their own ReadOnlyStore, which locates the file, opens it in read-only mode and closes it
 * when the function returns. ListConnections returns summaries without any password, while
 * ResolveConnection fetches one row by id and opens its sealed passwords through decryptPassword.
 * That step loads the key from the same data folder as the database, so the two must stay
 * together.
 */
#include "mcp/keystore/keystore.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "base/context.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/paths.hpp"
#include "sealing/sealing.hpp"
#include "sql/sql.hpp"
#include "sql/sqlite/sqlite.hpp"

namespace cvx::mcp::keystore {
namespace {

constexpr size_t kNonceSize = 12;

// The path as a "file:" URI: every byte but unreserved ones and "/" %-escaped, so no character of the
// path can add a URI parameter.
std::string fileURI(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high four bits give the first digit and the low four the second: a space (0x20)
      // becomes %20, and a question mark (0x3F) becomes %3F and so cannot start the parameters.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The store opened read-only, closed when this goes away.
class ReadOnlyStore {
 public:
  static Result<ReadOnlyStore> open(const Context& ctx) {
    auto path = resolveDBPath();
    if (!path) return fail(errorf("resolve db path: %w", path.error()));
    std::error_code ec;
    // A missing file gets its own message. If the check itself fails, ec is set and the code goes
    // on, leaving the open below to report the cause.
    if (!std::filesystem::exists(*path, ec) && !ec) return fail(cvx::sprintf("database not found: %s", *path));
    sql::SqliteOptions opts;
    // In this mode SQLite does not create a missing file and refuses writes.
    opts.filename = fileURI(*path) + "?mode=ro";
    opts.uri = true;
    // Waits up to 5000 ms for a lock held by another process before a query fails as busy.
    opts.pragmas = {"busy_timeout=5000"};
    ReadOnlyStore s(sql::DB::open_connector(sql::sqlite_connector(std::move(opts))));
    s.db_->set_max_open_conns(1);
    // Makes an unusable file fail here rather than at the first query; s closes the database on
    // this return too.
    if (auto r = s.db_->ping(ctx); !r) return fail(errorf("open database: %w", r.error()));
    return s;
  }

  // A move leaves the source's pointer null, so the destructor of the moved-from object closes
  // nothing.
  ReadOnlyStore(ReadOnlyStore&&) = default;
  ~ReadOnlyStore() {
    if (db_) (void)db_->close();  // nothing was written: a close failure loses nothing
  }
  sql::DB& db() { return *db_; }

 private:
  explicit ReadOnlyStore(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}
  std::shared_ptr<sql::DB> db_;
};

}  // namespace

json::Json ConnectionSummary::to_json() const {
  json::Json j = json::Json::object();
  j["id"] = ID;
  j["name"] = Name;
  j["sgbd_type"] = SGBDType;
  j["host"] = Host;
  j["port"] = Port;
  j["database_name"] = DatabaseName;
  return j;
}

Result<std::string> resolveDBPath() {
  auto folder = data_folder_path();
  if (!folder) return fail(errorf("resolving home directory: %w", folder.error()));
  return (std::filesystem::path(*folder) / "corvane.db").string();
}

Result<std::vector<ConnectionSummary>> ListConnections() {
  Context ctx;
  auto store = CVX_TRY(ReadOnlyStore::open(ctx));
  auto rows =
      store.db().query(ctx, "SELECT id, name, sgbd_type, host, port, database_name FROM connections ORDER BY name");
  if (!rows) return fail(errorf("query connections: %w", rows.error()));
  std::vector<ConnectionSummary> out;
  while (rows->next()) {
    ConnectionSummary c;
    // Port and database name may be NULL in the table; they are scanned as optionals and become 0
    // and an empty string.
    std::optional<std::int64_t> port;
    std::optional<std::string> database;
    if (auto r = rows->scan(&c.ID, &c.Name, &c.SGBDType, &c.Host, &port, &database); !r)
      return fail(errorf("scan connection: %w", r.error()));
    c.Port = port.value_or(0);
    c.DatabaseName = database.value_or("");
    out.push_back(std::move(c));
  }
  // next() also returns false on a failure, so without this check a broken read would pass for a
  // shorter list.
  CVX_TRY(rows->err());
  return out;
}

Result<ConnectionFull> ResolveConnection(const std::string& id) {
  Context ctx;
  auto store = CVX_TRY(ReadOnlyStore::open(ctx));
  ConnectionFull c;
  std::optional<std::int64_t> port;
  std::optional<std::string> database, password, basePath, hfsqlPassword;
  auto r = store.db()
               .query_row(ctx,
                          "SELECT id, name, sgbd_type, host, port, database_name, username, password, hfsql_base_path, "
                          "hfsql_password FROM connections WHERE id = ?",
                          {sql::Value(id)})
               .scan(&c.ID, &c.Name, &c.SGBDType, &c.Host, &port, &database, &c.Username, &password, &basePath,
                     &hfsqlPassword);
  if (!r) {
    // No matching row is told apart from a failed query, so the caller learns that the id is the
    // problem.
    if (is(r.error(), sql::ErrNoRows())) return fail(cvx::sprintf("connection not found: %s", id));
    return fail(errorf("query connection: %w", r.error()));
  }
  c.Port = port.value_or(0);
  c.DatabaseName = database.value_or("");
  c.HFSQLBasePath = basePath.value_or("");
  // NULL and empty both mean that no password is stored: the field stays empty and the key is not
  // needed. A value that does not open fails the whole call.
  if (password && !password->empty()) {
    auto opened = decryptPassword(*password);
    if (!opened) return fail(errorf("decrypt password: %w", opened.error()));
    c.Password = std::move(*opened);
  }
  // The backend seals clear values when it starts, so a value that does not open is foreign or damaged:
  // it is refused, never handed on as a password in clear.
  if (hfsqlPassword && !hfsqlPassword->empty()) {
    auto opened = decryptPassword(*hfsqlPassword);
    if (!opened) return fail(errorf("decrypt hfsql password: %w", opened.error()));
    c.HFSQLPassword = std::move(*opened);
  }
  return c;
}

Result<std::string> decryptPassword(std::string_view sealed) {
  if (sealed.empty()) return std::string();
  // The decoded bytes serve just to check the form before the key is loaded: bad hex or fewer than
  // 12 bytes (24 hex digits) is refused here. The sealing call below receives the original hex
  // text.
  auto raw = hex_decode(sealed);
  if (!raw) return fail(errorf("hex decode: %w", raw.error()));
  if (raw->size() < kNonceSize) return fail("ciphertext too short");
  auto folder = CVX_TRY(data_folder_path());
  // Refuse is asked for because a key created now could not open values sealed with an earlier
  // one.
  auto key = CVX_TRY(sealing::loadKey(folder, sealing::Missing::Refuse));
  auto opened = sealing::decryptPassword(key, sealed);
  if (!opened) {
    // The sealing package names itself; what is said here is why the value did not open.
    auto causes = opened.error().causes();
    // Reports the first inner cause, or the whole error when it has none, so the message is never
    // left without a reason.
    return fail(errorf("decrypt: %w", causes.empty() ? opened.error() : causes.front()));
  }
  return opened;
}

}  // namespace cvx::mcp::keystore
