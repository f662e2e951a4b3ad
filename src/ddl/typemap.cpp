// The source-type mapping: catalogue substitution, type families and one row per family and dialect.
#include <array>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/detail/internal.hpp"
#include "ddl/types.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::ddl {

// Turns a source column into the type name that a destination engine receives. MapColumnType first
// resolves the column: an HFSQL catalogue hit may rewrite it, normalizeSourceType reduces other
// type text to a lower-case family, and integers wider than their family are widened. The family
// then selects an entry of a fixed row by dialect, or a type built from length, precision and
// scale, while SQLite has its own table. If no family fits, the column's affinity or value kind
// supplies one. TypeIsMapped runs the same resolution, whereas DecimalPrecisionUnknown stops after
// its first step.
std::string_view trimSpace(std::string_view s) { return unicode::trim_space(s); }

std::string upperTrim(std::string_view s) { return unicode::to_upper(unicode::trim_space(s)); }

bool hasAnyPrefix(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (s.starts_with(p)) return true;
  return false;
}

bool containsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (std::string_view p : parts)
    if (s.find(p) != std::string_view::npos) return true;
  return false;
}

// Compares byte for byte, so the caller brings the text to one case first, as upperTrim does.
bool isOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// Neon and Supabase run PostgreSQL, so they share its rules; any other name passes through
// unchanged, known or not.
std::string engineDialect(std::string_view sgbd) {
  if (sgbd == domain::SGBDType::Neon || sgbd == domain::SGBDType::Supabase)
    return std::string(domain::SGBDType::PostgreSQL);
  return std::string(sgbd);
}

std::string stripFrenchAccents(std::string_view text) { return driver::stripFrenchAccentsHFSQL(text); }

bool isBooleanTinyInt(std::string_view dataType) { return driver::IsBooleanTinyInt(dataType); }

namespace {

// Columns of the fixed rows: MySQL, MariaDB, PostgreSQL, SQL Server, Oracle, Firebird, HFSQL, other.
using Row = std::array<std::string_view, 8>;

// Gives the position in Row, so the names must stay in the order of its columns: "oracle" is 4.
// SQLite and unknown names get 7, the generic column, which keeps the index in range.
size_t column(std::string_view dialect) {
  static constexpr std::array<std::string_view, 7> names = {"mysql",  "mariadb",  "postgresql", "sqlserver",
                                                            "oracle", "firebird", "hfsql"};
  for (size_t i = 0; i < names.size(); i++)
    if (dialect == names[i]) return i;
  return 7;
}

std::string pick(const Row& row, std::string_view dialect) { return std::string(row[column(dialect)]); }

// The column after the catalogue step, its family, and whether it is a one-digit boolean integer.
struct Resolved {
  std::string dialect;
  driver::ColumnInfo col;
  std::string category;
  bool booleanTinyInt = false;
};

Resolved resolve(std::string_view sgbd, driver::ColumnInfo col) {
  Resolved r{engineDialect(sgbd), std::move(col), {}, false};
  // The catalogue goes first because it may replace the type text that the next steps read. A
  // family it supplies is not recomputed.
  if (const driver::HFSQLTypeEntry* e = driver::LookupHFSQLType(r.col.DataType)) {
    driver::ApplyHFSQLCatalogEntry(r.col, *e);
    r.category = e->Category.value;
  }
  // Tested on the full text, since normalising cuts the parentheses and tinyint(1) would then read
  // like tinyint(4).
  r.booleanTinyInt = isBooleanTinyInt(r.col.DataType);
  if (r.category.empty()) r.category = normalizeSourceType(r.col.DataType);
  return r;
}

bool isDecimalCategory(std::string_view c) { return isOneOf(c, {"decimal", "numeric", "number"}); }

}  // namespace

