// Index names, indexability, key-size limits and the unique-index adjustments per destination engine.
#include <charconv>
#include <optional>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "ddl/detail/internal.hpp"
#include "ddl/types.hpp"

namespace cvx::ddl {

namespace {

// Settles, per destination engine, what an index is called, whether its columns can be key
// members, whether its key fits, and how unique indexes change where NULLs are compared
// differently. IndexRefusal joins the checks: it finds each member in the schema, maps its type
// with MapColumnType, tests that type, then compares the whole key with the limits.
// FilterIndexesForDestination applies it to each non-primary index. The functions that change
// indexes copy the schema and never touch the one they were given. Limits and rules are looked up
// by the name engineDialect returns, so a raw "neon" must be converted first.
std::string hashPrefix(std::string_view name, size_t hexDigits) { return sha256_hex(name).substr(0, hexDigits); }

// On these engines two tables cannot own an index of the same name, which is why IndexNameForTable
// puts the table name in front.
bool schemaWideIndexNames(std::string_view d) { return isOneOf(d, {"postgresql", "oracle", "sqlite", "firebird"}); }

// The flag `limited` tells "no known limit" apart from a limit of zero, so a default KeyLimit
// switches the check off.
struct KeyLimit {
  std::int64_t bytes = 0;
  std::int64_t columns = 0;
  bool limited = false;
};

// Only SQL Server looks at `clustered`. A dialect not listed, such as sqlite, gets the default and
// is never found too long.
KeyLimit keyLimit(std::string_view d, bool clustered) {
  if (d == "mysql" || d == "mariadb") return {3072, 16, true};
  if (d == "postgresql") return {2704, 32, true};
  if (d == "oracle") return {6398, 32, true};
  if (d == "firebird") return {2048, 16, true};
  if (d == "sqlserver") return clustered ? KeyLimit{900, 16, true} : KeyLimit{1700, 32, true};
  return {};
}

struct MappedLength {
  std::string base;
  std::int64_t length = 0;
};

// Splits a mapped type into its base and first length: "VARCHAR2(20 CHAR)" gives VARCHAR2 and 20,
// "DECIMAL(10,2)" gives DECIMAL and 10. "NVARCHAR(MAX)" gives length 0, which means no usable
// number.
MappedLength mappedLength(std::string_view mappedType) {
  std::string t = upperTrim(mappedType);
  auto open = t.find('(');
  if (open == std::string::npos) return {t, 0};
  MappedLength out{std::string(trimSpace(std::string_view(t).substr(0, open))), 0};
  std::string_view rest = std::string_view(t).substr(open + 1);
  rest = rest.substr(0, rest.find_first_of(", )"));
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // The digits must fill the whole piece, so a number followed by letters is not taken as a
  // length.
  if (ec == std::errc() && end == rest.data() + rest.size() && !rest.empty()) out.length = n;
  return out;
}

// The match is exact on the base without its length; any other base counts as a flat 16 bytes in
// the estimate.
bool isCharacterBase(std::string_view base) {
  return isOneOf(base, {"CHAR", "NCHAR", "VARCHAR", "NVARCHAR", "VARCHAR2", "CHARACTER", "NVARCHAR2"});
}

// Bytes counted per character. MySQL, MariaDB and Firebird take the widest UTF-8 character, so
// VARCHAR(100) counts 400 there; on SQL Server it counts 100 and NVARCHAR(100) counts 200.
std::int64_t charBytes(std::string_view d, std::string_view base) {
  if (isOneOf(d, {"mysql", "mariadb", "firebird"})) return 4;
  if (d == "postgresql") return 2;
  if (d == "oracle" || d == "sqlserver") return base.starts_with("N") ? 2 : 1;
  return 1;
}

// The first column whose name equals `member` under Unicode case folding.
const driver::ColumnInfo* columnPosition(const driver::TableSchema* schema, std::string_view member) {
  if (!schema || !schema->Columns) return nullptr;
  for (const driver::ColumnInfo& c : *schema->Columns)
    if (unicode::equal_fold(c.Name, member)) return &c;
  return nullptr;
}

// Oracle stores an empty string as NULL, so a text column outside the primary key may hold NULL
// there even when the source declares it NOT NULL.
bool memberMayBeNull(std::string_view sgbd, const driver::ColumnInfo& col) {
  if (engineDialect(sgbd) == "oracle") {
    if (col.IsNullable) return true;
    if (col.IsPrimaryKey) return false;
    return isOracleTextType(MapColumnType(domain::SGBDType(sgbd), col));
  }
  return col.IsNullable && !col.IsPrimaryKey;
}

// The span points into `idx`, so it must not outlive it. An index without columns gives an empty
// span.
std::span<const std::string> members(const driver::IndexInfo& idx) {
  if (!idx.Columns) return {};
  return *idx.Columns;
}

}  // namespace

std::string shortenToBytes(std::string_view name, size_t n) {
  if (name.size() <= n) return std::string(name);
  // The hash covers the full name, so long names that differ only in the part cut off still get
  // different short names.
  std::string suffix = "_" + hashPrefix(name, 8);
  // The suffix takes 9 bytes: a limit of 63 leaves 54 for the name. The loop below then steps back
  // until the prefix no longer ends inside a UTF-8 character.
  size_t keep = n > suffix.size() ? n - suffix.size() : 0;
  keep = std::min(keep, name.size());
  while (keep > 0 && !unicode::valid_utf8(name.substr(0, keep))) keep--;
  return std::string(name.substr(0, keep)) + suffix;
}

std::string ShortenMySQLIdentifier(std::string_view name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); chars++) i += unicode::decode_rune(name, i).second;
  if (chars <= 64) return std::string(name);
  std::string out;
  size_t i = 0;
  // 55 characters, "_" and 8 digits make exactly 64. The name has more than 64 characters here, so
  // the loop cannot run past its end.
  for (int k = 0; k < 55; k++) {
    auto [cp, len] = unicode::decode_rune(name, i);
    unicode::append_utf8(out, cp < 0 ? unicode::kReplacement : static_cast<char32_t>(cp));
    i += len;
  }
  return out + "_" + hashPrefix(name, 8);
}

