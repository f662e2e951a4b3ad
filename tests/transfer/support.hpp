// Destination table references for the transfer tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "target/target.hpp"

namespace cvx::transfer::testing {

// `table` on a destination of `dialect`: PostgreSQL public, MySQL/MariaDB shop, SQL Server dbo, Oracle App,
// Firebird and SQLite without namespace (or `ns` when given).
inline target::ObjectRef refFor(std::string_view dialect, std::string_view table, std::string_view ns = {}) {
  target::Dialect d(dialect);
  Result<target::ResolvedDestination> dest = fail("unset");
  auto explicitMode = target::SelectionMode("explicit");
  auto existing = target::CreatePolicy("require_existing");
  if (dialect == "oracle") {
    dest = target::NewOracleResolvedDestination("ORCL", "App", explicitMode, existing, 128);
  } else if (dialect == "postgresql") {
    dest = target::NewResolvedDestination(d, "db", target::NamespaceKind("schema"), ns.empty() ? "public" : ns,
                                          explicitMode, existing);
  } else if (dialect == "sqlserver") {
    dest = target::NewResolvedDestination(d, "db", target::NamespaceKind("schema"), "dbo", explicitMode, existing);
  } else if (dialect == "mysql" || dialect == "mariadb") {
    dest = target::NewResolvedDestination(d, ns.empty() ? "shop" : ns, target::NamespaceKind("catalog"),
                                          ns.empty() ? "shop" : ns, explicitMode, existing);
  } else {
    dest = target::NewResolvedDestination(d, "db", target::NamespaceKind("none"), "", target::SelectionMode("default"),
                                          existing);
  }
  EXPECT_TRUE(dest) << dest.error().text();
  if (!dest) return {};
  auto ref = dest->Object(table);
  EXPECT_TRUE(ref) << ref.error().text();
  return ref ? *ref : target::ObjectRef{};
}

}  // namespace cvx::transfer::testing