// MySQL and MariaDB treat BOOLEAN as another name for TINYINT(1), so the stored form is written
// out.
std::string mapBoolean(std::string_view d) {
  return pick({"TINYINT(1)", "TINYINT(1)", "BOOLEAN", "BIT", "NUMBER(1)", "BOOLEAN", "BOOLEAN", "BOOLEAN"}, d);
}
// Ten digits are enough for 2147483647, the largest 32-bit integer.
std::string mapInt(std::string_view d) {
  return pick({"INT", "INT", "INTEGER", "INT", "NUMBER(10)", "INTEGER", "INT", "INT"}, d);
}
// 9223372036854775807 has 19 digits, hence NUMBER(19).
std::string mapBigInt(std::string_view d) {
  return pick({"BIGINT", "BIGINT", "BIGINT", "BIGINT", "NUMBER(19)", "BIGINT", "BIGINT", "BIGINT"}, d);
}
// A plain FLOAT in SQL Server has 53 bits of mantissa, the same as a double elsewhere.
std::string mapFloat(std::string_view d) {
  return pick(
      {"DOUBLE", "DOUBLE", "DOUBLE PRECISION", "FLOAT", "BINARY_DOUBLE", "DOUBLE PRECISION", "DOUBLE", "DOUBLE"}, d);
}
// MySQL's plain TEXT stops at 65535 bytes, so LONGTEXT is used to avoid cutting long values. Types
// like these are what UnindexableTextKeys looks for among keys.
std::string mapText(std::string_view d) {
  return pick({"LONGTEXT", "LONGTEXT", "TEXT", "NVARCHAR(MAX)", "CLOB", "BLOB SUB_TYPE TEXT", "TEXT", "TEXT"}, d);
}
std::string mapJSON(std::string_view d) {
  return pick({"JSON", "JSON", "JSONB", "NVARCHAR(MAX)", "CLOB", "BLOB SUB_TYPE TEXT", "TEXT", "TEXT"}, d);
}
std::string mapBlob(std::string_view d) {
  return pick({"LONGBLOB", "LONGBLOB", "BYTEA", "VARBINARY(MAX)", "BLOB", "BLOB", "BLOB", "BLOB"}, d);
}
// The text form of a UUID is 32 hexadecimal digits and 4 hyphens, 36 characters.
std::string mapUUID(std::string_view d) {
  return pick({"CHAR(36)", "CHAR(36)", "UUID", "UNIQUEIDENTIFIER", "VARCHAR2(36)", "CHAR(36)", "CHAR(36)", "CHAR(36)"},
              d);
}
std::string mapDate(std::string_view) { return "DATE"; }
// Oracle has no time-of-day type, so an interval carries it. Without the (6), MySQL and MariaDB
// would drop fractions of a second.
std::string mapTime(std::string_view d) {
  return pick({"TIME(6)", "TIME(6)", "TIME", "TIME", "INTERVAL DAY TO SECOND", "TIME", "TIME", "TIME"}, d);
}
// The (6) keeps microseconds on MySQL and MariaDB, and DATETIME2 is finer than SQL Server's older
// DATETIME.
std::string mapDatetime(std::string_view d) {
  return pick(
      {"DATETIME(6)", "DATETIME(6)", "TIMESTAMP", "DATETIME2", "TIMESTAMP", "TIMESTAMP", "DATETIME", "DATETIME"}, d);
}

std::string mapVarchar(std::string_view d, const driver::ColumnInfo& col) {
  // A length of zero or less means unknown and becomes 255.
  std::int64_t n = col.MaxLength > 0 ? col.MaxLength : 255;
  if (d == "oracle") return sprintf("VARCHAR2(%d)", n);
  if (d == "sqlserver") return sprintf("NVARCHAR(%d)", n);
  // A Firebird VARCHAR holds at most 32765 bytes; at four bytes a character 8191 characters take
  // 32764, and one more would not fit.
  if (d == "firebird" && n > 8191) return "BLOB SUB_TYPE TEXT";
  return sprintf("VARCHAR(%d)", n);
}

