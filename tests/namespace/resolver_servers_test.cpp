// Resolution and listing through the real PostgreSQL and MariaDB adapters.
#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "driver/engines/servers.hpp"
#include "namespace/resolver.hpp"
#include "namespace/support.hpp"
#include "support/matchers.hpp"

namespace cvx::ns {
namespace {

using ::cvx::testing::outcome;

// The last field is fixed to "user", so each case states only mode, name and policy. In default
// mode the name stays empty.
domain::DestinationNamespace sel(std::string mode, std::string name, std::string policy) {
  return {mode, std::move(name), std::move(policy), "user"};
}

// Asks for one name per page, so reaching each further name depends on handing the returned cursor
// back correctly. The loop ends on an empty cursor, a failed page or after 100 pages.
std::vector<std::string> listEverything(driver::Driver& d) {
  auto* lister = driver::Capability<driver::NamespaceLister>(d);
  EXPECT_NE(lister, nullptr);
  std::vector<std::string> names;
  std::string cursor;
  // The expectation above does not stop the function, so the loop condition also tests the lister
  // for null.
  for (int pages = 0; lister && pages < 100; ++pages) {
    auto page = NewService(Duration::zero()).ListNamespaces(Context::background(), lister, 1, cursor);
    CVX_EXPECT_OK(page);
    if (!page) break;
    EXPECT_LE(page->Items.size(), 1u);
    for (const auto& i : page->Items) names.push_back(i.Name);
    if (page->NextCursor.empty()) break;
    cursor = page->NextCursor;
  }
  return names;
}

TEST(ResolveOnPostgreSQL, DefaultExplicitAndCaseOnlySchemas) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_PG", server);
  auto scratch = cvx::testing::ScratchDb::create("postgresql", server);
  CVX_ASSERT_OK(scratch);
  auto pool = cvx::testing::open_pool(*scratch);
  // PostgreSQL folds unquoted names to lower case. The quotes keep the capital in Sales, which the
  // case-only checks below depend on.
  cvx::testing::exec_all(*pool, {R"(CREATE SCHEMA "Sales")", "CREATE SCHEMA reports"});
  (void)pool->close();  // closing only releases the connections
  auto drv = driver::NewDriver("postgresql").value();
  ASSERT_TRUE(drv->Connect(Context::background(), scratch->config("postgresql")));
  auto* backend = driver::Capability<ReadOnlyBackend>(*drv);
  ASSERT_NE(backend, nullptr);
  const std::string db = scratch->name;
  auto resolve = [&](domain::DestinationNamespace s) {
    return outcome(
        NewResolver(kDefaultTimeout)
            .Resolve(Context::background(), backend, ResolveRequest{"c", 1, "postgresql", db, std::move(s)}));
  };
  EXPECT_EQ(resolve(sel("default", "", "require_existing")), db + ".public exists usable");
  EXPECT_EQ(resolve(sel("explicit", "Sales", "require_existing")), db + ".Sales exists usable");
  // No schema has exactly this spelling, and a selection that requires an existing one does not
  // settle for "Sales".
  EXPECT_EQ(resolve(sel("explicit", "sales", "require_existing")),
            "[NAMESPACE_NOT_FOUND] exact namespace identity was not returned by the target catalog");
  // With create_if_missing the same kind of near match is refused instead, because "reports"
  // already exists and a second schema differing only in case would be confusable with it.
  EXPECT_EQ(resolve(sel("explicit", "REPORTS", "create_if_missing")),
            "[NAMESPACE_AMBIGUOUS_DEFAULT] namespace differs only by target-sensitive case");
  // Nothing matches "archive" even with case ignored, so it resolves as a missing destination
  // rather than an error.
  EXPECT_EQ(resolve(sel("explicit", "archive", "create_if_missing")), db + ".archive missing");

  auto names = listEverything(*drv);
  // Only membership is checked, so other schemas the server lists do not affect the result.
  for (std::string want : {"Sales", "public", "reports"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  (void)drv->Close();  // closing only releases the connections
  // Dropping comes after the close because PostgreSQL refuses to drop a database that still has
  // other sessions connected.
  ASSERT_TRUE(scratch->drop());
}

TEST(ResolveOnMariaDB, ConnectionCatalogAndStoredSpelling) {
  cvx::testing::ServerUrl server;
  CVX_NEED_SERVER("CVX_TEST_MARIADB", server);
  auto scratch = cvx::testing::ScratchDb::create("mariadb", server);
  CVX_ASSERT_OK(scratch);
  auto drv = driver::NewDriver("mariadb").value();
  ASSERT_TRUE(drv->Connect(Context::background(), scratch->config("mariadb")));
  auto* backend = driver::Capability<ReadOnlyBackend>(*drv);
  ASSERT_NE(backend, nullptr);
  const std::string db = scratch->name;
  auto resolve = [&](domain::DestinationNamespace s) {
    return outcome(NewResolver(kDefaultTimeout)
                       .Resolve(Context::background(), backend, ResolveRequest{"c", 1, "mariadb", db, std::move(s)}));
  };
  // Here the database itself is the namespace, so the display name has one part, not the
  // database.schema pair seen on PostgreSQL.
  EXPECT_EQ(resolve(sel("default", "", "require_existing")), db + " exists usable");
  EXPECT_EQ(resolve(sel("explicit", db, "require_existing")), db + " exists usable");
  // This needs a scratch name with at least one lower-case letter, otherwise the upper-cased name
  // would equal the stored one and resolve.
  EXPECT_EQ(resolve(sel("explicit", unicode::to_upper(db), "require_existing")),
            "[NAMESPACE_NOT_FOUND] exact namespace identity was not returned by the target catalog");
  auto names = listEverything(*drv);
  EXPECT_NE(std::find(names.begin(), names.end(), db), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "mysql"), names.end()) << "system catalogs are not offered";
  (void)drv->Close();  // closing only releases the connections
  ASSERT_TRUE(scratch->drop());
}

}  // namespace
}  // namespace cvx::ns
