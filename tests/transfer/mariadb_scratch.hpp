// A suite on the MariaDB test server: one scratch database for the whole suite, a pool on it for each test.
// Suite is the test class itself, so that every suite gets its own database.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "driver/engines/servers.hpp"
#include "sql/sql.hpp"
#include "support/matchers.hpp"

namespace cvx::transfer {

template <class Suite>
class MariaDBScratchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { scratch_ = cvx::testing::create_fixture("CVX_TEST_MARIADB", "mariadb", {}); }
  static void TearDownTestSuite() { cvx::testing::drop_fixture(scratch_); }

  void SetUp() override {
    cvx::testing::ServerUrl server;
    CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
    ASSERT_NE(scratch_, nullptr);
    db = cvx::testing::open_pool(*scratch_);
  }
  void TearDown() override {
    if (db) (void)db->close();  // teardown: the test has judged
  }

  // Runs the statements in order; the first failure fails the test.
  void Exec(const std::vector<std::string>& statements) {
    for (const auto& s : statements) {
      auto r = db->exec(ctx, s);
      CVX_ASSERT_OK(r) << "; " << s << "\n";
    }
  }

  static inline cvx::testing::ScratchDb* scratch_ = nullptr;
  Context ctx;
  std::shared_ptr<sql::DB> db;
};

}  // namespace cvx::transfer
