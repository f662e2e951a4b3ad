// Destination names and decimals that the destination would refuse or merge, per destination engine.
#include <gtest/gtest.h>

#include "assurance/names.hpp"

namespace cvx::assurance {
namespace {

// Both names begin with the same 63 bytes and differ after them: 63 + 7 = 70 and 63 + 5 = 68. A
// cut to 63 bytes merges them, limits of 64, 31 and 30 refuse both, and a limit of 128 admits
// both.
const std::string kLong70 = std::string(63, 'n') + "_alpha1";
const std::string kLong68 = std::string(63, 'n') + "_beta";

// A precision of 0 means that none was stated; the check then works from the type text.
driver::ColumnInfo col(std::string name, std::string type = "integer", std::int64_t precision = 0,
                       std::int64_t scale = 0) {
  driver::ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.Precision = precision;
  c.Scale = scale;
  return c;
}

driver::IndexInfo index(std::string name, std::string column) {
  driver::IndexInfo i;
  i.Name = std::move(name);
  i.Columns = std::vector<std::string>{std::move(column)};
  return i;
}

driver::TableSchema table(std::string name, std::vector<driver::ColumnInfo> cols,
                          std::vector<driver::IndexInfo> indexes = {}) {
  driver::TableSchema t;
  t.Name = std::move(name);
  t.Columns = std::move(cols);
  // Without indexes the field stays unset instead of holding an empty list.
  if (!indexes.empty()) t.Indexes = std::move(indexes);
  return t;
}

// "code:table" or "code:table.column" per finding, long names shown by their length.
std::vector<std::string> summary(const std::vector<Finding>& findings) {
  auto shown = [](const std::string& name) {
    if (name == kLong70) return std::string("L70");
    if (name == kLong68) return std::string("L68");
    return name;
  };
  std::vector<std::string> out;
  for (const Finding& f : findings) {
    // Severity is checked here because the returned text leaves it out.
    EXPECT_EQ(f.Severity, Severity::Blocker);
    // "target_name_collision" becomes "name_collision". For a code without an underscore, npos + 1
    // wraps to 0 and the whole code is kept.
    std::string code = f.Code.substr(f.Code.find('_') + 1);  // without "target_"
    // Findings on a table or an index carry no column, so "name_collision:Orders" stands for the
    // clash of IDX_A with idx_a.
    out.push_back(code + ":" + f.Table + (f.Column.empty() ? "" : "." + shown(f.Column)));
  }
  return out;
}

TEST(DestinationNames, FindingsPerDestination) {
  // At 80 characters this name is over the limits of 64 and 30 tested below, yet no expected list
  // mentions it: the name of a primary key index is not checked.
  driver::IndexInfo pk = index(std::string(80, 'p'), "Code");
  pk.IsPrimary = true;
  // Orders and orders, Code and code, IDX_A and idx_a differ by case alone, so each pair shows
  // whether a destination compares that kind of name without case.
  const std::vector<driver::TableSchema> tables = {
      table("Orders",
            {col(kLong70), col(kLong68), col("Code"), col("code"), col("amount", "numeric", 30, 2),
             col("price", "DECIMAL(18,2)", 30, 2)},
            {index("IDX_A", "Code"), index("idx_a", "code"), pk}),
      // Without a stated precision, DECIMAL(30,2) becomes DECIMAL(18,0); money becomes DECIMAL(19,4).
      table("orders", {col("big", "decimal(40,2)", 40, 2), col("unstated", "DECIMAL(30,2)"), col("fee", "money")}),
      table("t", {col("x")}, {index("idx_customer_email_lookup_unique", "x")}),
  };
  // The check takes pointers to the tables, so the vector above must stay alive and unchanged
  // while they are in use.
  std::vector<const driver::TableSchema*> ptrs;
  for (const auto& t : tables) ptrs.push_back(&t);

  using V = std::vector<std::string>;
  const struct {
    const char* sgbd;
    // Major 0, an unknown version, gives the same findings as 4. Precision 30 (amount) and 19
    // (fee) are refused for major 3 alone; 40 (big) is refused for all three values.
    int firebirdMajor;
    // Oracle's name limit comes from the caller. With 30, the 32 characters of
    // idx_customer_email_lookup_unique are too long; with 128 they fit.
    std::int64_t oracleLimit;
    // The order counts: table names come first, then columns, then indexes, and within the columns
    // or indexes a name that is too long comes before a clash.
    V want;
  } cases[] = {
      // Cut to 63 bytes, the two long columns become one; quoted names keep their case.
      {"postgresql", 0, 0, V{"name_collision:Orders.L68"}},
      {"supabase", 0, 0, V{"name_collision:Orders.L68"}},
      // Over 64 characters is refused; columns and indexes compare without case, tables do not.
      {"mariadb", 0, 0,
       V{"name_too_long:Orders.L70", "name_too_long:Orders.L68", "name_collision:Orders.code",
         "name_collision:Orders"}},
      {"mysql", 0, 0,
       V{"name_too_long:Orders.L70", "name_too_long:Orders.L68", "name_collision:Orders.code",
         "name_collision:Orders"}},
      {"sqlserver", 0, 0, V{"name_collision:orders", "name_collision:Orders.code", "name_collision:Orders"}},
      {"oracle", 0, 128, V{"name_collision:orders", "name_collision:Orders.code", "name_collision:Orders"}},
      {"oracle", 0, 30,
       V{"name_collision:orders", "name_too_long:Orders.L70", "name_too_long:Orders.L68", "name_collision:Orders.code",
         "name_too_long:t", "name_collision:Orders"}},
      // Firebird 3: 31 bytes and 18 digits; a stated DECIMAL(18,2) fits whatever the source precision. Index
      // names are generated within 31 bytes.
      {"firebird", 3, 0,
       V{"name_too_long:Orders.L70", "name_too_long:Orders.L68", "decimal_precision_unsupported:Orders.amount",
         "decimal_precision_unsupported:orders.big", "decimal_precision_unsupported:orders.fee"}},
      {"firebird", 4, 0,
       V{"name_too_long:Orders.L70", "name_too_long:Orders.L68", "decimal_precision_unsupported:orders.big"}},
      {"firebird", 0, 0,
       V{"name_too_long:Orders.L70", "name_too_long:Orders.L68", "decimal_precision_unsupported:orders.big"}},
      {"sqlite", 0, 0, V{"name_collision:orders", "name_collision:Orders.code", "name_collision:Orders"}},
  };
  for (const auto& c : cases) {
    domain::SGBDType sgbd(c.sgbd);
    auto findings = DestinationNameFindings(ptrs, sgbd, NameRulesFor(sgbd, c.firebirdMajor, c.oracleLimit));
    EXPECT_EQ(summary(findings), c.want) << c.sgbd << " " << c.firebirdMajor << " " << c.oracleLimit;
  }
}

// A clash is reported once, on the later column, and its message names both. The limit is given in
// the destination's own unit: bytes for PostgreSQL, characters for MariaDB.
TEST(DestinationNames, MessagesNameBothSourceNamesAndTheLimit) {
  auto t = table("t", {col(kLong70), col(kLong68)});
  const driver::TableSchema* ptrs[] = {&t};
  auto pg = DestinationNameFindings(ptrs, domain::SGBDType("postgresql"), NameRulesFor(domain::SGBDType("postgresql")));
  ASSERT_EQ(pg.size(), 1u);
  EXPECT_EQ(pg[0].Message, "Les noms de colonne « " + kLong70 + " » et « " + kLong68 +
                               " » deviennent un même nom dans PostgreSQL (63 octets au plus)");
  auto maria = DestinationNameFindings(ptrs, domain::SGBDType("mariadb"), NameRulesFor(domain::SGBDType("mariadb")));
  // Two findings and no third for a clash: MariaDB refuses names that are too long instead of
  // cutting them, so the shared beginning does no harm.
  ASSERT_EQ(maria.size(), 2u);
  EXPECT_EQ(maria[0].Message,
            "Le nom de colonne « " + kLong70 + " » dépasse la limite de MariaDB : 64 caractères au plus");

  auto money = table("t", {col("amount", "numeric", 30, 2)});
  const driver::TableSchema* one[] = {&money};
  // The 3 is the Firebird major version. It sets the limit of 18 digits and also appears in the
  // message.
  auto fb = DestinationNameFindings(one, domain::SGBDType("firebird"), NameRulesFor(domain::SGBDType("firebird"), 3));
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].Message,
            "La colonne « amount » demande DECIMAL(30,2) : Firebird 3 n'accepte que 18 chiffres au plus");

