// SQLite: foreign keys inside CREATE TABLE, an inline AUTOINCREMENT key, Firebird's default normaliser.
#include "base/format.hpp"
#include "convert/text.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

std::string sqliteForeignKeyAction(std::string_view action) {
  std::string a = upperTrim(action);
  if (isOneOf(a, {"CASCADE", "RESTRICT", "SET NULL", "NO ACTION", "SET DEFAULT"})) return a;
  return "";
}

std::vector<std::string> quoteSQLiteComponents(std::span<const std::string> names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const std::string& n : names) quoted.push_back(convert::QuoteIdentifier(n, "sqlite"));
  return quoted;
}

namespace {

class sqliteDDLGenerator final : public baseDDLGenerator {
 public:
  sqliteDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::SQLite)) {}

  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override {
    auto cols = schemaColumns(schema);
    if (!cols) return fail(cols.error());
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    size_t keyCount = 0;
    for (const driver::ColumnInfo& c : *cols)
      if (c.IsPrimaryKey) keyCount++;
    std::vector<std::string> elements;
    std::vector<std::string> keys;
    for (const driver::ColumnInfo& c : *cols) {
      auto type = columnType(c);
      if (!type) return fail(type.error());
      std::string e = "  " + quoteIdentifier(c.Name) + " " + *type;
      bool inlineKey = c.IsPrimaryKey && c.IsAutoIncr && keyCount == 1 && *type == "INTEGER";
      if (inlineKey) e += " PRIMARY KEY AUTOINCREMENT";
      else if (c.IsPrimaryKey) keys.push_back(c.Name);
      if (!c.IsNullable && !inlineKey) e += " NOT NULL";
      if (c.DefaultValue && !c.IsAutoIncr) {
        std::string d = normalizeFirebirdDefault(*c.DefaultValue);
        if (!d.empty()) e += " DEFAULT " + d;
      }
      elements.push_back(std::move(e));
    }
    if (!keys.empty()) elements.push_back("  PRIMARY KEY (" + quoteAll(keys) + ")");
    if (schema->ForeignKeys) {
      for (const driver::ForeignKeyInfo& fk : *schema->ForeignKeys) {
        static const std::vector<std::string> none;
        const std::vector<std::string>& fkCols = fk.Columns ? *fk.Columns : none;
        const std::vector<std::string>& refCols = fk.ReferencedColumns ? *fk.ReferencedColumns : none;
        if (fkCols.empty() || refCols.size() != fkCols.size() || fk.ReferencedTable.empty())
          return fail(errorf("ddl: invalid SQLite foreign key %q", fk.Name));
        std::string e = "  CONSTRAINT " + quoteIdentifier(fk.Name) + " FOREIGN KEY (" +
                        joinStrings(quoteSQLiteComponents(fkCols), ", ") + ") REFERENCES " +
                        quoteIdentifier(fk.ReferencedTable) + " (" + joinStrings(quoteSQLiteComponents(refCols), ", ") +
                        ")";
        if (std::string a = sqliteForeignKeyAction(fk.OnDelete); !a.empty()) e += " ON DELETE " + a;
        if (std::string a = sqliteForeignKeyAction(fk.OnUpdate); !a.empty()) e += " ON UPDATE " + a;
        elements.push_back(std::move(e));
      }
    }
    return "CREATE TABLE IF NOT EXISTS " + *obj + " (\n" + joinStrings(elements, ",\n") + "\n)";
  }

  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    std::vector<std::string> out;
    for (const driver::IndexInfo& idx : indexes) {
      std::span<const std::string> cols = indexColumns(idx);
      if (idx.IsPrimary || cols.empty()) continue;
      out.push_back(std::string("CREATE ") + (idx.IsUnique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                    quoteIdentifier(IndexNameForTable(sgbd, ref.Name(), idx.Name)) + " ON " + *obj + " (" +
                    joinStrings(quoteSQLiteComponents(cols), ", ") + ")");
    }
    return out;
  }

  Result<std::string> TruncateTable(const target::ObjectRef& ref) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return "DELETE FROM " + *obj;
  }

 private:
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::SQLite));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newSQLiteDDLGenerator() { return std::make_shared<const sqliteDDLGenerator>(); }

}  // namespace cvx::ddl