std::string mapChar(std::string_view d, const driver::ColumnInfo& col) {
  // One is also the length SQL gives a bare CHAR.
  std::int64_t n = col.MaxLength > 0 ? col.MaxLength : 1;
  // CHAR stops at 255 characters on these engines: 255 gives CHAR(255), 256 gives VARCHAR(256).
  if (d == "mysql" || d == "mariadb") return n >= 256 ? sprintf("VARCHAR(%d)", n) : sprintf("CHAR(%d)", n);
  if (d == "sqlserver") return sprintf("NCHAR(%d)", n);
  return sprintf("CHAR(%d)", n);
}

std::string mapDecimal(std::string_view d, const driver::ColumnInfo& col) {
  // An unknown precision never becomes a type that drops digits: the engine's unconstrained type where it has
  // one, else its widest exact form, so that a value that does not fit is refused rather than rounded.
  if (col.Precision <= 0 && d == "postgresql") return "NUMERIC";
  if (col.Precision <= 0 && d == "oracle") return "NUMBER";
  struct Widest {
    std::string_view dialect;
    std::int64_t precision, scale, maxScale;  // the scale taken when none is known, and the largest one
  };
  // Firebird 3 takes at most 18 digits.
  static constexpr Widest widest[] = {{"mysql", 65, 30, 30},
                                      {"mariadb", 65, 30, 30},
                                      {"sqlserver", 38, 10, 38},
                                      {"hfsql", 38, 10, 38},
                                      {"firebird", 18, 4, 18}};
  // The 18 survives only when the precision is unknown and the dialect has no row in the table
  // above.
  std::int64_t p = col.Precision > 0 ? col.Precision : 18;
  std::int64_t s = col.Scale < 0 ? 0 : col.Scale;
  // For MySQL an unknown precision with scale 0 gives DECIMAL(65,30), and with scale 6
  // DECIMAL(65,6). For Firebird a scale of 20 is cut to 18, giving DECIMAL(18,18), since a scale
  // may not exceed the precision. A known precision skips this step and keeps its own scale.
  if (col.Precision <= 0) {
    for (const Widest& w : widest) {
      if (w.dialect != d) continue;
      p = w.precision;
      s = col.Scale > 0 ? std::min(col.Scale, w.maxScale) : w.scale;
    }
  }
  if (d == "oracle") return sprintf("NUMBER(%d,%d)", p, s);
  return sprintf("DECIMAL(%d,%d)", p, s);
}

// The defaults of 19 digits with 4 decimals cover the range of SQL Server's MONEY. A scale of 0
// counts as unknown, so precision 10 with scale 0 gives DECIMAL(10,4).
std::string mapMoney(std::string_view d, const driver::ColumnInfo& col) {
  std::int64_t p = col.Precision > 0 ? col.Precision : 19;
  std::int64_t s = col.Scale > 0 ? col.Scale : 4;
  if (d == "sqlserver") return "MONEY";
  if (d == "oracle") return sprintf("NUMBER(%d,%d)", p, s);
  if (d == "postgresql") return sprintf("NUMERIC(%d,%d)", p, s);
  return sprintf("DECIMAL(%d,%d)", p, s);
}

// Expects a lower-case family, not raw type text. Every integer size becomes INTEGER, the one
// spelling that the SQLite generator accepts for an inline AUTOINCREMENT key.
std::string mapSQLiteType(std::string_view c) {
  if (isOneOf(c, {"bit", "int", "bool", "boolean", "integer", "tinyint", "smallint", "mediumint", "bigint"}))
    return "INTEGER";
  if (isOneOf(c, {"real", "float", "double", "binary_float", "binary_double"})) return "REAL";
  if (isOneOf(c, {"money", "smallmoney", "number", "decimal", "numeric"})) return "NUMERIC";
  if (isOneOf(c,
              {"blob", "bytea", "image", "binary", "varbinary", "tinyblob", "longblob", "mediumblob", "longvarbinary"}))
    return "BLOB";
  // Dates, times, UUIDs, JSON and unknown families all end here, so SQLite never receives the
  // source's own type text.
  return "TEXT";
}

