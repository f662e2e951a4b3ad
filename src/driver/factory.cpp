#include "base/format.hpp"
#include "driver/adapters.hpp"
#include "driver/odbc_engines.hpp"

namespace cvx::driver {

namespace {

// Stands in for an engine adapter that is not part of this build yet.
class unbuiltDriver final : public Driver {
 public:
  unbuiltDriver(std::string_view type, std::string_view label) : type_(type), label_(label) {}

  Result<void> Close() override { return {}; }
  Result<void> Connect(const Context&, const ConnectionConfig&) override { return fail(notBuilt()); }
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail(notBuilt()); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail(notBuilt()); }
  Result<TableSchema> GetTableSchema(const Context&, std::string_view) override { return fail(notBuilt()); }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return fail(notBuilt()); }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return fail(notBuilt()); }
  Result<void> Ping(const Context&) override { return fail(Error(label_ + ": not connected")); }
  std::string QuoteIdentifier(std::string_view name) const override {
    char open = '"', close = '"';
    if (label_ == "mysql") open = close = '`';
    if (label_ == "sqlserver") open = '[', close = ']';
    std::string out(1, open);
    for (char c : name) {
      if (c == close) out += close;
      out += c;
    }
    out += close;
    return out;
  }
  domain::SGBDType SGBDType() const override { return type_; }
  Result<std::unique_ptr<RowIterator>> StreamRows(const Context&, std::string_view) override { return fail(notBuilt()); }
  Result<bool> TableExists(const Context&, std::string_view) override { return fail(notBuilt()); }

 private:
  Error notBuilt() const { return Error(label_ + ": adapter not built"); }
  domain::SGBDType type_;
  std::string label_;
};

}  // namespace

std::unique_ptr<Driver> newUnbuiltDriver(std::string_view sgbd_type, std::string_view label) {
  return std::make_unique<unbuiltDriver>(sgbd_type, label);
}

Result<std::unique_ptr<Driver>> NewDriver(std::string_view t) {
  if (t == domain::SGBDType::SQLite) return newSQLiteDriver();
  if (t == domain::SGBDType::HFSQL) return newHFSQLDriver();
  if (t == domain::SGBDType::MySQL || t == domain::SGBDType::MariaDB) return newMySQLDriver(t);
  if (t == domain::SGBDType::PostgreSQL || t == domain::SGBDType::Neon || t == domain::SGBDType::Supabase)
    return newPostgresDriver(t);
  if (t == domain::SGBDType::SQLServer) return newSQLServerDriver();
  if (t == domain::SGBDType::Oracle) return newOracleDriver();
  if (t == domain::SGBDType::Firebird) return newFirebirdDriver();
  return fail(errorf("%w: %q", ErrUnsupportedDriverType(), t));
}

}  // namespace cvx::driver
