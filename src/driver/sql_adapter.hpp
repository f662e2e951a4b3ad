// What the engine adapters share: pool limits, streaming, the batch transaction, the grouping of catalogue
// rows into their table records, identifier quoting and path clean-up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.hpp"
#include "driver/driver.hpp"

namespace cvx::driver {

// Applies MaxIdleConns, MaxOpenConns and MaxLifetimeSec, each only when above 0.
void applyPoolLimits(sql::DB& pool, const ConnectionConfig& config);

// The rows of a query on the pool: "<label>: not connected" without one, "<label>: stream rows: %w".
Result<std::unique_ptr<RowIterator>> streamPool(const Context& ctx, const std::shared_ptr<sql::DB>& db,
                                                std::string_view label, std::string_view query);

// The statements in order in one transaction, rolled back at the first failure, whose error is
// statementError(position, cause); beginFormat and commitFormat wrap those steps' errors ("%w").
Result<void> execBatchInTransaction(const Context& ctx, sql::DB& db, const std::vector<std::string>& statements,
                                    FormatString<Error> beginFormat, FormatString<Error> commitFormat,
                                    const std::function<Error(size_t, const Error&)>& statementError);

// One key position of a foreign key: the first row of a name creates the key (origin "catalog",
// confidence 1), every row appends its child and parent column.
void addForeignKeyRow(std::vector<ForeignKeyInfo>& keys, const std::string& name, std::string column,
                      std::string parentTable, std::string parentColumn, std::string onUpdate, std::string onDelete);

// One key column of an index: the first row of a name creates the index with its flags, every row appends
// its column.
void addIndexRow(std::vector<IndexInfo>& indexes, const std::string& name, bool unique, bool primary,
                 std::string column);

// Sets IsPrimaryKey on every column whose name equals (exactly) a column of a primary index.
void markPrimaryKeyColumns(TableSchema& ts);

// The name between two `quote` characters, each one inside doubled.
std::string quoteDoubling(std::string_view name, char quote);
// The name between [ and ], each ] inside doubled (HFSQL, SQL Server).
std::string quoteBracketed(std::string_view name);

// Lexical clean-up of a path by the platform's rules: repeated separators, "." and ".." elements.
std::string cleanPath(std::string_view p);

}  // namespace cvx::driver