std::string shortenFirebirdGeneratedName(std::string_view name) {
  // Firebird 3 takes 31 bytes; the same short name serves Firebird 4.
  if (name.size() <= 31) return std::string(name);
  std::string prefix;
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = unicode::decode_rune(name, i);
    std::string ch;
    unicode::append_utf8(ch, cp < 0 ? unicode::kReplacement : static_cast<char32_t>(cp));
    // 18 bytes, "_" and 12 digits make 31. A character that would cross 18 is left out whole:
    // after 17 bytes, a two-byte one ends the prefix at 17. The size is measured after an invalid
    // byte has become U+FFFD, which takes 3 bytes.
    if (prefix.size() + ch.size() > 18) break;
    prefix += ch;
    i += len;
  }
  return prefix + "_" + hashPrefix(name, 12);
}

std::string EngineLabel(const domain::SGBDType& sgbd) {
  std::string_view s = sgbd;
  if (s == "mysql") return "MySQL";
  if (s == "mariadb") return "MariaDB";
  if (s == "postgresql" || s == "neon" || s == "supabase") return "PostgreSQL";
  if (s == "sqlserver") return "SQL Server";
  if (s == "oracle") return "Oracle";
  if (s == "firebird") return "Firebird";
  if (s == "sqlite") return "SQLite";
  return sgbd.str();
}

std::string IndexNameForTable(const domain::SGBDType& sgbd, std::string_view table, std::string_view index) {
  std::string name(index);
  // With table "orders", "idx_date" becomes "orders_idx_date", while "IDX_Orders_date" already
  // holds the table name and stays.
  if (schemaWideIndexNames(engineDialect(sgbd)) && !table.empty() &&
      unicode::to_lower(index).find(unicode::to_lower(table)) == std::string::npos)
    name = std::string(table) + "_" + name;
  // SQLite keeps names that start with "sqlite_" to itself (its automatic indexes are named so).
  if (engineDialect(sgbd) == "sqlite" && ascii_lower(name).starts_with("sqlite_")) name = "ix_" + name;
  // Shortening comes last so that the hash and the limit cover the added prefixes too.
  return ShortenIndexName(sgbd, name);
}

