// The SQL Server destination of the structure repair: table facts read from the sys catalogue views, the data
// checks run before a key or a unique index is added, and the dedicated session an application runs on.
//
// Besides the shared facts it records what SQL Server needs before a column can be altered: the full
// definition of every index (so an index standing on the column can be dropped and recreated identically)
// and, per column, the other objects that make SQL Server refuse an ALTER COLUMN. The engine
// (sqlserver/engine.hpp) decides from these records; this file only reads and records.
//
// Catalogue values are bound as the named arguments p1 and p2 (@p1, @p2 in the text), which the SQL Server
// pool turns into ODBC's positional markers, binding a name used twice twice. Every other value put into SQL
// text is an identifier quoted by sqlServerQuote.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/sql.hpp"
#include "transfer/repair/repair.hpp"
#include "transfer/repair/session.hpp"

namespace cvx::transfer {

// [name] with every ] inside doubled (a]b becomes [a]]b]).
std::string sqlServerQuote(std::string_view name);
// [namespace].[table], or [table] when the namespace is empty.
std::string sqlServerQualified(std::string_view ns, std::string_view table);
// The quoted names joined by ", ".
std::string sqlServerQuotedList(const std::vector<std::string>& columns);

struct sqlServerIndexKey {
  std::string column;  // as stored
  bool desc = false;
};

// The full definition of one named index.
struct sqlServerIndexDef {
  std::string name;  // as stored
  bool clustered = false;
  bool unique = false;
  bool primary = false;     // backs the primary key
  bool constraint = false;  // backs a UNIQUE constraint
  std::string filter;       // filter predicate; empty when none
  std::vector<sqlServerIndexKey> keys;
  std::vector<std::string> includes;
  bool recreatable = false;  // a plain CREATE INDEX rebuilds it identically

  // Recreatable, neither unique nor filtered.
  bool plain() const { return recreatable && !unique && filter.empty(); }
  // The French label used in reasons.
  std::string kind() const;
};

// What stands on one column besides a plain ALTER COLUMN.
struct sqlServerColumnDeps {
  std::vector<std::string> indexes;  // lower-cased names, each once, in the order first met
  bool check = false;                // a CHECK constraint mentions it
  bool computed = false;             // a computed column's definition mentions it
  bool view = false;                 // a schema-bound view or function references it
  bool stat = false;                 // a hand-made statistic covers it
};

// The SQL Server facts of one table.
struct sqlServerFactsExt {
  std::map<std::string, sqlServerIndexDef> indexDefs;  // lower-cased name -> definition, key-less ones too
  std::map<std::string, sqlServerColumnDeps> deps;     // lower-cased column name; only columns with a dependency
};

// The type text of a catalogue type (system type name, maximum length in bytes, precision, scale) and whether
// an ALTER COLUMN can repeat it identically.
std::pair<std::string, bool> sqlServerTypeText(std::string_view typeName, std::int64_t maxLength,
                                               std::int64_t precision, std::int64_t scale);

// Whether "[" + the lower-cased column + "]" occurs in the lower-cased definition.
bool sqlServerMentions(std::string_view definition, std::string_view column);

// The repair session: one pool connection with "SET LOCK_TIMEOUT 60000" and "SET XACT_ABORT ON" in force.
// close() rolls back an open transaction and gives the connection back with both settings undone (or
// discards it when that fails). Used by one task.
class sqlServerSession final : public repairTxSession {
 public:
  explicit sqlServerSession(sql::Conn conn);

  void close() override;
  // Without parameters, in the open transaction or on the bare connection.
  Result<void> exec(const Context& ctx, const std::string& statement) override;
  Result<void> begin(const Context& ctx) override;
  // "no transaction to commit" when none is open.
  Result<void> commit(const Context& ctx) override;
  // Nothing and no error when none is open.
  Result<void> rollback(const Context& ctx) override;

 private:
  SQLRepairSession inner_;
};

// The catalogue reader over the destination's pool. Holds only the pool: one value per preview or
// application, used by one task.
class sqlServerDestination final : public repairDestination {
 public:
  explicit sqlServerDestination(std::shared_ptr<sql::DB> db) : db_(std::move(db)) {}

  Result<bool> checkMentions(const Context& ctx, const std::string& ns, const std::string& table,
                             const std::string& column) override;
  Result<bool> isNotUnique(const Context& ctx, const std::string& ns, const std::string& table,
                           const std::vector<std::string>& columns, uniqueKind kind) override;
  Result<std::int64_t> nullCount(const Context& ctx, const std::string& ns, const std::string& table,
                                 const std::string& column) override;
  Result<std::unique_ptr<repairSession>> session(const Context& ctx) override;
  Result<repairTableFacts> tableFacts(const Context& ctx, const std::string& ns, const std::string& table) override;

  // The table's object id; nullopt when no user table of that name is in the namespace (empty: the
  // connected user's default schema).
  Result<std::optional<std::int64_t>> objectID(const Context& ctx, const std::string& ns, const std::string& table);

  // Fills the index definitions, the indexes with key columns and the columns' index dependencies.
  using depsLookup = std::function<sqlServerColumnDeps&(const std::string& column)>;
  Result<void> readIndexes(const Context& ctx, std::int64_t objectId, repairTableFacts& facts,
                           sqlServerFactsExt& extras, const depsLookup& deps);

 private:
  std::shared_ptr<sql::DB> db_;
};

}  // namespace cvx::transfer
