// An adapter of the ODBC engines connected to a scripted stand-in driver: the statements it sends and their
// arguments are recorded, the catalogue rows come from the script.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "driver/odbc_engines.hpp"
#include "support/matchers.hpp"
#include "support/sqlscript/sent.hpp"
#include "support/sqlscript/sqlscript.hpp"
#include "target/target.hpp"

namespace cvx::driver {

using sqlscript::argTexts;
using sqlscript::Response;
using sqlscript::rows;
using sqlscript::Script;
using sqlscript::sent;
using sqlscript::statementsOf;

inline Response count(std::int64_t n) { return rows({"count"}, {{n}}); }

class ScriptedAdapter : public ::testing::Test {
 protected:
  // Connects a new adapter made by `make` to a fresh script; the connect's own calls are then forgotten.
  template <class Make>
  void connect(Make make, ConnectionConfig cfg = {}) {
    static std::atomic<int> n{0};
    std::string key = "odbc-engine-" + std::to_string(++n);
    sqlscript::Install(key, script);
    drv = make(odbcEngineSource{.sqlDriver = "script", .dsn = key});
    auto r = drv->Connect(ctx, cfg);
    CVX_ASSERT_OK(r);
    script->clear_calls();
  }

  void TearDown() override {
    if (drv) (void)drv->Close();  // teardown: the test has already judged
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Driver> drv;
  Context ctx;
};

inline target::ObjectRef objectRef(std::string_view dialect, std::string_view kind, std::string_view database,
                                   std::string_view ns, std::string_view table, std::int64_t oracleLimit = 30) {
  auto dest = dialect == "oracle"
                  ? target::NewOracleResolvedDestination(database, ns, target::SelectionMode("explicit"),
                                                         target::CreatePolicy("require_existing"), oracleLimit)
                  : target::NewResolvedDestination(target::Dialect(dialect), database, target::NamespaceKind(kind), ns,
                                                   target::SelectionMode(ns.empty() ? "default" : "explicit"),
                                                   target::CreatePolicy("require_existing"));
  CVX_EXPECT_OK(dest);
  auto ref = dest->Object(table);
  CVX_EXPECT_OK(ref);
  return *ref;
}

}  // namespace cvx::driver
