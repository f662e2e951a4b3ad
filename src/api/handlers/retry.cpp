// Starting again from an existing job: a retry of its unfinished tables as a child job, a replay of its model
// from a fresh destination preflight, and a dry run that shows that preflight without launching anything.
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "api/handlers/respond.hpp"
#include "api/handlers/transfers.hpp"
#include "base/time.hpp"

namespace cvx::api {
namespace {

// Without a body, or with a key missing, the members stay empty; RetryFailed then refuses the
// empty retry_request_id itself.
struct retryFailedRequest {
  std::string retry_request_id;
  std::vector<std::string> table_names;
  std::vector<std::string> empty_tables;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("retry_request_id", &retryFailedRequest::retry_request_id),
                      Key("table_names", &retryFailedRequest::table_names),
                      Key("empty_tables", &retryFailedRequest::empty_tables)};
  }
};

// Whether the request declares a body: a Content-Length other than 0, or a body sent without one.
bool declaresBody(const Request& r) {
  const std::string length = r.headers.Get("Content-Length");
  // When present, Content-Length decides alone: "0" and "000" mean no body, "12" means one,
  // whatever r.body holds.
  if (!length.empty()) return length.find_first_not_of('0') != std::string::npos;
  return !r.headers.Get("Transfer-Encoding").empty() || !r.body.empty();
}

// ReplayJob answers 400 for a status not listed here, so a new end state has to be added before
// its jobs can be replayed.
bool replayable(const domain::JobStatus& status) {
  return status == domain::JobStatus::Completed || status == domain::JobStatus::Failed ||
         status == domain::JobStatus::Cancelled || status == domain::JobStatus::Partial ||
         status == domain::JobStatus::Interrupted;
}

// Job "42" at 1000 ns gives "replay:42:1000". The clock reading gives a later replay of the same
// job a new launch id, whereas a retry uses the id its client sent.
std::string replayLaunchID(const std::string& jobID) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
  return "replay:" + jobID + ":" + std::to_string(nanos);
}

// The preflight answer without its token, connection revision and model version.
json::Json dryRunResponse(const domain::TransferModel& model, const DestinationPreflightResult& preflight) {
  // Only named keys are copied out of the full answer, so a field added to the preflight stays
  // hidden until it is listed below.
  const json::Json full = preflight.to_json();
  json::Json j = json::Json::object();
  j["api_version"] = "v1";
  j["model_id"] = model.ID;
  j["model_name"] = model.Name;
  // at() throws on a missing key, so to_json must write each of these, even when its value is
  // empty.
  for (const char* key : {"destination", "actions", "collisions", "permissions", "warnings", "plan_hash", "expires_at"})
    j[key] = full.at(key);
  return j;
}

// Fits the store's repository to the interface that RetryFailed calls, sharing ownership so that
// the repository lives as long as the authorizer.
class storedRetries final : public RetryLaunchAuthorizer {
 public:
  explicit storedRetries(std::shared_ptr<store::RetryLaunchRepository> repo) : repo_(std::move(repo)) {}
  Result<domain::TransferJob> AuthorizeRetry(const Context& ctx, const domain::RetryLaunchRequest& request) override {
    return repo_->AuthorizeRetry(ctx, request);
  }

 private:
  std::shared_ptr<store::RetryLaunchRepository> repo_;
};

}  // namespace

// The result is non-null whatever repo is, and RetryFailed tests only the authorizer, so repo must
// not be null.
std::shared_ptr<RetryLaunchAuthorizer> StoredRetryLaunches(std::shared_ptr<store::RetryLaunchRepository> repo) {
  return std::make_shared<storedRetries>(std::move(repo));
}

Response TransferHandlerRecord::RetryJob(Request& r) { return RetryFailed(r); }

// Checks run from the request to the service: a malformed request gets its 400 even when no
// authorizer is set. The decision whether the retry may start is left wholly to AuthorizeRetry.
Response TransferHandlerRecord::RetryFailed(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "job id is required");
  retryFailedRequest req;
  // An empty body would fail in the decoder with a syntax error; skipping it lets the caller get
  // RETRY_REQUEST_ID_REQUIRED instead.
  if (declaresBody(r)) {
    if (auto d = decodeExactJSON(r, req); !d) return writeInvalidBody(d.error(), "invalid request body");
  }
  if (req.retry_request_id.empty()) {
    return writeStableError(400, "retry_request_id is required", "RETRY_REQUEST_ID_REQUIRED");
  }
  if (!retryAuthorizer_) {
    return writeStableError(503, "retry authorization unavailable", "RETRY_AUTHORIZATION_UNAVAILABLE");
  }
  domain::RetryLaunchRequest launch;
  launch.ParentJobID = id;
  launch.RetryRequestID = req.retry_request_id;
  launch.TableNames = req.table_names;
  launch.EmptyTables = req.empty_tables;
  auto child = retryAuthorizer_->AuthorizeRetry(r.ctx, launch);
  // An authorizer failure of whatever kind becomes this 409, with the error's own text shown to
  // the client.
  if (!child) return writeStableError(409, child.error().text(), "RETRY_UNSAFE");
  return writeJSON(202, *child);
}

