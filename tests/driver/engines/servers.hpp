// The test servers named by CVX_TEST_PG, CVX_TEST_MARIADB and CVX_TEST_FIREBIRD, and a scratch database
// per test suite on each.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "sql/errors.hpp"
#include "sql/sql.hpp"
#include "support/matchers.hpp"

namespace cvx::testing {

struct ServerUrl {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;  // for Firebird: the database file's absolute path
};

// The URL in the environment variable, or nullopt when it is unset or empty.
std::optional<ServerUrl> server_from_env(const char* var);
// Parses scheme://user:password@host:port/database (percent-decoding user and password).
std::optional<ServerUrl> parse_server_url(const std::string& url);

// Whether CVX_REQUIRE_SERVERS=1 asks for failures instead of skips.
bool servers_required();

// An adapter configuration for a server and a database on it.
driver::ConnectionConfig config_for(const ServerUrl& s, std::string_view sgbd_type, std::string database);

// A new database on the server, dropped again by drop(); its name starts with "cvx_t_". For Firebird the
// name is a database file beside the server's test database.
struct ScratchDb {
  std::string sgbd;  // postgresql, mariadb, firebird
  ServerUrl server;
  std::string name;

  static Result<ScratchDb> create(std::string_view sgbd, const ServerUrl& server);
  Result<void> drop();
  driver::ConnectionConfig config(std::string_view sgbd_type) const { return config_for(server, sgbd_type, name); }
};

// A pool of the SQL layer on the scratch database (to prepare fixtures beside the adapter).
std::shared_ptr<sql::DB> open_pool(const ScratchDb& db);

// Runs statements in order; the first failure fails the test.
void exec_all(sql::DB& db, const std::vector<std::string_view>& statements);

// A scratch database holding a fixture, for a test suite on the server of `env`; null when the variable is
// unset. drop_fixture removes it.
ScratchDb* create_fixture(const char* env, std::string_view sgbd, const std::vector<std::string_view>& statements);
void drop_fixture(ScratchDb*& db);

// COUNT(*) of a table read through the adapter's StreamRows; -1 when that fails.
std::int64_t count_through(driver::Driver& d, std::string_view table);

// The column or index of that name; a missing column fails the test and reads as an empty column.
const driver::ColumnInfo& column_named(const driver::TableSchema& s, std::string_view name);
const driver::IndexInfo* index_named(const driver::TableSchema& s, std::string_view name);

}  // namespace cvx::testing

// Skips (or, under CVX_REQUIRE_SERVERS=1, fails) the test when the variable names no server.
#define CVX_NEED_SERVER(var, out)                                                        \
  do {                                                                                   \
    auto cvx_server_ = ::cvx::testing::server_from_env(var);                             \
    if (!cvx_server_) {                                                                  \
      if (::cvx::testing::servers_required()) FAIL() << var << " is not set";            \
      GTEST_SKIP() << var << " is not set: start the servers with scripts/test-servers"; \
    }                                                                                    \
    out = *cvx_server_;                                                                  \
  } while (0)

namespace cvx::testing {

// The fixture of the adapter suites on a test server. Suite (the test class itself) gives kEnv (the
// server's variable), kType (the engine type) and fixture() (the statements of the scratch database, made
// once per suite); each test gets drv, an adapter of kType connected to that database.
template <class Suite>
class ServerAdapterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scratch_ = create_fixture(Suite::kEnv, Suite::kType, Suite::fixture()); }
  static void TearDownTestSuite() { drop_fixture(scratch_); }

  void SetUp() override {
    ServerUrl server;
    CVX_NEED_SERVER(Suite::kEnv, server);
    ASSERT_NE(scratch_, nullptr);
    auto d = driver::NewDriver(Suite::kType);
    CVX_ASSERT_OK(d);
    drv = std::move(*d);
    auto r = drv->Connect(ctx, scratch_->config(Suite::kType));
    CVX_ASSERT_OK(r);
  }
  void TearDown() override {
    if (drv) (void)drv->Close();  // teardown: the test has already judged
  }

  // Another adapter of that type on a database of the server (by default the scratch one).
  std::unique_ptr<driver::Driver> connect(std::string_view type) { return connect(type, scratch_->name); }
  std::unique_ptr<driver::Driver> connect(std::string_view type, std::string database) {
    auto d = driver::NewDriver(type);
    CVX_EXPECT_OK(d);
    auto r = (*d)->Connect(ctx, config_for(scratch_->server, type, std::move(database)));
    CVX_EXPECT_OK(r);
    return std::move(*d);
  }

  // Destroying the connected adapter closes its pool: the pool it lent refuses work after.
  void expectDestructionCloses() {
    std::shared_ptr<sql::DB> pool = drv->DB();
    ASSERT_TRUE(pool);
    CVX_ASSERT_OK(pool->ping(ctx));
    drv.reset();
    auto after = pool->ping(ctx);
    ASSERT_FALSE(after);
    EXPECT_TRUE(is(after.error(), sql::ErrDBClosed())) << after.error().text();
  }

  static inline ScratchDb* scratch_ = nullptr;
  std::unique_ptr<driver::Driver> drv;
  Context ctx;
};

}  // namespace cvx::testing
