// SQL Server.
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

class sqlserverDDLGenerator final : public baseDDLGenerator {
 public:
  sqlserverDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::SQLServer), {}) {}

 private:
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override {
    return {" IDENTITY(1,1)"};
  }
  std::string columnSuffix(const driver::ColumnInfo& col, std::string_view type) const override {
    return SQLServerColumnCollation(sgbd, col.Name, type);
  }
  bool notNull(const driver::ColumnInfo& col, std::string_view) const override {
    return !col.IsNullable || col.IsPrimaryKey;
  }
  std::string primaryKeyClause(const driver::TableSchema& schema, std::span<const std::string> keys) const override {
    return "  CONSTRAINT " + quoteIdentifier("PK_" + schema.Name) + " PRIMARY KEY (" + quoteAll(keys) + ")";
  }
  Result<std::string> indexName(const target::ObjectRef&, const driver::IndexInfo& idx,
                                std::span<const std::string>) const override {
    return ShortenIndexName(sgbd, idx.Name);
  }
  // A unique index ignores rows where a nullable member is NULL.
  std::string indexSuffix(const driver::IndexInfo& idx) const override {
    std::string condition = nullableMembersCondition(idx);
    return condition.empty() ? "" : " WHERE " + condition;
  }
  Result<std::string> object(const target::ObjectRef& ref) const override {
    return renderObject(ref, target::Dialect(target::Dialect::SQLServer));
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newSQLServerDDLGenerator() {
  return std::make_shared<const sqlserverDDLGenerator>();
}

}  // namespace cvx::ddl