// Loads the job, then its model, runs a preflight and launches with what that preflight returned.
// The model runs at its current version: if the job's snapshot says 3 and the model is now at 5,
// version 5 is checked and launched.
Response TransferHandlerRecord::ReplayJob(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "job id is required");
  auto job = jobs_->GetByID(r.ctx, id);
  if (!job) {
    // Only the unexpected failure is logged; its text stays in the log and the client gets a fixed
    // message.
    if (isNotFound(job.error())) return writeError(404, "job not found");
    logger_.Error("failed to get job for replay", "id", id, "error", job.error().text());
    return writeError(500, "failed to get job");
  }
  if (!replayable(job->Status)) return writeError(400, "seuls les jobs terminés peuvent être rejoués");
  if (!launchAuthorizer_) return writeStableError(503, "lanceur indisponible", "REPLAY_UNAVAILABLE");
  // The snapshot's presence is tested before its version is read. The version only has to be
  // positive here and is not passed on to the launch.
  if (!job->AuditSnapshot || job->AuditSnapshot->ModelVersion <= 0) {
    return writeError(400, "ce job ne contient pas les informations nécessaires pour être rejoué");
  }
  auto model = models_->GetByID(r.ctx, job->ModelID);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "le modèle associé n'existe plus");
    logger_.Error("failed to get model for replay", "model_id", job->ModelID, "error", model.error().text());
    return writeError(500, "failed to get model");
  }
  if (!routingService_) {
    return writeStableError(503, "service de pré-vol non disponible", "REPLAY_UNAVAILABLE");
  }
  auto preflight = routingService_->PreflightModel(r.ctx, model->ID, model->Version);
  if (!preflight) {
    logger_.Error("replay preflight failed", "model_id", model->ID, "error", preflight.error().text());
    return writeStableError(502, "le pré-vol a échoué: " + preflight.error().text(), "REPLAY_PREFLIGHT_FAILED");
  }
  // Version, token and plan hash must come from the same preflight round, since the launch is
  // authorized on them together. ParentJobID ties the new job to the one replayed.
  domain::JobLaunchRequest launch;
  launch.ModelID = model->ID;
  launch.ModelVersion = model->Version;
  launch.PreflightToken = preflight->PreflightToken;
  launch.PlanHash = preflight->PlanHash;
  launch.LaunchRequestID = replayLaunchID(job->ID);
  launch.ParentJobID = job->ID;
  auto created = launchAuthorizer_->AuthorizeAndCreate(r.ctx, std::move(launch));
  if (!created) {
    logger_.Error("replay launch failed", "model_id", model->ID, "error", created.error().text());
    return writeJobLaunchError(created.error());
  }
  return writeJSON(202, *created);
}

// Follows ReplayJob up to the preflight, but checks neither the job's status nor its snapshot and
// needs no launcher, so a job that is still running can be examined too.
Response TransferHandlerRecord::DryRunTransfer(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "job id is required");
  auto job = jobs_->GetByID(r.ctx, id);
  if (!job) {
    if (isNotFound(job.error())) return writeError(404, "job not found");
    logger_.Error("failed to get job for dry run", "id", id, "error", job.error().text());
    return writeError(500, "failed to get job");
  }
  auto model = models_->GetByID(r.ctx, job->ModelID);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "le modèle associé n'existe plus");
    logger_.Error("failed to get model for dry run", "model_id", job->ModelID, "error", model.error().text());
    return writeError(500, "failed to get model");
  }
  if (!routingService_) {
    return writeStableError(503, "service de pré-vol non disponible", "DRY_RUN_UNAVAILABLE");
  }
  auto preflight = routingService_->PreflightModel(r.ctx, model->ID, model->Version);
  if (!preflight) {
    logger_.Error("dry-run preflight failed", "model_id", model->ID, "error", preflight.error().text());
    return writeStableError(502, "le pré-vol a échoué: " + preflight.error().text(), "DRY_RUN_FAILED");
  }
  // Answers 200 where ReplayJob answers 202, because no job has been created.
  return writeJSON(200, dryRunResponse(*model, *preflight));
}

}  // namespace cvx::api
