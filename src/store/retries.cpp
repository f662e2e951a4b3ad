// The retry launch authorization.
#include "store/retries.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "assurance/plan.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "store/jobs.hpp"
#include "store/launches.hpp"

namespace cvx::store {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The family of the job: its root (following parent_job_id up) and every job below the root.
constexpr std::string_view kFamily =
    "WITH RECURSIVE up(id, parent) AS (\n"
    "  SELECT id, parent_job_id FROM transfer_jobs WHERE id=?\n"
    "  UNION SELECT j.id, j.parent_job_id FROM transfer_jobs j JOIN up ON j.id=up.parent),\n"
    "family(id) AS (\n"
    "  SELECT id FROM up WHERE parent IS NULL OR parent NOT IN (SELECT id FROM transfer_jobs)\n"
    "  UNION SELECT j.id FROM transfer_jobs j JOIN family ON j.parent_job_id=family.id)\n";

Result<std::string> hashDocument(const json::Json& doc) {
  auto text = CVX_TRY(json::canonical_dump(doc));
  return sha256_hex(text);
}

}  // namespace

Result<std::string> retryRequestFingerprint(const std::string& parentID, const std::vector<std::string>& sortedNames) {
  json::Json doc = json::Json::object();
  doc["version"] = 1;
  doc["parent"] = parentID;
  doc["tables"] = sortedNames.empty() ? json::Json(nullptr) : json::Json(sortedNames);
  return hashDocument(doc);
}

