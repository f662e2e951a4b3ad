// What the model endpoints read of a model's live source: the structure of the model's tables (for the
// import of an analysis export), and the declared foreign keys checked against the source's tables.
//
// Every call opens the source connection read-only and closes it before returning, on every path; nothing
// here keeps state between calls, and every call may run from any number of tasks at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/connection.hpp"
#include "domain/model.hpp"
#include "driver/driver.hpp"
#include "driver/open.hpp"
#include "logging/log.hpp"
#include "services/preflight.hpp"
#include "store/passwords.hpp"

namespace cvx::services {

// The model's tables as its source reports them: readable schemas in model order, and the names of the
// tables whose structure could not be read (in model order).
struct SourceTables {
  std::vector<driver::TableSchema> Schemas;
  std::vector<std::string> Unreadable;
};

// Reads the model's source tables under the context given (the analysis export limits it to 5 minutes). An
// error means the source could not be read at all; a table that cannot be read is listed, not an error.
class AnalysisExportSource {
 public:
  virtual ~AnalysisExportSource() = default;
  virtual Result<SourceTables> SourceSchemas(const Context& ctx, const domain::TransferModel& model) = 0;
};

// The production source: the model's source connection read with its password, one adapter made by the
// factory, connected, and closed on every way out; each table read under tableLimit. Each unreadable table
// is logged on this machine only.
std::shared_ptr<AnalysisExportSource> NewConnectionAnalysisExportSource(
    std::shared_ptr<store::ConnectionRepository> connections, driver::Factory factory, logging::Logger logger,
    Duration tableLimit = std::chrono::seconds(30));

// Whether a declared foreign key may point at the column: its primary key column, the single column of a
// unique or primary index, or any existing column of a table that declares no key at all.
bool isForeignKeyParentReference(const driver::TableSchema& parent, std::string_view column);

// Checks declared foreign keys (one column each side) against the live source: both columns exist, and the
// parent column may be referenced. Each table's structure is read once per call.
class ForeignKeySchemaCheck {
 public:
  // Without a lookup or a factory every check with keys fails as unavailable.
  ForeignKeySchemaCheck(ConnectionLookup connections, driver::Factory drivers);

  // The first key that does not hold, as the text the model endpoints answer.
  Result<void> Check(const Context& ctx, const std::string& sourceID,
                     const std::vector<domain::ModelForeignKey>& keys) const;

 private:
  ConnectionLookup connections_;
  driver::Factory drivers_;
};

}  // namespace cvx::services
