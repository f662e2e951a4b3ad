// A repair session over one dedicated pool connection, for engines to reuse.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/sql.hpp"
#include "transfer/repair/repair.hpp"

namespace cvx::transfer {

// Statements run on the connection, or inside the transaction begun on it. close() rolls back an open
// transaction, then runs `resets` (the statements undoing what the engine set on the connection); when one
// fails the connection is discarded instead of going back to the pool. Used by one task.
class SQLRepairSession final : public repairTxSession {
 public:
  SQLRepairSession(sql::Conn conn, std::vector<std::string> resets)
      : conn_(std::move(conn)), resets_(std::move(resets)) {}
  ~SQLRepairSession() override { close(); }

  void close() override;
  Result<void> exec(const Context& ctx, const std::string& statement) override;
  Result<void> begin(const Context& ctx) override;
  Result<void> commit(const Context& ctx) override;
  Result<void> rollback(const Context& ctx) override;

  // Whether a transaction begun by begin() is still open.
  bool inTransaction() const { return tx_.has_value(); }

 private:
  sql::Conn conn_;
  std::vector<std::string> resets_;
  std::optional<sql::Tx> tx_;
  bool closed_ = false;
};

// Statements one by one on one connection, closed as SQLRepairSession closes; no transaction operations.
class sqlRepairSession : public repairSession {
 public:
  sqlRepairSession(sql::Conn conn, std::vector<std::string> resets) : inner_(std::move(conn), std::move(resets)) {}
  void close() override { inner_.close(); }
  Result<void> exec(const Context& ctx, const std::string& statement) override { return inner_.exec(ctx, statement); }

 private:
  SQLRepairSession inner_;
};

}  // namespace cvx::transfer
