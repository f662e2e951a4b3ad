// The model preflight and its background runs.
#include "api/handlers/models.hpp"
#include "api/handlers/respond.hpp"

namespace cvx::api::detail {

Response ModelRecord::Preflight(Request&) { return writeError(501, "not implemented"); }
Response ModelRecord::StartPreflightRun(Request&) { return writeError(501, "not implemented"); }
Response ModelRecord::GetPreflightRun(Request&) { return writeError(501, "not implemented"); }
Response ModelRecord::CancelPreflightRun(Request&) { return writeError(501, "not implemented"); }

}  // namespace cvx::api::detail
