// The configuration endpoints: the SMTP settings (the password never leaves the store), and the export and
// import of models, connections and schedules as one JSON or YAML document.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/handlers.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "configexport/document.hpp"
#include "configexport/import.hpp"
#include "store/models.hpp"
#include "store/passwords.hpp"
#include "store/schedules.hpp"

namespace cvx::api {

// "export selection not found": a record named in the selection cannot be read.
const Error& ErrExportSelectionNotFound();
// "export graph orphan": an exported record refers to one that cannot be exported with it.
const Error& ErrExportGraphOrphan();

struct ConfigHandlerDeps {
  std::shared_ptr<store::ConfigRepository> configRepo;
  std::shared_ptr<store::ModelRepository> modelRepo;
  std::shared_ptr<store::ConnectionRepository> connectionRepo;
  std::shared_ptr<store::ScheduleRepository> scheduleRepo;
  std::shared_ptr<configexport::ConfigurationImportRepository> importRepo;  // may be null
};

// The document of the selection: everything when all three lists are empty; otherwise the records named,
// each model with its two connections and each schedule with its model, every record once, in the order
// first reached. The first failure stops it.
Result<configexport::ExportData> collectExport(const Context& ctx, const ConfigHandlerDeps& deps,
                                               const std::vector<std::string>& modelIDs,
                                               const std::vector<std::string>& connectionIDs,
                                               const std::vector<std::string>& scheduleIDs);

// The format of an import: the query's "format", else the Content-Type's media type, else the body's look.
// An unknown query value gives "unsupported configuration format %q".
Result<configexport::Format> configurationImportFormat(const http::Request& r, std::string_view body);

std::shared_ptr<ConfigHandler> NewConfigHandler(ConfigHandlerDeps deps);

}  // namespace cvx::api
