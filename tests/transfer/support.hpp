// Destination table references for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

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
  EXPECT_TRUE(dest) << dest.error().text();
  if (!dest) return {};
  auto ref = dest->Object(table);
  EXPECT_TRUE(ref) << ref.error().text();
  return ref ? *ref : target::ObjectRef{};
}

}  // namespace cvx::transfer::testing
