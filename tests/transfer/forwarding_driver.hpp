// A driver that hands every call to another adapter; tests override the calls they watch or script.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "driver/driver.hpp"

namespace cvx::transfer::testing {

// Passes each driver call with its arguments to a wrapped adapter and returns the answer
// unchanged, so a test subclass overrides just the calls it cares about. Calls go straight to the
// wrapped adapter and never back through the subclass: overriding ExecSQL does not catch
// statements sent through ExecBatch.
class ForwardingDriver : public driver::Driver {
 public:
  // inner must not be null: the methods dereference it unchecked. Ownership is shared, so the
  // caller may keep its own pointer to the adapter.
  explicit ForwardingDriver(std::shared_ptr<driver::Driver> inner) : inner_(std::move(inner)) {}

  Result<void> Close() override { return inner_->Close(); }
  Result<void> Connect(const Context& ctx, const driver::ConnectionConfig& c) override {
    return inner_->Connect(ctx, c);
  }
  // This is the wrapped adapter's own pool; statements run directly on it bypass a subclass's
  // overrides.
  std::shared_ptr<sql::DB> DB() override { return inner_->DB(); }
  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& s) override {
    return inner_->ExecBatch(ctx, s);
  }
  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view s) override { return inner_->ExecSQL(ctx, s); }
  Result<driver::TableSchema> GetTableSchema(const Context& ctx, std::string_view t) override {
    return inner_->GetTableSchema(ctx, t);
  }
  Result<std::vector<std::string>> ListDatabases(const Context& ctx) override { return inner_->ListDatabases(ctx); }
  Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view d) override {
    return inner_->ListTables(ctx, d);
  }
  Result<void> Ping(const Context& ctx) override { return inner_->Ping(ctx); }
  std::string QuoteIdentifier(std::string_view n) const override { return inner_->QuoteIdentifier(n); }
  domain::SGBDType SGBDType() const override { return inner_->SGBDType(); }
  Result<std::unique_ptr<driver::RowIterator>> StreamRows(const Context& ctx, std::string_view q) override {
    return inner_->StreamRows(ctx, q);
  }
  Result<bool> TableExists(const Context& ctx, std::string_view t) override { return inner_->TableExists(ctx, t); }

 protected:
  // Protected so that an override can record or change a call and still forward it.
  std::shared_ptr<driver::Driver> inner_;
};

}  // namespace cvx::transfer::testing
