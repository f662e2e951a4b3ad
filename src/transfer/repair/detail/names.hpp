// Texts and counts shared by the transfer's engines: joined lists, quoted and qualified names (each engine
// passes its own identifier quoting), a table's subject in risk texts, script comment texts, catalogue query
// lines, single-count queries and plain numeric defaults.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "sql/sql.hpp"

namespace cvx::transfer {

using QuoteName = std::string (*)(std::string_view);

// Each name quoted by `quote`, joined by ", ".
std::string QuotedNames(const std::vector<std::string>& names, QuoteName quote);

// quote(ns) "." quote(table), or quote(table) when the namespace is empty.
std::string QualifiedName(std::string_view ns, std::string_view table, QuoteName quote);

// quote(column) followed by `test`, for each column, joined by `joiner` (" IS NULL", " OR ").
std::string ColumnConditions(const std::vector<std::string>& columns, std::string_view test, std::string_view joiner,
                             QuoteName quote);

// A multi-line catalogue query: its lines joined by a line feed and two tabs.
std::string CatalogueLines(std::initializer_list<std::string_view> parts);

// "La table « name »", followed by " (environ N lignes)" when the row estimate is known (not negative).
std::string TableSubject(std::string_view sourceName, std::int64_t rows);

// A text placed on a comment line of a script: its line breaks become blanks, so it cannot leave the comment.
std::string CommentText(std::string_view text);

// The integer the query's single row holds; its error unchanged.
Result<std::int64_t> QueryCount(sql::DB& db, const Context& ctx, const std::string& query);

// The default without surrounding blanks and, when quoted, without its single quotes; usable when it reads
// as an optional minus, digits, and optionally a point and digits.
std::optional<std::string> bareNumericDefault(std::string_view defaultValue);

}  // namespace cvx::transfer
