// Text keys the destination cannot index as mapped: sized from the source's longest value into a VARCHAR the
// engine indexes.
#include <algorithm>
#include <set>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/detail/internal.hpp"
#include "ddl/indexes.hpp"
#include "ddl/types.hpp"

namespace cvx::ddl {

namespace {

// The longest single-column text key in characters: the key byte limit over the bytes of one character.
std::int64_t textKeyLimitChars(std::string_view d) {
  // At four bytes a character, 3072 bytes hold 768 characters.
  if (d == "mysql" || d == "mariadb") return 3072 / 4;
  if (d == "firebird") return 2048 / 4;
  if (d == "oracle") return 4000;
  // NVARCHAR takes two bytes for each UTF-16 unit, hence 850.
  if (d == "sqlserver") return 1700 / 2;
  if (d == "postgresql") return 2704 / 4;
  // Zero means no limit is kept for the dialect, and UnindexableTextKeys then reports nothing.
  return 0;
}

// Gathers primary key, index and foreign key columns into one set. Names are lowered so that an
// index spelling a column differently still matches it; lookups must lower theirs too.
std::set<std::string> keyMembers(const driver::TableSchema& schema) {
  std::set<std::string> names;
  auto add = [&](const std::optional<std::vector<std::string>>& cols) {
    if (cols)
      for (const std::string& c : *cols) names.insert(unicode::to_lower(c));
  };
  if (schema.Columns)
    for (const driver::ColumnInfo& c : *schema.Columns)
      if (c.IsPrimaryKey) names.insert(unicode::to_lower(c.Name));
  if (schema.Indexes)
    for (const driver::IndexInfo& i : *schema.Indexes) add(i.Columns);
  if (schema.ForeignKeys)
    for (const driver::ForeignKeyInfo& f : *schema.ForeignKeys) add(f.Columns);
  return names;
}

// The source engine's character length of a column.
std::string lengthOf(const domain::SGBDType& source, const std::string& quoted) {
  const std::string d = engineDialect(source);
  if (d == "sqlserver") return "LEN(" + quoted + ")";
  // LENGTH counts bytes in MySQL and MariaDB: an é stored as UTF-8 is one character but two bytes,
  // and the size wanted is in characters.
  if (d == "postgresql" || d == "mysql" || d == "mariadb" || d == "firebird") return "CHAR_LENGTH(" + quoted + ")";
  return "LENGTH(" + quoted + ")";
}

}  // namespace

// Reports string columns that belong to a key and whose mapped type cannot be indexed. A text key
// going to MySQL maps to LONGTEXT and is returned with the limit 768. The schema is only read.
std::vector<UnindexableTextKey> UnindexableTextKeys(const domain::SGBDType& sgbd, const driver::TableSchema& schema) {
  std::vector<UnindexableTextKey> out;
  if (!schema.Columns) return out;
  const std::int64_t limit = textKeyLimitChars(engineDialect(sgbd));
  if (limit == 0) return out;
  const std::set<std::string> members = keyMembers(schema);
  for (const driver::ColumnInfo& c : *schema.Columns) {
    if (c.GoType != "string" || !members.contains(unicode::to_lower(c.Name))) continue;
    std::string mapped = MapColumnType(sgbd, c);
    if (MappedTypeIndexable(sgbd, mapped)) continue;
    out.push_back({c.Name, std::move(mapped), limit});
  }
  return out;
}

bool SizeTextKey(driver::ColumnInfo& col, const UnindexableTextKey& key, std::int64_t longest) {
  // A value of 900 characters against a limit of 768 leaves the column untouched, and false tells
  // the caller to report it.
  if (longest > key.LimitChars) return false;
  // With no value to measure the size falls back to 255, capped by the limit; a longest value of
  // 300 gives VARCHAR(300).
  const std::int64_t n = longest > 0 ? longest : std::min<std::int64_t>(255, key.LimitChars);
  col.DataType = sprintf("VARCHAR(%d)", n);
  // The length is stored as well, because mapVarchar sizes the type from MaxLength and does not
  // parse DataType.
  col.MaxLength = n;
  if (!col.Affinity.empty()) col.Affinity = "TEXT";
  return true;
}

// Changes the schema's columns in place and returns the keys that are too long to size. The list
// of keys is complete before the first change, so editing columns does not disturb the loop. An
// error ends the work at once, and columns already sized stay sized.
Result<std::vector<UnsizedTextKey>> SizeTextKeysFromSource(const Context& ctx, driver::Driver& source,
                                                           const domain::SGBDType& dest, driver::TableSchema& schema) {
  std::vector<UnsizedTextKey> unsized;
  for (const UnindexableTextKey& key : UnindexableTextKeys(dest, schema)) {
    const std::string query = "SELECT MAX(" + lengthOf(source.SGBDType(), source.QuoteIdentifier(key.Column)) +
                              ") FROM " + source.QuoteIdentifier(schema.Name);
    std::int64_t longest = -1;
    auto rows = source.StreamRows(ctx, query);
    if (!rows) return fail(errorf("measure the longest value of %q.%q: %w", schema.Name, key.Column, rows.error()));
    // MAX over an empty table, or over NULLs alone, yields a NULL, which leaves this empty and
    // later counts as 0.
    std::optional<std::int64_t> got;
    if ((*rows)->Next()) {
      if (auto scanned = (*rows)->Scan(&got); !scanned) {
        (void)(*rows)->Close();  // the scan's error is the one reported
        return fail(errorf("measure the longest value of %q.%q: %w", schema.Name, key.Column, scanned.error()));
      }
    }
    // The rows are closed before the next key's query starts, and a failed close ends the sizing.
    CVX_TRY((*rows)->Close());
    longest = got.value_or(0);
    for (driver::ColumnInfo& c : *schema.Columns) {
      if (c.Name != key.Column) continue;
      if (!SizeTextKey(c, key, longest)) unsized.push_back({key.Column, key.MappedType, longest, key.LimitChars});
    }
  }
  return unsized;
}

}  // namespace cvx::ddl
