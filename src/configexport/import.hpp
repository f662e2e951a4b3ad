// The configuration import: a configuration document brought into the store in one transaction. Connections
// and models are matched with stored records by normalised name, schedules by id; the conflict resolution
// decides between keeping the stored record, importing under a new name and overwriting in place.
// Documents carry no passwords: the result lists the connections left without one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "configexport/document.hpp"
#include "configexport/import_plan.hpp"
#include "store/store.hpp"

namespace cvx::configexport {

struct ConfigurationImportResult {
  std::int64_t ConnectionsCreated = 0;
  std::int64_t ModelsCreated = 0;
  std::int64_t SchedulesCreated = 0;
  std::int64_t Skipped = 0;                   // connections, models and schedules together
  std::int64_t Overwritten = 0;               // connections, models and schedules together
  std::vector<std::string> Warnings;          // in the order of processing
  std::vector<std::string> MissingPasswords;  // connection names

  json::Json to_json() const;
};

class ConfigurationImportRepository {
 public:
  explicit ConfigurationImportRepository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  // Checks the document without the store, then applies it in one transaction on the store's connection
  // (held throughout), committing only when every step succeeded. Errors: a wrap of
  // domain::ErrTargetSGBDUnsupported() (a model with an HFSQL destination), of ErrConfigurationImportInvalid(),
  // of ErrConfigurationImportConflict(), or a database failure prefixed "configuration import: ".
  Result<ConfigurationImportResult> Apply(const Context& ctx, const ConfigurationConflictResolution& resolution,
                                          const ExportData& data);

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace cvx::configexport
