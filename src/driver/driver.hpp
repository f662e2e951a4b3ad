// The engine adapter interface: Driver, its row cursor, the records in which adapters describe connections
// and tables, and the factory NewDriver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text_type.hpp"
#include "domain/types.hpp"
#include "sql/sql.hpp"

namespace cvx::driver {

using json::Json;

// HFSQL access mode: "client_server" (also what an empty mode means) or "classic".
struct HFSQLMode : TextType<HFSQLMode> {
  using TextType::TextType;
  static constexpr std::string_view ClientServer = "client_server";
  static constexpr std::string_view Classic = "classic";
};

// "catalog" (read from an engine's catalogue) or "inferred" (added by the foreign-key inference).
namespace ForeignKeyOrigin {
inline constexpr std::string_view Catalog = "catalog";
inline constexpr std::string_view Inferred = "inferred";
}  // namespace ForeignKeyOrigin

// What an adapter needs to connect; built by the callers from a saved connection.
struct ConnectionConfig {
  std::string Host;
  int Port = 0;  // 0: the engine's default port
  std::string Username;
  std::string Password;
  std::string Database;
  domain::SGBDType SGBDType;  // the engine type of the connection
  int MaxIdleConns = 0;       // <= 0: the pool's default
  int MaxOpenConns = 0;       // <= 0: the pool's default
  int MaxLifetimeSec = 0;     // <= 0: the pool's default
  int TimeoutSec = 0;         // 0: the adapter's default
  std::string HFSQLPassword;
  std::string HFSQLBasePath;
  driver::HFSQLMode HFSQLMode;
  std::string HFSQLAnalysisPath;
  // A source, or a look that must not write: a file database is opened read-only and must exist.
  bool ReadOnly = false;
};

struct ColumnInfo {
  std::string Name;
  std::string DataType;  // the engine's own type text
  std::string GoType;    // "int64", "uint64", "float64", "decimal", "bool", "string", "[]byte", "time.Time"
  bool IsNullable = false;
  bool IsPrimaryKey = false;
  bool IsAutoIncr = false;
  std::int64_t MaxLength = 0;
  std::int64_t Precision = 0;
  std::int64_t Scale = 0;
  std::optional<std::string> DefaultValue;
  // A SQLite column's affinity read from its declared type ("INTEGER", "TEXT", "BLOB", "REAL", "NUMERIC"): what
  // the column holds whatever the type's words; empty for the other engines.
  std::string Affinity;

  Json to_json() const;
  static Result<ColumnInfo> from_json(const Json& j);
  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// SQLite's affinity of a declared type, by SQLite's own rules in their order: INT gives INTEGER; CHAR, CLOB or
// TEXT give TEXT; BLOB or no type give BLOB; REAL, FLOA or DOUB give REAL; anything else NUMERIC.
std::string SQLiteAffinity(std::string_view declared);

// Lists are absent (JSON null) until filled; an explicitly emptied list is written as [].
struct IndexInfo {
  std::string Name;
  std::optional<std::vector<std::string>> Columns;
  bool IsUnique = false;
  bool IsPrimary = false;
  bool AfterLoad = false;
  std::optional<std::vector<std::string>> NullableColumns;

  Json to_json() const;
  static Result<IndexInfo> from_json(const Json& j);
  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

struct ForeignKeyInfo {
  std::string Name;
  std::string ChildTable;
  std::optional<std::vector<std::string>> Columns;
  std::string ReferencedTable;
  std::optional<std::vector<std::string>> ReferencedColumns;
  std::string OnUpdate;
  std::string OnDelete;
  std::string Origin;  // ForeignKeyOrigin
  double Confidence = 0;
  std::string RelationType;

  Json to_json() const;
  static Result<ForeignKeyInfo> from_json(const Json& j);
  friend bool operator==(const ForeignKeyInfo&, const ForeignKeyInfo&) = default;
};

struct TableSchema {
  std::string Name;
  std::optional<std::vector<ColumnInfo>> Columns;
  std::optional<std::vector<IndexInfo>> Indexes;
  std::optional<std::vector<ForeignKeyInfo>> ForeignKeys;
  bool PrimaryKeyInferred = false;

  Json to_json() const;
  static Result<TableSchema> from_json(const Json& j);
  friend bool operator==(const TableSchema&, const TableSchema&) = default;
};

struct NamespaceInfo {
  std::string Name;
  Json to_json() const;
  static Result<NamespaceInfo> from_json(const Json& j);
  friend bool operator==(const NamespaceInfo&, const NamespaceInfo&) = default;
};

struct NamespacePageRequest {
  int Limit = 0;  // <= 0: 100; above 500: 500
  std::string Cursor;
  Json to_json() const;
  static Result<NamespacePageRequest> from_json(const Json& j);
};

struct NamespacePage {
  std::vector<NamespaceInfo> Items;  // always written, [] when empty
  std::string NextCursor;
  Json to_json() const;
  static Result<NamespacePage> from_json(const Json& j);
  friend bool operator==(const NamespacePage&, const NamespacePage&) = default;
};

// "unsupported driver type".
const Error& ErrUnsupportedDriverType();

// The row cursor an adapter returns (StreamRows). The receiver owns it and closes it: Close() gives back
// what it holds (a pooled connection) and reports the error of closing; destroying it closes it too,
// dropping that error. It stays usable after the adapter's Close(): its connection is closed when the
// cursor is. One task uses a cursor at a time.
//
// The protocol, as sql::Rows's:
//   while (it->Next()) { CVX_TRY(it->Scan(&a, &b)); ... }
//   CVX_TRY(it->Err());   // Next() returned false: at the end, or on an error that Err() tells
//   CVX_TRY(it->Close());
class RowIterator {
 public:
  virtual ~RowIterator() = default;
  // Releases the cursor; later calls succeed and do nothing.
  virtual Result<void> Close() = 0;
  // The column names, in order; available before the first Next().
  virtual Result<std::vector<std::string>> Columns() = 0;
  // The error that ended the iteration; success after a normal end.
  virtual Result<void> Err() = 0;
  // Advances to the next row; false at the end, on an error (see Err()) or once closed.
  virtual bool Next() = 0;
  // REQUIRES: the last Next() returned true. Copies the current row into the destinations, one per
  // column, in column order.
  virtual Result<void> Scan(std::span<const sql::Dest> dest) = 0;

