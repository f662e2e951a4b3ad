// A repair destination of an ODBC engine on that engine's pool over the scripted stand-in driver: the
// catalogue statements arrive with their markers turned into ?, and the rows come from the script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/odbc_engines.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sent.hpp"
#include "support/sqlscript/sqlscript.hpp"

namespace cvx::transfer::repair_odbc_test {

using sqlscript::Response;
using sqlscript::rows;
using sqlscript::sent;

inline Response one(sql::Value v) { return rows({"v"}, {{std::move(v)}}); }
inline Response none() { return rows({"v"}, {}); }

// A catalogue query as the driver receives it: its lines joined by a line feed and two tabs.
inline std::string lines(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += (out.empty() ? "" : "\n\t\t") + std::string(p);
  return out;
}

// A key under which no script was installed yet.
inline std::string NewScriptKey() {
  static std::atomic<int> n{0};
  return "repair-destination-" + std::to_string(++n);
}

// dest, a Destination on a pool of markers `Markers` over a script of its own.
template <class Destination, driver::markerStyle Markers>
class ScriptedDestinationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string key = NewScriptKey();
    sqlscript::Install(key, script);
    db = driver::openODBCEnginePool("script", key, Markers);
    dest = std::make_unique<Destination>(db);
  }
  void TearDown() override {
    dest.reset();
    (void)db->close();  // teardown: the test has already judged
  }

  // Exec and Query calls; every argument must have become positional.
  std::vector<sent> sentStatements() const { return sqlscript::statementsOf(*script); }

  std::shared_ptr<sqlscript::Script> script = std::make_shared<sqlscript::Script>();
  std::shared_ptr<sql::DB> db;
  std::unique_ptr<Destination> dest;
  Context ctx;
};

}  // namespace cvx::transfer::repair_odbc_test
