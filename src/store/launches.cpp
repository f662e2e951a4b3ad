// The dispatch outbox and the schedule occurrences of the launch ledger.
#include "store/launches.hpp"

#include "assurance/plan.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "store/models.hpp"

namespace cvx::store {

// The text leaves out the code: a launch error with the message "commit authorized job" and a
// cause reads "commit authorized job: " followed by the cause's own text.
std::string JobLaunchError::text() const { return Cause ? Message + ": " + Cause->text() : Message; }

Error jobLaunchError(std::string code, std::string message, std::optional<Error> cause) {
  return Error::typed(JobLaunchError{std::move(code), std::move(message), std::move(cause)});
}

namespace {

// Codes that more than one refusal shares. A code with a single use, such as PREFLIGHT_EXPIRED or
// MODEL_NOT_FOUND, stands as a literal where it is raised.
constexpr const char* kUnavailable = "PREFLIGHT_AUTHORIZATION_UNAVAILABLE";
constexpr const char* kTokenInvalid = "PREFLIGHT_TOKEN_INVALID";
constexpr const char* kAlreadyConsumed = "PREFLIGHT_ALREADY_CONSUMED";
constexpr const char* kPlanStale = "PREFLIGHT_PLAN_STALE";
constexpr const char* kLaunchFailed = "JOB_LAUNCH_FAILED";

// For a store or encoding step that failed with an error of its own. A refusal decided here has no
// cause and goes to jobLaunchError directly.
Error launchFailed(std::string message, const Error& cause) {
  return jobLaunchError(kLaunchFailed, std::move(message), cause);
}

// Empty text counts as blank, because the search then finds nothing and answers npos. " \n" is
// blank too, while " [" is not: its first other character is at position 1.
bool asciiBlank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The audit snapshot of the model as launched, read on the held connection.
Result<domain::TransferAuditSnapshot> buildLaunchAuditSnapshot(const Context& ctx, Lease& held,
                                                               const std::string& modelName, std::int64_t modelVersion,
                                                               std::int64_t maxConcurrency, std::int64_t batchSize,
                                                               const assurance::DestinationPlan& plan,
                                                               const std::optional<std::string>& activeSchemaID,
                                                               const std::optional<std::string>& foreignKeysJSON) {
  domain::TransferAuditSnapshot snap;
  snap.ModelName = modelName;
  snap.ModelVersion = modelVersion;
  snap.MaxConcurrency = maxConcurrency;
  snap.BatchSize = batchSize;
  // The list is engaged even when it stays empty, so the push_back calls and the empty() test
  // below can dereference it.
  snap.Tables = std::vector<domain::TransferAuditTable>{};
  const std::string& modelID = plan.ModelID;
  if (activeSchemaID && !activeSchemaID->empty()) {
    snap.ActiveSchemaID = *activeSchemaID;
    std::string updatedAt;
    // The query asks for the model id as well, so a schema that exists but belongs to another
    // model counts as unavailable and stops the launch. The revision time is sealed with the id
    // because the schema can be edited later under the same id.
    auto r = held.query_row(ctx, "SELECT updated_at FROM transfer_schemas WHERE id=? AND model_id=?",
                            {sql::Value(*activeSchemaID), sql::Value(modelID)})
                 .scan(&updatedAt);
    if (!r && is(r.error(), sql::ErrNoRows())) {
      return fail(cvx::sprintf("active transfer schema %q is unavailable for model %q", *activeSchemaID, modelID));
    }
    if (!r) return fail(errorf("read active transfer schema revision: %w", r.error()));
    snap.ActiveSchemaUpdatedAt = CVX_TRY(parseSQLiteTime(updatedAt));
  }
  // NULL, empty or blank text leaves ForeignKeys unset; text that is present but does not decode
  // fails the launch instead of sealing a snapshot without its keys.
  if (foreignKeysJSON && !asciiBlank(*foreignKeysJSON)) {
    auto decoded = unmarshalModelForeignKeys(*foreignKeysJSON);
    if (!decoded) return fail(errorf("decode model foreign keys: %w", decoded.error()));
    snap.ForeignKeys = std::move(*decoded);
  }
  auto rows = CVX_TRY(held.query(
      ctx, "SELECT table_name, create_table, preserve_indexes FROM model_tables WHERE model_id=? ORDER BY sort_order",
      {sql::Value(modelID)}));
  while (rows.next()) {
    std::string name;
    std::int64_t create = 0, preserve = 0;
    CVX_TRY(rows.scan(&name, &create, &preserve));
    snap.Tables->push_back({.TableName = name, .CreateTable = create == 1, .PreserveIndexes = preserve == 1});
  }
  // An iteration that broke off must not pass for the end of the rows, or a shortened table list
  // would be sealed, or the fallback below taken by mistake.
  CVX_TRY(rows.err());
  // A model without table rows takes its tables from the objects of the plan, with both flags on.
  // If the plan has no objects either, the list is sealed empty.
  if (snap.Tables->empty() && plan.Objects) {
    for (const auto& o : *plan.Objects)
      snap.Tables->push_back({.TableName = o.Name, .CreateTable = true, .PreserveIndexes = true});
  }
  return snap;
}

}  // namespace

// Reads just what a repeated launch has to answer, on the connection the caller already holds. The
// parent job, results and history fields stay at their defaults. A job id without a row is an
// error here, since the callers pass an id that a committed launch recorded.
Result<domain::TransferJob> readMinimalJob(const Context& ctx, Lease& held, const std::string& jobID) {
  domain::TransferJob job;
  std::string status, trigger;
  std::optional<std::string> resolved, planHash, fingerprint;
  std::optional<std::int64_t> source, target, launcher;
  auto r = held.query_row(ctx,
                          "SELECT id,model_id,status,triggered_by,resolved_destination_json,destination_plan_hash,"
                          "resume_fingerprint,source_connection_revision,target_connection_revision,"
                          "launcher_contract_version FROM transfer_jobs WHERE id=?",
                          {sql::Value(jobID)})
               .scan(&job.ID, &job.ModelID, &status, &trigger, &resolved, &planHash, &fingerprint, &source, &target,
                     &launcher);
  if (!r) return fail(launchFailed("read consumed job", r.error()));
  job.Status = domain::JobStatus(status);
  job.TriggeredBy = domain::TriggeredBy(trigger);
  domain::JobExecutionSnapshot snap;
  if (resolved) {
    auto j = json::parse(*resolved);
    if (!j) return fail(launchFailed("read consumed job", j.error()));
    snap.ResolvedDestination = std::move(*j);
  }
  // These columns may be NULL, which becomes empty text or 0 in the snapshot, so the caller cannot
  // tell a missing value from a stored empty one.
  snap.DestinationPlanHash = planHash.value_or("");
  snap.ResumeFingerprint = fingerprint.value_or("");
  snap.SourceConnectionRevision = source.value_or(0);
  snap.TargetConnectionRevision = target.value_or(0);
  snap.LauncherContractVersion = launcher.value_or(0);
  job.ExecutionSnapshot = std::move(snap);
  return job;
}

namespace {

// The stored preflight authorization the token names.
struct preflightAuthorization {
  // expiresAt stays as stored text until checkNotExpired parses it, so a damaged value is reported
  // there as such. The two consumed fields are NULL until createJob sets both in one UPDATE.
  std::string planHash, modelID, expiresAt, planJSON;
  std::int64_t modelVersion = 0, sourceRevision = 0, targetRevision = 0;
  std::optional<std::string> consumedRequest, consumedJob;
};

// The model as it stands now.
struct currentModel {
  // The revisions come from the two connection rows, not from the model row, so editing a
  // connection makes an authorization stale even when the model version has not moved.
  std::int64_t version = 0, sourceRevision = 0, targetRevision = 0, maxConcurrency = 0, batchSize = 0;
  std::string name;
  std::optional<std::string> activeSchemaID, foreignKeysJSON;
};

// The launch as authorized, filled step by step.
struct launchState {
  // The order of filling matters: auth comes before model and plan, which are checked against it,
  // and plan before the audit snapshot, which takes the model id and the fallback tables from it.
  std::string digest;
  preflightAuthorization auth;
  currentModel model;
  assurance::DestinationPlan plan;
  // The same snapshot in two forms: this text goes into the job row, and the parsed value into the
  // job that is returned to the caller.
  std::string sealed;
  json::Json sealedJSON;
  std::string auditJSON;
  std::string fingerprint;
};

// The job a committed scheduled occurrence already launched for this request, if any.
Result<std::optional<std::string>> replayedOccurrence(const Context& ctx, Lease& held,
                                                      const domain::JobLaunchRequest& request) {
  // With only one half of the schedule binding there is nothing to look up. The launch then goes
  // on until createJob refuses the incomplete pair.
  if (request.ScheduleID.empty() || !request.OccurrenceUTC) return std::optional<std::string>();
  std::optional<std::string> jobID;
  // The occurrence time is matched as text, which works because createJob writes it with the same
  // formatSQLiteTime. The launch request id has to match too, so the same occurrence under another
  // request is not taken for a replay.
  auto r = held.query_row(ctx,
                          "SELECT job_id FROM schedule_occurrences WHERE schedule_id=? AND occurrence_utc=? AND "
                          "launch_request_id=? AND state='committed'",
                          {sql::Value(request.ScheduleID), sql::Value(formatSQLiteTime(*request.OccurrenceUTC)),
                           sql::Value(request.LaunchRequestID)})
               .scan(&jobID);
  // The caller tests whether there is a value, not whether it is empty. A committed row with a
  // NULL job_id therefore still counts as a replay, with an empty id.
  if (r) return std::optional<std::string>(jobID.value_or(""));
  if (!is(r.error(), sql::ErrNoRows())) return fail(launchFailed("inspect scheduled occurrence replay", r.error()));
  return std::optional<std::string>();
}

// The scheduler's own authorization, checked and stored as a preflight the launch then consumes.
Result<void> persistInternalAuthorization(const Context& ctx, Lease& held, const domain::JobLaunchRequest& request,
                                          const std::string& digest) {
  const auto& a = request.InternalAuthorization;
  if (!a) return {};
  // The digest must be that of the token in this same request, and the plan and model must be the
  // requested ones. Only the order of issue and expiry is tested here; whether the authorization
  // has expired by now is left to checkNotExpired, as for any other preflight.
  bool valid = a->TokenDigest == digest && a->PlanHash == request.PlanHash && a->ModelID == request.ModelID &&
               a->ModelVersion == request.ModelVersion && a->SourceConnectionRevision >= 1 &&
               a->TargetConnectionRevision >= 1 && a->IssuedAt != Instant{} && a->ExpiresAt > a->IssuedAt &&
               a->PlanJSON.has_value();
  if (!valid) return fail(jobLaunchError(kTokenInvalid, "internal scheduler authorization is invalid"));
  // Stored unconsumed, so that readAuthorization finds it and the scheduler's launch passes the
  // same checks as one with a preflight token. A refusal further on rolls the row back with the
  // rest of the transaction.
  auto r = held.exec(ctx,
                     "INSERT INTO destination_preflights(token_digest,plan_hash,model_id,model_version,"
                     "source_connection_revision,target_connection_revision,issued_at,expires_at,plan_json,"
                     "consumed_request_id,consumed_job_id) VALUES (?,?,?,?,?,?,?,?,?,NULL,NULL)",
                     {sql::Value(a->TokenDigest), sql::Value(a->PlanHash), sql::Value(a->ModelID),
                      sql::Value(a->ModelVersion), sql::Value(a->SourceConnectionRevision),
                      sql::Value(a->TargetConnectionRevision), sql::Value(formatSQLiteTime(a->IssuedAt)),
                      sql::Value(formatSQLiteTime(a->ExpiresAt)), sql::Value(json::dump(*a->PlanJSON))});
  if (!r) return fail(jobLaunchError(kUnavailable, "persist internal scheduler authorization", r.error()));
  return {};
}

// The job this launch request already created, if any; the same request with other bindings fails.
Result<std::optional<std::string>> replayedLaunch(const Context& ctx, Lease& held,
                                                  const domain::JobLaunchRequest& request, const std::string& digest) {
  std::string jobID, jobModel, authDigest, authPlanHash;
  std::optional<std::string> jobPlanHash;
  std::optional<std::int64_t> jobSource, jobTarget;
  std::int64_t authVersion = 0, authSource = 0, authTarget = 0;
  // The join runs through consumed_job_id, so a job is found only together with the authorization
  // it used up, and both sides can be compared with the request.
  auto r = held.query_row(ctx,
                          "SELECT j.id, j.model_id, j.destination_plan_hash, j.source_connection_revision, "
                          "j.target_connection_revision, p.token_digest, p.plan_hash, p.model_version, "
                          "p.source_connection_revision, p.target_connection_revision "
                          "FROM transfer_jobs j JOIN destination_preflights p ON p.consumed_job_id=j.id "
                          "WHERE j.launch_request_id=?",
                          {sql::Value(request.LaunchRequestID)})
               .scan(&jobID, &jobModel, &jobPlanHash, &jobSource, &jobTarget, &authDigest, &authPlanHash, &authVersion,
                     &authSource, &authTarget);
  if (!r) {
    if (is(r.error(), sql::ErrNoRows())) return std::optional<std::string>();
    return fail(launchFailed("inspect launch replay", r.error()));
  }
  // The job's plan hash and revisions are optional, and an empty optional never equals a value, so
  // a job row with NULL in one of them is refused. All bindings must agree: the same request id
  // with another token, plan or model version does not get the earlier job.
  if (jobModel == request.ModelID && authVersion == request.ModelVersion && jobPlanHash == request.PlanHash &&
      authPlanHash == request.PlanHash && authDigest == digest && jobSource == authSource && jobTarget == authTarget) {
    return std::optional<std::string>(jobID);
  }
  return fail(jobLaunchError(kAlreadyConsumed, "launch replay bindings differ from the committed authorization"));
}

// Looked up by digest, so the token itself never reaches the query. An unknown digest is the
// caller's error (token invalid); any other failure says the store could not answer (unavailable).
Result<preflightAuthorization> readAuthorization(const Context& ctx, Lease& held, const std::string& digest) {
  preflightAuthorization a;
  auto r = held.query_row(ctx,
                          "SELECT plan_hash, model_id, model_version, source_connection_revision, "
                          "target_connection_revision, expires_at, plan_json, consumed_request_id, consumed_job_id "
                          "FROM destination_preflights WHERE token_digest=?",
                          {sql::Value(digest)})
               .scan(&a.planHash, &a.modelID, &a.modelVersion, &a.sourceRevision, &a.targetRevision, &a.expiresAt,
                     &a.planJSON, &a.consumedRequest, &a.consumedJob);
  if (!r && is(r.error(), sql::ErrNoRows())) return fail(jobLaunchError(kTokenInvalid, "preflight token is invalid"));
  if (!r) return fail(jobLaunchError(kUnavailable, "read preflight authorization", r.error()));
  return a;
}

// The expiry instant itself is already too late: with an expiry of 12:00:00, a launch at 12:00:00
// is refused and one at 11:59:59 passes. The UPDATE in createJob uses the same strict comparison.
Result<void> checkNotExpired(const preflightAuthorization& a, Instant now) {
  auto expiry = parse_rfc3339(a.expiresAt);
  if (!expiry) return fail(jobLaunchError(kUnavailable, "invalid stored expiry", expiry.error()));
  if (!(now < *expiry)) return fail(jobLaunchError("PREFLIGHT_EXPIRED", "preflight authorization expired"));
  return {};
}

// The model now, which must still be the version and connection revisions the authorization was issued for.
Result<currentModel> readCurrentModel(const Context& ctx, Lease& held, const domain::JobLaunchRequest& request,
                                      const preflightAuthorization& a) {
  currentModel m;
  // These are inner joins, so a model whose source or target connection row is gone gives no row
  // and is answered as MODEL_NOT_FOUND.
  auto r = held.query_row(ctx,
                          "SELECT m.version, source.revision, target.revision, m.name, m.max_concurrency, "
                          "m.batch_size, m.active_schema_id, m.foreign_keys_json "
                          "FROM transfer_models m JOIN connections source ON source.id=m.source_connection_id "
                          "JOIN connections target ON target.id=m.dest_connection_id WHERE m.id=?",
                          {sql::Value(request.ModelID)})
               .scan(&m.version, &m.sourceRevision, &m.targetRevision, &m.name, &m.maxConcurrency, &m.batchSize,
                     &m.activeSchemaID, &m.foreignKeysJSON);
  if (!r && is(r.error(), sql::ErrNoRows())) return fail(jobLaunchError("MODEL_NOT_FOUND", "model not found"));
  if (!r) return fail(launchFailed("read model version", r.error()));
  // Any difference is stale, a lower number as well as a higher one. The surrounding write
  // transaction keeps the compared values from changing before the job is committed.
  if (m.version != request.ModelVersion) return fail(jobLaunchError(kPlanStale, "model version changed"));
  if (m.sourceRevision != a.sourceRevision || m.targetRevision != a.targetRevision) {
    return fail(jobLaunchError(kPlanStale, "connection revision changed"));
  }
  return m;
}

// The stored plan, checked against the request and sealed for the job.
Result<void> sealPlan(const domain::JobLaunchRequest& request, launchState& st) {
  // The columns of the authorization were already compared with the request; this compares what
  // the plan document itself says. Without it, a plan that disagrees with its own row could be
  // sealed into the job.
  auto plan = assurance::DecodeDestinationPlan(st.auth.planJSON);
  if (!plan || plan->Hash != request.PlanHash || plan->ModelID != request.ModelID ||
      plan->ModelVersion != request.ModelVersion || plan->SourceConnectionRevision != st.auth.sourceRevision ||
      plan->TargetConnectionRevision != st.auth.targetRevision) {
    return fail(jobLaunchError(kPlanStale, "stored plan is invalid or stale"));
  }
  // Sealing happens before anything is consumed or inserted, and the sealed text is parsed back at
  // once, so text that is not valid JSON never reaches the job row.
  auto sealed = assurance::MarshalExecutionSnapshot(*plan);
  if (!sealed) return fail(jobLaunchError(kPlanStale, "stored plan is invalid or stale", sealed.error()));
  auto sealedJSON = json::parse(*sealed);
  if (!sealedJSON) return fail(jobLaunchError(kPlanStale, "stored plan is invalid or stale", sealedJSON.error()));
  st.plan = std::move(*plan);
  st.sealed = std::move(*sealed);
  st.sealedJSON = std::move(*sealedJSON);
  return {};
}

Result<void> sealAudit(const Context& ctx, Lease& held, launchState& st) {
  const currentModel& m = st.model;
  auto audit = buildLaunchAuditSnapshot(ctx, held, m.name, m.version, m.maxConcurrency, m.batchSize, st.plan,
                                        m.activeSchemaID, m.foreignKeysJSON);
  if (!audit) return fail(launchFailed("seal model execution snapshot", audit.error()));
  // An exception from building or dumping the JSON becomes an error result here, so that it takes
  // the normal way back through the ROLLBACK in AuthorizeAndCreate instead of unwinding past it.
  try {
    st.auditJSON = json::dump(audit->to_json());
  } catch (const std::exception& e) {
    return fail(launchFailed("encode model execution snapshot", Error(e.what())));
  }
  return {};
}

// Consumes the authorization and writes the job, its outbox row and its scheduled occurrence.
Result<void> createJob(const Context& ctx, Lease& held, const domain::JobLaunchRequest& request, const launchState& st,
                       const std::string& jobID, Instant now) {
  const std::string nowText = formatSQLiteTime(now);
  // Claims the authorization before the job exists. The WHERE clause repeats the unconsumed and
  // unexpired conditions, so one authorization can make at most one job even if an earlier check
  // was out of step. Times are compared through julianday because the stored texts do not sort as
  // times.
  auto consumed =
      held.exec(ctx,
                "UPDATE destination_preflights SET consumed_request_id=?, consumed_job_id=? "
                "WHERE token_digest=? AND consumed_request_id IS NULL AND consumed_job_id IS NULL AND "
                "julianday(expires_at)>julianday(?)",
                {sql::Value(request.LaunchRequestID), sql::Value(jobID), sql::Value(st.digest), sql::Value(nowText)});
  if (!consumed) return fail(launchFailed("consume preflight authorization", consumed.error()));
  if (consumed->rows_affected != 1) {
    return fail(jobLaunchError(kAlreadyConsumed, "preflight authorization changed concurrently"));
  }

  // launch_request_id is what replayedLaunch searches for later, and launcher_contract_version is
  // what claimCompatibleDispatch joins on. The runner version starts at 0 and the effect phase at
  // 'none', as no runner has claimed the job yet. A launch without a parent stores NULL, not empty
  // text.
  auto inserted =
      held.exec(ctx,
                "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, parent_job_id, audit_snapshot_json, "
                "resolved_destination_json, destination_plan_hash, resume_fingerprint, source_connection_revision, "
                "target_connection_revision, launcher_contract_version, runner_contract_version, effect_phase, "
                "launch_request_id) VALUES (?, ?, 'pending', ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 'none', ?)",
                {sql::Value(jobID), sql::Value(request.ModelID), sql::Value(request.TriggeredBy.str()),
                 request.ParentJobID.empty() ? sql::Value(nullptr) : sql::Value(request.ParentJobID),
                 sql::Value(st.auditJSON), sql::Value(st.sealed), sql::Value(request.PlanHash),
                 sql::Value(st.fingerprint), sql::Value(st.auth.sourceRevision), sql::Value(st.auth.targetRevision),
                 sql::Value(kJobContractVersion), sql::Value(request.LaunchRequestID)});
  if (!inserted) return fail(launchFailed("create authorized job", inserted.error()));

  // Written in the job's own transaction, so a committed launch cannot leave a job that no
  // dispatcher would find, nor a dispatch row without its job. updated_at sets the job's place in
  // the queue.
  auto queued =
      held.exec(ctx, "INSERT INTO job_dispatch_outbox(job_id,state,attempts,updated_at) VALUES (?,'pending',0,?)",
                {sql::Value(jobID), sql::Value(nowText)});
  if (!queued) return fail(launchFailed("create dispatch outbox", queued.error()));

  // Both sides are true when neither half is given and false when both are, so they differ only
  // for half a binding. A schedule id without a time gives false != true and fails; the rows
  // inserted above go with the rollback.
  if (request.ScheduleID.empty() != !request.OccurrenceUTC.has_value()) {
    return fail(jobLaunchError(kLaunchFailed, "scheduled occurrence binding is incomplete"));
  }
  if (!request.ScheduleID.empty()) {
    auto r = held.exec(ctx,
                       "INSERT INTO schedule_occurrences(schedule_id,occurrence_utc,launch_request_id,plan_hash,job_id,"
                       "state) VALUES (?,?,?,?,?,'committed')",
                       {sql::Value(request.ScheduleID), sql::Value(formatSQLiteTime(*request.OccurrenceUTC)),
                        sql::Value(request.LaunchRequestID), sql::Value(request.PlanHash), sql::Value(jobID)});
    if (!r) return fail(launchFailed("create scheduled occurrence", r.error()));
  }
  return {};
}

// Built from the launch state without reading the row back. It moves the sealed JSON out of the
// state, so it must be the last use of it; AuthorizeAndCreate's inner step calls it only after the
// COMMIT.
domain::TransferJob launchedJob(const domain::JobLaunchRequest& request, launchState& st, const std::string& jobID) {
  domain::TransferJob job;
  job.ID = jobID;
  job.ModelID = request.ModelID;
  job.Status = domain::JobStatus("pending");
  job.TriggeredBy = request.TriggeredBy;
  job.ParentJobID = request.ParentJobID;
  domain::JobExecutionSnapshot snap;
  snap.ResolvedDestination = std::move(st.sealedJSON);
  snap.DestinationPlanHash = request.PlanHash;
  snap.ResumeFingerprint = st.fingerprint;
  snap.SourceConnectionRevision = st.auth.sourceRevision;
  snap.TargetConnectionRevision = st.auth.targetRevision;
  snap.LauncherContractVersion = kJobContractVersion;
  job.ExecutionSnapshot = std::move(snap);
  return job;
}

}  // namespace

// Owns the connection and the transaction, while authorizeAndCreate does the steps inside it. The
// request is taken by value because an empty trigger is replaced by "manual" before the steps see
// it.
Result<domain::TransferJob> JobLaunchRepository::AuthorizeAndCreate(const Context& ctx,
                                                                    domain::JobLaunchRequest request) {
  if (!store_) return fail(jobLaunchError(kUnavailable, "authorization store unavailable"));
  if (request.ModelID.empty() || request.PreflightToken.empty() || request.PlanHash.empty() ||
      request.LaunchRequestID.empty() || request.ModelVersion <= 0) {
    return fail(jobLaunchError(kTokenInvalid, "launch authorization fields are required"));
  }
  if (request.TriggeredBy.str().empty()) request.TriggeredBy = domain::TriggeredBy("manual");
  if (request.TriggeredBy.str() != "manual" && request.TriggeredBy.str() != "scheduler") {
    return fail(jobLaunchError(kLaunchFailed, "invalid launch trigger"));
  }
  auto held = store_->lease(ctx);
  if (!held) return fail(jobLaunchError(kUnavailable, "acquire authorization connection", held.error()));
  // IMMEDIATE takes the write lock before the first read. Other writers are kept out until the
  // end, so the authorization, model version and connection revisions that were checked are still
  // true when the job is inserted.
  if (auto r = held->exec(ctx, "BEGIN IMMEDIATE"); !r) {
    return fail(jobLaunchError(kUnavailable, "begin launch transaction", r.error()));
  }
  auto result = authorizeAndCreate(ctx, *held, request);
  // A successful answer can be uncommitted too: the job of an already consumed authorization is
  // only read, and its transaction must still be ended before the connection goes back to the
  // store.
  if (!result || !result->committed) {
    // Rolled back whatever the caller's context says; the first error is the one reported.
    (void)held->exec(Context::background(), "ROLLBACK");
  }
  if (!result) return fail(result.error());
  // The job is itself a result: if a replay was committed but reading its job failed, that error
  // comes out here, and no ROLLBACK was tried because the transaction had already ended.
  return std::move(result->job);
}

// Replays are looked for before the expiry and staleness checks, so a caller that repeats a launch
// whose answer it lost still gets its job after the authorization has expired or the model has
// changed.
Result<JobLaunchRepository::launched> JobLaunchRepository::authorizeAndCreate(const Context& ctx, Lease& held,
                                                                              const domain::JobLaunchRequest& request) {
  auto commitReplay = [&](const std::string& jobID) -> Result<launched> {
    CVX_TRY(held.exec(ctx, "COMMIT"));
    return launched{.job = readMinimalJob(ctx, held, jobID), .committed = true};
  };
  launchState st{.digest = sha256_hex(request.PreflightToken)};

  // Must come before the scheduler's authorization is stored, so that repeating a committed
  // occurrence does not insert another preflight row.
  if (auto jobID = CVX_TRY(replayedOccurrence(ctx, held, request))) return commitReplay(*jobID);
  CVX_TRY(persistInternalAuthorization(ctx, held, request, st.digest));
  if (auto jobID = CVX_TRY(replayedLaunch(ctx, held, request, st.digest))) return commitReplay(*jobID);

  st.auth = CVX_TRY(readAuthorization(ctx, held, st.digest));
  // Tested before consumption, so a token presented with the wrong model, version or plan is
  // answered as invalid, whether or not it has been used.
  if (st.auth.modelID != request.ModelID || st.auth.modelVersion != request.ModelVersion ||
      st.auth.planHash != request.PlanHash) {
    return fail(jobLaunchError(kTokenInvalid, "preflight bindings do not match request"));
  }
  // The usual repeat was already answered by replayedLaunch through its join. This is reached with
  // the same request id when that join found no job, for instance because the job row was deleted,
  // and the read then answers with an error.
  if (st.auth.consumedRequest) {
    if (*st.auth.consumedRequest != request.LaunchRequestID) {
      return fail(jobLaunchError(kAlreadyConsumed, "preflight authorization already consumed"));
    }
    // Consumed by this very request: the job it made, read inside the transaction that is then rolled back.
    return launched{.job = readMinimalJob(ctx, held, st.auth.consumedJob.value_or(""))};
  }
  // Read once, after the write lock was obtained, so time spent waiting for the lock counts
  // against the expiry. The expiry check, the guard of the consuming UPDATE and the queue time all
  // use this one instant.
  const Instant now = now_();
  CVX_TRY(checkNotExpired(st.auth, now));
  st.model = CVX_TRY(readCurrentModel(ctx, held, request, st.auth));
  CVX_TRY(sealPlan(request, st));
  st.fingerprint = resumeFingerprint(request.PlanHash, request.ModelID, request.ModelVersion);
  CVX_TRY(sealAudit(ctx, held, st));

  const std::string jobID = generateID();
  CVX_TRY(createJob(ctx, held, request, st, jobID, now));
  // A failed COMMIT returns an error, which makes the caller send the ROLLBACK; the new job id is
  // not handed out.
  if (auto r = held.exec(ctx, "COMMIT"); !r) return fail(launchFailed("commit authorized job", r.error()));
  return launched{.job = launchedJob(request, st, jobID), .committed = true};
}

// With contract version 14 this gives "desktop-contract-14-". The closing dash keeps versions
// apart: without it, the prefix of version 1 would also match owners of version 14.
std::string DispatcherOwnerPrefix() { return cvx::sprintf("desktop-contract-%d-", kJobContractVersion); }

Result<std::string> JobLaunchRepository::ClaimDispatch(const Context& ctx, const std::string& owner, Instant now,
                                                       Duration lease) {
  if (owner.empty() || lease <= Duration::zero()) return fail("dispatch outbox: invalid claim");
  Instant leaseEnd = now + lease;
  std::string prefix = DispatcherOwnerPrefix();
  // The owner's name decides the rules: a dispatcher of this contract version sees only jobs
  // launched under that version, while any other owner takes whatever row is pending or has run
  // out.
  if (owner.starts_with(prefix)) return claimCompatibleDispatch(ctx, owner, prefix, now, leaseEnd);

  std::string nowText = formatSQLiteTime(now);
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: select: %w", held.error()));
  std::string jobID;
  // Oldest first as times: RFC 3339 texts with trimmed fractions do not sort as times within one second.
  auto r = held->query_row(ctx,
                           "SELECT job_id FROM job_dispatch_outbox\n"
                           "WHERE state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?))\n"
                           "ORDER BY julianday(updated_at), job_id LIMIT 1",
                           {sql::Value(nowText)})
               .scan(&jobID);
  if (!r && is(r.error(), sql::ErrNoRows())) return std::string();
  if (!r) return fail(errorf("dispatch outbox: select: %w", r.error()));
  // The select and this UPDATE are separate statements, so another process may claim the row in
  // between. The WHERE clause therefore repeats the whole condition.
  auto changed = held->exec(
      ctx,
      "UPDATE job_dispatch_outbox SET state='leased', lease_owner=?, lease_until=?, attempts=attempts+1, updated_at=?\n"
      "WHERE job_id=? AND (state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?)))",
      {sql::Value(owner), sql::Value(formatSQLiteTime(leaseEnd)), sql::Value(nowText), sql::Value(jobID),
       sql::Value(nowText)});
  if (!changed) return fail(errorf("dispatch outbox: claim: %w", changed.error()));
  // A lost race gives the same empty id as an empty queue, not an error; the caller can simply ask
  // again later.
  if (changed->rows_affected != 1) return std::string();
  return jobID;
}

Result<std::string> JobLaunchRepository::claimCompatibleDispatch(const Context& ctx, const std::string& owner,
                                                                 const std::string& prefix, Instant now,
                                                                 Instant leaseEnd) {
  std::string nowText = formatSQLiteTime(now);
  std::string pattern = prefix + "%";
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: select compatible: %w", held.error()));
  std::string jobID;
  // Besides pending and expired rows, this takes over a lease that is still running when its owner
  // lacks this version's prefix, since such an owner is not a dispatcher of this contract. A live
  // lease under the prefix is left alone. The IS NULL test is needed because NULL NOT LIKE gives
  // NULL, which WHERE treats as no match.
  auto r =
      held->query_row(ctx,
                      "SELECT outbox.job_id FROM job_dispatch_outbox outbox\n"
                      "JOIN transfer_jobs j ON j.id=outbox.job_id AND j.launcher_contract_version=?\n"
                      "WHERE outbox.state='pending'\n"
                      "  OR (outbox.state='leased' AND julianday(outbox.lease_until)<=julianday(?))\n"
                      "  OR (outbox.state='leased' AND (outbox.lease_owner IS NULL OR outbox.lease_owner NOT LIKE ?))\n"
                      "ORDER BY julianday(outbox.updated_at), outbox.job_id LIMIT 1",
                      {sql::Value(kJobContractVersion), sql::Value(nowText), sql::Value(pattern)})
          .scan(&jobID);
  if (!r && is(r.error(), sql::ErrNoRows())) return std::string();
  if (!r) return fail(errorf("dispatch outbox: select compatible: %w", r.error()));
  // Repeats the contract version and all three lease conditions against the row as it is now, for
  // the same race as in ClaimDispatch. attempts grows with each successful claim, and updated_at
  // moves to the claim time, which is also its sort key if the lease runs out.
  auto changed = held->exec(
      ctx,
      "UPDATE job_dispatch_outbox SET state='leased', lease_owner=?, lease_until=?, attempts=attempts+1, updated_at=?\n"
      "WHERE job_id=?\n"
      "  AND EXISTS (SELECT 1 FROM transfer_jobs WHERE id=? AND launcher_contract_version=?)\n"
      "  AND (state='pending' OR (state='leased' AND julianday(lease_until)<=julianday(?))\n"
      "       OR (state='leased' AND (lease_owner IS NULL OR lease_owner NOT LIKE ?)))",
      {sql::Value(owner), sql::Value(formatSQLiteTime(leaseEnd)), sql::Value(nowText), sql::Value(jobID),
       sql::Value(jobID), sql::Value(kJobContractVersion), sql::Value(nowText), sql::Value(pattern)});
  if (!changed) return fail(errorf("dispatch outbox: claim compatible: %w", changed.error()));
  if (changed->rows_affected != 1) return std::string();
  return jobID;
}

Result<void> JobLaunchRepository::CompleteDispatch(const Context& ctx, const std::string& jobID,
                                                   const std::string& owner, Instant now) {
  auto held = store_->lease(ctx);
  if (!held) return fail(errorf("dispatch outbox: complete: %w", held.error()));
  // The end of the lease is not tested: a late owner can still complete as long as nobody has
  // taken the row over. Once another owner holds it, or it is already dispatched, no row changes
  // and the answer is "lease lost", so a second call by the same owner fails too.
  auto changed = held->exec(ctx,
                            "UPDATE job_dispatch_outbox SET state='dispatched', lease_owner=NULL, lease_until=NULL, "
                            "updated_at=? WHERE job_id=? AND state='leased' AND lease_owner=?",
                            {sql::Value(formatSQLiteTime(now)), sql::Value(jobID), sql::Value(owner)});
  if (!changed) return fail(errorf("dispatch outbox: complete: %w", changed.error()));
  if (changed->rows_affected != 1) return fail("dispatch outbox: lease lost");
  return {};
}

// Asks whether the occurrence was launched under any request id, unlike replayedOccurrence, which
// also wants the id to match.
Result<ScheduledOccurrence> JobLaunchRepository::FindScheduledOccurrence(const Context& ctx,
                                                                         const std::string& scheduleID,
                                                                         Instant occurrence) {
  if (!store_ || scheduleID.empty()) return fail("scheduled occurrence: repository unavailable");
  std::optional<std::string> jobID;
  std::int64_t jobExists = 0;
  {
    // The inner block gives the connection back before GetByID goes to the same store. The left
    // join keeps the occurrence row when its job is gone, and jobExists is then 0.
    auto held = store_->lease(ctx);
    if (!held) return fail(errorf("scheduled occurrence: lookup: %w", held.error()));
    auto r = held->query_row(ctx,
                             "SELECT o.job_id, j.id IS NOT NULL FROM schedule_occurrences o\n"
                             "LEFT JOIN transfer_jobs j ON j.id=o.job_id\n"
                             "WHERE o.schedule_id=? AND o.occurrence_utc=? AND o.state='committed'",
                             {sql::Value(scheduleID), sql::Value(formatSQLiteTime(occurrence))})
                 .scan(&jobID, &jobExists);
    if (!r && is(r.error(), sql::ErrNoRows())) return ScheduledOccurrence{};
    if (!r) return fail(errorf("scheduled occurrence: lookup: %w", r.error()));
  }
  // A committed occurrence whose job was deleted since still counts as launched.
  if (!jobID || jobExists == 0) return ScheduledOccurrence{.Found = true, .Job = std::nullopt};
  // Reads the full job, with results and tables, where a replayed launch gets only the minimal
  // one. The two reads are not one transaction, so a job deleted between them is noticed here and
  // not by the join.
  auto job = JobRepository(store_).GetByID(ctx, *jobID);
  if (!job) return fail(errorf("scheduled occurrence: committed job: %w", job.error()));
  return ScheduledOccurrence{.Found = true, .Job = std::move(*job)};
}

}  // namespace cvx::store