  auto cased = table("t", {col("Code"), col("code")});
  const driver::TableSchema* c[] = {&cased};
  auto sqlite = DestinationNameFindings(c, domain::SGBDType("sqlite"), NameRulesFor(domain::SGBDType("sqlite")));
  ASSERT_EQ(sqlite.size(), 1u);
  EXPECT_EQ(sqlite[0].Message,
            "Les noms de colonne « Code » et « code » deviennent un même nom dans SQLite (sans "
            "distinction de casse)");
}

// Each accented letter takes two bytes, so 62 + 2 = 64. Cutting between characters leaves 62 times
// x for both names, which then clash. A cut at byte 63 would keep the differing first bytes of é
// and ā and miss the clash. The 63 bytes of y fit uncut.
TEST(DestinationNames, PostgreSQLCutsBetweenCharacters) {
  // 64 bytes each; the 63rd byte falls inside the last character, which the server drops whole.
  auto t = table("t", {col(std::string(62, 'x') + "é"), col(std::string(62, 'x') + "ā"), col(std::string(63, 'y'))});
  const driver::TableSchema* ptrs[] = {&t};
  domain::SGBDType pg("postgresql");
  auto findings = DestinationNameFindings(ptrs, pg, NameRulesFor(pg));
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].Code, "target_name_collision");
  EXPECT_EQ(findings[0].Column, std::string(62, 'x') + "ā");
}