namespace {

// What the parent job row holds for a retry.
struct parentJob {
  std::string modelID, status, effectMarker, effectPhase;
  std::optional<std::string> resolved, planHash, checkpoint, auditJSON;
  std::optional<std::int64_t> sourceRevision, targetRevision;
};

// What the family already wrote, per table.
struct writtenRows {
  std::map<std::string, std::int64_t> rowsWritten;
  std::map<std::string, std::string> parentStatus;
  std::set<std::string> completedElsewhere;
};

// The retry as authorized: the tables it takes and the child's sealed plan and audit.
struct retryState {
  std::string parentID;
  std::vector<std::string> sortedNames;
  parentJob parent;
  assurance::DestinationPlan parentPlan;
  std::set<std::string> selection;
  std::vector<std::string> tableList;
  writtenRows written;
  std::vector<assurance::PlannedObject> kept;
  std::string childAudit;
  assurance::DestinationPlan child;
  std::string sealed;
  std::string safetyFingerprint;
  std::string checkpointText;
  std::string resumeFingerprint;
};

// The child already created for the same request, if any; the same request with another payload fails.
Result<std::optional<std::string>> existingChild(const Context& ctx, Lease& held, const retryState& st,
                                                 const std::string& retryRequestID) {
  std::string childID, checkpoint, payload;
  auto r = held.query_row(ctx,
                          "SELECT id, COALESCE(execution_checkpoint_json, '{}'), "
                          "COALESCE(retry_payload_fingerprint, '') FROM transfer_jobs "
                          "WHERE parent_job_id=? AND retry_request_id=? LIMIT 1",
                          {sql::Value(st.parentID), sql::Value(retryRequestID)})
               .scan(&childID, &checkpoint, &payload);
  if (!r) {
    if (is(r.error(), sql::ErrNoRows())) return std::optional<std::string>();
    return fail(r.error());
  }
  auto want = CVX_TRY(retryRequestFingerprint(st.parentID, st.sortedNames));
  auto doc = json::parse(checkpoint);
  bool same = false;
  if (doc && doc->is_object()) {
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string safety = text("retry_safety_fingerprint");
    same = text("retry_request_fingerprint") == want && !safety.empty() && safety == payload;
  }
  if (!same) return fail("retry launch: replay payload mismatch");
  return std::optional<std::string>(childID);
}

Result<void> checkFamilyIdle(const Context& ctx, Lease& held, const std::string& parentID) {
  std::int64_t busy = 0;
  auto r = held.query_row(ctx,
                          std::string(kFamily) +
                              "SELECT COUNT(*) FROM transfer_jobs j JOIN family f ON f.id=j.id "
                              "WHERE j.id<>? AND j.status IN ('pending','running')",
                          {sql::Value(parentID), sql::Value(parentID)})
               .scan(&busy);
  if (!r && !is(r.error(), sql::ErrNoRows())) return fail(r.error());
  if (busy > 0) return fail("retry launch: a retry is already in progress");
  return {};
}

// Reads the parent and checks that it may be retried; its sealed plan goes into the state.
Result<void> readParent(const Context& ctx, Lease& held, retryState& st) {
  parentJob& p = st.parent;
  auto r = held.query_row(ctx,
                          "SELECT model_id, status, resolved_destination_json, destination_plan_hash, "
                          "source_connection_revision, target_connection_revision, COALESCE(effect_marker, ''), "
                          "effect_phase, execution_checkpoint_json, audit_snapshot_json FROM transfer_jobs WHERE id=?",
                          {sql::Value(st.parentID)})
               .scan(&p.modelID, &p.status, &p.resolved, &p.planHash, &p.sourceRevision, &p.targetRevision,
                     &p.effectMarker, &p.effectPhase, &p.checkpoint, &p.auditJSON);
  if (!r) return fail(errorf("retry launch: parent: %w", r.error()));
  if (p.status != "failed" && p.status != "partial") {
    return fail("retry launch: parent must be terminal failed or partial");
  }
  if (!p.resolved || blank(*p.resolved) || !p.planHash || blank(*p.planHash) || !p.sourceRevision ||
      !p.targetRevision) {
    return fail(
        "retry launch: this transfer predates the destination plan format and cannot be retried; start a new "
        "transfer from the model");
  }
  if (!p.effectMarker.empty() || p.effectPhase != "none") {
    return fail("retry launch: parent has uncertain effects and requires reconciliation");
  }
  auto snapshot = assurance::DecodeExecutionSnapshot(*p.resolved, *p.planHash);
  if (!snapshot) return fail(errorf("retry launch: invalid parent snapshot: %w", snapshot.error()));
  st.parentPlan = std::move(snapshot->Plan);
  return {};
}

// The tables asked for, or every table of the parent's plan when none is named.
void selectTables(retryState& st) {
  if (!st.sortedNames.empty()) {
    st.selection.insert(st.sortedNames.begin(), st.sortedNames.end());
    st.tableList = st.sortedNames;
    return;
  }
  if (st.parentPlan.Objects) {
    for (const auto& o : *st.parentPlan.Objects) st.selection.insert(o.Name);
  }
  st.tableList.assign(st.selection.begin(), st.selection.end());
}

Result<writtenRows> readWrittenRows(const Context& ctx, Lease& held, const std::string& parentID) {
  writtenRows w;
  {
    // In rowid order, so that the last row read for a table is one answer.
    auto rows = CVX_TRY(
        held.query(ctx, "SELECT table_name,status,rows_written FROM job_table_results WHERE job_id=? ORDER BY rowid",
                   {sql::Value(parentID)}));
    while (rows.next()) {
      std::string table, st;
      std::optional<std::int64_t> written;
      CVX_TRY(rows.scan(&table, &st, &written));
      w.rowsWritten[table] += written.value_or(0);
      w.parentStatus[table] = st;
    }
    CVX_TRY(rows.err());
  }
  auto rows = CVX_TRY(held.query(ctx,
                                 std::string(kFamily) +
                                     "SELECT r.table_name, r.status, r.rows_written FROM job_table_results r "
                                     "JOIN family f ON f.id=r.job_id WHERE r.job_id<>? ORDER BY r.rowid",
                                 {sql::Value(parentID), sql::Value(parentID)}));
  while (rows.next()) {
    std::string table, st;
    std::optional<std::int64_t> written;
    CVX_TRY(rows.scan(&table, &st, &written));
    w.rowsWritten[table] += written.value_or(0);
    if (st == "completed") w.completedElsewhere.insert(table);
  }
  CVX_TRY(rows.err());
  return w;
}

// Keeps the selected objects whose retry writes no row twice: a table with rows written is retried only when
// the parent's plan replaces it; with no table named, the tables completed in the family are left out.
Result<void> keepSafeObjects(retryState& st) {
  std::vector<std::string> duplicates;
  const assurance::DestinationPlan& plan = st.parentPlan;
  if (plan.Objects) {
    for (const auto& o : *plan.Objects) {
      if (!st.selection.contains(o.Name)) continue;
      if (st.sortedNames.empty() &&
          (st.written.parentStatus[o.Name] == "completed" || st.written.completedElsewhere.contains(o.Name))) {
        st.selection.erase(o.Name);
        continue;
      }
      std::int64_t total = st.written.rowsWritten[o.Name];
      if (total > 0) {
        bool replaced = false;
        if (o.Mode.str() == "replace" && plan.Actions) {
          for (const auto& a : *plan.Actions) replaced |= a.Kind.str() == "REPLACE_TABLE" && a.Object == o.Name;
        }
        if (!replaced) {
          duplicates.push_back(cvx::sprintf("%s (%d ligne(s))", o.Name, total));
          continue;
        }
      }
      st.kept.push_back(o);
    }
  }
  if (!duplicates.empty()) {
    return fail(cvx::sprintf(
        "retry launch: des lignes sont déjà écrites dans la destination pour %s ; relancer ces tables créerait des "
        "doublons. Videz-les dans la destination ou relancez-les en mode « Remplacer », ou reprenez uniquement les "
        "tables sans ligne écrite",
        cvx::join(duplicates, ", ")));
  }
  if (st.selection.empty()) return fail("retry launch: aucune table à reprendre, toutes ont déjà été transférées");
  if (st.selection.size() != st.kept.size()) return fail("retry launch: selection is not bound to parent snapshot");
  return {};
}

// The parent's sealed audit snapshot restricted to the selection.
Result<void> restrictAudit(retryState& st) {
  const auto& auditJSON = st.parent.auditJSON;
  auto parsed = auditJSON ? json::parse(*auditJSON) : fail("no audit snapshot");
  auto audit = parsed ? domain::TransferAuditSnapshot::from_json(*parsed) : fail(parsed.error());
  if (!audit || audit->ModelVersion < 1) return fail("retry launch: invalid sealed parent model snapshot");
  std::vector<domain::TransferAuditTable> tables;
  if (audit->Tables) {
    for (const auto& t : *audit->Tables) {
      if (st.selection.contains(t.TableName)) tables.push_back(t);
    }
  }
  if (tables.size() != st.selection.size()) {
    return fail("retry launch: parent model snapshot does not cover retry selection");
  }
  audit->Tables = std::move(tables);
  st.childAudit = json::dump(audit->to_json());
  return {};
}

// The child's plan restricted to the selection, sealed, with the fingerprints that bind the request.
Result<void> sealChildPlan(retryState& st) {
  assurance::DestinationPlan& child = st.child;
  child = st.parentPlan;
  child.Objects = st.kept;
  auto inSelection = [&](const std::string& object) { return object.empty() || st.selection.contains(object); };
  if (child.Actions) std::erase_if(*child.Actions, [&](const auto& a) { return !inSelection(a.Object); });
  if (child.Permissions) std::erase_if(*child.Permissions, [&](const auto& p) { return !inSelection(p.Object); });
  child.Hash = CVX_TRY(assurance::CanonicalDestinationPlanHash(child));
  st.sealed = CVX_TRY(assurance::MarshalExecutionSnapshot(child));

  std::string requestFingerprint = CVX_TRY(retryRequestFingerprint(st.parentID, st.sortedNames));
  json::Json safety = json::Json::object();
  safety["version"] = 1;
  safety["parent_plan_hash"] = *st.parent.planHash;
  std::vector<std::string> sortedTables = st.tableList;
  std::sort(sortedTables.begin(), sortedTables.end());
  safety["tables"] = sortedTables;
  safety["checkpoint"] = st.parent.checkpoint.value_or("");
  json::Json rows = json::Json::object(), states = json::Json::object();
  for (const auto& [table, n] : st.written.rowsWritten) rows[table] = n;
  for (const auto& [table, state] : st.written.parentStatus) states[table] = state;
  safety["rows"] = rows;
  safety["states"] = states;
  safety["decision"] = "zero_effect_or_reset_planned";
  st.safetyFingerprint = CVX_TRY(hashDocument(safety));
  st.resumeFingerprint = resumeFingerprint(child.Hash, child.ModelID, child.ModelVersion);
  json::Json checkpointDoc = json::Json::object();
  checkpointDoc["retry_request_fingerprint"] = requestFingerprint;
  checkpointDoc["retry_safety_fingerprint"] = st.safetyFingerprint;
  st.checkpointText = CVX_TRY(json::canonical_dump(checkpointDoc));
  return {};
}

Result<void> insertChild(const Context& ctx, Lease& held, const retryState& st, const std::string& childID,
                         const std::string& retryRequestID, Instant at) {
  const parentJob& p = st.parent;
  // The start trigger needs a launch request id unique over all jobs: the child's own id makes one.
  CVX_TRY(
      held.exec(ctx,
                "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, parent_job_id, audit_snapshot_json, "
                "resolved_destination_json, destination_plan_hash, resume_fingerprint, source_connection_revision, "
                "target_connection_revision, launcher_contract_version, runner_contract_version, effect_phase, "
                "retry_request_id, retry_payload_fingerprint, execution_checkpoint_json, launch_request_id) "
                "VALUES (?, ?, 'pending', 'manual', ?, ?, ?, ?, ?, ?, ?, ?, 0, 'none', ?, ?, ?, ?)",
                {sql::Value(childID), sql::Value(p.modelID), sql::Value(st.parentID), sql::Value(st.childAudit),
                 sql::Value(st.sealed), sql::Value(st.child.Hash), sql::Value(st.resumeFingerprint),
                 sql::Value(*p.sourceRevision), sql::Value(*p.targetRevision), sql::Value(kJobContractVersion),
                 sql::Value(retryRequestID), sql::Value(st.safetyFingerprint), sql::Value(st.checkpointText),
                 sql::Value("retry:" + childID)}));
  CVX_TRY(held.exec(ctx, "INSERT INTO job_dispatch_outbox(job_id,state,attempts,updated_at) VALUES (?,'pending',0,?)",
                    {sql::Value(childID), sql::Value(formatSQLiteTime(at))}));
  return {};
}

Result<domain::TransferJob> childJob(const retryState& st, const std::string& childID) {
  domain::TransferJob job;
  job.ID = childID;
  job.ModelID = st.parent.modelID;
  job.ParentJobID = st.parentID;
  job.Status = domain::JobStatus("pending");
  job.TriggeredBy = domain::TriggeredBy("manual");
  domain::JobExecutionSnapshot snap;
  snap.ResolvedDestination = CVX_TRY(json::parse(st.sealed));
  snap.DestinationPlanHash = st.child.Hash;
  snap.ResumeFingerprint = st.resumeFingerprint;
  snap.SourceConnectionRevision = *st.parent.sourceRevision;
  snap.TargetConnectionRevision = *st.parent.targetRevision;
  snap.LauncherContractVersion = kJobContractVersion;
  job.ExecutionSnapshot = std::move(snap);
  return job;
}

}  // namespace

