/*
 * Answers the job endpoints by joining the job store, the runner and several optional readers. A
 * job's detail starts from its stored row and gains rejected rows, findings and phases where a
 * reader is attached; an extra that cannot be read is logged and left out, and the request still
 * succeeds. Launching goes through the authorizer, while the runner is used here to cancel.
 * Cancelling follows the stored status: a pending job is changed in the store, a running one is
 * stopped through the runner and announced on the hub.
 */
#include "api/handlers/transfers.hpp"

#include <ctime>
#include <tuple>
#include <utility>

#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "domain/outcome.hpp"

namespace cvx::api {
namespace {

// Also bounds the work of ListJobs, which asks for one summary per job: a full list costs 1 + 50 =
// 51 calls.
constexpr int kRecentJobs = 50;

// This adapter and the three after it forward the call and hand back its result or error
// unchanged. Each shares ownership of its repository, which therefore lives as long as the
// adapter.
class storedSummaries final : public RejectedRowSummarizer {
 public:
  explicit storedSummaries(std::shared_ptr<store::RejectedRowRepository> repo) : repo_(std::move(repo)) {}
  Result<std::vector<domain::RejectedRowSummary>> Summaries(const Context& ctx, const std::string& jobID) override {
    return repo_->Summaries(ctx, jobID);
  }

 private:
  std::shared_ptr<store::RejectedRowRepository> repo_;
};

class storedFindings final : public FindingLister {
 public:
  explicit storedFindings(std::shared_ptr<store::FindingRepository> repo) : repo_(std::move(repo)) {}
  Result<std::vector<domain::JobFinding>> ListByJob(const Context& ctx, const std::string& jobID) override {
    return repo_->ListByJob(ctx, jobID);
  }

 private:
  std::shared_ptr<store::FindingRepository> repo_;
};

class storedPhases final : public PhaseLister {
 public:
  explicit storedPhases(std::shared_ptr<store::PhaseRepository> repo) : repo_(std::move(repo)) {}
  Result<std::map<std::string, domain::TablePhases>> ListByJob(const Context& ctx, const std::string& jobID) override {
    return repo_->ListByJob(ctx, jobID);
  }

 private:
  std::shared_ptr<store::PhaseRepository> repo_;
};

class storedLaunches final : public JobLaunchAuthorizer {
 public:
  explicit storedLaunches(std::shared_ptr<store::JobLaunchRepository> repo) : repo_(std::move(repo)) {}
  Result<domain::TransferJob> AuthorizeAndCreate(const Context& ctx, domain::JobLaunchRequest request) override {
    return repo_->AuthorizeAndCreate(ctx, std::move(request));
  }

 private:
  std::shared_ptr<store::JobLaunchRepository> repo_;
};

// The defaults are values StartJob refuses: a string left unset is empty and a version left unset
// is 0.
struct startJobRequest {
  std::string model_id;
  std::int64_t model_version = 0;
  std::string preflight_token;
  std::string plan_hash;
  std::string launch_request_id;