// Works from the most exact test to the loosest: whole names, then the HFSQL catalogue, then
// prefixes of French type names. The result is a family name for mapFamily or mapSQLiteType, and
// it carries no length.
std::string normalizeSourceType(std::string_view dataType) {
  std::string lower = unicode::to_lower(trimSpace(dataType));
  std::string_view cut = lower;
  // "VARCHAR(50)" becomes "varchar". For "DECIMAL (10,2)" the cut leaves a trailing blank, which
  // the second trim removes. Text after the parenthesis goes too, so "timestamp(6) with time zone"
  // is already "timestamp" here.
  if (auto p = cut.find('('); p != std::string_view::npos) cut = cut.substr(0, p);
  std::string t(trimSpace(cut));

  if (t == "double precision") return "double";
  if (t == "character varying") return "varchar";
  if (t == "time with time zone" || t == "time without time zone") return "time";
  if (t == "timestamp with time zone" || t == "timestamp without time zone") return "timestamp";
  if (t == "xml") return "longvarchar";
  if (t == "guid") return "uuid";
  if (t == "wchar") return "nchar";
  if (t == "wvarchar") return "nvarchar";

  // These names are families already, so they return before the catalogue and the prefix rules can
  // claim them.
  if (isOneOf(t, {"bit",          "int",          "blob",         "bool",          "char",          "clob",
                  "date",         "json",         "real",         "text",          "time",          "uuid",
                  "bytea",        "float",        "jsonb",        "money",         "nchar",         "ntext",
                  "bigint",       "binary",       "double",       "number",        "boolean",       "decimal",
                  "integer",      "numeric",      "tinyint",      "varchar",       "datetime",      "longblob",
                  "longtext",     "nvarchar",     "smallint",     "tinyblob",      "datetime2",     "mediumint",
                  "timestamp",    "varbinary",    "mediumblob",   "mediumtext",    "smallmoney",    "longvarchar",
                  "binary_float", "longnvarchar", "wlongvarchar", "binary_double", "longvarbinary", "smalldatetime"}))
    return t;

  // The lookup takes the text as it came, before lowering and cutting.
  if (const driver::HFSQLTypeEntry* e = driver::LookupHFSQLType(dataType)) return e->Category.value;

  // The prefixes below are written without accents, so "réel" has to become "reel" to match.
  std::string a = stripFrenchAccents(t);
  struct Rule {
    std::vector<std::string_view> prefixes;
    std::string_view category;
  };
  auto matches = [&a](const Rule& r) {
    for (std::string_view p : r.prefixes)
      if (a.starts_with(p)) return true;
    return false;
  };
  // The first match wins, so a longer prefix stands before the shorter one it begins with. "entier
  // sur 8 octets" gives bigint, while "entier sur 4 octets" falls to the plain "entier" rule and
  // gives int. With "memo" first, "memo binaire" would be taken for text.
  static const Rule rules[] = {
      {{"chaine", "texte"}, "varchar"},
      {{"caractere"}, "char"},
      {{"memo binaire"}, "blob"},
      {{"memo"}, "text"},
      {{"entier sur 8", "entier non signe 8", "entier8"}, "bigint"},
      {{"entier"}, "int"},
      {{"idauto8"}, "bigint"},
      {{"idauto"}, "int"},
      {{"reel"}, "double"},
      {{"numerique"}, "decimal"},
      {{"monetaire"}, "money"},
      {{"dateheure", "date heure"}, "datetime"},
  };
  for (const Rule& r : rules)
    if (matches(r)) return std::string(r.category);
  // Matched whole, not by prefix, so that a name such as datetimeoffset is not reduced to a day.
  if (isOneOf(a, {"date", "date 6", "date 8", "date6", "date8"})) return "date";
  // Also first match wins. Prefixes as short as "son" and "ole" catch any longer name that begins
  // with them, so a new rule for such a name has to stand before them.
  static const Rule later[] = {
      {{"heure"}, "time"},         {{"duree"}, "bigint"},
      {{"booleen"}, "boolean"},    {{"binaire", "image"}, "blob"},
      {{"combinaison"}, "bigint"}, {{"enumeration", "mot de passe", "motdepasse"}, "varchar"},
      {{"json"}, "json"},          {{"interrupteur"}, "boolean"},
      {{"son", "ole"}, "blob"},    {{"geometrique", "geographique", "spatial", "geometry", "geography"}, "text"},
      {{"numenr"}, "int"},         {{"uuid256", "uuid128", "uuidauto"}, "uuid"},
  };
  for (const Rule& r : later)
    if (matches(r)) return std::string(r.category);
  // An unmatched name comes back lowered and cut rather than empty. mapFamily still recognises
  // some of these, such as varchar2; for the rest its empty answer brings in the fallback.
  return t;
}

