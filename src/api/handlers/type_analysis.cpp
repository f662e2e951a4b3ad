// The type analysis of a model's source: on demand, and in the background after a model's creation.
#include "api/handlers/type_analysis.hpp"

#include <exception>
#include <thread>
#include <typeinfo>

#include "api/handlers/respond.hpp"
#include "base/context.hpp"

namespace cvx::api {

using json::Json;

namespace {

// Cancels the analysis's context when the scope ends, releasing its time limit.
struct ContextRelease {
  CancelFunc cancel;
  // Runs on a normal return, an error return and a throw alike, so no exit path has to call cancel
  // itself.
  ~ContextRelease() { cancel(); }
};

// The detached analysis after a model's creation: exactly one "completed" or "failed" follows the
// "running" already sent. It owns its share of everything it uses.
void runBackgroundAnalysis(std::shared_ptr<const service::TypeAnalysisService> svc,
                           std::shared_ptr<logging::Broadcaster> hub, logging::Logger log,
                           service::TypeAnalysisRequest req, Duration limit) {
  // Copied first because req is moved into Analyze, and the status messages still need the id
  // afterwards.
  const std::string modelID = req.ModelID;
  bool reported = false;
  auto report = [&](std::string_view status, const service::TypeAnalysisResult* result) {
    // Set before the broadcast, not after it. If sending "completed" throws, the catch blocks see
    // the flag and do not add a "failed" for the same run.
    reported = true;
    broadcastAnalysisStatus(hub, modelID, status, result);
  };
  // An exception that leaves a thread's function ends the whole process through std::terminate, so
  // both kinds of catch turn it into a log line and a status. An analysis that fails in the
  // ordinary way comes back as a Result and is only a warning.
  try {
    auto [ctx, cancel] = with_timeout(Context::background(), limit);
    ContextRelease release{cancel};
    auto result = svc->Analyze(ctx, std::move(req));
    if (!result) {
      log.Warn("background type analysis failed", "error", result.error().text(), logging::LocalOnly());
      report("failed", nullptr);
      return;
    }
    log.Info("background type analysis completed", "compatibility_pct", result->CompatibilityPercentage, "critical",
             result->CriticalCount, "warning", result->WarningCount);
    report("completed", &*result);
  } catch (const std::exception& e) {
    log.Error("background analysis panicked", "recover", std::string(e.what()));
    if (!reported) report("failed", nullptr);
  } catch (...) {
    log.Error("background analysis panicked", "recover", "unknown exception");
    if (!reported) report("failed", nullptr);
  }
}

}  // namespace

// The source gives the full driver configuration, so callers pass one read with GetForConnect. Of
// the destination only the type name is used, for which GetByID is enough.
service::TypeAnalysisRequest typeAnalysisRequest(const domain::TransferModel& model, const domain::Connection& source,
                                                 const domain::Connection& dest) {
  service::TypeAnalysisRequest req;
  req.ModelID = model.ID;
  req.Source = driver::ConfigFor(source);
  // Must come after ConfigFor, whose assignment replaces the whole configuration. The analysis
  // only needs to read the source.
  req.Source.ReadOnly = true;
  req.TargetSGBD = dest.SGBDType.str();
  // A model without a table list is analysed with an empty one.
  req.Tables = model.Tables.value_or(std::vector<domain::ModelTable>{});
  return req;
}

void broadcastAnalysisStatus(const std::shared_ptr<logging::Broadcaster>& hub, const std::string& modelID,
                             std::string_view status, const service::TypeAnalysisResult* result) {
  // Without a hub nobody is listening, and the analysis goes on without status messages.
  if (!hub) return;
  Json msg = Json::object();
  msg["type"] = "type_analysis_status";
  msg["model_id"] = modelID;
  msg["status"] = status;
  // "running" and "failed" pass no result, so their messages carry no counts; a client must not
  // expect those keys outside "completed".
  if (result) {
    msg["compatibility_percentage"] = result->CompatibilityPercentage;
    msg["critical_count"] = result->CriticalCount;
    msg["warning_count"] = result->WarningCount;
    msg["info_count"] = result->InfoCount;
  }
  hub->Broadcast(msg);
}

namespace detail {

// The lookups run on the caller's thread and only the analysis moves to its own. A failed lookup
// is logged and ends the attempt quietly: no "running" has been sent yet, so no closing status is
// owed.
void ModelRecord::maybeStartBackgroundAnalysis(const domain::TransferModel& model) {
  if (!connRepo || !typeAnalysisService) return;
  const Context bg = Context::background();
  auto source = connRepo->GetForConnect(bg, model.SourceConnectionID);
  if (!source) {
    logger.Warn("background analysis: failed to get source connection", "model_id", model.ID, "error",
                source.error().text(), logging::LocalOnly());
    return;
  }
  // Only HFSQL sources are analysed automatically. Testing this before the destination is read
  // spares other models the second lookup.
  if (source->SGBDType != domain::SGBDType::HFSQL) return;
  auto dest = connRepo->GetByID(bg, model.DestConnectionID);
  if (!dest) {
    logger.Warn("background analysis: failed to get destination connection", "model_id", model.ID, "error",
                dest.error().text(), logging::LocalOnly());
    return;
  }
  // Sent before the thread exists; sent after it, a quick analysis could announce "completed"
  // ahead of "running".
  broadcastAnalysisStatus(hub, model.ID, "running", nullptr);
  try {
    // std::thread copies its arguments, so the detached run refers neither to this record nor to
    // the model and may outlive both. Nothing joins it; the limit passed here is what bounds the
    // analysis.
    std::thread(runBackgroundAnalysis, typeAnalysisService, hub, logger.With("model_id", model.ID),
                typeAnalysisRequest(model, *source, *dest), options_.analysisLimit)
        .detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be started. "running" is already out, so
    // "failed" has to follow or clients would wait for an end that never comes.
    logger.Error("background analysis panicked", "model_id", model.ID, "recover", std::string(e.what()));
    broadcastAnalysisStatus(hub, model.ID, "failed", nullptr);
  }
}

// In each initializer the name in parentheses is the parameter, which hides the member of the same
// name.
TypeAnalysisRecord::TypeAnalysisRecord(std::shared_ptr<const service::TypeAnalysisService> service,
                                       std::shared_ptr<store::ModelRepository> models,
                                       std::shared_ptr<ConnectionReader> connRepo, logging::Logger logger,
                                       Duration limit)
    : service(std::move(service)),
      models(std::move(models)),
      connRepo(std::move(connRepo)),
      logger(std::move(logger)),
      limit_(limit) {}

// The on-demand form: it accepts any source type, runs within the request and answers with the
// full result, without status broadcasts.
Response TypeAnalysisRecord::AnalyzeTypes(Request& r) {
  std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  auto model = models->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    logger.Error("failed to get model for type analysis", "id", id, "error", model.error().text(),
                 logging::LocalOnly());
    return writeError(500, "failed to get model");
  }
  auto source = connRepo->GetForConnect(r.ctx, model->SourceConnectionID);
  if (!source) {
    // Each missing connection has its own 404 text, so the caller can tell which end of the model
    // is gone.
    if (isNotFound(source.error())) return writeError(404, "source connection not found");
    logger.Error("failed to get source connection for type analysis", "connection_id", model->SourceConnectionID,
                 "error", source.error().text(), logging::LocalOnly());
    return writeError(500, "failed to get source connection");
  }
  auto dest = connRepo->GetByID(r.ctx, model->DestConnectionID);
  if (!dest) {
    if (isNotFound(dest.error())) return writeError(404, "destination connection not found");
    logger.Error("failed to get destination connection for type analysis", "connection_id", model->DestConnectionID,
                 "error", dest.error().text(), logging::LocalOnly());
    return writeError(500, "failed to get destination connection");
  }

