// The Oracle destination of the structure repair: owner and table found as the dictionary spells them, one
// table's facts read from the ALL_* views, the data probes, and the dedicated session an application runs on.
//
// Catalogue values are bound as :1 to :4, which the Oracle pool turns into ODBC's positional markers. Every
// other name put into SQL text is an identifier quoted by oracleQuote. The engine (oracle/engine.hpp) decides
// from the facts; this file only reads and records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/session.hpp"

namespace cvx::transfer {

// "name" with every double quote inside doubled; the case is kept.
std::string oracleQuote(std::string_view name);
// "owner"."name", or "name" when the owner is empty.
std::string oracleQualify(std::string_view owner, std::string_view name);
// The quoted names joined by ", ".
std::string oracleQuoteList(const std::vector<std::string>& names);

// The Oracle facts of one table.
struct oracleFacts {
  std::string owner;                        // as the dictionary spells it
  std::string table;                        // as the dictionary spells it
  std::vector<std::string> dependents;      // views, materialised views and triggers, sorted by byte value
  std::set<std::string> constraintColumns;  // lower-cased columns of primary-key and unique constraints
};

// The type text of a dictionary type: the upper-cased type, and for NUMBER with a precision NUMBER(p) or,
// with a scale other than 0, NUMBER(p,s).
std::string oracleType(std::string_view dataType, std::optional<std::int64_t> precision,
                       std::optional<std::int64_t> scale);

// The column an index expression stands for: the quoted name after THEN of a CASE WHEN ... THEN "c" END, or
// the whole expression when it is one quoted name; empty otherwise. Doubled double quotes are undone.
std::string oracleExpressionColumn(std::string_view expression);

// The pattern REGEXP_LIKE matches against an upper-cased CHECK condition to find the column as a whole word.
std::string oracleCheckPattern(std::string_view column);

// What the Oracle destination offers besides the contract: the number of rows whose column is not NULL.
class oracleNonNullCounter {
 public:
  virtual ~oracleNonNullCounter() = default;
  virtual Result<std::int64_t> oracleNonNullCount(const Context& ctx, const std::string& owner,
                                                  const std::string& table, const std::string& column) = 0;
};

// Owner and table as ALL_TABLES has them, with the NUM_ROWS statistic (-1 when absent or not found).
struct oracleTableRef {
  std::string owner;
  std::string table;
  std::int64_t rows = -1;
  bool found = false;
};

// The repair session: one pool connection with "ALTER SESSION SET DDL_LOCK_TIMEOUT = 60" in force. close()
// runs "ALTER SESSION SET DDL_LOCK_TIMEOUT = 0" on a context the caller cannot cancel and gives the connection
// back (discarding it when the reset fails). Used by one task.
class oracleRepairSession final : public sqlRepairSession {
 public:
  explicit oracleRepairSession(sql::Conn conn);
};

// The catalogue reader over the destination's pool, with its resolution cache. One value per preview or
// application, used by one task (the cache is not guarded).
class oracleRepairDestination final : public repairDestination, public oracleNonNullCounter {
 public:
  explicit oracleRepairDestination(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

  Result<bool> checkMentions(const Context& ctx, const std::string& owner, const std::string& table,
                             const std::string& column) override;
  Result<bool> isNotUnique(const Context& ctx, const std::string& owner, const std::string& table,
                           const std::vector<std::string>& columns, uniqueKind kind) override;
  Result<std::int64_t> nullCount(const Context& ctx, const std::string& owner, const std::string& table,
                                 const std::string& column) override;
  Result<std::int64_t> oracleNonNullCount(const Context& ctx, const std::string& owner, const std::string& table,
                                          const std::string& column) override;
  Result<std::unique_ptr<repairSession>> session(const Context& ctx) override;
  Result<repairTableFacts> tableFacts(const Context& ctx, const std::string& owner, const std::string& table) override;

  // The session's current schema.
  Result<std::string> currentSchema(const Context& ctx);
  // The first of the owner candidates (as asked, then upper-cased; the current schema for an empty owner)
  // and table candidates (as asked, then upper-cased) that ALL_TABLES holds. Answers, found or not, are
  // cached for the destination's life; errors are not.
  Result<oracleTableRef> resolve(const Context& ctx, const std::string& owner, const std::string& table);
  // oracleQualify of the resolved owner and table; "oracle repair: table not found" when there is none.
  Result<std::string> qualified(const Context& ctx, const std::string& owner, const std::string& table);

 private:
  std::shared_ptr<sql::DB> db_;
  std::map<std::string, oracleTableRef> resolved_;  // owner as asked, NUL, table as asked
};

}  // namespace cvx::transfer
