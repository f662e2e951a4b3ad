#include "transfer/repair/mysql/catalogue.hpp"

#include <array>
#include <cctype>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/sql_adapter.hpp"
#include "sql/errors.hpp"
#include "sql/sql.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

constexpr std::array<std::pair<std::string_view, int>, 6> integerByteWidths = {{
    {"tinyint", 1},
    {"smallint", 2},
    {"mediumint", 3},
    {"int", 4},
    {"integer", 4},
    {"bigint", 8},
}};

constexpr std::string_view kChecksByTable =
    "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS WHERE CONSTRAINT_SCHEMA = COALESCE(NULLIF(?, ''), "
    "DATABASE()) AND TABLE_NAME = ? AND INSTR(LOWER(CHECK_CLAUSE), ?) > 0";
// For servers whose CHECK_CONSTRAINTS has no TABLE_NAME.
constexpr std::string_view kChecksThroughConstraints =
    "SELECT COUNT(*) FROM information_schema.CHECK_CONSTRAINTS cc JOIN information_schema.TABLE_CONSTRAINTS tc ON "
    "tc.CONSTRAINT_SCHEMA = cc.CONSTRAINT_SCHEMA AND tc.CONSTRAINT_NAME = cc.CONSTRAINT_NAME WHERE "
    "cc.CONSTRAINT_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND tc.TABLE_NAME = ? AND "
    "INSTR(LOWER(cc.CHECK_CLAUSE), ?) > 0";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// 1109: unknown table in information_schema; 1146: the table does not exist.
bool missingCatalogue(const Error& err) {
  const auto* e = as<sql::EngineError>(err);
  return e && e->engine == "mysql" && (e->number == 1109 || e->number == 1146);
}

}  // namespace

std::string quoteMySQLName(std::string_view name) { return driver::quoteDoubling(name, '`'); }

std::string qualifiedMySQLTable(std::string_view ns, std::string_view table) {
  return QualifiedName(ns, table, quoteMySQLName);
}

std::string integerColumn::sql() const { return unsigned_ ? base + " unsigned" : base; }

std::optional<integerColumn> parseIntegerColumn(std::string_view columnType) {
  std::string text = unicode::to_lower(unicode::trim_space(columnType));
  std::string_view rest = text;
  std::optional<integerColumn> out;
  // The longest name first: "integer" before "int".
  std::size_t matched = 0;
  for (const auto& [name, bytes] : integerByteWidths) {
    if (name.size() > matched && rest.starts_with(name)) {
      out = integerColumn{.base = std::string(name == "integer" ? "int" : name), .bytes = bytes};
      matched = name.size();
    }
  }
  if (!out) return std::nullopt;
  rest.remove_prefix(matched);
  if (rest.starts_with('(')) {
    std::size_t close = rest.find(')');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    for (char c : rest.substr(1, close - 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    rest.remove_prefix(close + 1);
  }
  if (rest.empty()) return out;
  std::size_t blanks = 0;
  while (blanks < rest.size() && isBlank(rest[blanks])) ++blanks;
  if (blanks == 0 || rest.substr(blanks) != "unsigned") return std::nullopt;
  out->unsigned_ = true;
  return out;
}

Result<bool> columnCheckMentions(const Context& ctx, sql::DB& db, const std::string& ns, const std::string& table,
                                 const std::string& column) {
  std::string needle = unicode::to_lower(column);
  std::int64_t count = 0;
  auto read = db.query_row(ctx, kChecksByTable, {ns, table, needle}).scan(&count);
  if (!read) read = db.query_row(ctx, kChecksThroughConstraints, {ns, table, needle}).scan(&count);
  if (!read) {
    if (missingCatalogue(read.error())) return false;
    return fail(wrap(read.error(), "mysql: read check constraints"));
  }
  return count > 0;
}

}  // namespace cvx::transfer
