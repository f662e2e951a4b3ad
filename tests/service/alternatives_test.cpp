// The alternatives lists: cleaning, sized forms, the branches by destination and the identity entries.
#include <gtest/gtest.h>

#include "ddl/ddl.hpp"
#include "service/alternatives.hpp"
#include "service/type_analysis.hpp"

namespace cvx::service {
namespace {

using L = std::vector<std::string>;

// Sets only the three size fields; name, type and flags keep their defaults, as the cases below
// depend on the size alone.
driver::ColumnInfo sized(std::int64_t length, std::int64_t precision, std::int64_t scale) {
  driver::ColumnInfo c;
  c.MaxLength = length;
  c.Precision = precision;
  c.Scale = scale;
  return c;
}

TEST(UniqueStrings, TrimsDropsEmptiesAndCaseDuplicates) {
  // The first spelling wins and the order is kept: " a " is trimmed to "a", so the later "A" is a
  // duplicate and is dropped.
  EXPECT_EQ(uniqueStrings({" a ", "A", "", "b"}), (L{"a", "b"}));
  EXPECT_EQ(uniqueStrings({"text", "TEXT", "  ", "Jsonb"}), (L{"text", "Jsonb"}));
  // The first list stays in front. From the second, the empty entry goes, "int" is already there
  // as INT, and only TEXT is added.
  EXPECT_EQ(mergeAlternatives({"INT", "BIGINT"}, {"", "int", "TEXT"}), (L{"INT", "BIGINT", "TEXT"}));
}

TEST(DestinationAlternatives, ListsByClassAndEngine) {
  // `mapped` is the type the destination would get by default, `col` gives the sizes for the sized
  // forms, and `want` is compared with its order.
  struct Case {
    std::string cls, target, mapped;
    driver::ColumnInfo col;
    L want;
  };
  // The mapped type normally comes first in its own spelling, and the same type in another case is
  // not repeated: "text" takes the place of TEXT. With no mapped type the list starts with its own
  // first entry. A CHAR(36) mapped on supabase is the exception: it is left out and UUID leads.
  // Sizes follow the column, so a length of 40 gives CHAR(40), while a length of 0 gives CHAR(255)
  // on MySQL, and a scale of -1 without precision gives NUMERIC(18,0).
  const std::vector<Case> cases = {
      {"long_text", "postgresql", "TEXT", {}, {"TEXT", "VARCHAR", "JSONB"}},
      {"long_text", "postgresql", "text", {}, {"text", "VARCHAR", "JSONB"}},
      {"long_text", "postgresql", "", {}, {"TEXT", "VARCHAR", "JSONB"}},
      {"string", "mysql", "VARCHAR(255)", sized(0, 0, 0), {"VARCHAR(255)", "TEXT", "CHAR(255)"}},
      {"string", "oracle", "VARCHAR2(40)", sized(40, 0, 0), {"VARCHAR2(40)", "CHAR(40)", "CLOB"}},
      {"decimal", "postgresql", "NUMERIC", sized(0, 0, -1), {"NUMERIC", "NUMERIC(18,0)", "DOUBLE PRECISION", "MONEY"}},
      {"decimal", "mysql", "DECIMAL(12,3)", sized(0, 12, 3), {"DECIMAL(12,3)", "DOUBLE", "FLOAT"}},
      {"uuid", "neon", "UUID", {}, {"UUID", "VARCHAR(36)", "TEXT"}},
      {"uuid", "supabase", "CHAR(36)", {}, {"UUID", "VARCHAR(36)", "TEXT"}},
      {"uuid", "firebird", "CHAR(36)", {}, {"CHAR(36)", "VARCHAR(36)", "BINARY(16)"}},
      {"binary", "mariadb", "LONGBLOB", {}, {"LONGBLOB", "MEDIUMBLOB", "BLOB"}},
      {"binary", "firebird", "BLOB", {}, {"BLOB", "LONGBLOB", "MEDIUMBLOB"}},
      {"string", "sqlserver", "NVARCHAR(20)", sized(20, 0, 0), {"NVARCHAR(20)", "VARCHAR(20)", "NVARCHAR(MAX)"}},
      {"float", "sqlite", "REAL", {}, {"REAL", "NUMERIC", "TEXT"}},
      {"integer",
       "postgresql",
       "INTEGER",
       {},
       {"INTEGER", "BIGINT", "NUMERIC(10,0)", "SERIAL", "BIGSERIAL", "BIGINT GENERATED ALWAYS AS IDENTITY"}},
      // An identity takes no NUMERIC/DECIMAL on PostgreSQL and MariaDB, and Firebird has no AUTO_INCREMENT.
      {"auto_increment",
       "postgresql",
       "SERIAL",
       {},
       {"SERIAL", "INTEGER", "BIGINT", "BIGSERIAL", "BIGINT GENERATED ALWAYS AS IDENTITY"}},
      {"auto_increment", "mariadb", "INT", {}, {"INT", "BIGINT", "BIGINT AUTO_INCREMENT"}},
      {"integer", "mysql", "INT", {}, {"INT", "BIGINT", "DECIMAL(10,0)", "BIGINT AUTO_INCREMENT"}},
      {"auto_increment", "firebird", "INTEGER", {}, {"INTEGER", "INT", "BIGINT", "DECIMAL(10,0)"}},
      {"integer", "firebird", "INTEGER", {}, {"INTEGER", "INT", "BIGINT", "DECIMAL(10,0)"}},
  };
  for (const Case& c : cases) {
    // The message names class and destination, since the table has several rows for the same
    // class.
    EXPECT_EQ(destinationAlternatives(c.cls, c.target, c.mapped, c.col), c.want) << c.cls << " on " << c.target;
  }
}

TEST(GetAlternatives, CategoryListsAndCatalogues) {
  // These lists are asked for by display name ("SQL Server"), whereas destinationAlternatives
  // above takes the lower-case engine key ("sqlserver").
  EXPECT_EQ(getAlternatives("memo", "Firebird"), (L{"BLOB SUB_TYPE TEXT", "VARCHAR(8191)"}));
  EXPECT_EQ(getAlternatives("memo", "MariaDB"), (L{"LONGTEXT", "MEDIUMTEXT", "TEXT"}));
  EXPECT_EQ(getAlternatives("boolean", "Firebird"), (L{"BOOLEAN", "SMALLINT"}));
  EXPECT_EQ(getAlternatives("monetary", "Firebird"), (L{"DECIMAL(19,4)", "DOUBLE", "NUMERIC(19,4)"}));
  EXPECT_EQ(getAlternatives("computed", "MariaDB"), (L{"GENERATED (VIRTUAL)", "GENERATED (PERSISTENT)", "TEXT"}));
  EXPECT_EQ(getAlternatives("duration", "SQL Server"), (L{"TIME", "BIGINT", "INTEGER"}));
  EXPECT_EQ(getAlternatives("link", "SQLite"), (L{"FOREIGN KEY", "INTEGER", "TEXT"}));
  EXPECT_EQ(getAlternatives("unknown", "SQLite"), (L{"TEXT", "NUMERIC", "INTEGER", "REAL", "BLOB"}));
  // The counts catch an entry lost or added without spelling out the long lists; a deliberate
  // change to a catalogue has to change its number here.
  EXPECT_EQ(getAlternatives("unknown", "Oracle").size(), 25u);
  EXPECT_EQ(fullTypeCatalog("MySQL").size(), 33u);
  EXPECT_EQ(fullTypeCatalog("MariaDB"), fullTypeCatalog("MySQL"));
  EXPECT_EQ(fullTypeCatalog("PostgreSQL").size(), 32u);
  EXPECT_EQ(fullTypeCatalog("SQL Server").size(), 33u);
  EXPECT_EQ(fullTypeCatalog("Firebird").size(), 21u);
  // The last entry is checked by value, because a count alone would not notice a changed order at
  // the end.
  EXPECT_EQ(fullTypeCatalog("PostgreSQL").back(), "TEXT[]");
  // Every call hands out its own copy.
  L mine = getAlternatives("memo", "Oracle");
  mine.clear();
  EXPECT_EQ(getAlternatives("memo", "Oracle").size(), 3u);
}

TEST(FieldRoleAlternatives, RolesPerDestination) {
  // The role decides the list: a foreign key, a primary key and an auto-increment column get
  // different entries on the same destination.
  EXPECT_EQ(getFieldRoleAlternatives("fk", "PostgreSQL"), (L{"INTEGER", "BIGINT", "UUID", "SERIAL", "BIGSERIAL"}));
  EXPECT_EQ(getFieldRoleAlternatives("fk", "Oracle"), (L{"INT", "BIGINT", "CHAR(36)"}));
  EXPECT_EQ(getFieldRoleAlternatives("pk", "MySQL"),
            (L{"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT", "CHAR(36)"}));
  // An auto-increment column is offered no UUID or CHAR(36); a key column is.
  EXPECT_EQ(getFieldRoleAlternatives("auto", "MariaDB"),
            (L{"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT"}));
  // The list for "pk" below has the same entries in the same order, with UUID added before the
  // last one.
  EXPECT_EQ(getFieldRoleAlternatives("auto", "PostgreSQL"),
            (L{"SERIAL", "BIGSERIAL", "INTEGER", "BIGINT", "BIGINT GENERATED ALWAYS AS IDENTITY"}));
  EXPECT_EQ(getFieldRoleAlternatives("pk", "PostgreSQL"),
            (L{"SERIAL", "BIGSERIAL", "INTEGER", "BIGINT", "UUID", "BIGINT GENERATED ALWAYS AS IDENTITY"}));
  // The identity is part of the type text here, with its seed and increment, so choosing the entry
  // is enough to get an identity column.
  EXPECT_EQ(getFieldRoleAlternatives("auto", "SQL Server"),
            (L{"INT IDENTITY(1,1)", "BIGINT IDENTITY(1,1)", "UNIQUEIDENTIFIER", "INT", "BIGINT"}));
  EXPECT_EQ(getFieldRoleAlternatives("pk", "Oracle"), (L{"NUMBER(10)", "NUMBER(19)"}));
  EXPECT_EQ(getFieldRoleAlternatives("auto", "Firebird"), (L{"INTEGER", "BIGINT"}));
  // SQLite makes a column an alias of the row id only when it is declared INTEGER PRIMARY KEY, so
  // there is nothing else to offer.
  EXPECT_EQ(getFieldRoleAlternatives("pk", "SQLite"), (L{"INTEGER"}));
  // An HFSQL idauto column on MySQL: the category list adds nothing new.
  EXPECT_EQ(mergeAlternatives(getFieldRoleAlternatives("pk", "MySQL"), getAlternatives("idauto", "MySQL")),
            (L{"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT", "CHAR(36)"}));
}

// Every entry offered to an identity column reads as one type, no bare identity clause is offered, and
// destinations without AUTO_INCREMENT are never offered it.
TEST(FieldRoleAlternatives, IdentityEntriesAreTypesTheDestinationTakes) {
  const char* targets[] = {"postgresql", "mysql", "mariadb", "sqlserver", "oracle", "firebird", "sqlite"};
  for (const char* sgbd : targets) {
    // The role and category lists need the display name, while the class list at the end of the
    // loop needs the engine key, so both are kept at hand.
    const TargetDB target = mapSGBDToTargetDB(sgbd);
    L entries = getFieldRoleAlternatives("auto", target);
    // The three lists are pooled, duplicates included, so that every rule below applies to each
    // source an identity column can draw from.
    for (const auto& e : getFieldRoleAlternatives("pk", target)) entries.push_back(e);
    for (const auto& e : getAlternatives("idauto", target)) entries.push_back(e);
    for (const std::string& e : entries) {
      SCOPED_TRACE(std::string(sgbd) + ": " + e);
      // An entry may contain the clause but not start with it: "BIGINT GENERATED ALWAYS AS
      // IDENTITY" names its type first and passes, while the clause alone would leave the column
      // without a type.
      EXPECT_FALSE(e.starts_with("GENERATED"));
      if (target == "Oracle" || target == "Firebird" || target == "SQLite") {
        EXPECT_EQ(e.find("AUTO_INCREMENT"), std::string::npos);
      }
      // An entry is written into a column definition as it stands, so it must read as one type and
      // nothing more.
      EXPECT_TRUE(ddl::IsSingleTypeText(e));
    }
    // With no mapped type and a default column, only the entries the list brings itself are
    // judged.
    for (const std::string& e : destinationAlternatives("auto_increment", sgbd, "", {})) {
      EXPECT_FALSE(e.starts_with("GENERATED")) << sgbd;
    }
  }
}

}  // namespace
}  // namespace cvx::service
