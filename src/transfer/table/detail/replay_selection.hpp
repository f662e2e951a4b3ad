// The rows a replay wants, as the pipeline's batch loop meets them: keys matched by their signature, the source
// read through a predicate of typed literals, the user's corrections put into the destination row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"

namespace cvx::transfer {

// Column name to value. A number read from JSON as its text is held as sql::Decimal with that text.
using KeyMap = std::map<std::string, sql::Value>;

// The replay mode of one pipeline run, for one chunk of rows.
class ReplaySelection {
 public:
  // Whether the scanned source row's key signature is one of the rows to replay.
  bool wants(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row) const;
  // Records the row as read under its number and puts the row's corrections, by exact destination column
  // name, into the destination row.
  void noteRow(std::int64_t rowNumber, std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row,
               std::span<const std::string> destColumns, std::span<sql::Value> destRow);

  std::vector<KeyMap> Keys;                  // every row's key, in row order
  std::map<std::string, KeyMap> Overrides;   // normalised corrections by key signature
  std::set<std::string> wanted;              // signatures of the rows to replay
  std::map<std::int64_t, std::string> read;  // source row number to signature of every wanted row read
  std::set<std::int64_t> written;            // source row numbers reported written
};

// The primary-key values of a scanned row by column name; absent when no column is in the primary key.
std::optional<KeyMap> primaryKeyOf(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row);

// For each primary-key column in column order: the byte length of its canonical key text, ":", the text, "|".
// A missing or null value gives "0:|".
std::string keySignature(std::span<const driver::ColumnInfo> columns, const KeyMap& key);

// The text a key value is matched by, equal for a stored number text and the same number read from a source.
std::string canonicalKeyText(const sql::Value& value);

// One parenthesised conjunction of "column = literal" per key, joined by " OR ".
Result<std::string> buildKeyPredicate(std::string_view sgbd, const std::function<std::string(std::string_view)>& quote,
                                      std::span<const driver::ColumnInfo> columns, std::span<const KeyMap> keys);

// The SQL literal of one key value for a source engine: numbers bare, texts quoted for that engine.
Result<std::string> keyLiteral(std::string_view sgbd, const sql::Value& value, const driver::ColumnInfo& column);

// Number texts that are 64-bit integers become integers; other number texts (fractions, exponents, integers
// beyond 64 bits) stay exact decimals. Every other value is kept.
KeyMap normalizeOverride(const KeyMap& values);

}  // namespace cvx::transfer
