// Destination table references and connected adapters for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"

namespace cvx::transfer::testing {

// The destination of `dialect` that refFor resolves its references on: PostgreSQL public, MySQL/MariaDB shop,
// SQL Server dbo, Oracle App, Firebird and SQLite without namespace (or `ns` when given).
inline Result<target::ResolvedDestination> destinationFor(std::string_view dialect, std::string_view ns = {}) {
  target::Dialect d(dialect);
  auto explicitMode = target::SelectionMode("explicit");
  auto existing = target::CreatePolicy("require_existing");
  if (dialect == "oracle") return target::NewOracleResolvedDestination("ORCL", "App", explicitMode, existing, 128);
  if (dialect == "postgresql") {
    return target::NewResolvedDestination(d, "db", target::NamespaceKind("schema"), ns.empty() ? "public" : ns,
                                          explicitMode, existing);
  }
  if (dialect == "sqlserver") {
    return target::NewResolvedDestination(d, "db", target::NamespaceKind("schema"), "dbo", explicitMode, existing);
  }
  if (dialect == "mysql" || dialect == "mariadb") {
    return target::NewResolvedDestination(d, ns.empty() ? "shop" : ns, target::NamespaceKind("catalog"),
                                          ns.empty() ? "shop" : ns, explicitMode, existing);
  }
  return target::NewResolvedDestination(d, "db", target::NamespaceKind("none"), "", target::SelectionMode("default"),
                                        existing);
}

// `table` on destinationFor(dialect, ns).
inline target::ObjectRef refFor(std::string_view dialect, std::string_view table, std::string_view ns = {}) {
  auto dest = destinationFor(dialect, ns);
  CVX_EXPECT_OK(dest);
  if (!dest) return {};
  auto ref = dest->Object(table);
  CVX_EXPECT_OK(ref);
  return ref ? *ref : target::ObjectRef{};
}

// The adapter of cfg's engine, connected; a failure fails the test (an adapter left unconnected answers
// every call with an error).
inline std::shared_ptr<driver::Driver> connectDriver(const driver::ConnectionConfig& cfg) {
  auto d = driver::NewDriver(cfg.SGBDType.String());
  if (!d) {
    ADD_FAILURE() << d.error().text();
    return nullptr;
  }
  if (auto r = (*d)->Connect(Context(), cfg); !r) ADD_FAILURE() << "connect: " << r.error().text();
  return std::shared_ptr<driver::Driver>(std::move(*d));
}

// Runs statements in order; each failure fails the test.
inline void execAll(driver::Driver& d, const std::vector<std::string>& statements) {
  for (const auto& s : statements)
    if (auto r = d.ExecSQL(Context(), s); !r) ADD_FAILURE() << s << ": " << r.error().text();
}

// The variable that names an engine's test server; empty for an engine without one.
inline const char* envOf(std::string_view engine) {
  if (engine == "postgresql") return "CVX_TEST_PG";
  if (engine == "mariadb") return "CVX_TEST_MARIADB";
  if (engine == "firebird") return "CVX_TEST_FIREBIRD";
  return "";
}

}  // namespace cvx::transfer::testing
