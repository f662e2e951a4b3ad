// Replaying refused rows: rows read again from the source by primary key, with the user's corrections, and one
// answer per row. A client of the pipeline: each chunk of rows is one run of a copy of the template settings.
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
#include "transfer/table/detail/replay_selection.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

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

// "Corrigez la cause indiquée puis relancez le rejeu de cette ligne."
extern const std::string_view ReplayRecommendation;

// A stored JSON value as a replay value: integers as integers, other numbers as their text (exact decimal),
// texts, booleans and null as they are; lists and objects as their JSON text.
sql::Value replayValueOf(const json::Json& j);
KeyMap replayValuesOf(const JsonMap& values);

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
ReplayReport ReplayRowsReport(const Context& ctx, std::span<const ReplayRow> rows, int chunkSize,
                              PipelineSettings tmpl);

// One chunk: its rows read back by key with their corrections and written by one pipeline run.
ReplayReport replayChunk(const Context& ctx, std::span<const ReplayRow> rows, PipelineSettings settings);

// The source column list: the settings' SourceSchema, else the source table's schema, which they then keep.
Result<std::vector<driver::ColumnInfo>> replayKeyColumns(const Context& ctx, PipelineSettings& settings);

}  // namespace cvx::transfer
