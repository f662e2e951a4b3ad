// A scripted adapter for the type analysis: schemas by table name, a connection failure, a hook run before
// each schema read, and a count of closes shared with the test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "support/log_lines.hpp"

namespace cvx::service::testing {

// The test keeps one pointer to this and the drivers hold others, so it can be read after the
// drivers are gone. The counters are atomic and may be raised from several threads; the other
// fields have no lock and should be set before the analysis starts.
struct Script {
  std::string sgbd = "mysql";
  std::optional<Error> connectError;
  std::map<std::string, Result<driver::TableSchema>> tables;  // a missing name fails
  std::function<void(std::string_view table)> beforeRead;
  std::atomic<int> closes{0};
  std::atomic<int> reads{0};
};

class FakeDriver : public driver::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  // Each call is counted, even a second one on the same driver, so a double close shows up in the
  // total.
  Result<void> Close() override {
    ++s_->closes;
    return {};
  }
  Result<void> Connect(const Context&, const driver::ConnectionConfig&) override {
    if (s_->connectError) return fail(*s_->connectError);
    return {};
  }
  // There is no database behind this adapter, so code under test has to go through the methods.
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  // Methods the analysis is not expected to call fail instead of succeeding quietly.
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail("unused"); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail("unused"); }
  Result<driver::TableSchema> GetTableSchema(const Context&, std::string_view table) override {
    // Counted before the hook and the lookup, so a failed read counts as well.
    ++s_->reads;
    // The hook runs before the lookup, so a test can hold up the read or act at that moment.
    if (s_->beforeRead) s_->beforeRead(table);
    auto it = s_->tables.find(std::string(table));
    if (it == s_->tables.end()) return fail("table not found: " + std::string(table));
    // The stored value may itself be an error, which lets a test give a table its own failure.
    return it->second;
  }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return fail("unused"); }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return fail("unused"); }
  Result<void> Ping(const Context&) override { return {}; }
  std::string QuoteIdentifier(std::string_view name) const override { return std::string(name); }
  domain::SGBDType SGBDType() const override { return domain::SGBDType(s_->sgbd); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context&, std::string_view) override {
    return fail("unused");
  }
  // True even for names the script does not have; a missing table shows only when its schema is
  // read.
  Result<bool> TableExists(const Context&, std::string_view) override { return true; }

 private:
  std::shared_ptr<Script> s_;
};

// Each call makes a new driver on the same script, so the counts add up over all of them. The
// requested engine name is ignored: the driver reports the script's own.
inline DriverFactory factoryOf(std::shared_ptr<Script> s) {
  return [s](std::string_view) -> Result<std::unique_ptr<driver::Driver>> { return std::make_unique<FakeDriver>(s); };
}

inline driver::ColumnInfo Col(std::string name, std::string type, bool key = false, bool autoIncr = false,
                              std::int64_t length = 0, std::int64_t precision = 0, std::int64_t scale = 0) {
  driver::ColumnInfo c;
  c.Name = std::move(name);
  c.DataType = std::move(type);
  c.IsPrimaryKey = key;
  c.IsAutoIncr = autoIncr;
  c.MaxLength = length;
  c.Precision = precision;
  c.Scale = scale;
  return c;
}

// Indexes and foreign keys stay unset; a test that needs them adds them to the result.
inline driver::TableSchema Table(std::string name, std::vector<driver::ColumnInfo> cols) {
  driver::TableSchema t;
  t.Name = std::move(name);
  t.Columns = std::move(cols);
  return t;
}

}  // namespace cvx::service::testing
