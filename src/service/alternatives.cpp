// The alternatives lists. Each list is a constant table read by value; sized forms are built per call.
#include "service/alternatives.hpp"

#include <cstdint>
#include <initializer_list>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "service/detail/names.hpp"

namespace cvx::service {

namespace {

using List = std::vector<std::string>;
namespace s = analyzer::schema;

// Takes no minimum: it returns `v` when positive and the fallback otherwise, so a length of 40
// stays 40 while 0 or -1 becomes the fallback.
std::int64_t minPositive(std::int64_t v, std::int64_t fallback) { return v > 0 ? v : fallback; }

// The mapped type, then the class's entries.
List withMapped(std::string_view mapped, std::initializer_list<std::string> rest) {
  // The mapped type goes first so that it heads the list and, when the class repeats it, its
  // position and spelling are the ones uniqueStrings keeps. An empty mapped type is dropped there
  // too.
  List out;
  out.reserve(rest.size() + 1);
  out.emplace_back(mapped);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Tests the class name from top to bottom and returns at the first match. `n` sizes the character
// types, `p` and `sc` the numeric ones; destinationAlternatives has already replaced values that
// are not positive.
List postgresList(std::string_view cls, std::string_view m, std::int64_t n, std::int64_t p, std::int64_t sc) {
  // The mapped type is left out for these classes and for uuid, so their lists do not depend on
  // `m`. Some entries, such as this CHECK form, name a construct and not a bare type.
  if (oneOf(cls, {"set", "enum"})) return {"VARCHAR + CHECK", "TEXT", "ENUM (type personnalisé)", "INTEGER"};
  if (cls == "uuid") return {"UUID", "VARCHAR(36)", "TEXT"};
  if (cls == "json") return withMapped(m, {"JSONB", "JSON", "TEXT"});
  if (cls == "time") return withMapped(m, {"TIME", "INTERVAL", "TEXT"});
  if (cls == "date") return withMapped(m, {"DATE", "TIMESTAMP", "TEXT"});
  if (cls == "datetime") return withMapped(m, {"TIMESTAMP", "TIMESTAMPTZ", "DATE", "TEXT"});
  // The approximate types come before the exact one here, and the decimal class below reverses
  // that. With precision 10 and scale 2 the sized entry is NUMERIC(10,2).
  if (cls == "float") return withMapped(m, {"DOUBLE PRECISION", "REAL", sprintf("NUMERIC(%d,%d)", p, sc)});
  if (cls == "decimal") return withMapped(m, {sprintf("NUMERIC(%d,%d)", p, sc), "DOUBLE PRECISION", "MONEY"});
  if (cls == "integer") {
    return withMapped(
        m, {"INTEGER", "BIGINT", "NUMERIC(10,0)", "SERIAL", "BIGSERIAL", "BIGINT GENERATED ALWAYS AS IDENTITY"});
  }
  // An identity column takes only smallint, integer or bigint.
  if (cls == "auto_increment") {
    return withMapped(m, {"INTEGER", "BIGINT", "SERIAL", "BIGSERIAL", "BIGINT GENERATED ALWAYS AS IDENTITY"});
  }
  if (cls == "boolean") return withMapped(m, {"BOOLEAN", "SMALLINT", "TEXT"});
  // For length 50 and mapped type VARCHAR(50), the list starts with VARCHAR(50) twice;
  // uniqueStrings reduces it to VARCHAR(50), TEXT, CITEXT, CHAR(50).
  if (cls == "string") return withMapped(m, {sprintf("VARCHAR(%d)", n), "TEXT", "CITEXT", sprintf("CHAR(%d)", n)});
  if (cls == "long_text") return withMapped(m, {"TEXT", "VARCHAR", "JSONB"});
  if (cls == "binary") return withMapped(m, {"BYTEA", "TEXT"});
  // Reached by any class name not tested above, so an unfamiliar class still gets the mapped type
  // and general choices.
  return withMapped(m, {"VARCHAR(255)", "TEXT", "JSONB"});
}

// Only four classes have a list of their own. The others, integer and datetime among them, take
// the last one, where the mapped type is the only entry that depends on the class.
List sqlServerList(std::string_view cls, std::string_view m, std::int64_t n) {
  if (cls == "binary") return withMapped(m, {"VARBINARY(MAX)", "IMAGE"});
  // The length is used for this class alone: 80 gives NVARCHAR(80) and VARCHAR(80), with
  // NVARCHAR(MAX) as the form without a set length.
  if (cls == "string") return withMapped(m, {sprintf("NVARCHAR(%d)", n), sprintf("VARCHAR(%d)", n), "NVARCHAR(MAX)"});
  if (cls == "boolean") return withMapped(m, {"BIT", "TINYINT"});
  if (cls == "long_text") return withMapped(m, {"NVARCHAR(MAX)", "VARCHAR(MAX)", "TEXT"});
  return withMapped(m, {"NVARCHAR(255)", "NVARCHAR(MAX)"});
}

// Built like the SQL Server list: the same four classes are distinguished and the rest share the
// last line, headed by the mapped type.
List oracleList(std::string_view cls, std::string_view m, std::int64_t n) {
  if (cls == "binary") return withMapped(m, {"BLOB", "RAW(2000)"});
  // A length of 120 gives VARCHAR2(120) and CHAR(120), then CLOB, which takes no length.
  if (cls == "string") return withMapped(m, {sprintf("VARCHAR2(%d)", n), sprintf("CHAR(%d)", n), "CLOB"});
  if (cls == "boolean") return withMapped(m, {"NUMBER(1)", "CHAR(1)"});
  if (cls == "long_text") return withMapped(m, {"CLOB", "NCLOB"});
  return withMapped(m, {"VARCHAR2(255)", "CLOB"});
}

// Takes no length, precision or scale, because none of the SQLite entries is sized. The classes
// are grouped by the few storage types they can share.
List sqliteList(std::string_view cls, std::string_view m) {
  // When the mapped type is itself TEXT, uniqueStrings leaves a list of one entry.
  if (oneOf(cls, {"set", "enum", "json", "uuid", "time", "date", "datetime", "string", "long_text"})) {
    return withMapped(m, {"TEXT"});
  }
  if (oneOf(cls, {"float", "decimal"})) return withMapped(m, {"NUMERIC", "REAL", "TEXT"});
  // Booleans are grouped with integers, SQLite having no separate boolean storage class.
  if (oneOf(cls, {"integer", "auto_increment", "boolean"})) return withMapped(m, {"INTEGER", "NUMERIC", "TEXT"});
  if (cls == "binary") return withMapped(m, {"BLOB", "TEXT"});
  return withMapped(m, {"TEXT", "NUMERIC", "BLOB"});
}

// Serves every destination that destinationAlternatives does not route elsewhere: MySQL, MariaDB,
// Firebird and any name it does not know. `sgbd` changes the result only for integer and
// auto_increment.
List genericList(std::string_view sgbd, std::string_view cls, std::string_view m, std::int64_t n, std::int64_t p,
                 std::int64_t sc) {
  if (cls == "set") return withMapped(m, {"SET", "BIGINT", "VARCHAR(255)"});
  if (cls == "enum") return withMapped(m, {"ENUM", "VARCHAR(255)", "TEXT"});
  // A fixed list without the mapped type: two text forms of 36 characters, the length of a UUID
  // with its hyphens, and the 16 raw bytes.
  if (cls == "uuid") return {"CHAR(36)", "VARCHAR(36)", "BINARY(16)"};
  if (cls == "json") return withMapped(m, {"JSON", "LONGTEXT", "TEXT"});
  if (cls == "time") return withMapped(m, {"TIME", "BIGINT", "VARCHAR(8)"});
  if (cls == "date") return withMapped(m, {"DATE", "DATETIME", "VARCHAR(10)"});
  if (cls == "datetime") return withMapped(m, {"DATETIME", "TIMESTAMP", "VARCHAR(19)"});
  // With neither precision nor scale known, the values passed are 18 and 0, and the last entry
  // reads DECIMAL(18,0).
  if (cls == "float") return withMapped(m, {"DOUBLE", "FLOAT", sprintf("DECIMAL(%d,%d)", p, sc)});
  if (cls == "decimal") return withMapped(m, {sprintf("DECIMAL(%d,%d)", p, sc), "DOUBLE", "FLOAT"});
  // Firebird has no AUTO_INCREMENT: its generators add the identity to a plain integer. MySQL and MariaDB
  // take AUTO_INCREMENT on integer types only.
  if (cls == "integer") {
    if (sgbd == "firebird") return withMapped(m, {"INT", "BIGINT", "DECIMAL(10,0)"});
    return withMapped(m, {"INT", "BIGINT", "DECIMAL(10,0)", "BIGINT AUTO_INCREMENT"});
  }
  if (cls == "auto_increment") {
    if (sgbd == "firebird") return withMapped(m, {"INT", "BIGINT", "DECIMAL(10,0)"});
    // The plain integers stay in the list beside the AUTO_INCREMENT form, so the identity can
    // still be declined.
    return withMapped(m, {"INT", "BIGINT", "BIGINT AUTO_INCREMENT"});
  }
  if (cls == "boolean") return withMapped(m, {"TINYINT(1)", "BOOLEAN", "BIT"});
  if (cls == "string") return withMapped(m, {sprintf("VARCHAR(%d)", n), "TEXT", sprintf("CHAR(%d)", n)});
  if (cls == "long_text") return withMapped(m, {"LONGTEXT", "MEDIUMTEXT", "TEXT"});
  if (cls == "binary") return withMapped(m, {"LONGBLOB", "MEDIUMBLOB", "BLOB"});
  return withMapped(m, {"VARCHAR(255)", "TEXT", "JSON"});
}

// Returns a reference to one of the static lists, built once on the first call and alive until the
// program ends. Callers must not change them; getAlternatives hands out a copy.
const List& sqliteCategoryList(std::string_view category) {
  static const List link = {"FOREIGN KEY", "INTEGER", "TEXT"};
  static const List textual = {"TEXT", "BLOB"};
  static const List time = {"TEXT", "INTEGER", "REAL"};
  static const List binary = {"BLOB", "TEXT"};
  static const List integral = {"INTEGER", "NUMERIC", "TEXT"};
  static const List monetary = {"NUMERIC", "INTEGER", "REAL"};
  static const List computed = {"GENERATED ALWAYS AS (...) STORED", "TRIGGER", "TEXT"};
  static const List duration = {"INTEGER", "TEXT", "REAL"};
  // SQLite answers the unknown category here, while the other destinations get theirs from
  // fullTypeCatalog.
  static const List unknown = {"TEXT", "NUMERIC", "INTEGER", "REAL", "BLOB"};
  // The result for a category that no test below matches: an empty list, so the function can
  // always return a reference.
  static const List none;
  if (category == s::CategoryLink) return link;
  if (oneOf(category, {s::CategoryMemo, s::CategoryPassword, s::CategoryEnumeration})) return textual;
  if (category == s::CategoryTime) return time;
  if (oneOf(category, {s::CategoryImage, s::CategoryBinary})) return binary;
  if (oneOf(category, {s::CategoryIdAuto, s::CategoryBoolean, s::CategoryCombination})) return integral;
  if (category == s::CategoryMonetary) return monetary;
  if (category == s::CategoryComputed) return computed;
  if (category == s::CategoryDuration) return duration;
  if (category == s::CategoryUnknown) return unknown;
  return none;
}

// One category's lists: the destinations a row names, then the list of the others.
struct CategoryRow {
  // Each pair holds the destinations that share a list and that list. A destination should stand
  // in one pair only, since pick stops at the first match.
  std::vector<std::pair<std::vector<std::string_view>, List>> named;
  List others;

  // Scans the pairs in order and falls back to `others`. In the boolean row, PostgreSQL and
  // Firebird share one list, SQL Server and Oracle have their own, and MySQL gets `others`. The
  // reference points into the row and lives as long as it.
  const List& pick(std::string_view target) const {
    for (const auto& [targets, list] : named) {
      for (std::string_view t : targets) {
        if (t == target) return list;
      }
    }
    return others;
  }
};

// Finds the row of the category, then lets pick choose by destination. Returns null when the
// category has no row, which is how the caller tells an unfamiliar category from a known one.
const List* categoryList(std::string_view category, std::string_view target) {
  using V = std::vector<std::string_view>;
  // Short names for destinations that recur in the table. They are read only while the static
  // table is being built, on the first call.
  const V pg{s::TargetPostgreSQL}, ms{s::TargetSQLServer}, ora{s::TargetOracle}, fb{s::TargetFirebird};
  // Rows keep views of the category and destination names, not copies, so those names must live as
  // long as the table. The unknown category has no row because getAlternatives handles it earlier.
  // A destination a row leaves out takes its last list: Firebird's monetary choices are
  // DECIMAL(19,4), DOUBLE and NUMERIC(19,4).
  static const std::vector<std::pair<std::string_view, CategoryRow>> rows = {
      {s::CategoryLink, {{{ora, {"FOREIGN KEY", "NUMBER(10)", "NUMBER(19)"}}}, {"FOREIGN KEY", "INTEGER", "BIGINT"}}},
      {s::CategoryMemo,
       {{{pg, {"TEXT", "VARCHAR"}},
         {ms, {"NVARCHAR(MAX)", "VARCHAR(MAX)", "TEXT"}},
         {ora, {"CLOB", "NCLOB", "VARCHAR2(4000)"}},
         {fb, {"BLOB SUB_TYPE TEXT", "VARCHAR(8191)"}}},
        {"LONGTEXT", "MEDIUMTEXT", "TEXT"}}},
      {s::CategoryTime,
       {{{ora, {"INTERVAL DAY TO SECOND", "NUMBER", "VARCHAR2(8)"}}}, {"TIME", "VARCHAR(8)", "INTEGER"}}},
      {s::CategoryImage,
       {{{pg, {"BYTEA", "TEXT"}},
         {ms, {"VARBINARY(MAX)", "FILESTREAM", "VARCHAR(MAX)"}},
         {ora, {"BLOB", "VARCHAR2(255)"}},
         {fb, {"BLOB", "VARCHAR(255)"}}},
        {"LONGBLOB", "VARCHAR(255)", "TEXT"}}},
      {s::CategoryBinary,
       {{{pg, {"BYTEA", "TEXT"}},
         {ms, {"VARBINARY(MAX)", "IMAGE"}},
         {ora, {"BLOB", "RAW(2000)"}},
         {fb, {"BLOB", "BLOB SUB_TYPE TEXT"}}},
        {"LONGBLOB", "MEDIUMBLOB", "BLOB"}}},
      {s::CategoryIdAuto,
       {{{pg, {"SERIAL", "BIGSERIAL", "INTEGER GENERATED ALWAYS AS IDENTITY"}},
         {ms, {"INT IDENTITY", "BIGINT IDENTITY"}},
         {ora, {"NUMBER GENERATED ALWAYS AS IDENTITY", "NUMBER(10) GENERATED ALWAYS AS IDENTITY"}},
         {fb, {"INTEGER GENERATED BY DEFAULT AS IDENTITY", "BIGINT GENERATED BY DEFAULT AS IDENTITY"}}},
        {"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT"}}},
      {s::CategoryBoolean,
       {{{V{s::TargetPostgreSQL, s::TargetFirebird}, {"BOOLEAN", "SMALLINT"}},
         {ms, {"BIT", "TINYINT"}},
         {ora, {"NUMBER(1)", "CHAR(1)", "VARCHAR2(5)"}}},
        {"TINYINT(1)", "BOOLEAN", "BIT"}}},
      {s::CategoryMonetary,
       {{{pg, {"NUMERIC(19,4)", "MONEY", "DOUBLE PRECISION"}},
         {ms, {"MONEY", "DECIMAL(19,4)", "FLOAT"}},
         {ora, {"NUMBER(19,4)", "NUMBER(15,2)", "BINARY_DOUBLE"}}},
        {"DECIMAL(19,4)", "DOUBLE", "NUMERIC(19,4)"}}},
      {s::CategoryPassword,
       {{{pg, {"TEXT", "BYTEA", "VARCHAR(255)"}},
         {ms, {"NVARCHAR(255)", "VARBINARY(256)", "VARCHAR(255)"}},
         {ora, {"VARCHAR2(255)", "RAW(255)", "CLOB"}}},
        {"VARCHAR(255)", "BLOB", "TEXT"}}},
      {s::CategoryComputed,
       {{{V{s::TargetMySQL}, {"GENERATED (VIRTUAL)", "GENERATED (STORED)", "TEXT"}},
         {V{s::TargetMariaDB}, {"GENERATED (VIRTUAL)", "GENERATED (PERSISTENT)", "TEXT"}},
         {pg, {"GENERATED ALWAYS AS (...) STORED", "TEXT"}},
         {ms, {"AS (expression)", "AS (expression) PERSISTED", "VARCHAR"}},
         {ora, {"VIRTUAL COLUMN", "TRIGGER BEFORE INSERT", "VARCHAR2(255)"}}},
        {"TEXT", "VARCHAR"}}},
      {s::CategoryDuration,
       {{{pg, {"INTERVAL", "BIGINT", "INTEGER"}}, {ora, {"INTERVAL DAY TO SECOND", "NUMBER", "NUMBER(10)"}}},
        {"TIME", "BIGINT", "INTEGER"}}},
      {s::CategoryCombination,
       {{{V{s::TargetMySQL, s::TargetMariaDB}, {"SET", "INTEGER", "BIGINT"}},
         {ora, {"NUMBER", "NUMBER(19)", "VARCHAR2(255)"}}},
        {"INTEGER", "BIGINT", "VARCHAR"}}},
      {s::CategoryEnumeration,
       {{{pg, {"ENUM (type personnalisé)", "VARCHAR + CHECK", "INTEGER"}},
         {ms, {"VARCHAR + CHECK", "INTEGER", "SMALLINT"}},
         {ora, {"VARCHAR2(50) + CHECK", "NUMBER", "CHAR(1)"}}},
        {"ENUM", "VARCHAR(50)", "INTEGER"}}},
  };
  for (const auto& [name, row] : rows) {
    // The pointer stays valid after the return because the table is static.
    if (name == category) return &row.pick(target);
  }
  return nullptr;
}

}  // namespace

// Keeps the first of each group of equal texts, in the order given, comparing without regard to
// case or outer spaces. For " text ", "TEXT", "" and "Clob" the result is "text", "Clob".
std::vector<std::string> uniqueStrings(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& v : values) {
    std::string_view t = unicode::trim_space(v);
    if (t.empty()) continue;
    // The upper-case form serves only as the comparison key; the output keeps the spelling of the
    // first occurrence. Folding is by Unicode since some entries contain accented letters.
    if (!seen.insert(unicode::to_upper(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

// The role's types go first, so they lead the result and win over duplicates. INT, BIGINT merged
// with BIGINT, DECIMAL(10,0) gives INT, BIGINT, DECIMAL(10,0).
std::vector<std::string> mergeAlternatives(const std::vector<std::string>& roleList,
                                           const std::vector<std::string>& alternatives) {
  List all = roleList;
  all.insert(all.end(), alternatives.begin(), alternatives.end());
  return uniqueStrings(all);
}

// Fills in the missing sizes, picks the builder for the destination and removes duplicates from
// what it returns. For a decimal(10,2) column mapped to NUMERIC(10,2) on postgresql, the sized
// entry repeats the mapped type, leaving NUMERIC(10,2), DOUBLE PRECISION, MONEY.
std::vector<std::string> destinationAlternatives(std::string_view sqlClass, std::string_view targetSGBD,
                                                 std::string_view mappedType, const driver::ColumnInfo& col) {
  // Sizes that are zero or negative become 255 for the length, 18 for the precision and 0 for the
  // scale, so no entry reads VARCHAR(0).
  const std::int64_t n = minPositive(col.MaxLength, 255);
  const std::int64_t p = minPositive(col.Precision, 18);
  const std::int64_t sc = minPositive(col.Scale, 0);
  // Neon and Supabase are hosted PostgreSQL and take its list. Names are compared exactly, so they
  // must arrive in lower case.
  if (oneOf(targetSGBD, {"postgresql", "neon", "supabase"})) {
    return uniqueStrings(postgresList(sqlClass, mappedType, n, p, sc));
  }
  if (targetSGBD == "sqlserver") return uniqueStrings(sqlServerList(sqlClass, mappedType, n));
  if (targetSGBD == "oracle") return uniqueStrings(oracleList(sqlClass, mappedType, n));
  if (targetSGBD == "sqlite") return uniqueStrings(sqliteList(sqlClass, mappedType));
  return uniqueStrings(genericList(targetSGBD, sqlClass, mappedType, n, p, sc));
}

// Chooses by category, without a column: the types come from fixed tables, and no mapped type or
// column size enters them. The result is a copy in table order, and it is empty for a category the
// tables do not have.
std::vector<std::string> getAlternatives(std::string_view category, std::string_view target) {
  // SQLite has to be tested before the unknown category: it has its own list for that case, and
  // fullTypeCatalog holds no SQLite table.
  if (target == s::TargetSQLite) return sqliteCategoryList(category);
  if (category == s::CategoryUnknown) return fullTypeCatalog(target);
  const List* list = categoryList(category, target);
  return list ? *list : List{};
}

// Each table is built once and copied on return, so a caller may alter its result. The order
// written here is the order returned, and the sizes are fixed examples, not taken from any column.
std::vector<std::string> fullTypeCatalog(std::string_view target) {
  static const List mysql = {
      "TINYINT",       "SMALLINT",       "MEDIUMINT",    "INT",      "BIGINT",     "DECIMAL(10,2)", "FLOAT",
      "DOUBLE",        "CHAR(1)",        "VARCHAR(255)", "TINYTEXT", "TEXT",       "MEDIUMTEXT",    "LONGTEXT",
      "BINARY(16)",    "VARBINARY(255)", "TINYBLOB",     "BLOB",     "MEDIUMBLOB", "LONGBLOB",      "DATE",
      "TIME",          "DATETIME",       "TIMESTAMP",    "YEAR",     "TINYINT(1)", "BOOLEAN",       "JSON",
      "ENUM('a','b')", "SET('a','b')",   "BIT(1)",       "GEOMETRY", "POINT"};
  static const List postgres = {"SMALLINT",      "INTEGER",      "BIGINT",
                                "SERIAL",        "BIGSERIAL",    "NUMERIC(10,2)",
                                "DECIMAL(10,2)", "REAL",         "DOUBLE PRECISION",
                                "MONEY",         "VARCHAR(255)", "CHAR(1)",
                                "TEXT",          "CITEXT",       "BYTEA",
                                "DATE",          "TIME",         "TIMESTAMP",
                                "TIMESTAMPTZ",   "INTERVAL",     "BOOLEAN",
                                "UUID",          "JSON",         "JSONB",
                                "INET",          "MACADDR",      "POINT",
                                "POLYGON",       "TSVECTOR",     "XML",
                                "INTEGER[]",     "TEXT[]"};
  static const List sqlserver = {"TINYINT",
                                 "SMALLINT",
                                 "INT",
                                 "BIGINT",
                                 "DECIMAL(10,2)",
                                 "NUMERIC(10,2)",
                                 "FLOAT",
                                 "REAL",
                                 "MONEY",
                                 "SMALLMONEY",
                                 "CHAR(1)",
                                 "VARCHAR(255)",
                                 "VARCHAR(MAX)",
                                 "NCHAR(1)",
                                 "NVARCHAR(255)",
                                 "NVARCHAR(MAX)",
                                 "BINARY(16)",
                                 "VARBINARY(255)",
                                 "VARBINARY(MAX)",
                                 "IMAGE",
                                 "DATE",
                                 "TIME",
                                 "DATETIME",
                                 "DATETIME2",
                                 "SMALLDATETIME",
                                 "DATETIMEOFFSET",
                                 "BIT",
                                 "UNIQUEIDENTIFIER",
                                 "XML",
                                 "SQL_VARIANT",
                                 "GEOGRAPHY",
                                 "GEOMETRY",
                                 "HIERARCHYID"};
  static const List oracle = {"NUMBER(10)",
                              "NUMBER(19)",
                              "NUMBER(3)",
                              "NUMBER(1)",
                              "NUMBER(10,2)",
                              "NUMBER(19,4)",
                              "BINARY_FLOAT",
                              "BINARY_DOUBLE",
                              "CHAR(1)",
                              "VARCHAR2(255)",
                              "VARCHAR2(4000)",
                              "NVARCHAR2(255)",
                              "CLOB",
                              "NCLOB",
                              "BLOB",
                              "RAW(255)",
                              "RAW(2000)",
                              "DATE",
                              "TIMESTAMP",
                              "TIMESTAMP WITH TIME ZONE",
                              "INTERVAL YEAR TO MONTH",
                              "INTERVAL DAY TO SECOND",
                              "XMLTYPE",
                              "SDO_GEOMETRY",
                              "ROWID"};
  static const List firebird = {"SMALLINT",
                                "INTEGER",
                                "BIGINT",
                                "INT128",
                                "DECIMAL(18,2)",
                                "DECIMAL(19,4)",
                                "FLOAT",
                                "DOUBLE PRECISION",
                                "DECFLOAT",
                                "CHAR(1)",
                                "VARCHAR(255)",
                                "VARCHAR(8191)",
                                "BLOB",
                                "BLOB SUB_TYPE TEXT",
                                "DATE",
                                "TIME",
                                "TIMESTAMP",
                                "TIME WITH TIME ZONE",
                                "TIMESTAMP WITH TIME ZONE",
                                "BOOLEAN",
                                "CHAR(36)"};
  if (target == s::TargetPostgreSQL) return postgres;
  if (target == s::TargetSQLServer) return sqlserver;
  if (target == s::TargetOracle) return oracle;
  if (target == s::TargetFirebird) return firebird;
  // MySQL, MariaDB and any destination not tested above share this table.
  return mysql;
}

// Distinguishes three roles: "fk", "pk" and "auto". Any other role gives an empty list, so
// mergeAlternatives then keeps just the other list it is given.
std::vector<std::string> getFieldRoleAlternatives(std::string_view role, std::string_view target) {
  // Handled before the role check below, which lets only "pk" and "auto" through.
  if (role == "fk") {
    if (target == s::TargetPostgreSQL) return {"INTEGER", "BIGINT", "UUID", "SERIAL", "BIGSERIAL"};
    if (target == s::TargetSQLServer) return {"INT", "BIGINT", "UNIQUEIDENTIFIER"};
    return {"INT", "BIGINT", "CHAR(36)"};
  }
  if (role != "pk" && role != "auto") return {};
  // An auto-increment column is offered no UUID or CHAR(36): those engines refuse an identity of that type.
  const bool identity = role == "auto";
  if (oneOf(target, {s::TargetMySQL, s::TargetMariaDB})) {
    // The two lists differ only by CHAR(36), which a key that is not auto-incremented may use to
    // hold a UUID as text.
    if (identity) return {"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT"};
    return {"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT", "CHAR(36)"};
  }
  if (target == s::TargetPostgreSQL) {
    // As with MySQL, the identity list is the key list without its UUID entry; the order of the
    // rest is the same.
    if (identity) return {"SERIAL", "BIGSERIAL", "INTEGER", "BIGINT", "BIGINT GENERATED ALWAYS AS IDENTITY"};
    return {"SERIAL", "BIGSERIAL", "INTEGER", "BIGINT", "UUID", "BIGINT GENERATED ALWAYS AS IDENTITY"};
  }
  if (target == s::TargetSQLServer) {
    return {"INT IDENTITY(1,1)", "BIGINT IDENTITY(1,1)", "UNIQUEIDENTIFIER", "INT", "BIGINT"};
  }
  // Oracle, Firebird and SQLite take no AUTO_INCREMENT: plain integers, the generators add the identity.
  if (target == s::TargetOracle) return {"NUMBER(10)", "NUMBER(19)"};
  if (target == s::TargetFirebird) return {"INTEGER", "BIGINT"};
  if (target == s::TargetSQLite) return {"INTEGER"};
  // The fallback for a destination not tested above is the MySQL identity list, for both roles.
  return {"INT AUTO_INCREMENT", "BIGINT AUTO_INCREMENT", "INT", "BIGINT"};
}

}  // namespace cvx::service
