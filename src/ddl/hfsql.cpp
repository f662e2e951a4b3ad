// HFSQL: reached only when asked for by name; the bare table name in brackets, defaults unchanged.
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

class hfsqlDDLGenerator final : public baseDDLGenerator {
 public:
  // Identity columns take no clause; the last one stands for the key when there is none.
  hfsqlDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::HFSQL), {.firstIdentityOnly = false}) {}

 private:
  Identity identityClause(const driver::ColumnInfo&, std::string_view, size_t) const override { return {}; }
  std::string columnDefault(const driver::ColumnInfo& col, std::string_view) const override {
    return hasDefaultText(col.DefaultValue) ? defaultClause(*col.DefaultValue) : "";
  }
  Result<std::string> indexName(const target::ObjectRef&, const driver::IndexInfo& idx,
                                std::span<const std::string>) const override {
    return idx.Name;
  }
  // Any valid reference, whatever its dialect: HFSQL is no destination dialect of its own.
  Result<std::string> object(const target::ObjectRef& ref) const override {
    if (auto ok = target::ValidateObjectRef(ref); !ok) return fail(ok.error());
    return quoteIdentifier(ref.Name());
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newHFSQLDDLGenerator() { return std::make_shared<const hfsqlDDLGenerator>(); }

}  // namespace cvx::ddl
