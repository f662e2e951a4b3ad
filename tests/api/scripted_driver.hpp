// A scripted adapter for the failures no engine here produces on demand: each operation answers what the
// test set, the queries it is given are recorded, and closes are counted.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/driver.hpp"

namespace cvx::api::testing {

// Lets a test fix in advance what most database operations answer and read afterwards what was
// asked of them. ScriptedDriver and the ScriptedRows it hands out refer to one shared Script: they
// take their answers from it and write queries, connected databases and counters back into it. The
// Script must therefore outlive both. Answers are read at call time, so a change made between two
// calls shows in the later one.
struct Script {
  Result<void> connect;
  Result<void> ping;
  Result<std::vector<std::string>> databases = std::vector<std::string>{};
  Result<std::vector<std::string>> tables = std::vector<std::string>{};
  Result<driver::TableSchema> schema = driver::TableSchema{};
  Result<void> stream;  // the failure of StreamRows itself
  Result<std::vector<std::string>> columns = std::vector<std::string>{};
  std::vector<std::vector<sql::Value>> rows;
  std::vector<bool> scanFails;  // per row
  Result<void> iterationErr;
  std::string engine = "mysql";

  std::vector<std::string> queries;
  std::vector<std::string> connectedDatabases;
  int made = 0, closes = 0, cursorCloses = 0;
};

class ScriptedRows final : public driver::RowIterator {
 public:
  explicit ScriptedRows(Script& s) : s_(s) {}
  ~ScriptedRows() override { (void)Close(); }  // counted once
  Result<void> Close() override {
    if (!closed_) ++s_.cursorCloses;
    closed_ = true;
    return {};
  }
  Result<std::vector<std::string>> Columns() override { return s_.columns; }
  // The iteration failure shows only once Next has run past the last row: with 2 rows, the third
  // Next sets at_ to 3, and 3 > 2 lets iterationErr through. Until then Err reports success.
  Result<void> Err() override { return at_ > s_.rows.size() ? s_.iterationErr : Result<void>(); }
  bool Next() override { return ++at_ <= s_.rows.size(); }
  Result<void> Scan(std::span<const sql::Dest> dest) override {
    // Needs a Next that returned true, since the current row is at_ - 1. scanFails may be shorter
    // than rows; a row without an entry scans normally.
    if (at_ - 1 < s_.scanFails.size() && s_.scanFails[at_ - 1]) return fail("scan: invalid date");
    const auto& row = s_.rows[at_ - 1];
    // Copies up to the shorter of the two lists. The cast is unchecked, so each destination must
    // point at a sql::Value.
    for (size_t i = 0; i < dest.size() && i < row.size(); ++i) *static_cast<sql::Value*>(dest[i].ptr()) = row[i];
    return {};
  }
  using RowIterator::Scan;

 private:
  Script& s_;
  size_t at_ = 0;
  bool closed_ = false;
};

class ScriptedDriver final : public driver::Driver {
 public:
  explicit ScriptedDriver(Script& s) : s_(s) { ++s_.made; }
  ~ScriptedDriver() override { (void)ScriptedDriver::Close(); }  // as every adapter: destroying it closes it
  Result<void> Close() override {
    // Unlike the cursor's count, this one has no guard: an explicit Close followed by destruction
    // adds 2.
    ++s_.closes;
    return {};
  }
  Result<void> Connect(const Context&, const driver::ConnectionConfig& cfg) override {
    s_.connectedDatabases.push_back(cfg.Database);
    return s_.connect;
  }
  std::shared_ptr<sql::DB> DB() override { return nullptr; }
  Result<void> ExecBatch(const Context&, const std::vector<std::string>&) override { return fail("unused"); }
  Result<sql::ExecResult> ExecSQL(const Context&, std::string_view) override { return fail("unused"); }
  Result<driver::TableSchema> GetTableSchema(const Context&, std::string_view) override { return s_.schema; }
  Result<std::vector<std::string>> ListDatabases(const Context&) override { return s_.databases; }
  Result<std::vector<std::string>> ListTables(const Context&, std::string_view) override { return s_.tables; }
  Result<void> Ping(const Context&) override { return s_.ping; }
  std::string QuoteIdentifier(std::string_view name) const override { return "`" + std::string(name) + "`"; }
  domain::SGBDType SGBDType() const override { return domain::SGBDType(s_.engine); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context&, std::string_view query) override {
    // Recorded before the scripted failure is looked at, so a refused query still appears in
    // queries.
    s_.queries.emplace_back(query);
    if (!s_.stream) return fail(s_.stream.error());
    return std::unique_ptr<driver::RowIterator>(std::make_unique<ScriptedRows>(s_));
  }
  Result<bool> TableExists(const Context&, std::string_view) override { return true; }

 private:
  Script& s_;
};

}  // namespace cvx::api::testing