TEST(DestinationTypes, WhatCreateTableOrAnIndexWouldFailOnBlocks) {
  auto t = table("film", {col("film_id"), col("tags", "tsvector"), col("title", "BLOB SUB_TYPE TEXT")});
  (*t.Columns)[2].Affinity = "TEXT";  // a SQLite column: its affinity maps it
  const driver::TableSchema* ptrs[] = {&t};
  // The numbers are the longest value measured and the longest an index accepts: 900 is over 768.
  // A length of -1 means that the measurement failed, which blocks too, with a message of its own.
  std::map<std::string, std::vector<ddl::UnsizedTextKey>> unsized = {
      {"film", {{"code", "LONGTEXT", 900, 768}, {"ref", "LONGTEXT", -1, 768}}}};
  auto findings = DestinationTypeFindings(ptrs, domain::SGBDType("mariadb"), unsized);
  // One finding for tags and two for the keys. The title column gives none, because its affinity
  // provides a mapping that its declared type lacks.
  ASSERT_EQ(findings.size(), 3u);
  for (const Finding& f : findings) EXPECT_EQ(f.Severity, Severity(Severity::Blocker)) << f.Code;
  EXPECT_EQ(findings[0].Code, "target_type_unmapped");
  EXPECT_EQ(findings[0].Column, "tags");
  EXPECT_EQ(
      findings[0].Message,
      "La colonne « tags » est de type « tsvector », qu'aucune règle ne sait écrire pour MariaDB : choisissez son "
      "type de destination dans le schéma de transfert");
  EXPECT_EQ(findings[1].Code, "target_key_unindexable");
  EXPECT_EQ(findings[1].Table, "film");
  EXPECT_EQ(
      findings[1].Message,
      "La colonne « code » est une clé ou un index de type LONGTEXT, que MariaDB ne peut pas indexer : sa plus "
      "longue valeur (900 caractères) dépasse les 768 caractères qu'un index y accepte. Raccourcissez ses valeurs "
      "ou retirez-la de la clé et des index");
  EXPECT_NE(findings[2].Message.find("n'a pas pu être mesurée"), std::string::npos);
}

// Blanks before the number are skipped. A text that does not start with a digit gives 0, the
// unknown version of the table of cases above.
TEST(DestinationNames, FirebirdMajorVersion) {
  const std::pair<std::string_view, int> cases[] = {{"3.0.10", 3}, {"4.0.2", 4}, {" 5.0", 5}, {"", 0}, {"x3", 0}};
  for (const auto& [text, want] : cases) EXPECT_EQ(FirebirdMajorVersion(text), want) << text;
}

}  // namespace
}  // namespace cvx::assurance
