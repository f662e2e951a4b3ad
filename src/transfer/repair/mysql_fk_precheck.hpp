// Predicts, from a MySQL or MariaDB destination's catalogue, whether the engine would refuse a foreign key:
// missing tables or columns, incompatible column types, integers of another size or sign, another character
// set or collation, long texts, or referenced columns that lead no index. Only reads information_schema,
// with bound values.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "driver/driver.hpp"

namespace cvx::sql {
class DB;
}

namespace cvx::transfer {

struct fkColumnFact {
  std::string name;        // as the catalogue gives it
  std::string columnType;  // full type, such as int(11) unsigned
  std::string dataType;    // bare type, such as int
  std::string charset;     // empty when the column has none
  std::string collation;   // empty when the column has none
};

struct fkTableFacts {
  bool exists = false;
  std::map<std::string, fkColumnFact> columns;              // by lower-cased column name
  std::map<std::string, std::vector<std::string>> indexes;  // index name -> lower-cased columns, in order
};

struct fkReason {
  std::string code;
  std::string text;  // French
};

struct refusedForeignKey {
  std::string table;  // the child table's destination name
  std::string text;   // the French message shown to the user
  driver::ForeignKeyInfo key;
  std::vector<fkReason> reasons;  // in the order found
};

// Existence, columns and indexes of one table; an empty namespace means the connection's current database.
// A missing table gives facts with `exists` off and no error.
Result<fkTableFacts> readMySQLTableFacts(const Context& ctx, sql::DB& db, const std::string& ns,
                                         const std::string& table);

// The lower-cased type without display widths: INT(11) UNSIGNED gives "int unsigned".
std::string integerSignature(std::string_view columnType);

// Why the destination would refuse the key (empty when it would accept it), in the order found.
std::vector<fkReason> explainForeignKeyRefusalReasons(const std::string& child, const fkTableFacts& childFacts,
                                                      const std::string& parent, const fkTableFacts& parentFacts,
                                                      const driver::ForeignKeyInfo& key);

// The reasons' texts joined by " ; ", in their order.
std::string fkReasonTexts(const std::vector<fkReason>& reasons);

// True when some index of the table starts with these columns (compared lower-cased, position by position).
bool referencedColumnsLeadAnIndex(const fkTableFacts& facts, const std::vector<std::string>& columns);

struct fkPrecheck {
  std::vector<driver::ForeignKeyInfo> keep;  // to send, in input order
  std::vector<refusedForeignKey> refused;    // kept back, in input order
};

// Splits the child's keys into those to send and those the destination would refuse. A table whose facts
// cannot be read is unknown: its keys are sent unchecked. Never changes the destination.
fkPrecheck precheckMySQLForeignKeys(const Context& ctx, sql::DB& db, const std::string& ns, const std::string& child,
                                    const std::vector<driver::ForeignKeyInfo>& keys);

}  // namespace cvx::transfer
