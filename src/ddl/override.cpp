// The override generator: CREATE TABLE with user-chosen column types, everything else from the wrapped
// generator.
#include "ddl/override.hpp"

#include <cctype>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "convert/text.hpp"
#include "ddl/detail/internal.hpp"
#include "ddl/types.hpp"

namespace cvx::ddl {

namespace {

// Storing and looking up both build their key here, so Orders.ID and orders.id meet in one entry.
std::string overrideKey(std::string_view table, std::string_view column) {
  return unicode::to_lower(table) + "." + unicode::to_lower(column);
}

// The words of a type text, upper case: runs of letters, digits and "_".
std::vector<std::string> typeWords(std::string_view type) {
  // BIGINT IDENTITY(1,1) gives BIGINT, IDENTITY, 1, 1. Splitting into whole words prevents a
  // longer name that merely contains a keyword from matching it. The casts to unsigned char are
  // required because the cctype functions are undefined for negative values.
  std::vector<std::string> words;
  std::string cur;
  for (char c : type) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      cur += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (!cur.empty()) {
      words.push_back(std::move(cur));
      cur.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it and is added here.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

bool hasWord(const std::vector<std::string>& words, std::string_view w) {
  for (const std::string& x : words)
    if (x == w) return true;
  return false;
}

// GENERATED followed, later, by AS IDENTITY.
bool hasGeneratedIdentity(const std::vector<std::string>& words) {
  // In GENERATED BY DEFAULT ON NULL AS IDENTITY the flag is set at word 0 and the pair is found at
  // words 5 and 6. A computed column, GENERATED ALWAYS AS (a + b), has AS without IDENTITY after
  // it and gives false.
  bool generated = false;
  for (size_t i = 0; i < words.size(); i++) {
    if (words[i] == "GENERATED") generated = true;
    else if (generated && words[i] == "AS" && i + 1 < words.size() && words[i + 1] == "IDENTITY") return true;
  }
  return false;
}

}  // namespace

std::string NormalizeOverrideType(std::string_view type, const domain::SGBDType& sgbd) {
  const std::string d = engineDialect(sgbd.str());
  // `t` serves only for comparison; the fallbacks return `type`, so lengths, precision and letter
  // case survive.
  const std::string t = unicode::to_lower(trimSpace(type));
  // This must come first: SQLite sends every type through its own mapping, and none of the later
  // rules apply to it.
  if (d == "sqlite") {
    driver::ColumnInfo col;
    col.DataType = t;
    return ddl::MapColumnType(domain::SGBDType(domain::SGBDType::SQLite), col);
  }
  // The match is on the exact text, so tinyint(4) passes this rule and the next one.
  if (t == "tinyint(1)") {
    if (d == "mysql" || d == "mariadb") return "TINYINT(1)";
    if (d == "oracle") return "NUMBER(1)";
    if (d == "sqlserver") return "BIT";
    return "BOOLEAN";
  }
  if (t == "tinyint") {
    if (d == "oracle") return "NUMBER(3)";
    if (d == "firebird" || d == "postgresql") return "SMALLINT";
    if (d == "sqlserver") return "TINYINT";
    return std::string(type);
  }
  if (d == "oracle" && t.find("auto_increment") != std::string::npos) {
    std::string out(type);
    // 14 is the length of AUTO_INCREMENT. Only that word goes, so INT AUTO_INCREMENT leaves INT
    // with its trailing blank.
    if (auto p = out.find("AUTO_INCREMENT"); p != std::string::npos) out.erase(p, 14);
    return out;
  }
  if (d == "oracle") {
    if (t == "boolean" || t == "bool") return "NUMBER(1)";
    if (t == "datetime") return "TIMESTAMP";
    if (isOneOf(t, {"text", "mediumtext", "longtext"})) return "CLOB";
  }
  if (d == "firebird") {
    // The prefix test catches nvarchar of any length, so nvarchar(50) becomes a text blob, whereas
    // varchar(50) matches neither list and stays as written.
    if (isOneOf(t, {"clob", "text", "ntext", "longtext", "mediumtext", "nvarchar", "varchar(max)", "nvarchar(max)"}) ||
        hasAnyPrefix(t, {"nvarchar(", "varchar(max)"}))
      return "BLOB SUB_TYPE TEXT";
    if (isOneOf(t, {"bytea", "image", "binary", "longblob", "tinyblob", "varbinary", "mediumblob"}) ||
        hasAnyPrefix(t, {"varbinary(", "binary("}))
      return "BLOB";
  }
  return std::string(type);
}

// A wrong false here would put two identity clauses on one column, and a wrong true would leave it
// without one. The dialect decides which words count: IDENTITY alone is enough on SQL Server,
// while Oracle and Firebird need the full GENERATED form.
bool TypeCarriesIdentity(const domain::SGBDType& sgbd, std::string_view type) {
  const std::string d = engineDialect(sgbd.str());
  const std::vector<std::string> words = typeWords(type);
  if (d == "postgresql") {
    for (std::string_view w : {"SERIAL", "SMALLSERIAL", "BIGSERIAL", "SERIAL2", "SERIAL4", "SERIAL8"})
      if (hasWord(words, w)) return true;
    return hasGeneratedIdentity(words);
  }
  if (d == "sqlserver") return hasWord(words, "IDENTITY");
  if (d == "oracle" || d == "firebird") return hasGeneratedIdentity(words);
  if (d == "mysql" || d == "mariadb") return hasWord(words, "AUTO_INCREMENT");
  return false;
}

bool shouldEmitNotNull(const domain::SGBDType& sgbd, std::string_view chosenType, const driver::ColumnInfo& col) {
  if (sgbd == domain::SGBDType::Oracle) return shouldOracleEmitNotNull(col, chosenType);
  // A source may report a key column as nullable, yet the primary key needs it non-null, so the
  // key flag overrides the nullable one here. `chosenType` plays a part only in the Oracle rule.
  if (sgbd == domain::SGBDType::SQLServer || sgbd == domain::SGBDType::Firebird)
    return col.IsPrimaryKey || !col.IsNullable;
  return !col.IsNullable;
}

Result<std::shared_ptr<const OverrideDDLGenerator>> NewOverrideDDLGenerator(
    std::shared_ptr<const DDLGenerator> wrapped, std::span<const domain::ColumnTypeMapping> mappings,
    std::string_view tableName, const domain::SGBDType& destSGBD) {
  // The forwarding methods use `wrapped` without a null test and rely on this check.
  if (!wrapped) return fail("ddl override: wrapped generator is nil");
  if (auto d = ddlDialect(destSGBD); !d) return fail(errorf("ddl override: %w", d.error()));
  // The constructor is private and this function is a friend, so the object is created with `new`;
  // `std::make_shared` could not reach the constructor.
  std::shared_ptr<OverrideDDLGenerator> g(new OverrideDDLGenerator());
  g->wrapped = std::move(wrapped);
  g->tableName = std::string(tableName);
  g->destSGBD = destSGBD;
  for (const domain::ColumnTypeMapping& m : mappings) {
    // Both spellings are tested because normalisation can replace the user's text with a fixed
    // type name, which would hide a malformed entry. One bad mapping rejects the whole generator,
    // even if it belongs to another table.
    std::string normalized = NormalizeOverrideType(m.TargetType, destSGBD);
    // A chosen type is written into the statement as it stands: it must read as one type.
    if (!IsSingleTypeText(m.TargetType) || !IsSingleTypeText(normalized))
      return fail(errorf("ddl override: invalid target type %q for %s.%s", m.TargetType, m.TableName, m.ColumnName));
    g->overrides[overrideKey(m.TableName, m.ColumnName)] = std::move(normalized);
  }
  return std::shared_ptr<const OverrideDDLGenerator>(std::move(g));
}

// A null result means that no override exists. Otherwise the pointer leads into the map, which is
// not modified after construction, so it stays valid as long as the generator does.
const std::string* OverrideDDLGenerator::lookupOverride(std::string_view table, std::string_view column) const {
  auto it = overrides.find(overrideKey(table, column));
  return it == overrides.end() ? nullptr : &it->second;
}

std::string OverrideDDLGenerator::quoteIdentifier(std::string_view name) const {
  return convert::QuoteIdentifier(name, destSGBD.str());
}

std::string OverrideDDLGenerator::autoIncrementClause() const {
  // The raw engine name is compared, which is why neon and supabase are listed beside postgresql.
  // SQLite does not reach the final fallback, because `CreateTable` hands it to the wrapped
  // generator earlier.
  std::string_view s = sgbdType();
  if (s == "postgresql" || s == "neon" || s == "supabase" || s == "firebird")
    return " GENERATED BY DEFAULT AS IDENTITY";
  if (s == "oracle") return " GENERATED BY DEFAULT ON NULL AS IDENTITY";
  if (s == "sqlserver") return " IDENTITY(1,1)";
  return " AUTO_INCREMENT";
}

std::string OverrideDDLGenerator::MapColumnType(const driver::ColumnInfo& col) const {
  // A column does not say which table it belongs to, so the name given at construction stands in
  // for it.
  if (const std::string* t = lookupOverride(tableName, col.Name)) return *t;
  return wrapped->MapColumnType(col);
}

Result<std::string> OverrideDDLGenerator::CreateTable(const target::ObjectRef& ref,
                                                      const driver::TableSchema* schema) const {
  if (auto ok = target::ValidateObjectRef(ref); !ok)
    return fail(errorf("ddl override: invalid target object: %w", ok.error()));
  auto dialect = ddlDialect(destSGBD);
  if (!dialect) return fail(dialect.error());
  auto obj = renderObject(ref, *dialect);
  if (!obj) return fail(errorf("ddl override: %w", obj.error()));
  // The code below reads the schema's name and columns directly and depends on this check having
  // passed.
  auto cols = schemaColumns(schema);
  if (!cols) return fail(cols.error());

  bool any = false;
  for (const driver::ColumnInfo& c : *cols)
    if (lookupOverride(schema->Name, c.Name)) any = true;
  // With no override for this table, the statement is exactly what the wrapped generator writes.
  if (!any) return wrapped->CreateTable(ref, schema);

  std::string_view s = destSGBD;
  if (s == "sqlite") {
    // The caller's schema is const, so the chosen types are set on a copy. They go in as DataType,
    // leaving the wrapped generator to write the identity and key clauses in its own SQLite form.
    driver::TableSchema copy = *schema;
    for (driver::ColumnInfo& c : *copy.Columns)
      if (const std::string* t = lookupOverride(schema->Name, c.Name)) c.DataType = *t;
    return wrapped->CreateTable(ref, &copy);
  }

  const bool postgres = destSGBD.IsPostgresFamily();
  std::string out = "CREATE TABLE ";
  // On the three excluded engines the statement fails if the table already exists; elsewhere it
  // leaves that table untouched.
  if (s != "oracle" && s != "sqlserver" && s != "firebird") out += "IF NOT EXISTS ";
  out += *obj + " (\n";
  const driver::ColumnInfo* identity = nullptr;
  std::vector<std::string> keys;
  for (size_t i = 0; i < cols->size(); i++) {
    const driver::ColumnInfo& c = (*cols)[i];
    std::string type;
    if (const std::string* t = lookupOverride(schema->Name, c.Name)) {
      type = *t;
    } else {
      type = wrapped->MapColumnType(c);
      // Overrides were checked at construction, but a mapped type has not been, and it too is
      // written into the statement as it stands.
      if (!IsSingleTypeText(type))
        return fail(errorf("ddl: column %q: type %q does not read as one type", c.Name, type));
    }
    if (i > 0) out += ",\n";
    out += "  " + quoteIdentifier(c.Name) + " " + type + SQLServerColumnCollation(destSGBD, c.Name, type);
    // Only the first auto-increment column becomes the identity, as engines such as MySQL and SQL
    // Server allow one per table. A further one gets neither an identity clause nor, through
    // `withDefault`, a default.
    if (c.IsAutoIncr && !identity) {
      identity = &c;
      // A type such as BIGSERIAL or BIGINT IDENTITY(1,1) already makes the column an identity.
      if (!TypeCarriesIdentity(destSGBD, type)) out += autoIncrementClause();
    }
    const bool withDefault = c.DefaultValue && !c.IsAutoIncr;
    const bool notNull = shouldEmitNotNull(destSGBD, type, c);
    if (s == "oracle") {
      if (withDefault) out += defaultClause(sanitizeOracleDefault(*c.DefaultValue));
      if (notNull) out += " NOT NULL";
    } else if (s == "firebird") {
      // Firebird takes DEFAULT before NOT NULL and only the defaults its normaliser keeps.
      if (withDefault)
        out += defaultClause(firebirdColumnDefault(normalizeFirebirdDefault(*c.DefaultValue), upperTrim(type)));
      if (notNull) out += " NOT NULL";
    } else {
      if (notNull) out += " NOT NULL";
      if (withDefault) {
        std::string text = *c.DefaultValue;
        if (postgres) {
          // The default is judged against the type the column will have, not its source type, so
          // the copy carries the chosen type while `c` stays unchanged.
          driver::ColumnInfo judged = c;
          judged.DataType = type;
          text = normalizePostgresDefault(*c.DefaultValue, judged);
        }
        if (!trimSpace(text).empty()) out += defaultClause(text);
      }
    }
    // Key members are collected in column order, so a composite key follows the order of the
    // columns in the table.
    if (c.IsPrimaryKey) keys.push_back(quoteIdentifier(c.Name));
  }
  // A table without a primary key gets one on its identity column: with only `id`
  // auto-incrementing and no key flagged, the result is PRIMARY KEY on `id`. MySQL requires an
  // auto-increment column to be indexed.
  if (keys.empty() && identity) keys.push_back(quoteIdentifier(identity->Name));
  if (!keys.empty()) out += ",\n  PRIMARY KEY (" + join(keys, ", ") + ")";
  if (destSGBD.IsMySQLFamily())
    if (auto key = mysqlIdentityKey(*cols, destSGBD)) out += ",\n  " + *key;
  out += "\n)";
  if (destSGBD.IsMySQLFamily()) out += " DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
  return out;
}

Result<std::vector<std::string>> OverrideDDLGenerator::CreateIndexes(const target::ObjectRef& ref,
                                                                     std::span<const driver::IndexInfo> indexes) const {
  // The chosen types are not passed along, so the index statements depend only on the index
  // descriptions and the wrapped generator's rules.
  return wrapped->CreateIndexes(ref, indexes);
}

Result<std::vector<std::string>> OverrideDDLGenerator::PostTransferSQL(const target::ObjectRef& ref,
                                                                       const driver::TableSchema* schema) const {
  // The schema is forwarded with its source types; the overrides are not applied to it.
  return wrapped->PostTransferSQL(ref, schema);
}

Result<std::vector<std::string>> OverrideDDLGenerator::PreTransferSQL(const target::ObjectRef& ref,
                                                                      const driver::TableSchema* schema) const {
  return wrapped->PreTransferSQL(ref, schema);
}

Result<std::string> OverrideDDLGenerator::TruncateTable(const target::ObjectRef& ref) const {
  return wrapped->TruncateTable(ref);
}

}  // namespace cvx::ddl
