// A fixture database behind the stand-in HFSQL ODBC driver, reachable in both access modes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <string>

#include "driver/hfsql/detail/hfsql.hpp"
#include "odbc/fixture.hpp"
#include "support/matchers.hpp"

namespace cvx::driver::testing {

// The stand-in's fixture file (odbc's StandinTest: dir_/data.sqlite), also reachable in Classic mode as the
// analysis dir_/data.wdd with the data folder dir_.
class HFSQLStandin : public odbc::testing::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    analysis_ = dir_ + "/data.wdd";
    std::ofstream(analysis_).put('x');
  }

  long long count(const std::string& table) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    long long n = -1;
    if (sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  // A stand-in switch stored in the fixture, so that it also reaches probe children.
  void setSwitch(const std::string& name, const std::string& value) {
    sqlite(
        "CREATE TABLE IF NOT EXISTS _standin_settings(name TEXT PRIMARY KEY, value TEXT);"
        "INSERT OR REPLACE INTO _standin_settings VALUES('" +
        name + "', '" + value + "');");
  }

  ConnectionConfig serverConfig(int timeoutSec = 5) const {
    ConnectionConfig c;
    c.Host = "127.0.0.1";
    c.Database = path_;
    c.Username = "admin";
    c.TimeoutSec = timeoutSec;
    return c;
  }

  ConnectionConfig classicConfig(int timeoutSec = 5) const {
    ConnectionConfig c;
    c.HFSQLMode = HFSQLMode(HFSQLMode::Classic);
    c.HFSQLAnalysisPath = analysis_;
    c.HFSQLBasePath = dir_;
    c.TimeoutSec = timeoutSec;
    return c;
  }

  std::unique_ptr<hfsqlDriver> connected(const ConnectionConfig& cfg) {
    auto d = std::make_unique<hfsqlDriver>();
    auto r = d->Connect(Context::background(), cfg);
    CVX_EXPECT_OK(r);
    return d;
  }

  std::string analysis_;
};

}  // namespace cvx::driver::testing
