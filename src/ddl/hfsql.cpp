// HFSQL: reached only when asked for by name; the bare table name in brackets, defaults unchanged.
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

class hfsqlDDLGenerator final : public baseDDLGenerator {
 public:
  hfsqlDDLGenerator() : baseDDLGenerator(domain::SGBDType(domain::SGBDType::HFSQL)) {}

  Result<std::string> CreateTable(const target::ObjectRef& ref, const driver::TableSchema* schema) const override {
    auto cols = schemaColumns(schema);
    if (!cols) return fail(cols.error());
    auto table = object(ref);
    if (!table) return fail(table.error());
    std::string out = "CREATE TABLE " + *table + " (\n";
    const driver::ColumnInfo* identity = nullptr;
    std::vector<std::string> keys;
    for (size_t i = 0; i < cols->size(); i++) {
      const driver::ColumnInfo& c = (*cols)[i];
      auto type = columnType(c);
      if (!type) return fail(type.error());
      if (i > 0) out += ",\n";
      out += "  " + quoteIdentifier(c.Name) + " " + *type;
      if (c.IsAutoIncr) identity = &c;
      if (!c.IsNullable) out += " NOT NULL";
      if (hasDefaultText(c.DefaultValue)) out += defaultClause(*c.DefaultValue);
      if (c.IsPrimaryKey) keys.push_back(c.Name);
    }
    if (keys.empty() && identity) keys.push_back(identity->Name);
    if (!keys.empty()) out += ",\n  PRIMARY KEY (" + quoteAll(keys) + ")";
    return out + "\n)";
  }

  Result<std::vector<std::string>> CreateIndexes(const target::ObjectRef& ref,
                                                 std::span<const driver::IndexInfo> indexes) const override {
    auto table = object(ref);
    if (!table) return fail(table.error());
    std::vector<std::string> out;
    for (const driver::IndexInfo& idx : indexes) {
      if (idx.IsPrimary) continue;
      out.push_back(std::string(idx.IsUnique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + quoteIdentifier(idx.Name) +
                    " ON " + *table + " (" + quoteAll(indexColumns(idx)) + ")");
    }
    return out;
  }

 private:
  // Any valid reference, whatever its dialect: HFSQL is no destination dialect of its own.
  Result<std::string> object(const target::ObjectRef& ref) const override {
    if (auto ok = target::ValidateObjectRef(ref); !ok) return fail(ok.error());
    return quoteIdentifier(ref.Name());
  }
};

}  // namespace

std::shared_ptr<const DDLGenerator> newHFSQLDDLGenerator() { return std::make_shared<const hfsqlDDLGenerator>(); }

}  // namespace cvx::ddl
