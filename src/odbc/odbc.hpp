// The ODBC binding: a driver of the generic SQL layer, registered as "odbc", over the driver manager's
// wide-character entry points.
//
// A connection is opened from an ODBC connection string ("DRIVER={HFSQL};Server Name=...;"); values taken
// from a configuration pass through escapeODBCConnectionValue first. All connections share one
// environment, set up once per process with connection pooling per environment and relaxed matching.
// What only the binding uses is under odbc/detail/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace cvx::odbc {

// Sets up the process's ODBC environment and registers the driver "odbc" with the SQL layer. Runs once;
// later calls do nothing. It also runs when the program starts if this file's object is linked in, but a
// package that opens "odbc" pools should call it before its first DB::open.
void initDriver();

// The form in which a value is written into an ODBC connection string: unchanged when it is empty or
// holds none of ; { } and no leading or trailing blank, otherwise between braces with every } doubled
// (invalid UTF-8 becomes U+FFFD).
std::string escapeODBCConnectionValue(std::string_view value);

// ---- errors ---------------------------------------------------------------------------------------------

// One diagnostic record of a failed call.
struct DiagRecord {
  std::string State;  // the five-character SQLSTATE
  std::int64_t NativeError = 0;
  std::string Message;
  // "{state} message".
  std::string String() const;
};

// An ODBC failure: the function that failed and its diagnostic records. Its text is
// "APIName: " followed by the records joined by line feeds. cvx::as<odbc::Error> finds it, and
// cvx::as<sql::EngineError> finds the first record's SQLSTATE, native code and message.
struct Error {
  std::string APIName;
  std::vector<DiagRecord> Diag;

  std::string text() const;
  std::vector<cvx::Error> unwrap() const;
  // A record with SQLSTATE 08S01 (communication link failure) makes the error a bad connection.
  bool is(const cvx::Error& target) const;
};

// The driver manager knows no driver under the name asked for, or cannot load the library it names.
bool DriverMissing(const DiagRecord& d);
// The same for an ODBC failure anywhere in err's chain.
bool DriverMissing(const cvx::Error& err);
// What a user reads then: "Pilote ODBC introuvable ou mal configuré sur cette machine (pilote recherché : X)."
std::string DriverMissingText(std::string_view driver);

// ---- primary keys ---------------------------------------------------------------------------------------

// What a connection offers when it can list a table's declared primary key.
class primaryKeyColumnLister {
 public:
  virtual ~primaryKeyColumnLister() = default;
  // The declared key's column names in key order.
  virtual Result<std::vector<std::string>> PrimaryKeyColumns(std::string_view table) = 0;
};

}  // namespace cvx::odbc