namespace {

// bigint is left out because widenIntegers uses this test to find the families that must be raised
// to it.
bool isIntCategory(std::string_view c) { return isOneOf(c, {"int", "integer", "tinyint", "smallint", "mediumint"}); }

// The destination type of a known family; empty for a category no row maps.
std::string mapFamily(const Resolved& r) {
  const std::string& d = r.dialect;
  const std::string& c = r.category;
  if (isOneOf(c, {"bit", "bool", "boolean"})) return mapBoolean(d);
  if (isIntCategory(c)) return mapInt(d);
  if (c == "bigint") return mapBigInt(d);
  // The largest unsigned 64-bit value, 18446744073709551615, has 20 digits and exceeds a signed
  // BIGINT, so an exact decimal holds it.
  if (c == "unsigned_bigint") return d == "oracle" ? "NUMBER(20,0)" : "DECIMAL(20,0)";
  if (isOneOf(c, {"real", "float", "double", "binary_float", "binary_double"})) return mapFloat(d);
  if (isDecimalCategory(c)) return mapDecimal(d, r.col);
  if (isOneOf(c, {"money", "smallmoney"})) return mapMoney(d, r.col);
  if (isOneOf(c, {"varchar", "nvarchar", "varchar2", "nvarchar2"})) return mapVarchar(d, r.col);
  if (isOneOf(c, {"char", "nchar"})) return mapChar(d, r.col);
  if (isOneOf(c, {"text", "clob", "ntext", "longtext", "mediumtext", "longvarchar", "longnvarchar", "wlongvarchar"}))
    return mapText(d);
  if (c == "json") return mapJSON(d);
  if (isOneOf(c,
              {"blob", "bytea", "image", "binary", "varbinary", "tinyblob", "longblob", "mediumblob", "longvarbinary"}))
    return mapBlob(d);
  if (c == "uuid") return mapUUID(d);
  if (c == "date") return mapDate(d);
  if (c == "time") return mapTime(d);
  if (isOneOf(c, {"datetime", "datetime2", "timestamp", "smalldatetime"})) return mapDatetime(d);
  // This empty result is the signal on which resolveForMapping tries the fallback and
  // MapColumnType returns the source type.
  return "";
}

// The family of a type the rows do not name, by what the source adapter read of it: a SQLite column's
// affinity, else the kind of value the engine gives. Empty when neither says.
std::string fallbackCategory(const driver::ColumnInfo& col) {
  // Affinity is asked before the value kind, so it decides when both are set.
  const std::string& a = col.Affinity;
  if (a == "INTEGER") return "bigint";
  // A known length keeps the column bounded: with MaxLength 40 it becomes varchar and then, on
  // PostgreSQL, VARCHAR(40).
  if (a == "TEXT") return col.MaxLength > 0 ? "varchar" : "text";
  if (a == "BLOB") return "blob";
  if (a == "REAL") return "double";
  if (a == "NUMERIC") return "numeric";
  const std::string& g = col.GoType;
  if (g == "int64") return "bigint";
  if (g == "uint64") return "unsigned_bigint";
  if (g == "float64") return "double";
  if (g == "decimal") return "numeric";
  if (g == "bool") return "boolean";
  if (g == "string") return col.MaxLength > 0 ? "varchar" : "text";
  if (g == "[]byte") return "blob";
  if (g == "time.Time") return "datetime";
  return "";
}

// A source integer wider than its family's mapping: any SQLite integer holds 64 bits; an unsigned INT needs a
// BIGINT and an unsigned BIGINT twenty digits.
void widenIntegers(Resolved& r) {
  // A boolean keeps its one-digit form even when the source stores it as a wide integer.
  if (r.booleanTinyInt) return;
  if (r.col.Affinity == "INTEGER" && isIntCategory(r.category)) r.category = "bigint";
  // Smaller unsigned families need no change: an unsigned MEDIUMINT ends at 16777215, well within
  // an INT. The two branches exclude each other, so an unsigned INT rises one step to bigint,
  // which holds its 4294967295, and does not go on to twenty digits.
  if (r.col.GoType == "uint64") {
    if (isOneOf(r.category, {"int", "integer"})) r.category = "bigint";
    else if (r.category == "bigint") r.category = "unsigned_bigint";
  }
}

Resolved resolveForMapping(const domain::SGBDType& sgbd, driver::ColumnInfo col) {
  Resolved r = resolve(sgbd.str(), std::move(col));
  widenIntegers(r);
  // Only the emptiness of the mapping matters here; the type itself is built later. The fallback
  // replaces a family that has no row and never overrides one that has. It needs no widening
  // afterwards, because it already yields bigint or unsigned_bigint for integers.
  if (!r.booleanTinyInt && mapFamily(r).empty()) {
    if (std::string fallback = fallbackCategory(r.col); !fallback.empty()) r.category = std::move(fallback);
  }
  return r;
}

}  // namespace

