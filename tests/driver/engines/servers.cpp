/*
 * Finds the test servers from environment variables and manages the scratch databases on them. A
 * URL is parsed into a ServerUrl, from which ScratchDb::create makes a randomly named database;
 * create_fixture then fills it through a pool, and drop_fixture removes it. PostgreSQL and MariaDB
 * databases are made by SQL over an administrative connection, whereas Firebird goes through its C
 * API. The rest are small helpers with which tests run statements, count rows and look up columns
 * and indexes.
 */
#include "driver/engines/servers.hpp"

#include <ibase.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "sql/firebird/firebird.hpp"
#include "sql/mysql/mysql.hpp"
#include "sql/postgres/postgres.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

namespace {

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present: "%40" becomes '@', while a '%' with fewer than two characters
    // after it is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Only "mariadb" selects the MySQL client, so the name "mysql" does not; everything besides the
// two names tested here ends in the Firebird branch. An empty database connects to MariaDB without
// a current one.
std::shared_ptr<sql::Connector> connector_for(std::string_view sgbd, const ServerUrl& s, const std::string& database) {
  if (sgbd == "postgresql")
    return sql::postgres_connector({{"host", s.host},
                                    {"port", std::to_string(s.port)},
                                    {"user", s.user},
                                    {"password", s.password},
                                    {"dbname", database},
                                    {"sslmode", "disable"},
                                    {"connect_timeout", "10"}});
  if (sgbd == "mariadb")
    return sql::mysql_connector({s.host, static_cast<unsigned>(s.port), s.user, s.password, database, 10});
  sql::FirebirdConfig c;
  c.host = s.host;
  c.port = static_cast<unsigned>(s.port);
  c.user = s.user;
  c.password = s.password;
  c.database = database;
  return sql::firebird_connector(c);
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

Result<void> firebird_create(const ServerUrl& s, const std::string& path) {
  std::string stmt = sprintf("CREATE DATABASE '%s/%d:%s' USER '%s' PASSWORD '%s' DEFAULT CHARACTER SET UTF8", s.host,
                             s.port, path, s.user, s.password);
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  isc_tr_handle tr = 0;
  // CREATE DATABASE runs with null handles, as there is nothing to attach to yet. On success db
  // holds an attachment to the new database, which is why it is detached below.
  if (isc_dsql_execute_immediate(st, &db, &tr, 0, stmt.c_str(), 3, nullptr)) {
    char buf[512];
    const ISC_STATUS* p = st;
    fb_interpret(buf, sizeof buf, &p);
    return fail(std::string("create firebird database: ") + buf);
  }
  isc_detach_database(st, &db);
  return {};
}

Result<void> firebird_drop(const ServerUrl& s, const std::string& path) {
  std::string name = sprintf("%s/%d:%s", s.host, s.port, path);
  // The parameter block is a version byte followed by entries of tag, length and bytes: the user
  // "ab" is stored as its tag, 2, 'a', 'b'. The length has one byte, so a value may have at most
  // 255.
  std::vector<char> dpb{isc_dpb_version1};
  auto add = [&](char tag, const std::string& v) {
    dpb.push_back(tag);
    dpb.push_back(static_cast<char>(v.size()));
    dpb.insert(dpb.end(), v.begin(), v.end());
  };
  add(isc_dpb_user_name, s.user);
  add(isc_dpb_password, s.password);
  ISC_STATUS_ARRAY st;
  isc_db_handle db = 0;
  if (isc_attach_database(st, 0, name.c_str(), &db, static_cast<short>(dpb.size()), dpb.data()))
    return fail("attach for drop failed");
  // Firebird drops the database of an open attachment, so the attach has to come first; a
  // successful drop also ends the attachment.
  if (isc_drop_database(st, &db)) return fail("drop failed");
  return {};
}

}  // namespace

std::optional<ServerUrl> parse_server_url(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string rest = url.substr(scheme + 3);
  // The last '@' separates the user part from the host, so an unescaped '@' in a password stays in
  // the password.
  auto at = rest.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string userinfo = rest.substr(0, at);
  std::string hostpart = rest.substr(at + 1);
  ServerUrl s;
  // The first colon ends the user name, so a password may contain colons. Decoding comes after the
  // split, so a colon written as %3A in the user name does not separate.
  auto colon = userinfo.find(':');
  s.user = percent_decode(userinfo.substr(0, colon));
  if (colon != std::string::npos) s.password = percent_decode(userinfo.substr(colon + 1));
  auto slash = hostpart.find('/');
  std::string hostport = hostpart.substr(0, slash);
  // Only the first slash is removed. An absolute Firebird path therefore needs two: "//data/x.fdb"
  // after the port gives "/data/x.fdb".
  std::string path = slash == std::string::npos ? "" : hostpart.substr(slash + 1);
  auto q = path.find('?');
  if (q != std::string::npos) path = path.substr(0, q);
  auto pc = hostport.rfind(':');
  // The port is required, with no default per server type.
  if (pc == std::string::npos) return std::nullopt;
  s.host = hostport.substr(0, pc);
  s.port = std::atoi(hostport.substr(pc + 1).c_str());
  s.database = path;
  return s;
}

// An unset variable, an empty one and a URL that does not parse all give the same empty result.
std::optional<ServerUrl> server_from_env(const char* var) {
  const char* v = std::getenv(var);
  if (!v || !*v) return std::nullopt;
  return parse_server_url(v);
}

bool servers_required() {
  const char* v = std::getenv("CVX_REQUIRE_SERVERS");
  return v && std::string_view(v) == "1";
}

driver::ConnectionConfig config_for(const ServerUrl& s, std::string_view sgbd_type, std::string database) {
  driver::ConnectionConfig c;
  c.Host = s.host;
  c.Port = s.port;
  c.Username = s.user;
  c.Password = s.password;
  c.Database = std::move(database);
  c.SGBDType = sgbd_type;
  return c;
}

Result<ScratchDb> ScratchDb::create(std::string_view sgbd, const ServerUrl& server) {
  ScratchDb d;
  d.sgbd = std::string(sgbd);
  d.server = server;
  std::string id = "cvx_t_" + new_id().substr(0, 12);
  Context ctx;
  if (sgbd == "firebird") {
    // Firebird databases are files, so the new one goes into the directory of the configured
    // database: "/data/base.fdb" gives a file in "/data".
    d.name = dir_of(server.database) + "/" + id + ".fdb";
    CVX_TRY(firebird_create(server, d.name));
    return d;
  }
  d.name = id;
  // PostgreSQL sessions always belong to a database, so the configured one serves for
  // administration; MariaDB can be used without any.
  auto admin = sql::DB::open_connector(connector_for(sgbd, server, sgbd == "postgresql" ? server.database : ""));
  auto r = admin->exec(ctx, sgbd == "postgresql" ? "CREATE DATABASE \"" + id + "\"" : "CREATE DATABASE `" + id + "`");
  (void)admin->close();  // setup: the statements' results were checked
  if (!r) return fail(r.error());
  return d;
}

// An object without a name has nothing to drop and succeeds.
Result<void> ScratchDb::drop() {
  if (name.empty()) return {};
  Context ctx;
  if (sgbd == "firebird") return firebird_drop(server, name);
  auto admin = sql::DB::open_connector(connector_for(sgbd, server, sgbd == "postgresql" ? server.database : ""));
  // PostgreSQL refuses to drop a database that still has sessions; FORCE ends them first, so a
  // pool left open by a test does not block the drop.
  auto r = admin->exec(ctx, sgbd == "postgresql" ? "DROP DATABASE IF EXISTS \"" + name + "\" WITH (FORCE)"
                                                 : "DROP DATABASE IF EXISTS `" + name + "`");
  (void)admin->close();  // setup: the statements' results were checked
  if (!r) return fail(r.error());
  return {};
}

std::shared_ptr<sql::DB> open_pool(const ScratchDb& db) {
  return sql::DB::open_connector(connector_for(db.sgbd, db.server, db.name));
}

void exec_all(sql::DB& db, const std::vector<std::string_view>& statements) {
  Context ctx;
  for (auto s : statements) {
    auto r = db.exec(ctx, s);
    // A failure leaves this function, so the remaining statements are not run, but the caller
    // carries on.
    CVX_ASSERT_OK(r) << "; " << s << "\n";
  }
}

// Returns null without a test failure when no server is configured, and null with one when the
// database cannot be created. Otherwise the caller owns the object and hands it to drop_fixture.
ScratchDb* create_fixture(const char* env, std::string_view sgbd, const std::vector<std::string_view>& statements) {
  auto server = server_from_env(env);
  if (!server) return nullptr;
  auto db = ScratchDb::create(sgbd, *server);
  CVX_EXPECT_OK(db);
  if (!db) return nullptr;
  auto* out = new ScratchDb(*db);
  auto pool = open_pool(*out);
  exec_all(*pool, statements);
  (void)pool->close();  // setup: the statements' results were checked
  return out;
}

// Takes the pointer by reference and clears it, so a second call does nothing. The object is freed
// even when the drop fails, which is recorded as a test failure.
void drop_fixture(ScratchDb*& db) {
  if (!db) return;
  auto r = db->drop();
  CVX_EXPECT_OK(r);
  delete db;
  db = nullptr;
}

// Gives -1 when the query, the first row or the scan fails, so a result of 0 means the table was
// really counted.
std::int64_t count_through(driver::Driver& d, std::string_view table) {
  auto rows = d.StreamRows(Context(), "SELECT COUNT(*) FROM " + std::string(table));
  if (!rows) return -1;
  std::int64_t n = -1;
  if (!(*rows)->Next() || !(*rows)->Scan(&n)) n = -1;
  (void)(*rows)->Close();  // only the rows read matter
  return n;
}

const driver::ColumnInfo& column_named(const driver::TableSchema& s, std::string_view name) {
  if (s.Columns)
    for (const auto& c : *s.Columns)
      if (c.Name == name) return c;
  ADD_FAILURE() << "no column " << name;
  // The function returns a reference, so a missing column needs an object that outlives the call.
  // The test is already marked as failed and can go on comparing against empty fields.
  static const driver::ColumnInfo none;
  return none;
}

// The pointer refers into s and is valid only as long as s is. A missing index is no failure here;
// callers test for null.
const driver::IndexInfo* index_named(const driver::TableSchema& s, std::string_view name) {
  if (s.Indexes)
    for (const auto& i : *s.Indexes)
      if (i.Name == name) return &i;
  return nullptr;
}

}  // namespace cvx::testing
