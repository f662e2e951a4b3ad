// Browsing a saved connection: its test, its databases, its tables, a table's structure and a bounded first
// page of a table's rows, optionally restricted to the rows where one column equals a value.
//
// Every call opens the connection read-only (a file database is neither made nor written) and closes it before
// returning, on every path. The browser keeps no state of its own and may be called from any number of tasks
// at once. A password is read only by the opening (GetForConnect) and never returned.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "domain/types.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "sql/value.hpp"
#include "store/passwords.hpp"

namespace cvx::services {

// Why a browsing call stopped. The caller chooses its answer; `text` holds what that answer may say.
enum class BrowseFault {
  ConnectionNotFound,
  ConnectionUnreadable,
  UnsupportedEngine,    // text: the engine type
  ConnectFailed,        // text: the engine's
  TableNotFound,        // the table (relation) does not exist
  CatalogUnavailable,   // HFSQL's remote catalogue cannot be read; text: the adapter's
  DiscoveryIncomplete,  // HFSQL's table discovery stopped short; text: the adapter's
  InvalidFilter,        // text: what is wrong with the filter
  ReadFailed,           // text: what failed, with the engine's text where it may be shown
  IterationFailed,      // the rows stopped before their end
};

struct BrowseError {
  BrowseFault fault;
  std::string text;
};

template <class T>
using Browsed = std::expected<T, BrowseError>;

// A connection test: the connection opened and answered a ping, or why not.
struct ConnectionTest {
  bool success = false;
  std::string error;  // empty on success
};

inline constexpr int kPreviewDefaultLimit = 5;
inline constexpr int kPreviewMaxLimit = 50;
inline constexpr std::size_t kPreviewFilterMaxBytes = 256;

// One fetched preview row: the values by result column name, or a row whose values could not be read.
struct PreviewRow {
  std::map<std::string, sql::Value> values;
  bool failed = false;
};

struct TablePreviewRequest {
  std::string table;
  int limit = kPreviewDefaultLimit;
  // The filter: both or neither. A value may be empty, so its presence is told apart from its text.
  std::string filterColumn;
  std::optional<std::string> filterValue;
  // Read the table's structure again once the rows are read (the typed answer describes every column).
  bool withSchema = false;
};

struct TablePreview {
  std::vector<std::string> columns;
  std::vector<PreviewRow> rows;               // at most the limit
  std::optional<driver::TableSchema> schema;  // set when asked
};

// Whether an engine's error says that the table (relation) does not exist: by the engine's code where it has
// one, else by its text.
bool isMissingRelationError(const Error& err);

// The type text ("<GoType> <DataType>", lower-cased) names a numeric type.
bool isNumericPreviewType(std::string_view type);

// The filter value as an SQL literal for the engine: bare when the column is numeric and the value is numeric
// text, else a quoted text literal.
std::string previewFilterLiteral(const domain::SGBDType& engine, std::string_view value,
                                 const driver::ColumnInfo& column);

// The preview SELECT of `table` (quoted by the adapter) in the adapter's dialect; with a filter when
// `filterColumn` is given (its name as the table's structure gives it).
std::string buildPreviewQueryWithFilter(const driver::Driver& d, std::string_view table, int limit,
                                        const driver::ColumnInfo* filterColumn, std::string_view filterValue);
// The same in Firebird's dialect (ROWS n).
std::string buildFirebirdPreviewQuery(const driver::Driver& d, std::string_view table, int limit,
                                      const driver::ColumnInfo* filterColumn, std::string_view filterValue);

class ConnectionBrowser {
 public:
  // A missing factory means driver::NewDriver.
  ConnectionBrowser(std::shared_ptr<store::ConnectionRepository> connections, driver::Factory drivers);

  // A connection that cannot connect or answer is a failed test, not an error.
  Browsed<ConnectionTest> Test(const Context& ctx, const std::string& id) const;
  Browsed<std::vector<std::string>> Databases(const Context& ctx, const std::string& id) const;
  // `database` empty: the saved one.
  Browsed<std::vector<std::string>> Tables(const Context& ctx, const std::string& id,
                                           const std::string& database) const;
  Browsed<driver::TableSchema> TableSchema(const Context& ctx, const std::string& id, const std::string& table) const;
  Browsed<TablePreview> Preview(const Context& ctx, const std::string& id, const TablePreviewRequest& request) const;

 private:
  Browsed<driver::OpenedConnection> open(const Context& ctx, const std::string& id,
                                         const std::string* database = nullptr) const;

  std::shared_ptr<store::ConnectionRepository> connections_;
  driver::Factory drivers_;
};

}  // namespace cvx::services
