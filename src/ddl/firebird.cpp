// Firebird: names checked against its 63-byte limit first, identity on every identity column, a strict
// default normaliser and DELETE FROM for emptying.
#include <cctype>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

// Writes Firebird's table, index, catalog and drop statements. The base class's CreateTable drives
// the column work: checkSchema refuses bad names before any text is built, then the hooks supply
// identity, NOT NULL and default for each column. A default goes through normalizeFirebirdDefault
// and then firebirdColumnDefault, and one they do not recognise is left out instead of failing the
// table. Both drop forms pair DROP TABLE with a block that removes the foreign keys, and that
// block must run first.
Result<void> validateFirebirdIdentifier(std::string_view name) {
  if (name.empty()) return fail("identifier is empty");
  if (!unicode::valid_utf8(name)) return fail(errorf("%q is not valid UTF-8", name));
  // The limit counts bytes, not characters: 32 letters of two bytes each make 64 and are refused,
  // while 63 ASCII letters pass.
  if (name.size() > 63) return fail(errorf("%q exceeds Firebird's %d-byte identifier limit", name, 63));
  return {};
}

// Stops at the first bad name, table before columns. An absent column list passes here;
// CreateTable has already refused it through schemaColumns.
Result<void> validateFirebirdSchemaIdentifiers(const driver::TableSchema& schema) {
  if (auto ok = validateFirebirdIdentifier(schema.Name); !ok)
    return fail(errorf("Firebird table identifier: %w", ok.error()));
  if (schema.Columns) {
    for (const driver::ColumnInfo& c : *schema.Columns)
      if (auto ok = validateFirebirdIdentifier(c.Name); !ok)
        return fail(errorf("Firebird column identifier: %w", ok.error()));
  }
  return {};
}

// Accepts one complete literal and nothing around it. 'it''s' passes; 'a' || 'b' also starts and
// ends with a quote, but fails at the single quote after a.
bool isFirebirdQuotedStringDefault(std::string_view text) {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  std::string_view inner = text.substr(1, text.size() - 2);
  for (size_t i = 0; i < inner.size(); i++) {
    if (inner[i] != '\'') continue;
    if (i + 1 < inner.size() && inner[i + 1] == '\'') {
      // Steps over the second quote of a doubled pair, which would otherwise be judged as a lone
      // quote.
      i++;
      continue;
    }
    return false;
  }
  return true;
}

// Plain decimals only: a sign in first place, at most one dot. -1.5 and .5 pass; 1e3 and 1-2 do
// not.
bool isFirebirdNumericDefault(std::string_view text) {
  if (text.empty()) return false;
  bool dot = false, digit = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digit = true;
    } else if ((c == '+' || c == '-') && i == 0) {
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // A bare sign or dot gets this far without a digit and is refused here.
  return digit;
}

// An empty result means that no default is written. Keywords come back in upper case, while
// literals and numbers keep their spelling; DEFAULT 'x' gives 'x', and a call such as now() gives
// nothing.
std::string normalizeFirebirdDefault(std::string_view value) {
  std::string_view t = trimSpace(value);
  if (t.starts_with("DEFAULT")) t = trimSpace(t.substr(7));
  if (t.empty()) return "";
  // Firebird takes no empty parentheses after this keyword, so the call form is reduced to the
  // bare word.
  if (unicode::equal_fold(t, "current_timestamp()") || unicode::equal_fold(t, "CURRENT_TIMESTAMP"))
    return "CURRENT_TIMESTAMP";
  if (unicode::equal_fold(t, "NULL") || unicode::equal_fold(t, "TRUE") || unicode::equal_fold(t, "FALSE"))
    return unicode::to_upper(t);
  if (isFirebirdQuotedStringDefault(t) || isFirebirdNumericDefault(t)) return std::string(t);
  return "";
}

// Firebird converts no number to BOOLEAN: the 0 and 1 of one-digit integer sources become FALSE and TRUE,
// and any other number on a BOOLEAN column is left out (it would make the whole CREATE TABLE fail).
std::string firebirdColumnDefault(std::string normalized, std::string_view mappedType) {
  // Only numbers on a BOOLEAN column are changed; NULL, TRUE and quoted strings go through as they
  // are.
  if (mappedType != "BOOLEAN" || !isFirebirdNumericDefault(normalized)) return normalized;
  // The match is on the text, not the value: 01 or 1.0 is numeric but matches neither line and so
  // yields no default.
  if (normalized == "0") return "FALSE";
  if (normalized == "1") return "TRUE";
  return "";
}

