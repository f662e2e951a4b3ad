// A SQLite file behind the stand-in HFSQL driver, and helpers to read through the binding.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "odbc/detail/conn.hpp"
#include "odbc/print.hpp"
#include "sql/value.hpp"
#include "support/matchers.hpp"

namespace cvx::odbc::testing {

using Table = std::vector<std::vector<sql::Value>>;

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cvx_odbc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/data.sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_close(db);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs SQL on the file directly (fixtures).
  void sqlite(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  // The connection string of the file, with stand-in switches such as "CVX_STANDIN_NO_TOTAL=1;".
  std::string dsn(const std::string& switches = "") const {
    return "DRIVER={HFSQL};Server Name=127.0.0.1;Server Port=4900;Database=" + path_ +
           ";UID=admin;PWD=;Connection Timeout=15;" + switches;
  }

  std::unique_ptr<Conn> open(const std::string& switches = "") {
    auto c = Open(dsn(switches));
    CVX_EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }

  // Every row of the query, or the first error.
  static Result<Table> read(Conn& c, const std::string& query, sql::Args args = {}) {
    auto rows = CVX_TRY(c.query(Context::background(), query, args));
    Table out;
    std::vector<sql::Value> row(rows->columns().size());
    for (;;) {
      auto more = rows->next(row);
      if (!more) {
        (void)rows->close();  // the read's error is the one reported
        return fail(more.error());
      }
      if (!*more) break;
      out.push_back(row);
    }
    CVX_TRY(rows->close());
    return out;
  }

  // The single value of a one-row, one-column query.
  static Result<sql::Value> scalar(Conn& c, const std::string& query, sql::Args args = {}) {
    auto t = CVX_TRY(read(c, query, args));
    if (t.size() != 1 || t[0].size() != 1) return fail("not a single value");
    return t[0][0];
  }

  std::string dir_;
  std::string path_;
};

}  // namespace cvx::odbc::testing
