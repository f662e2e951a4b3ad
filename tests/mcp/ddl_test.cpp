/*
 * Checks the generation of CREATE TABLE statements for several database dialects, from the type of
 * a single column up to the full text. The dialect is chosen by a plain string, and names that are
 * not recognised are treated like PostgreSQL. The last test covers the step that narrows
 * introspected tables to those a user listed. All expected statements are compared character by
 * character, so spacing and line breaks are part of the contract.
 */
#include <gtest/gtest.h>

#include "mcp/tools/ddl.hpp"

namespace cvx::mcp::tools {
namespace {

using convert::ColumnMeta;
using convert::TableMeta;

// The defaults describe a nullable column without a length that is not a key. Precision and scale
// are not parameters; the mapping test sets them on the result.
ColumnMeta columnMeta(std::string name, std::string type, int maxLength = 0, bool nullable = true, bool key = false) {
  ColumnMeta c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.MaxLength = maxLength;
  c.IsNullable = nullable;
  c.IsPrimaryKey = key;
  return c;
}

TEST(MapType, FollowsTheBackendsOwnMapping) {
  struct Case {
    std::string type;
    int maxLength;
    const char* postgres;
    const char* mysql;
    const char* sqlServer;
    const char* oracle;
    // Rows that leave these out get 0, meaning that no digits are known, and the mapping then uses
    // its default of 19 digits with 4 decimals.
    int precision = 0;
    int scale = 0;
  };
  // Text lengths of 0 or below fall back to 255. A known precision of 18 and scale of 4 replaces
  // 19 and 4 in three of the dialects, while SQL Server's MONEY takes no digits and stays the
  // same. UNKNOWN gets the unbounded text type, unlike Inconnu.
  const Case cases[] = {
      {"Chaîne", 40, "VARCHAR(40)", "VARCHAR(40)", "NVARCHAR(40)", "VARCHAR2(40)"},
      {"Chaîne", 50, "VARCHAR(50)", "VARCHAR(50)", "NVARCHAR(50)", "VARCHAR2(50)"},  // Texte(50)
      {"Chaîne", 0, "VARCHAR(255)", "VARCHAR(255)", "NVARCHAR(255)", "VARCHAR2(255)"},
      {"Chaîne", -3, "VARCHAR(255)", "VARCHAR(255)", "NVARCHAR(255)", "VARCHAR2(255)"},
      {"Entier", 0, "INTEGER", "INT", "INT", "NUMBER(10)"},
      {"Entier sur 8 octets", 0, "BIGINT", "BIGINT", "BIGINT", "NUMBER(19)"},
      {"Réel", 0, "DOUBLE PRECISION", "DOUBLE", "FLOAT", "BINARY_DOUBLE"},
      // A monetary column keeps its digits: NUMERIC(18,4) holds 99999999999999.9999.
      {"Monétaire", 0, "NUMERIC(19,4)", "DECIMAL(19,4)", "MONEY", "NUMBER(19,4)"},
      {"Monétaire", 0, "NUMERIC(18,4)", "DECIMAL(18,4)", "MONEY", "NUMBER(18,4)", 18, 4},
      {"Booléen", 0, "BOOLEAN", "TINYINT(1)", "BIT", "NUMBER(1)"},
      {"Date", 0, "DATE", "DATE", "DATE", "DATE"},
      {"Heure", 0, "TIME", "TIME(6)", "TIME", "INTERVAL DAY TO SECOND"},
      {"DateHeure", 0, "TIMESTAMP", "DATETIME(6)", "DATETIME2", "TIMESTAMP"},
      {"UUID", 0, "UUID", "CHAR(36)", "UNIQUEIDENTIFIER", "VARCHAR2(36)"},
      {"Binaire", 0, "BYTEA", "LONGBLOB", "VARBINARY(MAX)", "BLOB"},
      {"Mémo", 0, "TEXT", "LONGTEXT", "NVARCHAR(MAX)", "CLOB"},
      {"Inconnu", 0, "VARCHAR(255)", "VARCHAR(255)", "NVARCHAR(255)", "VARCHAR2(255)"},  // as the catalogue reads it
      {"UNKNOWN", 0, "TEXT", "LONGTEXT", "NVARCHAR(MAX)", "CLOB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.maxLength));
    ColumnMeta col = columnMeta("x", c.type, c.maxLength);
    col.Precision = c.precision;
    col.Scale = c.scale;
    EXPECT_EQ(mapType("postgresql", col), c.postgres);
    // SQLite has no mapping of its own and shares the PostgreSQL one.
    EXPECT_EQ(mapType("sqlite", col), c.postgres);
    EXPECT_EQ(mapType("mysql", col), c.mysql);
    EXPECT_EQ(mapType("mariadb", col), c.mysql);
    EXPECT_EQ(mapType("sql server", col), c.sqlServer);
    // Only the spelling with a space selects SQL Server. Without it the name is unknown and gets
    // the PostgreSQL types, so callers must pass the exact string.
    EXPECT_EQ(mapType("sqlserver", col), c.postgres);
    EXPECT_EQ(mapType("oracle", col), c.oracle);
  }
}

TEST(GenerateCreateTable, WritesOneColumnALine) {
  // Without columns the parentheses hold only a line break, and no stray comma appears.
  EXPECT_EQ(generateCreateTable("postgresql", "Vide", {}, {}, {}), "CREATE TABLE \"Vide\" (\n);");
  // Nom has length 0, so it comes out as 255 characters, while Code keeps its 8. Being last, Nom
  // is also the line without a comma.
  const std::vector<ColumnMeta> columns = {columnMeta("ID", "Entier", 0, false, true),
                                           columnMeta("Code", "Chaîne", 8, true, true),
                                           columnMeta("Nom", "Chaîne", 0, false, false)};
  EXPECT_EQ(generateCreateTable("postgresql", "Client", columns, {}, {}),
            "CREATE TABLE \"Client\" (\n"
            "  \"ID\" INTEGER NOT NULL PRIMARY KEY,\n"
            "  \"Code\" VARCHAR(8) PRIMARY KEY,\n"
            "  \"Nom\" VARCHAR(255)\n"
            ");");
  // MariaDB follows MySQL both in its types and in quoting names with backticks.
  EXPECT_EQ(generateCreateTable("mariadb", "Client", columns, {}, {}),
            "CREATE TABLE `Client` (\n"
            "  `ID` INT NOT NULL PRIMARY KEY,\n"
            "  `Code` VARCHAR(8) PRIMARY KEY,\n"
            "  `Nom` VARCHAR(255)\n"
            ");");
  EXPECT_EQ(generateCreateTable("sql server", "Client", {columns[0]}, {}, {}),
            "CREATE TABLE [Client] (\n  [ID] INT NOT NULL PRIMARY KEY\n);");
  EXPECT_EQ(generateCreateTable("oracle", "Client", {columns[2]}, {}, {}),
            "CREATE TABLE \"Client\" (\n  \"Nom\" VARCHAR2(255)\n);");
}

// A quote character inside a name is doubled: the name cannot close its identifier and append SQL.
TEST(GenerateCreateTable, DoublesTheClosingQuoteInsideAName) {
  // The name contains the quote characters of all the dialects at once. Each one must double its
  // own closing character and leave the others alone; for SQL Server that means ] is doubled and [
  // is not.
  const std::string name = "a\"b`c]d[e";
  const std::vector<ColumnMeta> columns = {columnMeta(name, "Entier")};
  EXPECT_EQ(generateCreateTable("postgresql", name, columns, {}, {}),
            "CREATE TABLE \"a\"\"b`c]d[e\" (\n  \"a\"\"b`c]d[e\" INTEGER\n);");
  EXPECT_EQ(generateCreateTable("mysql", name, columns, {}, {}),
            "CREATE TABLE `a\"b``c]d[e` (\n  `a\"b``c]d[e` INT\n);");
  EXPECT_EQ(generateCreateTable("sql server", name, columns, {}, {}),
            "CREATE TABLE [a\"b`c]]d[e] (\n  [a\"b`c]]d[e] INT\n);");
}

// Parsing trims the names, lower-cases them and drops empty entries. Filtering then compares in
// lower case but returns the tables with their original spelling and in their original order,
// whatever the order of the list.
TEST(TableList, SelectsTheNamedTablesInAnyCase) {
  std::vector<TableMeta> tables(3);
  tables[0].Name = "CLIENT";
  tables[1].Name = "Produit";
  tables[2].Name = "Commande";
  struct Case {
    const char* list;
    std::set<std::string> names;
    std::vector<std::string> kept;
  };
  // An empty selection means no filter, so a lone comma or blanks keep all three tables. A list
  // whose names match nothing is different: it is a real filter and keeps none.
  const Case cases[] = {
      {" client, ,COMMANDE ", {"client", "commande"}, {"CLIENT", "Commande"}},
      {"commande,client", {"client", "commande"}, {"CLIENT", "Commande"}},  // introspection order
      {",", {}, {"CLIENT", "Produit", "Commande"}},
      {"  \t ", {}, {"CLIENT", "Produit", "Commande"}},
      {"Facture, nothing", {"facture", "nothing"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto names = parseTableList(c.list);
    EXPECT_EQ(names, c.names);
    // Only the names are collected, which is enough to show both which tables were kept and in
    // what order.
    std::vector<std::string> kept;
    for (const auto& t : filterTables(tables, names)) kept.push_back(t.Name);
    EXPECT_EQ(kept, c.kept);
  }
}

}  // namespace
}  // namespace cvx::mcp::tools