  // Derived from the request's context, so the analysis stops when the request is cancelled or the
  // limit passes, whichever is first. The limit starts here and does not include the lookups
  // above.
  auto [ctx, cancel] = with_timeout(r.ctx, limit_);
  ContextRelease release{cancel};
  auto result = service->Analyze(ctx, typeAnalysisRequest(*model, *source, *dest));
  if (!result) {
    // Only a timeout (504) and an unreachable source (422) pass their code and message to the
    // client. Other analysis errors fall through to the general 500, with their text kept in the
    // log.
    if (const auto* ae = cvx::as<service::AnalysisError>(result.error())) {
      if (ae->Code == service::AnalysisCode::AnalysisTimeout) return writeCodeMessage(504, ae->Code, ae->Message);
      if (ae->Code == service::AnalysisCode::SourceConnectionFailed)
        return writeCodeMessage(422, ae->Code, ae->Message);
    }
    logger.Error("type analysis failed", "model_id", id, "error", result.error().text(), logging::LocalOnly());
    return writeError(500, "type analysis failed");
  }
  return writeJSON(200, *result);
}

}  // namespace detail

// The limit applies to each request's analysis separately; it is not shared between them.
std::shared_ptr<TypeAnalysisHandler> NewTypeAnalysisHandler(std::shared_ptr<const service::TypeAnalysisService> service,
                                                            std::shared_ptr<store::ModelRepository> models,
                                                            std::shared_ptr<ConnectionReader> connRepo,
                                                            logging::Logger logger, Duration limit) {
  return std::make_shared<detail::TypeAnalysisRecord>(std::move(service), std::move(models), std::move(connRepo),
                                                      std::move(logger), limit);
}

}  // namespace cvx::api
