// The schema analysis endpoint: the text of an HFSQL analysis export in, the analyzer's result out.
#pragma once

#include <memory>

#include "api/handlers.hpp"

namespace cvx::api {

std::shared_ptr<AnalyzeHandler> NewAnalyzeHandler();

}  // namespace cvx::api
