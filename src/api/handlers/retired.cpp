/*
 * Refuses a raw migration launch with a fixed 410 answer, without looking at the request.
 */
#include "api/handlers.hpp"
#include "api/handlers/respond.hpp"

namespace cvx::api {

Response RetiredRawMigration(Request&) {
  return writeStableError(410, "raw migration launch is retired; create or import a model and use POST /api/jobs",
                          "MIGRATION_MODEL_REQUIRED");
}

}  // namespace cvx::api