std::string ShortenIndexName(const domain::SGBDType& sgbd, std::string_view name) {
  std::string d = engineDialect(sgbd);
  if (d == "mysql" || d == "mariadb") return ShortenMySQLIdentifier(name);
  if (d == "oracle" || d == "sqlserver") return shortenToBytes(name, 128);
  if (d == "postgresql") return shortenToBytes(name, 63);
  if (d == "firebird") return shortenFirebirdGeneratedName(name);
  return std::string(name);
}

// Works on the text of the mapped type. A prefix test also catches longer names such as JSONB or
// LONG RAW; a search anywhere is needed for LONGTEXT, MEDIUMBLOB or "(MAX)".
bool MappedTypeIndexable(const domain::SGBDType& sgbd, std::string_view mappedType) {
  std::string d = engineDialect(sgbd);
  std::string t = upperTrim(mappedType);
  if (d == "oracle") return !hasAnyPrefix(t, {"CLOB", "NCLOB", "BLOB", "LONG", "BFILE", "XMLTYPE"});
  if (d == "sqlite" || d == "firebird") return !containsAny(t, {"BLOB"});
  if (d == "sqlserver")
    return !containsAny(t, {"(MAX)"}) && !hasAnyPrefix(t, {"TEXT", "NTEXT", "IMAGE", "XML", "SQL_VARIANT"});
  if (d == "postgresql") return !hasAnyPrefix(t, {"BYTEA", "JSON", "XML"});
  // MySQL, MariaDB and every dialect not named above end here.
  return !containsAny(t, {"TEXT", "BLOB", "JSON"});
}

std::int64_t EstimateIndexKeyBytes(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                                   std::span<const std::string> memberNames) {
  std::string d = engineDialect(sgbd);
  std::int64_t total = 0;
  for (const std::string& m : memberNames) {
    const driver::ColumnInfo* col = columnPosition(schema, m);
    if (!col) {
      total += 16;
      continue;
    }
    MappedLength ml = mappedLength(MapColumnType(sgbd, *col));
    if (!isCharacterBase(ml.base)) {
      total += 16;
      continue;
    }
    // A character type without a readable length counts as 255 characters, which is 1020 bytes on
    // MySQL.
    std::int64_t len = ml.length < 1 ? 255 : ml.length;
    total += len * charBytes(d, ml.base);
  }
  return total;
}

IndexKeyCheck IndexKeyTooLong(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                              std::span<const std::string> memberNames, bool clustered) {
  KeyLimit lim = keyLimit(engineDialect(sgbd), clustered);
  if (!lim.limited) return {};
  std::int64_t est = EstimateIndexKeyBytes(sgbd, schema, memberNames);
  // Either limit is enough. On MySQL three VARCHAR(255) make 3060 bytes and pass under 3072; an
  // added INT brings 3076 and fails. Seventeen INT columns take only 272 bytes but exceed 16
  // columns.
  bool tooLong = est > lim.bytes || static_cast<std::int64_t>(memberNames.size()) > lim.columns;
  return {est, lim.bytes, tooLong};
}

std::string IndexRefusal(const domain::SGBDType& sgbd, const driver::TableSchema* schema,
                         std::span<const std::string> memberNames, bool clustered) {
  for (const std::string& m : memberNames) {
    const driver::ColumnInfo* col = columnPosition(schema, m);
    // A missing column is refused here, before the estimate that would have counted it as 16
    // bytes.
    if (!col) return sprintf("la colonne « %s » n'existe pas dans la table", m);
    std::string mapped = MapColumnType(sgbd, *col);
    if (!MappedTypeIndexable(sgbd, mapped))
      return sprintf("la colonne « %s » est de type %s, que %s ne peut pas indexer", col->Name, mapped,
                     EngineLabel(sgbd));
  }
  IndexKeyCheck check = IndexKeyTooLong(sgbd, schema, memberNames, clustered);
  // The message gives both limits because either one may have been exceeded.
  if (check.TooLong)
    return sprintf("la clé est trop longue pour %s (environ %d octets, limite %d, %d colonnes au plus)",
                   EngineLabel(sgbd), check.Estimate, check.Limit, keyLimit(engineDialect(sgbd), clustered).columns);
  return "";
}