std::string MapColumnType(const domain::SGBDType& sgbd, driver::ColumnInfo col) {
  Resolved r = resolveForMapping(sgbd, std::move(col));
  // Answered before the SQLite branch, so a one-digit boolean gets BOOLEAN from the generic column
  // there instead of INTEGER.
  if (r.booleanTinyInt) return mapBoolean(r.dialect);
  // mapSQLiteType does not list unsigned_bigint and would answer TEXT, so the family is passed as
  // numeric.
  if (r.dialect == "sqlite") return mapSQLiteType(r.category == "unsigned_bigint" ? "numeric" : r.category);
  std::string mapped = mapFamily(r);
  // The text returned is the one resolve left, after any catalogue substitution.
  if (mapped.empty()) return std::move(r.col.DataType);
  return mapped;
}

// On SQLite this can be false although MapColumnType answers TEXT.
bool TypeIsMapped(const domain::SGBDType& sgbd, const driver::ColumnInfo& col) {
  Resolved r = resolveForMapping(sgbd, col);
  return r.booleanTinyInt || !mapFamily(r).empty();
}

bool DecimalPrecisionUnknown(const domain::SGBDType& sgbd, const driver::ColumnInfo& col) {
  Resolved r = resolve(sgbd.str(), col);
  if (r.booleanTinyInt || !isDecimalCategory(r.category)) return false;
  // These three receive a type without fixed digits when the precision is unknown, so no value is
  // refused for its size.
  if (isOneOf(r.dialect, {"sqlite", "postgresql", "oracle"})) return false;
  // Read from the resolved column, so a precision supplied by the catalogue counts as known.
  return r.col.Precision <= 0;
}

// Compares the whole name before the parenthesis: "varchar2(36)" is text, while "LONG RAW" does
// not pass as LONG. Row identifiers count as text as well.
bool isOracleTextType(std::string_view mappedType) {
  std::string t = upperTrim(mappedType);
  std::string_view base = t;
  if (auto p = base.find('('); p != std::string_view::npos) base = base.substr(0, p);
  return isOneOf(trimSpace(base), {"CHAR", "CLOB", "LONG", "NCHAR", "NCLOB", "ROWID", "UROWID", "VARCHAR", "NVARCHAR",
                                   "VARCHAR2", "NVARCHAR2"});
}

}  // namespace cvx::ddl
