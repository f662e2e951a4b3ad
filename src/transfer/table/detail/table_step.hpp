// What a step of one table's move works with: the destination, its DDL generator, the target object, the
// pinned connection, the logger and the options. The pipeline owns them and lends this record to its steps
// (destination table, indexes after the load, reseed, widening) for the length of a run.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"
#include "base/format.hpp"
#include "ddl/ddl.hpp"
#include "driver/driver.hpp"
#include "logging/log.hpp"
#include "target/target.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {

class PinnedConn;

struct TableStep {
  driver::Driver& DestDriver;
  std::shared_ptr<const ddl::DDLGenerator> DDLGen;
  const target::ObjectRef& TargetObject;
  const std::string& TableName;
  const std::string& SourceTableName;  // the table the transfer schema's type mappings name
  // Held by the run from the preparation to the post-transfer statements; null outside it.
  PinnedConn* DestConn = nullptr;
  logging::Logger Logger;
  const TableOptions& Options;  // the run's own: a replay never creates the table
  // The destination tables the run drops, creates and re-keys; empty means this table alone.
  std::span<const target::ObjectRef> PlanTables;

  // The destination engine type as text.
  std::string sgbd() const { return DestDriver.SGBDType().String(); }
  // The pinned connection, or "<engine>: the table Holds no pinned destination connection".
  Result<PinnedConn*> conn() const {
    if (!DestConn) return fail(errorf("%s: the table Holds no pinned destination connection", sgbd()));
    return DestConn;
  }
};

}  // namespace cvx::transfer
