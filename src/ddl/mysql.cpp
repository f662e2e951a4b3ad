// MySQL and MariaDB (also every engine name no other generator claims).
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

class mysqlDDLGenerator final : public baseDDLGenerator {
 public:
  explicit mysqlDDLGenerator(domain::SGBDType engine)
      : baseDDLGenerator(std::move(engine),
                         {.createTable = "CREATE TABLE IF NOT EXISTS ",
                          .tableSuffix = " DEFAULT CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"}) {}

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
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" AUTO_INCREMENT"};
  }
  std::string columnSuffix(const driver::ColumnInfo& col, std::string_view type) const override {
    return MySQLColumnCollation(sgbd, col.Name, type);
  }
  Result<std::string> indexName(const target::ObjectRef&, const driver::IndexInfo& idx,
                                std::span<const std::string>) const override {
    return ShortenMySQLIdentifier(idx.Name);
  }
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
