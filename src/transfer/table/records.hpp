// The records of one table's transfer outcome, shared by the pipeline, the migration, the store and the
// endpoints: TableResult with its entries, notes and findings, the refused rows, the table's error types,
// the error event, and the destination dialect of an engine type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/job.hpp"

namespace cvx::logging {
class Broadcaster;
}

namespace cvx::transfer {

using json::Json;
using JsonMap = std::map<std::string, Json>;

namespace TableStatus {
inline constexpr std::string_view Completed = "completed";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Cancelled = "cancelled";
inline constexpr std::string_view BlockedDependency = "blocked_dependency";
}  // namespace TableStatus

// The row_range of entries that are not a batch's rows.
namespace RowRange {
inline constexpr std::string_view Schema = "schema";
inline constexpr std::string_view Transformation = "transformation";
inline constexpr std::string_view DDL = "DDL";
inline constexpr std::string_view PreTransfer = "pre-transfer";
inline constexpr std::string_view IdentityReseedFailed = "identity-reseed";
inline constexpr std::string_view Stopped = "stopped";
}  // namespace RowRange

// The kinds of table notes, kept as entries of TableResult.errors.
namespace NoteKind {
inline constexpr std::string_view RejectedRows = "rejected rows";
inline constexpr std::string_view WidenedColumns = "widened columns";
inline constexpr std::string_view ForeignKeys = "foreign keys";
inline constexpr std::string_view IdentityReseed = "identity reseed";
inline constexpr std::string_view RelaxedIndex = "relaxed index";
inline constexpr std::string_view DestinationTable = "destination table";
inline constexpr std::string_view UnwrittenRows = "unwritten rows";
inline constexpr std::string_view ReopenedSession = "reopened session";
}  // namespace NoteKind

namespace FindingKindName {
inline constexpr std::string_view ColumnWidened = "column_widened";
inline constexpr std::string_view IndexUniqueRelaxed = "index_unique_relaxed";
inline constexpr std::string_view IdentityReseedFailed = "identity_reseed_failed";
inline constexpr std::string_view ForeignKeyFailed = "foreign_key_failed";
inline constexpr std::string_view ForeignKeyRefused = "foreign_key_refused";
inline constexpr std::string_view PostTransferFailed = "post_transfer_failed";
}  // namespace FindingKindName

// A failure or note of a table: a batch's rows, a place ("schema", "DDL" ...) or a note kind.
struct BatchError {
  int BatchNumber = 0;  // 0 when no batch applies
  std::string RowRange;
  std::string Error;
  std::string SQL;  // empty when no statement applies

  Json to_json() const;
  static Result<BatchError> from_json(const Json& j);
  friend bool operator==(const BatchError&, const BatchError&) = default;
};

struct TableFinding {
  std::string Kind;
  std::string Severity;  // "adapted" or "action_required"
  std::string Status;    // "applied" or "open"
  std::string Message;   // French text for the user
  JsonMap Details;       // left out when empty

  Json to_json() const;
  static Result<TableFinding> from_json(const Json& j);
  friend bool operator==(const TableFinding&, const TableFinding&) = default;
};

// A row the destination refused, kept for review and replay.
struct RejectedRow {
  std::int64_t RowNumber = 0;  // position in the source read order, from 1
  JsonMap Key;                 // primary-key values by source column name, sanitised for display
  JsonMap Values;              // written values by destination column name, sanitised for display
  std::string Category;
  std::string Column;
  std::string Error;  // without the writer's prefix, at most 500 characters and "…"
  std::string Recommendation;
  bool Replayable = false;

  Json to_json() const;
  static Result<RejectedRow> from_json(const Json& j);
  friend bool operator==(const RejectedRow&, const RejectedRow&) = default;
};

// One table's outcome.
struct TableResult {
  std::string TableName;
  std::string Status{TableStatus::Completed};
  std::int64_t RowsRead = 0;
  std::int64_t RowsWritten = 0;
  // Statement bytes of the successful batches; for Firebird, the number of per-row statements.
  std::int64_t BytesWritten = 0;
  // The elapsed time in nanoseconds despite the name: the job wiring divides it by 1,000,000 when it stores
  // the job's table result.
  std::int64_t DurationMs = 0;
  std::vector<BatchError> Errors;
  int DependencyLevel = 0;
  int EffectiveBatchSize = 0;
  std::int64_t RejectedCount = 0;
  std::vector<RejectedRow> RejectedRows;
  std::int64_t UnwrittenCount = 0;
  std::vector<std::string> UnwrittenRanges;
  std::vector<TableFinding> Findings;
  std::optional<domain::TablePhases> Phases;

  Json to_json() const;
  static Result<TableResult> from_json(const Json& j);
};

// Per-table options. HFSQLPassword is never logged nor serialised: the record has no JSON form.
struct TableOptions {
  bool CreateTable = false;      // replace mode; false appends to the existing table
  bool PreserveIndexes = false;  // in replace mode, create the source's non-primary indexes
  std::string HFSQLPassword;
};

// One of the note kinds above.
bool isTableNote(std::string_view row_range);

// Where a table's notes go: at the head of its entries, or behind the first one (the entry of a stream that
// stopped).
enum class NotePlace { Head, AfterFirst };

// Adds a note to the table's entries, all notes at one place: index 1 for AfterFirst when the list is not
// empty, else index 0. A note entry already at that place gets the text on a new line; otherwise a new entry of
// that kind is inserted there.
void addTableNote(TableResult& result, std::string_view kind, std::string_view note, NotePlace place);

// Puts the table's first failure at the head of its entries, the notes that stood before it behind it: the
// head entry is what the table reports as its error.
void leadWithFirstFailure(TableResult& result);

// The failure of a table: "[transfer:<table>] table transfer failed (sgbd=<type>, job=<id>): <cause>".
struct TransferTableError {
  std::string JobID;
  std::string TableName;
  std::string SGBD;
  Error OriginalError;

  std::string text() const;
  const Error* unwrap() const { return &OriginalError; }
};
Error NewTransferTableError(std::string jobID, std::string tableName, std::string sgbd, Error cause);

// A failing statement of the destination preparation; reads and unwraps as its cause.
struct ddlError {
  std::string sql;
  Error err;

  std::string text() const { return err.text(); }
  const Error* unwrap() const { return &err; }
};
Error newDDLError(std::string sql, Error cause);
// The statement carried by a ddlError in err's chain; empty when there is none.
std::string ddlErrorSQL(const Error& err);

// {"type":"error","job_id":...,"message":...}.
Json errorEvent(std::string_view jobID, std::string_view message);
// Hands the error event to the hub; nothing without one.
void emitErrorEvent(logging::Broadcaster* hub, std::string_view jobID, std::string_view message);

// The destination dialect of an engine type: postgresql (neon and supabase too), mysql, mariadb, oracle,
// sqlite, firebird, sqlserver; anything else fails.
Result<std::string> targetDialect(std::string_view sgbd);

}  // namespace cvx::transfer