// Returns a single EXECUTE BLOCK that drops the keys the table declares and those of other tables
// that reference it. The semicolons inside belong to the block, so it must be sent whole, not
// split at them. With no keys to drop the loop does nothing.
Result<std::string> FirebirdDropForeignKeysSQL(const target::ObjectRef& ref) {
  CVX_TRY(target::ValidateObjectRef(ref));
  std::string n;
  for (char c : ref.Name()) {
    // The name stands inside a string literal in the block, so its quotes are doubled: O'Neil is
    // compared as 'O''Neil'.
    if (c == '\'') n += '\'';
    n += c;
  }
  // Names are compared exactly: an upper-cased match could reach another table ("Orders" and "ORDERS").
  const std::string lines[] = {
      "EXECUTE BLOCK AS",
      "DECLARE VARIABLE cname VARCHAR(63);",
      "DECLARE VARIABLE rname VARCHAR(63);",
      "BEGIN",
      "  FOR",
      "    SELECT DISTINCT TRIM(child_c.RDB$CONSTRAINT_NAME), TRIM(child_c.RDB$RELATION_NAME)",
      "    FROM RDB$RELATION_CONSTRAINTS child_c",
      "    JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = child_c.RDB$CONSTRAINT_NAME",
      "    JOIN RDB$RELATION_CONSTRAINTS parent_c ON parent_c.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ",
      "    WHERE child_c.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY'",
      "      AND (",
      "        TRIM(parent_c.RDB$RELATION_NAME) = '" + n + "'",
      "        OR TRIM(child_c.RDB$RELATION_NAME) = '" + n + "'",
      "      )",
      "    INTO :cname, :rname",
      "  DO",
      "  BEGIN",
      "    EXECUTE STATEMENT 'ALTER TABLE \"' || REPLACE(TRIM(:rname), '\"', '\"\"') || '\" DROP CONSTRAINT \"' || "
      "REPLACE(TRIM(:cname), '\"', '\"\"') || '\"';",
      "  END",
      "END",
  };
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

namespace {

class firebirdDDLGenerator final : public baseDDLGenerator {
 public:
  // Every auto-increment column is an identity; none stands for a missing key.
  firebirdDDLGenerator()
      : baseDDLGenerator(domain::SGBDType(domain::SGBDType::Firebird), {.firstIdentityOnly = false,
                                                                        .identityIsKey = false,
                                                                        .defaultBeforeNotNull = true,
                                                                        .skipEmptyIndexes = true,
                                                                        .emptyWithDelete = true}) {}

  std::string CatalogSchema(const target::ObjectRef&) const override { return ""; }

  // Finds the other tables whose foreign keys point at this one. The name is bound twice: as the
  // referenced table, and to leave out a table that references itself. TRIM removes the padding of
  // the catalog's fixed-length names.
  std::optional<CatalogQuery> DependentsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT DISTINCT '', TRIM(child_c.RDB$RELATION_NAME), 'table' FROM RDB$RELATION_CONSTRAINTS child_c "
        "JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = child_c.RDB$CONSTRAINT_NAME "
        "JOIN RDB$RELATION_CONSTRAINTS parent_c ON parent_c.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
        "WHERE child_c.RDB$CONSTRAINT_TYPE = 'FOREIGN KEY' AND TRIM(parent_c.RDB$RELATION_NAME) = ? "
        "AND TRIM(child_c.RDB$RELATION_NAME) <> ? ORDER BY 2",
        {ref.Name(), ref.Name()}};
  }

  Result<CatalogQuery> ColumnsQuery(const target::ObjectRef& ref) const override {
    return CatalogQuery{
        "SELECT TRIM(RDB$FIELD_NAME), '' FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ? "
        "ORDER BY RDB$FIELD_POSITION",
        {ref.Name()}};
  }

  // Firebird has no DROP ... CASCADE: the foreign keys go first.
  Result<DropForm> RecreateDrop(const target::ObjectRef& ref, std::string_view table) const override {
    // The table text is appended as given and must already be quoted, while the key block takes
    // the raw name from ref. An invalid ref returns its error before any DROP is built.
    return DropForm{.dropKeys = CVX_TRY(FirebirdDropForeignKeysSQL(ref)), .drop = "DROP TABLE " + std::string(table)};
  }

  // The same two statements as a list, which must be run in this order.
  Result<std::vector<std::string>> ResetDrop(const target::ObjectRef& ref, std::string_view table) const override {
    return std::vector<std::string>{CVX_TRY(FirebirdDropForeignKeysSQL(ref)), "DROP TABLE " + std::string(table)};
  }

 private:
  Result<void> checkSchema(const driver::TableSchema& schema) const override {
    return validateFirebirdSchemaIdentifiers(schema);
  }
  // BY DEFAULT lets rows be loaded with their own ids, which GENERATED ALWAYS would refuse. The
  // key flag stays false, so a key column is still listed in PRIMARY KEY.
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" GENERATED BY DEFAULT AS IDENTITY"};
  }
  bool notNull(const driver::ColumnInfo& col, std::string_view) const override {
    // Firebird refuses a primary key over a nullable column, so a key column gets NOT NULL even
    // when the source calls it nullable.
    return !col.IsNullable || col.IsPrimaryKey;
  }
  // Firebird's grammar takes DEFAULT before NOT NULL and refuses the other order.
  std::string columnDefault(const driver::ColumnInfo& col, std::string_view type) const override {
    if (!col.DefaultValue || col.IsAutoIncr) return "";
    // Normalising comes first because the BOOLEAN step compares bare text: DEFAULT 1 becomes 1,
    // then TRUE.
    std::string d = firebirdColumnDefault(normalizeFirebirdDefault(*col.DefaultValue), type);
    return d.empty() ? "" : " DEFAULT " + d;
  }
  // An unnamed index is named after the table and its members.
  Result<std::string> indexName(const target::ObjectRef& ref, const driver::IndexInfo& idx,
                                std::span<const std::string> members) const override {
    // CreateIndexes does not call checkSchema, so the member names are checked here.
    for (const std::string& c : members) CVX_TRY(validateFirebirdIdentifier(c));
    std::string name = idx.Name;
    // For table Orders with members a and b this gives IDX_Orders_a_b.
    if (name.empty())
      name = "IDX_" + ref.Name() + "_" + join(std::vector<std::string>(members.begin(), members.end()), "_");
    return IndexNameForTable(sgbd, ref.Name(), name);
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::Firebird));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newFirebirdDDLGenerator() { return std::make_shared<const firebirdDDLGenerator>(); }

}  // namespace cvx::ddl
