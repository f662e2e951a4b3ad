// What a step of one table's move works with: the run's settings and the table's, the pinned connection and
// the options the run uses. The pipeline lends this record to its steps (destination table, indexes after the
// load, reseed, widening) for the length of a run.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "ddl/ddl.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/table/pipeline.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

class PinnedConn;

struct TableStep {
  const RunSettings& Run;
  const TableSettings& Table;
  // Held by the run from the preparation to the post-transfer statements; null outside it.
  PinnedConn* DestConn = nullptr;
  const TableOptions& Options;  // the run's own: a replay never creates the table

  driver::Driver& dest() const { return *Run.DestDriver; }
  const ddl::DDLGenerator& ddl() const { return *Run.DDLGen; }
  logging::Logger logger() const { return Run.logger(); }
  // The destination engine type as text.
  std::string sgbd() const { return Run.DestDriver->SGBDType().String(); }
  // The pinned connection, or "<engine>: the table Holds no pinned destination connection".
  Result<PinnedConn*> conn() const {
    if (!DestConn) return fail(errorf("%s: the table Holds no pinned destination connection", sgbd()));
    return DestConn;
  }
};

}  // namespace cvx::transfer
