// The ODBC engines through unixODBC for real (ODBCSYSINI points at this folder's private odbcinst.ini):
// the SQL Server adapter and FreeTDS against a loopback port nothing listens on, and the marker rewrite on
// the stand-in HFSQL driver, which runs statements on SQLite.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "driver/odbc_engines.hpp"
#include "odbc/odbc.hpp"
#include "sql/errors.hpp"
#include "support/matchers.hpp"

namespace cvx::driver {
namespace {

using ::testing::StartsWith;

// A loopback port that was free a moment ago and has no listener.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(RealODBC, SQLServerThroughFreeTDSFailsOnAClosedPort) {
  auto d = NewDriver("sqlserver");
  ASSERT_TRUE(d);
  ConnectionConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = closedPort();
  cfg.Username = "sa";
  cfg.Password = "p;w{x}";
  cfg.Database = "master";
  cfg.TimeoutSec = 3;
  auto r = (*d)->Connect(Context{}, cfg);
  ASSERT_FALSE(r);
  // FreeTDS tried the port and answered SQLSTATE 08S01 (connection failure): a bad connection for the SQL
  // layer, with FreeTDS's own diagnostic kept in the text; nothing short of the network attempt gives that state.
  EXPECT_TRUE(cvx::is(r.error(), sql::ErrBadConn())) << r.error().text();
  EXPECT_THAT(r, HasErrorText("{08S01}"));
  EXPECT_THAT(r, HasErrorText(StartsWith("sqlserver: ping: ")));
  EXPECT_EQ((*d)->DB(), nullptr);

  // A driver the private registry does not hold: the driver manager's own diagnostic comes through.
  auto unknown = newSQLServerDriver({.odbcDriver = "NoSuchDriver"})->Connect(Context{}, cfg);
  ASSERT_FALSE(unknown);
  const auto* engine = cvx::as<sql::EngineError>(unknown.error());
  ASSERT_NE(engine, nullptr) << unknown.error().text();
  EXPECT_THAT(unknown, HasErrorText("SQLDriverConnect: {"));
  EXPECT_NE(engine->message.find("NoSuchDriver"), std::string::npos) << unknown.error().text();
}

TEST(RealODBC, MarkersAreRewrittenForTheBinding) {
  namespace fs = std::filesystem;
  fs::path file = fs::temp_directory_path() / ("cvx_markers_" + std::to_string(::getpid()) + ".sqlite");
  fs::remove(file);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TABLE tabs(owner TEXT, name TEXT);"
                         "INSERT INTO tabs VALUES ('sales','orders'),('sales','lines'),('dbo','orders');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);

  std::string dsn = "DRIVER={HFSQL};Server Name=local;Database=" + odbc::escapeODBCConnectionValue(file.string()) + ";";
  Context ctx;
  {
    auto db = openODBCEnginePool("odbc", dsn, markerStyle::AtName);
    std::int64_t n = 0;
    auto r = db->query_row(ctx, "SELECT COUNT(*) FROM tabs WHERE owner = @schema AND name = @table AND '@x' <> @table",
                           {sql::named("table", "orders"), sql::named("schema", "sales")})
                 .scan(&n);
    CVX_ASSERT_OK(r);
    EXPECT_EQ(n, 1);
    (void)db->close();  // teardown: the test has already judged
  }
  {
    auto db = openODBCEnginePool("odbc", dsn, markerStyle::ColonNumber);
    std::string name;
    auto r =
        db->query_row(ctx, "SELECT name FROM tabs WHERE owner = :2 AND name <> :1 ORDER BY name", {"orders", "sales"})
            .scan(&name);
    CVX_ASSERT_OK(r);
    EXPECT_EQ(name, "lines");
    (void)db->close();  // teardown: the test has already judged
  }
  fs::remove(file);
}

}  // namespace
}  // namespace cvx::driver
