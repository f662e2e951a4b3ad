// Dialect dispatch, table rendering and foreign-key statements.
#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "ddl/ddl.hpp"
#include "ddl/detail/internal.hpp"
#include "support/matchers.hpp"

namespace cvx::ddl {
namespace {

using ::testing::StartsWith;

// Builds a key from positional arguments. An empty name asks for a generated one, such as
// FK_orders_customer_id from the child table and its column, and the relation one_to_one asks for
// an additional UNIQUE constraint.
driver::ForeignKeyInfo fk(std::string name, std::vector<std::string> cols, std::string refTable,
                          std::vector<std::string> refCols, std::string onDelete = "", std::string onUpdate = "",
                          std::string relation = "") {
  driver::ForeignKeyInfo f;
  f.Name = std::move(name);
  f.Columns = std::move(cols);
  f.ReferencedTable = std::move(refTable);
  f.ReferencedColumns = std::move(refCols);
  f.OnDelete = std::move(onDelete);
  f.OnUpdate = std::move(onUpdate);
  f.RelationType = std::move(relation);
  return f;
}

// Compares the whole list of statements, so their order counts too: the foreign key comes first,
// then the UNIQUE constraint on the same columns when the relation is one_to_one.
TEST(ForeignKeys, StatementsPerEngine) {
  struct Case {
    const char* engine;
    const char* ns;
    const char* child;
    std::vector<driver::ForeignKeyInfo> keys;
    std::vector<std::string> want;
  };
  // At 70 characters this is too long for the Firebird case, which keeps 18 characters, an
  // underscore and 12 hex digits of the SHA-256 of the full name, 31 in all. The MySQL case keeps
  // the name whole.
  const std::string longName = std::string(70, 'f');
  // An empty namespace leaves table names unqualified. An action that is not recognized loses its
  // clause but not its key, as with the double blank in SET  NULL. The Firebird UNIQUE name is
  // derived from the already shortened key name: 31 characters plus _unique make 38, so it is
  // shortened a second time. A key is unusable when its column counts differ, its referenced table
  // is empty or it has no columns. HFSQL yields no statement even for a usable key.
  const std::vector<Case> cases = {
      {"postgresql",
       "public",
       "orders",
       {fk("", {"customer_id"}, "customers", {"id"}, " cascade ", "restrict")},
       {"ALTER TABLE \"public\".\"orders\" ADD CONSTRAINT \"FK_orders_customer_id\" FOREIGN KEY (\"customer_id\") "
        "REFERENCES \"public\".\"customers\" (\"id\") ON DELETE CASCADE ON UPDATE RESTRICT"}},
      {"mysql",
       "",
       "order`s",
       {fk("fk_a", {"a", "b"}, "parent", {"x", "y"}, "SET  NULL", "DEFAULT")},
       {"ALTER TABLE `order``s` ADD CONSTRAINT `fk_a` FOREIGN KEY (`a`, `b`) REFERENCES `parent` (`x`, `y`)"}},
      {"sqlserver",
       "dbo",
       "orders",
       {fk("fk", {"c"}, "p", {"id"}, "no action", "Set Default", "one_to_one")},
       {"ALTER TABLE [dbo].[orders] ADD CONSTRAINT [fk] FOREIGN KEY ([c]) REFERENCES [dbo].[p] ([id]) "
        "ON DELETE NO ACTION ON UPDATE SET DEFAULT",
        "ALTER TABLE [dbo].[orders] ADD CONSTRAINT [fk_unique] UNIQUE ([c])"}},
      // Oracle: owner and tables in their own case, as the tables were created; constraint and columns upper.
      {"oracle",
       "App",
       "Orders",
       {fk("fk_cust", {"cust_id"}, "Cust\"omers", {"id"}, "SET NULL")},
       {"ALTER TABLE \"App\".\"Orders\" ADD CONSTRAINT \"FK_CUST\" FOREIGN KEY (\"CUST_ID\") "
        "REFERENCES \"App\".\"Cust\"\"omers\" (\"ID\") ON DELETE SET NULL"}},
      {"firebird",
       "",
       "orders",
       {fk("", {"c"}, "p", {"id"}, "RESTRICT", "cascade")},
       {"ALTER TABLE \"orders\" ADD CONSTRAINT \"FK_orders_c\" FOREIGN KEY (\"c\") REFERENCES \"p\" (\"id\") "
        "ON UPDATE CASCADE"}},
      {"firebird",
       "",
       "t",
       {fk(longName, {"c"}, "p", {"id"}, "", "", "one_to_one")},
       {"ALTER TABLE \"t\" ADD CONSTRAINT \"" + std::string(18, 'f') + "_" + sha256_hex(longName).substr(0, 12) +
            "\" FOREIGN KEY (\"c\") REFERENCES \"p\" (\"id\")",
        "ALTER TABLE \"t\" ADD CONSTRAINT \"" +
            shortenFirebirdGeneratedName(shortenFirebirdGeneratedName(longName) + "_unique") + "\" UNIQUE (\"c\")"}},
      {"mysql",
       "",
       "t",
       {fk(longName, {"c"}, "p", {"id"})},
       {"ALTER TABLE `t` ADD CONSTRAINT `" + longName + "` FOREIGN KEY (`c`) REFERENCES `p` (`id`)"}},
      // Unusable keys are skipped, the others kept in order.
      {"sqlite",
       "",
       "t",
       {fk("bad1", {"a", "b"}, "p", {"x"}), fk("bad2", {"a"}, "", {"x"}), fk("bad3", {}, "p", {}),
        fk("ok", {"a"}, "p", {"x"})},
       {"ALTER TABLE \"t\" ADD CONSTRAINT \"ok\" FOREIGN KEY (\"a\") REFERENCES \"p\" (\"x\")"}},
      {"hfsql", "", "t", {fk("ok", {"a"}, "p", {"x"})}, {}},
      {"postgresql", "", "t", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GenerateForeignKeyStatementsInNamespace(domain::SGBDType(c.engine), c.ns, c.child, c.keys), c.want)
        << c.engine << " " << c.child;
}

// The result is the bare action, without ON DELETE or ON UPDATE, and an empty string means that no
// clause should be written.
TEST(ForeignKeys, ReferentialActions) {
  struct Case {
    const char* engine;
    const char* action;
    const char* want;
  };
  // Case and surrounding white space, tabs and newlines included, do not matter, but blanks inside
  // the action are not collapsed. Firebird has no RESTRICT keyword for these clauses, so that
  // action gives an empty string there while CASCADE passes.
  const std::vector<Case> cases = {
      {"mysql", "restrict", "RESTRICT"},
      {"firebird", " restrict ", ""},
      {"firebird", "cascade", "CASCADE"},
      {"oracle", "set null", "SET NULL"},
      {"mysql", "SET  NULL", ""},
      {"mysql", "DEFAULT", ""},
      {"mysql", "", ""},
      {"postgresql", "\tno action\n", "NO ACTION"},
  };
  for (const Case& c : cases) EXPECT_EQ(referentialActionClause(c.engine, c.action), c.want) << c.engine << c.action;
}

// Covers the step from engine name to dialect, then the rendering of a table reference, which is
// tied to the dialect of the destination that made it.
TEST(Dialects, EngineNamesAndTableRendering) {
  // Neon shares the PostgreSQL dialect, whereas MariaDB keeps its own name and is not folded into
  // MySQL. That difference matters for the mismatch checked further down.
  EXPECT_EQ(ddlDialect(domain::SGBDType("neon")).value(), "postgresql");
  EXPECT_EQ(ddlDialect(domain::SGBDType("mariadb")).value(), "mariadb");
  auto hfsql = ddlDialect(domain::SGBDType("hfsql"));
  ASSERT_THAT(hfsql, ErrorText("ddl: unsupported target SGBD \"hfsql\""));
  // Engine names are matched with their case, so the caller has to pass them in lower case.
  EXPECT_FALSE(ddlDialect(domain::SGBDType("MySQL")));

  auto dest =
      target::NewResolvedDestination(target::Dialect("mariadb"), "shop", target::NamespaceKind("catalog"), "shop",
                                     target::SelectionMode("explicit"), target::CreatePolicy("require_existing"));
  // Must hold before dest is dereferenced on the next line; the same goes for ref below.
  CVX_ASSERT_OK(dest);
  auto ref = dest->Object("Order`s");
  CVX_ASSERT_OK(ref);
  // The catalog shop qualifies the table, each part is quoted separately, and the backtick inside
  // the name is doubled.
  EXPECT_EQ(renderObject(*ref, target::Dialect("mariadb")).value(), "`shop`.`Order``s`");
  // Both dialects quote with backticks, yet a reference made for MariaDB is refused for MySQL: the
  // dialect itself is compared, not the text it would produce.
  auto other = renderObject(*ref, target::Dialect("mysql"));
  ASSERT_THAT(other, HasErrorText(StartsWith("ddl: render target object: ")));
  // A default-constructed reference belongs to no destination and gets a different error prefix
  // from the dialect mismatch, so callers can tell the two failures apart.
  auto absent = renderObject(target::ObjectRef{}, target::Dialect("mysql"));
  ASSERT_THAT(absent, HasErrorText(StartsWith("ddl: target object is invalid: ")));
}

}  // namespace
}  // namespace cvx::ddl
