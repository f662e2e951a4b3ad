// The log endpoints: the recent warnings and errors kept in memory (list, clear), and the current log file
// as readable text.
#pragma once

#include <memory>
#include <string>

#include "api/handlers.hpp"
#include "store/log_store.hpp"

namespace cvx::api {

// `filePath` is the backend's log file; empty when none is configured.
std::shared_ptr<LogHandler> NewLogHandler(std::shared_ptr<store::LogStore> store, std::string filePath);

}  // namespace cvx::api
