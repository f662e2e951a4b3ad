/*
 * Keeps the process-wide table of named drivers and supplies default behaviour for parts of the
 * driver interface. Registration, lookup and listing share one map and take its mutex for their
 * whole run. The default exec and query of a connection are built on prepare: exec closes its
 * statement before returning, while query hands the statement to a wrapper around the rows. That
 * wrapper closes the rows first and the statement after them.
 */
#include <algorithm>
#include <map>
#include <mutex>

#include "base/format.hpp"
#include "sql/driver.hpp"

namespace cvx::sql {

namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparator std::less<> lets lookup_driver search with a string_view without
  // building a string.
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers;
};

Registry& registry() {
  // Created on first use, so a static initializer in another file can register a driver whatever
  // the initialization order. It is never deleted, so code running during exit can still use it.
  static Registry* r = new Registry();  // lives until exit
  return *r;
}

}  // namespace

Result<void> register_driver(std::string name, std::shared_ptr<Driver> driver) {
  if (!driver) return fail("sql: Register driver is nil");
  auto& r = registry();
  std::lock_guard lk(r.mu);
  // The check and the insertion happen under one lock, so two threads registering the same name
  // cannot both succeed. The first driver stays in place.
  if (r.drivers.contains(name)) return fail(cvx::sprintf("sql: Register called twice for driver %s", name));
  r.drivers.emplace(std::move(name), std::move(driver));
  return {};
}

std::shared_ptr<Driver> lookup_driver(std::string_view name) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  auto it = r.drivers.find(name);
  // The caller gets its own shared_ptr, which remains valid after the lock is released. An unknown
  // name gives null.
  return it == r.drivers.end() ? nullptr : it->second;
}

std::vector<std::string> drivers() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> out;
  // The map is ordered, so the names come out sorted.
  for (const auto& [name, d] : r.drivers) out.push_back(name);
  return out;
}

// ---- defaults of the driver interface ----

ColumnType DriverRows::column_type(size_t i) {
  ColumnType t;
  const auto& cols = columns();
  if (i < cols.size()) t.name = cols[i];
  return t;
}

namespace {

// Rows of a statement prepared only for them: closing the rows closes the statement.
class StmtOwningRows final : public DriverRows {
 public:
  StmtOwningRows(std::unique_ptr<DriverStmt> stmt, std::unique_ptr<DriverRows> rows)
      : stmt_(std::move(stmt)), rows_(std::move(rows)) {}
  ~StmtOwningRows() override { (void)close(); }  // a destructor has nobody to report to
  const std::vector<std::string>& columns() override { return rows_->columns(); }
  ColumnType column_type(size_t i) override { return rows_->column_type(i); }
  Result<bool> next(std::vector<Value>& row) override { return rows_->next(row); }
  bool has_next_result_set() override { return rows_->has_next_result_set(); }
  Result<bool> next_result_set() override { return rows_->next_result_set(); }
  Result<void> close() override {
    // stmt_ doubles as the open flag. It is reset by the first close, so the destructor does
    // nothing after an explicit one.
    if (!stmt_) return {};
    auto r = rows_->close();
    // The statement is closed even when closing the rows failed; the rows' error then takes
    // precedence.
    auto s = stmt_->close();
    stmt_.reset();
    if (!r) return r;
    return s;
  }

 private:
  std::unique_ptr<DriverStmt> stmt_;
  std::unique_ptr<DriverRows> rows_;
};

}  // namespace

Result<ExecResult> DriverConn::exec(const Context& ctx, std::string_view query, Args args) {
  auto stmt = CVX_TRY(prepare(ctx, query));
  auto r = stmt->exec(ctx, args);
  auto c = stmt->close();
  // A failed close is reported only when the execution succeeded; otherwise the execution's own
  // error is returned.
  if (r && !c) return fail(c.error());
  return r;
}

Result<std::unique_ptr<DriverRows>> DriverConn::query(const Context& ctx, std::string_view query, Args args) {
  auto stmt = CVX_TRY(prepare(ctx, query));
  auto rows = stmt->query(ctx, args);
  if (!rows) {
    (void)stmt->close();  // the query's error is the one reported
    return fail(rows.error());
  }
  return std::make_unique<StmtOwningRows>(std::move(stmt), std::move(*rows));
}

}  // namespace cvx::sql
