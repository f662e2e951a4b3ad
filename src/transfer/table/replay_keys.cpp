/*
 * Decides whether a row's primary key is held exactly enough to find the row again. Every
 * primary-key column must be present with a value whose kind and text both qualify.
 */
#include "transfer/table/detail/replay_keys.hpp"

#include "base/unicode.hpp"
#include "transfer/table/detail/row_errors.hpp"

namespace cvx::transfer {

bool isReplayableKey(std::span<const driver::ColumnInfo> columns, const std::map<std::string, sql::Value>& key) {
  bool hasPrimaryKey = false;
  for (const driver::ColumnInfo& c : columns) {
    if (!c.IsPrimaryKey) continue;
    hasPrimaryKey = true;
    auto it = key.find(c.Name);
    if (it == key.end() || !isExactKeyValue(it->second)) return false;
  }
  // A table without a primary key ends here with false.
  return hasPrimaryKey;
}

bool isExactKeyValue(const sql::Value& value) {
  switch (value.kind()) {
    case sql::Kind::Int64:
    case sql::Kind::Uint64: return true;
    case sql::Kind::Decimal: return isExactKeyText(std::get<sql::Decimal>(value).text);
    case sql::Kind::Text: return isExactKeyText(std::get<std::string>(value));
    case sql::Kind::Bytes: {
      const Bytes& b = std::get<Bytes>(value);
      return isExactKeyText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
    // Null, boolean, floating-point and time values are turned down, whatever their content.
    default: return false;
  }
}

bool isExactKeyText(std::string_view text) {
  // isDisplayableText lets tab, line feed and carriage return through, so they are excluded here.
  if (!isDisplayableText(text) || text.find_first_of("\t\n\r") != std::string_view::npos) return false;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += unicode::decode_rune(text, i).second) {
    // A text of 200 code points passes and one of 201 does not. sanitizeRejectedValue cuts beyond
    // the same length, and a cut key would no longer match its row.
    if (++count > 200) return false;
  }
  return true;
}

}  // namespace cvx::transfer
