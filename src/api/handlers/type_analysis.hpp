// The source type analysis on demand (POST /api/models/{id}/analyze-types), which answers the service's full
// result, and the request it hands to the service, which the background analysis after a model's creation
// shares.
#pragma once

#include <memory>

#include "api/handlers.hpp"
#include "api/handlers/models.hpp"
#include "base/time.hpp"
#include "domain/connection.hpp"
#include "domain/model.hpp"
#include "logging/log.hpp"
#include "service/type_analysis.hpp"
#include "store/models.hpp"

namespace cvx::api {

// The analysis request of a model: its id and tables, the source connection's settings and the
// destination's engine type as stored.
service::TypeAnalysisRequest typeAnalysisRequest(const domain::TransferModel& model, const domain::Connection& source,
                                                 const domain::Connection& dest);

namespace detail {

class TypeAnalysisRecord final : public TypeAnalysisHandler {
 public:
  TypeAnalysisRecord(std::shared_ptr<const service::TypeAnalysisService> service,
                     std::shared_ptr<store::ModelRepository> models, std::shared_ptr<ConnectionReader> connRepo,
                     logging::Logger logger, Duration limit);

  Response AnalyzeTypes(Request& r) override;

 private:
  std::shared_ptr<const service::TypeAnalysisService> service;
  std::shared_ptr<store::ModelRepository> models;
  std::shared_ptr<ConnectionReader> connRepo;
  logging::Logger logger;
  Duration limit_;
};

}  // namespace detail

// `limit` bounds one analysis (120 s by default).
std::shared_ptr<TypeAnalysisHandler> NewTypeAnalysisHandler(std::shared_ptr<const service::TypeAnalysisService> service,
                                                            std::shared_ptr<store::ModelRepository> models,
                                                            std::shared_ptr<ConnectionReader> connRepo,
                                                            logging::Logger logger,
                                                            Duration limit = std::chrono::seconds(120));

}  // namespace cvx::api