FilteredIndexes FilterIndexesForDestination(const domain::SGBDType& sgbd, const SchemaPtr& schema) {
  if (!schema || !schema->Indexes || schema->Indexes->empty()) return {schema, {}};
  std::vector<driver::IndexInfo> kept;
  std::vector<std::string> warnings;
  for (const driver::IndexInfo& idx : *schema->Indexes) {
    // Primary indexes are kept without any check. The others are measured as non-clustered, so SQL
    // Server's 1700-byte limit applies.
    if (!idx.IsPrimary) {
      std::string reason = IndexRefusal(sgbd, schema.get(), members(idx), false);
      if (!reason.empty()) {
        warnings.push_back(sprintf("L'index « %s » n'est pas créé : %s.", idx.Name, reason));
        continue;
      }
    }
    kept.push_back(idx);
  }
  // An index is dropped only together with a warning, so no warnings means nothing changed.
  if (warnings.empty()) return {schema, {}};
  auto out = std::make_shared<driver::TableSchema>(*schema);
  out->Indexes = std::move(kept);
  return {std::move(out), std::move(warnings)};
}

SchemaPtr WithUniqueNullSemantics(const domain::SGBDType& sgbd, const SchemaPtr& schema) {
  std::string d = engineDialect(sgbd);
  if (!schema || (d != "sqlserver" && d != "oracle") || !schema->Indexes) return schema;
  std::shared_ptr<driver::TableSchema> out;
  for (size_t i = 0; i < schema->Indexes->size(); i++) {
    const driver::IndexInfo& idx = (*schema->Indexes)[i];
    if (!idx.IsUnique || idx.IsPrimary) continue;
    std::vector<std::string> nullable;
    for (const std::string& m : members(idx)) {
      const driver::ColumnInfo* col = columnPosition(schema.get(), m);
      // A member that matches no column is passed over, not reported as nullable.
      if (col && memberMayBeNull(sgbd.str(), *col)) nullable.push_back(m);
    }
    if (nullable.empty()) continue;
    // The copy is made at the first change only. `idx` still refers to the input schema, so
    // positions match in both lists.
    if (!out) out = std::make_shared<driver::TableSchema>(*schema);
    (*out->Indexes)[i].NullableColumns = std::move(nullable);
  }
  return out ? SchemaPtr(std::move(out)) : schema;
}

RelaxedIndexes RelaxUniqueIndexes(const domain::SGBDType& sgbd, const SchemaPtr& schema) {
  if (!schema || engineDialect(sgbd) != "firebird" || !schema->Indexes) return {schema, {}};
  std::shared_ptr<driver::TableSchema> out;
  std::vector<driver::IndexInfo> relaxed;
  for (size_t i = 0; i < schema->Indexes->size(); i++) {
    const driver::IndexInfo& idx = (*schema->Indexes)[i];
    // Firebird accepts several NULLs in a one-column unique index, but rejects a second (1, NULL)
    // in a two-column one, so only indexes of two or more members are relaxed.
    if (!idx.IsUnique || idx.IsPrimary || members(idx).size() < 2) continue;
    bool mayBeNull = false;
    for (const std::string& m : members(idx)) {
      const driver::ColumnInfo* col = columnPosition(schema.get(), m);
      if (col && memberMayBeNull(sgbd.str(), *col)) mayBeNull = true;
    }
    if (!mayBeNull) continue;
    // Taken from the input schema, so the saved entry keeps its unique flag while the copy loses
    // it.
    relaxed.push_back(idx);
    if (!out) out = std::make_shared<driver::TableSchema>(*schema);
    (*out->Indexes)[i].IsUnique = false;
    (*out->Indexes)[i].AfterLoad = false;
  }
  if (!out) return {schema, {}};
  return {std::move(out), std::move(relaxed)};
}

}  // namespace cvx::ddl
