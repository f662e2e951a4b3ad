// The PostgreSQL, MySQL and Firebird adapters as the factory makes them, before any Connect.
#include <gtest/gtest.h>

#include "driver/capabilities.hpp"
#include "driver/driver.hpp"
#include "support/matchers.hpp"
#include "target/target.hpp"

namespace cvx::driver {
namespace {

struct Case {
  const char* type;
  const char* label;
  const char* dialect;  // the capabilities row the adapter reports
  const char* quoted;   // QuoteIdentifier of a"b`c
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.type; }

class UnconnectedAdapterTest : public ::testing::TestWithParam<Case> {};

TEST_P(UnconnectedAdapterTest, EveryOperationThatNeedsThePoolSaysNotConnected) {
  const Case& c = GetParam();
  auto made = NewDriver(c.type);
  CVX_ASSERT_OK(made);
  Driver& d = **made;
  Context ctx;
  const std::string nc = std::string(c.label) + ": not connected";
  EXPECT_EQ(d.SGBDType(), c.type);
  EXPECT_EQ(d.DB(), nullptr);
  CVX_EXPECT_OK(d.Close());
  EXPECT_EQ(d.QuoteIdentifier("a\"b`c"), c.quoted);

  auto err_of = [](const auto& r) { return r.has_value() ? Error("(no error)") : r.error(); };
  std::vector<Error> errors = {
      err_of(d.Ping(ctx)),
      err_of(d.ListTables(ctx, "x")),
      err_of(d.GetTableSchema(ctx, "t")),
      err_of(d.TableExists(ctx, "t")),
      err_of(d.StreamRows(ctx, "SELECT 1")),
      err_of(d.ExecSQL(ctx, "SELECT 1")),
      err_of(d.ExecBatch(ctx, {"SELECT 1"})),
  };
  if (std::string_view(c.type) != "firebird") errors.push_back(err_of(d.ListDatabases(ctx)));
  if (auto* l = Capability<NamespaceLister>(d)) errors.push_back(err_of(l->ListNamespaces(ctx, {})));
  if (auto* r = Capability<DefaultNamespaceResolver>(d)) errors.push_back(err_of(r->ResolveDefaultNamespace(ctx)));
  if (auto* i = Capability<NamespaceInspector>(d)) {
    errors.push_back(err_of(i->NamespaceExists(ctx, "s")));
    errors.push_back(err_of(i->CanUseNamespace(ctx, "s")));
  }
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].text(), nc) << "operation " << i;

  auto* caps = Capability<NamespaceCapabilitiesProvider>(d);
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(caps->NamespaceCapabilities(), *target::CapabilitiesForDialect(target::Dialect(c.dialect)));

  auto dest = target::NewResolvedDestination(
      target::Dialect(c.dialect), "db", target::CapabilitiesForDialect(target::Dialect(c.dialect))->Kind,
      std::string_view(c.dialect) == "firebird" ? "" : "db",
      target::SelectionMode(std::string_view(c.dialect) == "firebird" ? "default" : "explicit"),
      target::CreatePolicy("require_existing"));
  CVX_ASSERT_OK(dest);
  auto probe = Capability<TargetObjectInspector>(d)->TargetTableExists(ctx, *dest->Object("t"));
  ASSERT_THAT(probe, ErrorText("target object inspection: not connected"));
}

INSTANTIATE_TEST_SUITE_P(Factory, UnconnectedAdapterTest,
                         ::testing::Values(Case{"postgresql", "postgres", "postgresql", "\"a\"\"b`c\""},
                                           Case{"neon", "postgres", "postgresql", "\"a\"\"b`c\""},
                                           Case{"supabase", "postgres", "postgresql", "\"a\"\"b`c\""},
                                           Case{"mysql", "mysql", "mysql", "`a\"b``c`"},
                                           Case{"mariadb", "mysql", "mariadb", "`a\"b``c`"},
                                           Case{"firebird", "firebird", "firebird", "\"a\"\"b`c\""}),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
}  // namespace cvx::driver