  // Binds the wire names to the members. The names are part of the API, and a new member needs its
  // own entry here.
  static constexpr auto JSONKeys() {
    return std::tuple{
        Key("model_id", &startJobRequest::model_id), Key("model_version", &startJobRequest::model_version),
        Key("preflight_token", &startJobRequest::preflight_token), Key("plan_hash", &startJobRequest::plan_hash),
        Key("launch_request_id", &startJobRequest::launch_request_id)};
  }
};

// Now, in the machine's local time, to the second, with its offset.
std::string localTimestamp() {
  // Rounds down to the whole second, so 10:15:30.900 becomes 10:15:30 and the text has no
  // fraction. The cast on the next line then loses nothing.
  Instant t = std::chrono::floor<std::chrono::seconds>(now());
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm local{};
  // Fills a buffer of this call, so concurrent requests do not share one as they would with
  // localtime. The offset comes back in tm_gmtoff as seconds east of UTC, 7200 for UTC+2.
  localtime_r(&secs, &local);
  return format_rfc3339(t, static_cast<int>(local.tm_gmtoff));
}

// The job as the store holds it once cancelled, when it cannot be read again.
domain::TransferJob cancelledCopy(domain::TransferJob job) {
  // Works on its own copy, so the job the caller read stays unchanged. The completion time is this
  // process's clock at the moment of the answer, not a value read from the store.
  job.Status = domain::JobStatus(domain::JobStatus::Cancelled);
  job.CompletedAt = now();
  return job;
}

}  // namespace

std::shared_ptr<RejectedRowSummarizer> StoredRejectedRowSummaries(std::shared_ptr<store::RejectedRowRepository> repo) {
  return std::make_shared<storedSummaries>(std::move(repo));
}
std::shared_ptr<FindingLister> StoredFindingLister(std::shared_ptr<store::FindingRepository> repo) {
  return std::make_shared<storedFindings>(std::move(repo));
}
std::shared_ptr<PhaseLister> StoredPhases(std::shared_ptr<store::PhaseRepository> repo) {
  return std::make_shared<storedPhases>(std::move(repo));
}
std::shared_ptr<JobLaunchAuthorizer> StoredJobLaunches(std::shared_ptr<store::JobLaunchRepository> repo) {
  return std::make_shared<storedLaunches>(std::move(repo));
}

// The collaborators not passed here start out empty, and ListJobs, StartJob and GetJob test for
// them before use. The runner and the hub may be null as well, since CancelJob checks both; the
// job and model repositories are used unchecked and must be present.
TransferHandlerRecord::TransferHandlerRecord(std::shared_ptr<store::JobRepository> jobs,
                                             std::shared_ptr<store::ModelRepository> models,
                                             std::shared_ptr<store::ConnectionRepository> connections,
                                             std::shared_ptr<jobs::JobRunner> runner,
                                             std::shared_ptr<logging::Broadcaster> hub, logging::Logger logger)
    : jobs_(std::move(jobs)),
      models_(std::move(models)),
      connections_(std::move(connections)),
      runner_(std::move(runner)),
      hub_(std::move(hub)),
      logger_(std::move(logger)) {}

// Like the setters after it, replaces whatever was set before and returns the record so that calls
// can be chained. The members are assigned without a lock, so a setter must not run beside a
// request.
TransferHandlerRecord& TransferHandlerRecord::WithDestinationRoutingService(
    std::shared_ptr<DestinationRoutingService> service) {
  routingService_ = std::move(service);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithFindings(std::shared_ptr<FindingLister> findings) {
  findings_ = std::move(findings);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithJobLaunchAuthorizer(std::shared_ptr<JobLaunchAuthorizer> authorizer) {
  launchAuthorizer_ = std::move(authorizer);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithPhases(std::shared_ptr<PhaseLister> phases) {
  phases_ = std::move(phases);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithRejectedRowSummaries(
    std::shared_ptr<RejectedRowSummarizer> summaries) {
  rejectedSummaries_ = std::move(summaries);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithRetryLaunchAuthorizer(
    std::shared_ptr<RetryLaunchAuthorizer> authorizer) {
  retryAuthorizer_ = std::move(authorizer);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithTargetDriverFactory(driver::Factory factory) {
  targetDriverFactory_ = std::move(factory);
  return *this;
}
TransferHandlerRecord& TransferHandlerRecord::WithTransferSchemaRepository(
    std::shared_ptr<domain::TransferSchemaRepository> repo) {
  transferSchemaRepo_ = std::move(repo);
  return *this;
}

Response TransferHandlerRecord::ListJobs(Request& r) {
  auto jobs = jobs_->ListRecent(r.ctx, kRecentJobs);
  if (!jobs) {
    logger_.Error("failed to list recent jobs", "error", jobs.error().text());
    return writeError(500, "failed to list jobs");
  }
  // The refused rows of each job, so that the list tells a run that left rows to handle; a job
  // whose summary cannot be read is listed without it.
  if (rejectedSummaries_) {
    for (domain::TransferJob& job : *jobs) {
      // One lookup per job; a failure affects that job alone and the loop goes on.
      auto s = rejectedSummaries_->Summaries(r.ctx, job.ID);
      if (s) {
        job.RejectedRowSummaries = std::move(*s);
      } else {
        logger_.Warn("failed to summarize rejected rows", "id", job.ID, logging::LocalOnly(), "error",
                     s.error().text());
      }
    }
  }
  return writeJSON(200, json::to_value(*jobs));
}

Response TransferHandlerRecord::StartJob(Request& r) {
  startJobRequest req;
  // A body that does not decode and one with empty values get the same stable code, so a client
  // handles both as an unusable preflight.
  if (auto d = decodeExactJSON(r, req); !d) {
    return writeStableError(400,
                            withDecodeDetail("request must contain exactly the launch authorization fields", d.error()),
                            "PREFLIGHT_TOKEN_INVALID");
  }
  // A field can be present and still empty, so the values are tested after decoding. Versions
  // count from 1 here: 0 and negative numbers are refused.
  if (req.model_id.empty() || req.preflight_token.empty() || req.plan_hash.empty() || req.launch_request_id.empty() ||
      req.model_version <= 0) {
    return writeStableError(400,
                            "model_id, model_version, preflight_token, plan_hash and launch_request_id are required",
                            "PREFLIGHT_TOKEN_INVALID");
  }
  // Without an authorizer the launch is refused; there is no fallback that would create a job
  // unchecked.
  if (!launchAuthorizer_) {
    return writeStableError(503, "atomic preflight authorization is unavailable",
                            "PREFLIGHT_AUTHORIZATION_UNAVAILABLE");
  }
  domain::JobLaunchRequest launch;
  launch.ModelID = req.model_id;
  launch.ModelVersion = req.model_version;
  launch.PreflightToken = req.preflight_token;
  launch.PlanHash = req.plan_hash;
  launch.LaunchRequestID = req.launch_request_id;
  // Authorization and creation are a single call, so this handler never holds an approval for a
  // job that does not exist yet.
  auto job = launchAuthorizer_->AuthorizeAndCreate(r.ctx, std::move(launch));
  if (!job) return writeJobLaunchError(job.error());
  // A success without an id would leave the client nothing to ask for later, so it is reported as
  // a failure.
  if (job->ID.empty()) {
    return writeStableError(500, "launch authorizer returned an empty job", "JOB_LAUNCH_FAILED");
  }
  // 202 and not 201: the job is accepted and recorded, but its run is still to come.
  return writeJSON(202, *job);
}

Response TransferHandlerRecord::GetJob(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "job id is required");
  auto read = jobs_->GetByID(r.ctx, id);
  if (!read) {
    if (isNotFound(read.error())) return writeError(404, "job not found");
    logger_.Error("failed to get job", "id", id, "error", read.error().text());
    return writeError(500, "failed to get job");
  }
  // Refers into the read result, so the additions below change the object that is finally written
  // out.
  domain::TransferJob& job = *read;

  // These flags remember a failed read, because afterwards an unread list looks the same as an
  // empty one. Phases need no flag, since the outcome is not derived from them.
  bool summariesFailed = false;
  bool findingsFailed = false;
  if (rejectedSummaries_) {
    auto s = rejectedSummaries_->Summaries(r.ctx, id);
    if (s) {
      job.RejectedRowSummaries = std::move(*s);
    } else {
      summariesFailed = true;
      logger_.Warn("failed to summarize rejected rows", "id", id, logging::LocalOnly(), "error", s.error().text());
    }
  }
  if (findings_) {
    auto f = findings_->ListByJob(r.ctx, id);
    if (f) {
      job.Findings = std::move(*f);
    } else {
      findingsFailed = true;
      logger_.Warn("failed to list job findings", "id", id, logging::LocalOnly(), "error", f.error().text());
    }
  }
  if (phases_) {
    auto p = phases_->ListByJob(r.ctx, id);
    if (p) {
      for (domain::JobTableResult& result : job.TableResults) {
        // Phases are matched by exact table name; a result without an entry keeps what it had.
        if (auto it = p->find(result.TableName); it != p->end()) result.Phases = it->second;
      }
      // Must follow the loop, so that the insights are computed from a job that already carries
      // its phases.
      job.Performance = domain::PerformanceInsights(job);
    } else {
      logger_.Warn("failed to list table phases", "id", id, logging::LocalOnly(), "error", p.error().text());
    }
  }
  // The outcome is derived only from complete inputs. If the summaries of a job with 3 refused
  // rows cannot be read, deriving would treat it as having none, so the outcome stays as it was
  // read. A reader that was not attached does not count as a failure.
  if (!summariesFailed && !findingsFailed) {
    job.Outcome =
        domain::DeriveOutcome(job.Status, job.TableResults, job.RejectedRowSummaries, job.Findings, job.Verifications);
  }
  return writeJSON(200, job);
}

Response TransferHandlerRecord::CancelJob(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "job id is required");
  auto read = jobs_->GetByID(r.ctx, id);
  if (!read) {
    if (isNotFound(read.error())) return writeError(404, "job not found");
    logger_.Error("failed to get job for cancel", "id", id, "error", read.error().text());
    return writeError(500, "failed to get job");
  }

  if (read->Status == domain::JobStatus::Pending) {
    // The job may leave the pending state between the read above and this call. The store then
    // reports false, which is a conflict for the caller and not an error to log.
    auto changed = jobs_->CancelPending(r.ctx, id);
    if (!changed) {
      logger_.Error("failed to cancel pending job", "id", id, "error", changed.error().text());
      return writeError(500, "failed to cancel job");
    }
    if (!*changed) return writeError(409, "job is no longer pending");
    auto again = jobs_->GetByID(r.ctx, id);
    // The cancellation has already happened, so a failed second read must not turn into an error;
    // the first copy, marked as cancelled, is sent instead.
    return writeJSON(200, again ? *again : cancelledCopy(*read));
  }

  if (read->Status == domain::JobStatus::Running) {
    // A missing runner is turned into an ordinary error, so it takes the same log line and 500 as
    // a failed cancellation. The explicit Result gives both arms of the conditional one type.
    auto cancelled = runner_ ? runner_->CancelJob(id) : Result<void>(fail("job runner unavailable"));
    if (!cancelled) {
      // The job ended between the read and the cancellation. That is a normal race, so it is
      // answered with 409 and not logged.
      if (is(cancelled.error(), jobs::ErrJobNoLongerRunning())) return writeError(409, "job is no longer running");
      logger_.Error("failed to cancel job", "id", id, "error", cancelled.error().text());
      return writeError(500, "failed to cancel job");
    }
    // Prefers the stored row, which shows whatever the run has recorded by now. As in the pending
    // case, a failed read falls back to the marked copy.
    domain::TransferJob job;
    if (auto again = jobs_->GetByID(r.ctx, id)) {
      job = std::move(*again);
    } else {
      logger_.Error("failed to re-read cancelled job", "id", id, "error", again.error().text());
      job = cancelledCopy(*read);
    }
    // Reached only after the runner accepted the cancellation, so listeners do not hear of one
    // that failed. The pending branch sends no such event.
    if (hub_) {
      json::Json event = json::Json::object();
      event["type"] = "log";
      event["level"] = "INFO";
      event["message"] = sprintf("Transfer job %s cancelled by user", id);
      event["timestamp"] = localTimestamp();
      event["fields"] = json::Json::object({{"job_id", id}});
      hub_->Broadcast(event);
    }
    return writeJSON(200, job);
  }

  // Any other status ends here. The 400 tells a job that was already in the wrong state from the
  // 409 of one that changed during the request.
  return writeError(400, "only pending or running jobs can be cancelled");
}

Response TransferHandlerRecord::ModelHistory(Request& r) {
  const std::string id = r.PathValue("id");
  if (id.empty()) return writeError(400, "model id is required");
  // Read only to tell an unknown model from one without jobs: the first gives 404, the second can
  // still be answered as a page. The model itself is not used further.
  auto model = models_->GetByID(r.ctx, id);
  if (!model) {
    if (isNotFound(model.error())) return writeError(404, "model not found");
    logger_.Error("failed to get model for history", "id", id, "error", model.error().text());
    return writeError(500, "failed to get model");
  }
  // The query parameter is pageSize while the answer calls it page_size; clients depend on both
  // spellings.
  const int page = queryParamInt(r, "page", 1);
  const int pageSize = queryParamInt(r, "pageSize", 20);
  auto jobs = jobs_->GetHistory(r.ctx, id, page, pageSize);
  if (!jobs) logger_.Error("failed to get history", "model_id", id, "error", jobs.error().text());
  // Runs even when the page could not be read, so both failures reach the log before the single
  // 500. The two reads are separate, so a job recorded between them can make the total differ from
  // the page.
  auto total = jobs_->CountHistory(r.ctx, id);
  if (!total) logger_.Error("failed to count history", "model_id", id, "error", total.error().text());
  if (!jobs || !total) return writeError(500, "failed to get history");

  json::Json body = json::Json::object();
  body["page"] = page;
  body["page_size"] = pageSize;
  // Counts the history and not this page: a total of 45 with a page size of 20 means three pages,
  // the last holding 5 jobs.
  body["total"] = *total;
  body["model_id"] = id;
  body["jobs"] = json::to_value(*jobs);
  return writeJSON(200, body);
}

Response TransferHandlerRecord::ClearHistory(Request& r) {
  // No model id or filter is passed; the store alone decides which jobs can be cleared.
  if (auto cleared = jobs_->DeleteClearableHistory(r.ctx); !cleared) {
    logger_.Error("failed to clear transfer history", "error", cleared.error().text());
    return writeError(500, cleared.error().text());
  }
  return writeJSON(200, Fields{{"status", "cleared"}});
}

// Returns the concrete record and not the interface, so the caller can still reach the With
// setters.
std::shared_ptr<TransferHandlerRecord> NewTransferHandler(std::shared_ptr<store::JobRepository> jobs,
                                                          std::shared_ptr<store::ModelRepository> models,
                                                          std::shared_ptr<store::ConnectionRepository> connections,
                                                          std::shared_ptr<jobs::JobRunner> runner,
                                                          std::shared_ptr<logging::Broadcaster> hub,
                                                          logging::Logger logger) {
  return std::make_shared<TransferHandlerRecord>(std::move(jobs), std::move(models), std::move(connections),
                                                 std::move(runner), std::move(hub), std::move(logger));
}

}  // namespace cvx::api