Result<domain::TransferJob> RetryLaunchRepository::AuthorizeRetry(const Context& ctx,
                                                                  const domain::RetryLaunchRequest& request) {
  if (!store_ || blank(request.ParentJobID) || blank(request.RetryRequestID)) {
    return fail("retry launch: parent and retry_request_id are required");
  }
  std::vector<std::string> sorted = request.TableNames;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (blank(sorted[i]) || (i > 0 && sorted[i] == sorted[i - 1])) return fail("retry launch: invalid table selection");
  }
  auto held = CVX_TRY(store_->lease(ctx));
  CVX_TRY(held.exec(ctx, "BEGIN IMMEDIATE"));
  auto result = authorizeRetry(ctx, held, request, std::move(sorted));
  if (!result || !result->committed) {
    // Rolled back whatever the caller's context says; the first error is the one reported.
    (void)held.exec(Context::background(), "ROLLBACK");
  }
  if (!result) return fail(result.error());
  return std::move(result->job);
}

Result<RetryLaunchRepository::authorized> RetryLaunchRepository::authorizeRetry(
    const Context& ctx, Lease& held, const domain::RetryLaunchRequest& request, std::vector<std::string> sortedNames) {
  retryState st{.parentID = request.ParentJobID, .sortedNames = std::move(sortedNames)};
  if (auto childID = CVX_TRY(existingChild(ctx, held, st, request.RetryRequestID))) {
    CVX_TRY(held.exec(ctx, "COMMIT"));
    return authorized{.job = readMinimalJob(ctx, held, *childID), .committed = true};
  }
  CVX_TRY(checkFamilyIdle(ctx, held, st.parentID));
  CVX_TRY(readParent(ctx, held, st));
  selectTables(st);
  st.written = CVX_TRY(readWrittenRows(ctx, held, st.parentID));
  CVX_TRY(keepSafeObjects(st));
  CVX_TRY(restrictAudit(st));
  CVX_TRY(sealChildPlan(st));
  const std::string childID = generateID();
  CVX_TRY(insertChild(ctx, held, st, childID, request.RetryRequestID, now_()));
  CVX_TRY(held.exec(ctx, "COMMIT"));
  return authorized{.job = childJob(st, childID), .committed = true};
}

}  // namespace cvx::store
