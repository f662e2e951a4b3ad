// MySQL and MariaDB (also every engine name no other generator claims).
#include "ddl/internal.hpp"

namespace cvx::ddl {

namespace {

class mysqlDDLGenerator final : public baseDDLGenerator {
 public:
  using baseDDLGenerator::baseDDLGenerator;

  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override {
    auto cols = schemaColumns(schema);
    if (!cols) return fail(cols.error());
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    std::string out = "CREATE TABLE IF NOT EXISTS " + *obj + " (\n";
    const driver::ColumnInfo* identity = nullptr;
    std::vector<std::string> keys;
    for (size_t i = 0; i < cols->size(); i++) {
      const driver::ColumnInfo& c = (*cols)[i];
      auto type = columnType(c);
      if (!type) return fail(type.error());
      if (i > 0) out += ",\n";
      out += "  " + quoteIdentifier(c.Name) + " " + *type + MySQLColumnCollation(sgbd, c.Name, *type);
      if (c.IsAutoIncr && !identity) {
        out += " AUTO_INCREMENT";
        identity = &c;
      }
      if (!c.IsNullable) out += " NOT NULL";
      if (hasDefaultText(c.DefaultValue) && !c.IsAutoIncr) out += defaultClause(*c.DefaultValue);
      if (c.IsPrimaryKey) keys.push_back(c.Name);
    }
    if (keys.empty() && identity) keys.push_back(identity->Name);
    if (!keys.empty()) out += ",\n  PRIMARY KEY (" + quoteAll(keys) + ")";
    // The server takes an AUTO_INCREMENT column only at the head of some key.
    if (identity && keys.front() != identity->Name) out += ",\n  KEY (" + quoteIdentifier(identity->Name) + ")";
    return out + "\n) DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci";
  }

  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    std::vector<std::string> out;
    for (const driver::IndexInfo& idx : indexes) {
      if (idx.IsPrimary) continue;
      out.push_back(std::string(idx.IsUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
                    quoteIdentifier(ShortenMySQLIdentifier(idx.Name)) + " ON " + *obj + " (" +
                    quoteAll(indexColumns(idx)) + ")");
    }
    return out;
  }

  Result<std::string> TruncateTable(const target::ObjectRef& ref) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return "TRUNCATE TABLE " + *obj;
  }

  Result<std::vector<std::string>> PreTransferSQL(const target::ObjectRef& ref,
                                                  const driver::TableSchema*) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return std::vector<std::string>{"SET FOREIGN_KEY_CHECKS = 0", "ALTER TABLE " + *obj + " DISABLE KEYS"};
  }

  Result<std::vector<std::string>> PostTransferSQL(const target::ObjectRef& ref,
                                                   const driver::TableSchema*) const override {
    auto obj = object(ref);
    if (!obj) return fail(obj.error());
    return std::vector<std::string>{"ALTER TABLE " + *obj + " ENABLE KEYS", "SET FOREIGN_KEY_CHECKS = 1"};
  }

 private:
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(
        ref, target::Dialect(sgbd == domain::SGBDType::MariaDB ? target::Dialect::MariaDB : target::Dialect::MySQL));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newMySQLDDLGenerator(domain::SGBDType sgbd) {
  return std::make_shared<const mysqlDDLGenerator>(std::move(sgbd));
}

}  // namespace cvx::ddl
