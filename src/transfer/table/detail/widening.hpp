// Column widening on MySQL and MariaDB: a value longer than the width the source declared makes the engine
// refuse the batch ("Data too long for column"); in a table this transfer created, the column is widened to
// the unbounded text or binary type and the same batch is written again, so that no value is cut.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "logging/log.hpp"
#include "transfer/table/detail/table_step.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

struct widenedColumn {
  std::string name;
  std::string newType;
};

// The columns a run widened, and those it looked at and left alone.
struct columnWidening {
  std::vector<widenedColumn> widened;
  std::vector<std::string> skipped;
};

// The column named by a "data too long for column '<name>'" error (any letter case); nullopt when there is
// none or it is blank.
std::optional<std::string> tooLongColumn(const Error& err);

// LONGTEXT for the character types up to MEDIUMTEXT, LONGBLOB for the binary ones up to MEDIUMBLOB; nullopt
// for any other type (already unbounded, numeric, temporal...).
std::optional<std::string> unboundedTypeFor(std::string_view dataType);

// Widens the column a failed write names, once per column and table, when the transfer created the table
// (the run's options say CreateTable: never a replay) on MySQL or MariaDB and the column has neither default nor
// comment; true when the same batch should be written again. Never fails: every obstacle means no widening.
bool widenTooNarrowColumn(const TableStep& s, columnWidening& w, const Context& ctx, const Error& writeError,
                          const logging::Logger& logger);

// The "widened columns" note and the "column_widened" finding, when a column was widened; the note goes
// behind the first entry when the stream failed.
void finalizeWidenedColumns(const columnWidening& w, TableResult& result, bool streamFailed);

}  // namespace cvx::transfer
