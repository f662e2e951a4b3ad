// What the SQL Server and Oracle adapters share: the pool and its life, the plain statement operations,
// and the catalogue row readers. The texts of their messages differ and are given by each adapter.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "driver/capabilities.hpp"
#include "driver/odbc_engines.hpp"

namespace cvx::driver {

// The operation names an adapter's messages use ("<label>: <operation>: <cause>").
struct odbcEngineTexts {
  std::string_view label;
  std::string_view open;
  std::string_view exec;
  std::string_view begin;
  std::string_view batchStatement;
  std::string_view commit;
};

class odbcEngineDriver : public Driver, public NamespaceCapabilitiesProvider, public TargetObjectInspector {
 public:
  // The pool is this class's: it closes here, after the engine's own part is gone.
  ~odbcEngineDriver() override { (void)odbcEngineDriver::Close(); }
  Result<void> Close() override;
  std::shared_ptr<sql::DB> DB() override { return db; }
  Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) override;
  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override;
  Result<void> Ping(const Context& ctx) override;
  Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) override;
  Result<bool> TargetTableExists(const Context& ctx, const target::ObjectRef& ref) override;

 protected:
  odbcEngineDriver(odbcEngineSource source, markerStyle style, std::string_view dialect, const odbcEngineTexts& texts)
      : source(std::move(source)), style_(style), dialect_(dialect), texts_(texts) {}

  // Opens a pool on the source (the connection string unless the source replaces it), applies the pool
  // limits and pings under pingCtx; on success keeps the pool and the configuration.
  Result<void> open(const Context& pingCtx, const ConnectionConfig& config, const std::string& connectionString);

  // "<label>: not connected".
  Error notConnected() const;
  // "<label>: <operation>", the prefix under which an operation's errors are wrapped.
  std::string prefix(std::string_view operation) const {
    return std::string(texts_.label) + ": " + std::string(operation);
  }
  // "<label>: <format>" with the arguments.
  template <class... A>
  Error failure(FormatFor<A...> format, const A&... args) const {
    std::string prefixed = std::string(texts_.label) + ": " + std::string(format.text());
    return errorf(runtime_format(prefixed), args...);
  }

  std::shared_ptr<sql::DB> db;
  ConnectionConfig cfg;
  odbcEngineSource source;

 private:
  markerStyle style_;
  std::string_view dialect_;
  odbcEngineTexts texts_;
};

// The texts of a one-column result. A failed query gives "<label>: <queryOp>: %w", a failed read
// "<label>: <scanOp>: %w"; a failure while stepping is wrapped as "<label>: <iterateOp>: %w" when iterateOp
// is set, else returned unchanged.
Result<std::vector<std::string>> readTextColumn(Result<sql::Rows> rows, std::string_view label,
                                                std::string_view queryOp, std::string_view scanOp,
                                                std::string_view iterateOp = {});

}  // namespace cvx::driver
