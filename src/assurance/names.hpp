// Destination names checked before anything is created: table, column and index names longer than the
// destination accepts, names that become one once the destination cuts or case-folds them, and decimals
// more precise than the destination holds. Pure computation: no database access.
#pragma once

#include <map>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/report.hpp"
#include "domain/types.hpp"
#include "ddl/indexes.hpp"
#include "driver/driver.hpp"

namespace cvx::assurance {

// How a destination compares names once they are written in its statements.
enum class NameFold {
  None,   // case-sensitive (quoted names on PostgreSQL and Firebird)
  Ascii,  // ASCII letters only (SQLite)
  Lower,  // any letter (MySQL and MariaDB columns and indexes, SQL Server)
  Upper,  // names are written upper-cased (Oracle)
};

struct DestinationNameRules {
  std::string Engine;          // for messages, e.g. "PostgreSQL", "Firebird 3"
  std::int64_t MaxLength = 0;  // 0: no limit
  bool LengthInBytes = false;  // else characters
  bool CutsLongNames = false;  // PostgreSQL keeps the first bytes of a longer name instead of refusing it
  NameFold ColumnFold = NameFold::None;
  NameFold TableFold = NameFold::None;
  bool SchemaWideIndexNames = false;
  std::int64_t MaxDecimalPrecision = 0;  // 0: not checked
};

// The rules of a destination engine. firebirdMajor is the Firebird server's major version (0: unknown, read
// as 4 or later); oracleIdentifierLimit the Oracle destination's limit in bytes (0: 128).
DestinationNameRules NameRulesFor(const domain::SGBDType& sgbd, int firebirdMajor = 0,
                                  std::int64_t oracleIdentifierLimit = 0);

// Blocking findings for the tables (null entries skipped) as they will be created on the destination: a table,
// column or index name over the limit ("target_name_too_long"), two names the destination would take for
// one ("target_name_collision", naming both), a decimal beyond the destination's precision
// ("target_decimal_precision_unsupported"). Index names are those the destination will receive.
std::vector<Finding> DestinationNameFindings(std::span<const driver::TableSchema* const> tables,
                                             const domain::SGBDType& sgbd, const DestinationNameRules& rules);

// Blocking findings for what CREATE TABLE or a key would fail on: a column type no rule maps
// ("target_type_unmapped"), and a text key or index column the destination cannot index within its limit
// ("target_key_unindexable"; `unsized` holds, per table name, the keys measured on the source that stay too
// long).
std::vector<Finding> DestinationTypeFindings(std::span<const driver::TableSchema* const> tables,
                                             const domain::SGBDType& sgbd,
                                             const std::map<std::string, std::vector<ddl::UnsizedTextKey>>& unsized);

// The major version of a Firebird server from its ENGINE_VERSION text ("3.0.10" gives 3); 0 when unreadable.
int FirebirdMajorVersion(std::string_view engineVersion);

}  // namespace cvx::assurance