  template <class... T>
  requires(std::constructible_from<sql::Dest, T>&&...) Result<void> Scan(T... dest) {
    const sql::Dest d[] = {sql::Dest(dest)...};
    return Scan(std::span<const sql::Dest>(d, sizeof...(T)));
  }
};

// The cursor of the SQL adapters: forwards each operation to one row set of the SQL layer.
class sqlRowIterator : public RowIterator {
 public:
  explicit sqlRowIterator(sql::Rows rows) : rows_(std::move(rows)) {}
  Result<void> Close() override { return rows_.close(); }
  Result<std::vector<std::string>> Columns() override;
  Result<void> Err() override { return rows_.err(); }
  bool Next() override { return rows_.next(); }
  Result<void> Scan(std::span<const sql::Dest> dest) override { return rows_.scan(dest); }
  using RowIterator::Scan;
  // The underlying row set (its values() and column_types()).
  sql::Rows& rows() { return rows_; }

 private:
  sql::Rows rows_;
};

std::unique_ptr<RowIterator> NewSQLRowIterator(sql::Rows rows);

// The engine adapter: one implementation per engine, made unconnected by NewDriver.
//
// Life: Connect opens the adapter's pool and checks it with a ping; Close closes it. Before Connect, after
// a failed Connect and after Close, every operation that needs the pool fails with "<label>: not
// connected" (the label is the adapter's prefix: "postgres", "mysql", "hfsql" ...); SGBDType and
// QuoteIdentifier need no connection. Close is allowed in any state and any number of times; destroying
// an adapter closes it (each adapter's own destructor does, dropping the error of closing), so its owner
// closes by hand only where that error matters.
//
// Concurrency: once connected, the operations that take a Context may run from several tasks at once (the
// pool serves each on its own connection). Connect and Close must not run beside another call on the
// same adapter. (HFSQL's ListTables in client/server mode closes the pool while it reads the catalogue and
// reconnects after: a call beside it may find the adapter not connected.)
//
// Errors: an operation's error keeps the engine's error in its chain (as<sql::EngineError> finds it) and
// mostly starts with the adapter's label; every operation honours its context, and one cut short by it
// fails.
class Driver {
 public:
  // Each adapter's destructor closes it (never this one: the adapter's part is gone by then).
  virtual ~Driver() = default;
  // Closes the pool, if any. Connections held by open cursors are closed when those cursors close.
  virtual Result<void> Close() = 0;
  // Opens a pool on the configuration and pings it under ctx; on failure the adapter stays as it was
  // before. Connecting again replaces the pool: the old one closes once nobody holds it any more.
  virtual Result<void> Connect(const Context& ctx, const ConnectionConfig& config) = 0;
  // The adapter's pool, or null before Connect; callers never close it.
  virtual std::shared_ptr<sql::DB> DB() = 0;
  // The statements in order, in one transaction where the engine has them; the first failure stops the
  // batch (and rolls it back) and is returned.
  virtual Result<void> ExecBatch(const Context& ctx, const std::vector<std::string>& statements) = 0;
  virtual Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) = 0;
  // The table's columns, indexes and foreign keys. A missing table is an error that names it (never an
  // empty schema); TableExists is the question to ask first when absence is expected.
  virtual Result<TableSchema> GetTableSchema(const Context& ctx, std::string_view table) = 0;
  virtual Result<std::vector<std::string>> ListDatabases(const Context& ctx) = 0;
  virtual Result<std::vector<std::string>> ListTables(const Context& ctx, std::string_view database) = 0;
  virtual Result<void> Ping(const Context& ctx) = 0;
  // The name quoted for the engine's SQL, inner quote characters doubled.
  virtual std::string QuoteIdentifier(std::string_view name) const = 0;
  virtual domain::SGBDType SGBDType() const = 0;
  // The rows of a query, streamed: the cursor holds one pooled connection until it is closed (see
  // RowIterator). A query the engine refuses fails here or at the first Next().
  virtual Result<std::unique_ptr<RowIterator>> StreamRows(const Context& ctx, std::string_view query) = 0;
  // False for a missing table; an error only when the engine could not answer.
  virtual Result<bool> TableExists(const Context& ctx, std::string_view table) = 0;
};

// A new, unconnected adapter for an engine type (exact, case-sensitive); otherwise the error
// "unsupported driver type: \"<type>\"" wrapping ErrUnsupportedDriverType.
Result<std::unique_ptr<Driver>> NewDriver(std::string_view sgbd_type);

// The type text, trimmed of blanks and lower-cased, is exactly "tinyint(1)".
bool IsBooleanTinyInt(std::string_view type);

}  // namespace cvx::driver
