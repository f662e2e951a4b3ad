// Replaying refused rows: rows read again from the source by primary key, with the user's corrections, and one
// answer per row. Keys are matched by their signature; the source read uses a predicate of typed literals.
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

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "driver/driver.hpp"
#include "sql/value.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

// Column name to value. A number read from JSON as its text is held as sql::Decimal with that text.
using KeyMap = std::map<std::string, sql::Value>;

namespace ReplayStatus {
inline constexpr std::string_view Replayed = "replayed";
inline constexpr std::string_view Failed = "failed";
}  // namespace ReplayStatus

// One row to replay, built from a stored refused row.
struct ReplayRow {
  std::string ID;
  KeyMap Key;       // primary-key values by source column name
  KeyMap Override;  // corrected values by destination column name; may be empty
};

// The answer for one row.
struct ReplayOutcome {
  std::string ID;
  std::string Status;  // ReplayStatus
  std::string Category;
  std::string Column;
  std::string Error;
  std::string Recommendation;
  friend bool operator==(const ReplayOutcome&, const ReplayOutcome&) = default;
};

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

// "Corrigez la cause indiquée puis relancez le rejeu de cette ligne."
extern const std::string_view ReplayRecommendation;

// A stored JSON value as a replay value: integers as integers, other numbers as their text (exact decimal),
// texts, booleans and null as they are; lists and objects as their JSON text.
sql::Value replayValueOf(const json::Json& j);
KeyMap replayValuesOf(const JsonMap& values);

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

// One failed outcome per row with that error and the standard recommendation.
std::vector<ReplayOutcome> failAll(std::span<const ReplayRow> rows, std::string_view error);

// One outcome per row, in row order, from what the run read, wrote and refused again.
std::vector<ReplayOutcome> replayOutcomes(std::span<const ReplayRow> rows, std::span<const std::string> signatures,
                                          const ReplaySelection& selection, const TableResult* result,
                                          const std::optional<Error>& err);

// One outcome per row to replay, in row order, and the table findings of the runs, each kind and message once.
struct ReplayReport {
  std::vector<ReplayOutcome> Outcomes;
  std::vector<TableFinding> Findings;
};

inline constexpr int kDefaultReplayChunkSize = 100;

// Replays the rows in chunks of chunkSize (100 when 0 or less), each chunk by a fresh copy of the template run
// in replay mode: appending, isolating refused rows, local-only logs, no progress and no events. Never fails:
// every failure, a cancellation between chunks included, is an outcome of the rows concerned.
ReplayReport ReplayRowsReport(const Context& ctx, std::span<const ReplayRow> rows, int chunkSize, Pipeline tmpl);

// One chunk: its rows read back by key with their corrections and written by the pipeline's Execute.
ReplayReport replayChunk(const Context& ctx, std::span<const ReplayRow> rows, Pipeline pipeline);

// The source column list: the pipeline's SourceSchema, else the source table's schema, which it then keeps.
Result<std::vector<driver::ColumnInfo>> replayKeyColumns(const Context& ctx, Pipeline& pipeline);

}  // namespace cvx::transfer
