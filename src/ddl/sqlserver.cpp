// SQL Server.
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

class sqlserverDDLGenerator final : public baseDDLGenerator {
 public:
  sqlserverDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::SQLServer)) {}

  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override {
    auto cols = schemaColumns(schema);
    if (!cols) return fail(cols.error());
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    std::string out = "CREATE TABLE " + *obj + " (\n";
    const driver::ColumnInfo* identity = nullptr;
    std::vector<std::string> keys;
    for (size_t i = 0; i < cols->size(); i++) {
      const driver::ColumnInfo& c = (*cols)[i];
      auto type = columnType(c);
      if (!type) return fail(type.error());
      if (i > 0) out += ",\n";
      out += "  " + quoteIdentifier(c.Name) + " " + *type + SQLServerColumnCollation(sgbd, c.Name, *type);
      if (c.IsAutoIncr && !identity) {
        out += " IDENTITY(1,1)";
        identity = &c;
      }
      if (!c.IsNullable || c.IsPrimaryKey) out += " NOT NULL";
      if (hasDefaultText(c.DefaultValue) && !c.IsAutoIncr) out += defaultClause(*c.DefaultValue);
      if (c.IsPrimaryKey) keys.push_back(c.Name);
    }
    if (keys.empty() && identity) keys.push_back(identity->Name);
    if (!keys.empty())
      out += ",\n  CONSTRAINT " + quoteIdentifier("PK_" + schema->Name) + " PRIMARY KEY (" + quoteAll(keys) + ")";
    return out + "\n)";
  }

  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    std::vector<std::string> out;
    for (const driver::IndexInfo& idx : indexes) {
      if (idx.IsPrimary) continue;
      std::string stmt = std::string(idx.IsUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                         quoteIdentifier(ShortenIndexName(sgbd, idx.Name)) + " ON " + *obj + " (" +
                         quoteAll(indexColumns(idx)) + ")";
      if (idx.IsUnique && idx.NullableColumns && !idx.NullableColumns->empty()) {
        std::vector<std::string> conditions;
        for (const std::string& n : *idx.NullableColumns) conditions.push_back(quoteIdentifier(n) + " IS NOT NULL");
        stmt += " WHERE " + joinStrings(conditions, " AND ");
      }
      out.push_back(std::move(stmt));
    }
    return out;
  }

 private:
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::SQLServer));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newSQLServerDDLGenerator() {
  return std::make_shared<const sqlserverDDLGenerator>();
}

}  // namespace cvx::ddl
