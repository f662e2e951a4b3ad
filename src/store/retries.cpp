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
  bool committed = false;
  auto result = authorizeRetry(ctx, held, request, sorted, committed);
  if (!committed) {
    // Rolled back whatever the caller's context says; the first error is the one reported.
    (void)held.exec(Context::background(), "ROLLBACK");
  }
  return result;
}

Result<domain::TransferJob> RetryLaunchRepository::authorizeRetry(const Context& ctx, Lease& held,
                                                                  const domain::RetryLaunchRequest& request,
                                                                  const std::vector<std::string>& sortedNames,
                                                                  bool& committed) {
  const std::string& parentID = request.ParentJobID;
  {
    std::string childID, checkpoint, payload;
    auto r = held.query_row(ctx,
                            "SELECT id, COALESCE(execution_checkpoint_json, '{}'), "
                            "COALESCE(retry_payload_fingerprint, '') FROM transfer_jobs "
                            "WHERE parent_job_id=? AND retry_request_id=? LIMIT 1",
                            {sql::Value(parentID), sql::Value(request.RetryRequestID)})
                 .scan(&childID, &checkpoint, &payload);
    if (r) {
      auto want = CVX_TRY(retryRequestFingerprint(parentID, sortedNames));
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
      CVX_TRY(held.exec(ctx, "COMMIT"));
      committed = true;
      return readMinimalJob(ctx, held, childID);
    }
    if (!is(r.error(), sql::ErrNoRows())) return fail(r.error());
  }

  {
    std::int64_t busy = 0;
    auto r = held.query_row(ctx,
                            std::string(kFamily) +
                                "SELECT COUNT(*) FROM transfer_jobs j JOIN family f ON f.id=j.id "
                                "WHERE j.id<>? AND j.status IN ('pending','running')",
                            {sql::Value(parentID), sql::Value(parentID)})
                 .scan(&busy);
    if (!r && !is(r.error(), sql::ErrNoRows())) return fail(r.error());
    if (busy > 0) return fail("retry launch: a retry is already in progress");
  }

  std::string modelID, status, effectMarker, effectPhase;
  std::optional<std::string> resolved, planHash, checkpoint, auditJSON;
  std::optional<std::int64_t> sourceRevision, targetRevision;
  {
    auto r =
        held.query_row(ctx,
                       "SELECT model_id, status, resolved_destination_json, destination_plan_hash, "
                       "source_connection_revision, target_connection_revision, COALESCE(effect_marker, ''), "
                       "effect_phase, execution_checkpoint_json, audit_snapshot_json FROM transfer_jobs WHERE id=?",
                       {sql::Value(parentID)})
            .scan(&modelID, &status, &resolved, &planHash, &sourceRevision, &targetRevision, &effectMarker,
                  &effectPhase, &checkpoint, &auditJSON);
    if (!r) return fail(errorf("retry launch: parent: %w", r.error()));
  }
  if (status != "failed" && status != "partial") return fail("retry launch: parent must be terminal failed or partial");
  if (!resolved || blank(*resolved) || !planHash || blank(*planHash) || !sourceRevision || !targetRevision) {
    return fail(
        "retry launch: this transfer predates the destination plan format and cannot be retried; start a new "
        "transfer from the model");
  }
  if (!effectMarker.empty() || effectPhase != "none") {
    return fail("retry launch: parent has uncertain effects and requires reconciliation");
  }
  auto snapshot = assurance::DecodeExecutionSnapshot(*resolved, *planHash);
  if (!snapshot) return fail(errorf("retry launch: invalid parent snapshot: %w", snapshot.error()));
  const assurance::DestinationPlan& parentPlan = snapshot->Plan;

  std::set<std::string> selection;
  std::vector<std::string> tableList;
  if (!sortedNames.empty()) {
    selection.insert(sortedNames.begin(), sortedNames.end());
    tableList = sortedNames;
  } else {
    if (parentPlan.Objects) {
      for (const auto& o : *parentPlan.Objects) selection.insert(o.Name);
    }
    tableList.assign(selection.begin(), selection.end());
  }

  std::map<std::string, std::int64_t> rowsWritten;
  std::map<std::string, std::string> parentStatus;
  std::set<std::string> completedElsewhere;
  {
    // In rowid order, so that the last row read for a table is one answer.
    auto rows = CVX_TRY(
        held.query(ctx, "SELECT table_name,status,rows_written FROM job_table_results WHERE job_id=? ORDER BY rowid",
                   {sql::Value(parentID)}));
    while (rows.next()) {
      std::string table, st;
      std::optional<std::int64_t> written;
      CVX_TRY(rows.scan(&table, &st, &written));
      rowsWritten[table] += written.value_or(0);
      parentStatus[table] = st;
    }
    CVX_TRY(rows.err());
  }
  {
    auto rows = CVX_TRY(held.query(ctx,
                                   std::string(kFamily) +
                                       "SELECT r.table_name, r.status, r.rows_written FROM job_table_results r "
                                       "JOIN family f ON f.id=r.job_id WHERE r.job_id<>? ORDER BY r.rowid",
                                   {sql::Value(parentID), sql::Value(parentID)}));
    while (rows.next()) {
      std::string table, st;
      std::optional<std::int64_t> written;
      CVX_TRY(rows.scan(&table, &st, &written));
      rowsWritten[table] += written.value_or(0);
      if (st == "completed") completedElsewhere.insert(table);
    }
    CVX_TRY(rows.err());
  }

  std::vector<assurance::PlannedObject> kept;
  std::vector<std::string> duplicates;
  if (parentPlan.Objects) {
    for (const auto& o : *parentPlan.Objects) {
      if (!selection.contains(o.Name)) continue;
      if (sortedNames.empty() && (parentStatus[o.Name] == "completed" || completedElsewhere.contains(o.Name))) {
        selection.erase(o.Name);
        continue;
      }
      std::int64_t total = rowsWritten[o.Name];
      if (total > 0) {
        bool replaced = false;
        if (o.Mode.str() == "replace" && parentPlan.Actions) {
          for (const auto& a : *parentPlan.Actions) replaced |= a.Kind.str() == "REPLACE_TABLE" && a.Object == o.Name;
        }
        if (!replaced) {
          duplicates.push_back(cvx::sprintf("%s (%d ligne(s))", o.Name, total));
          continue;
        }
      }
      kept.push_back(o);
    }
  }
  if (!duplicates.empty()) {
    std::string list;
    for (const auto& d : duplicates) list += (list.empty() ? "" : ", ") + d;
    return fail(cvx::sprintf(
        "retry launch: des lignes sont déjà écrites dans la destination pour %s ; relancer ces tables créerait des "
        "doublons. Videz-les dans la destination ou relancez-les en mode « Remplacer », ou reprenez uniquement les "
        "tables sans ligne écrite",
        list));
  }
  if (selection.empty()) return fail("retry launch: aucune table à reprendre, toutes ont déjà été transférées");
  if (selection.size() != kept.size()) return fail("retry launch: selection is not bound to parent snapshot");

  std::string childAudit;
  {
    auto parsed = auditJSON ? json::parse(*auditJSON) : fail("no audit snapshot");
    auto audit = parsed ? domain::TransferAuditSnapshot::from_json(*parsed) : fail(parsed.error());
    if (!audit || audit->ModelVersion < 1) return fail("retry launch: invalid sealed parent model snapshot");
    std::vector<domain::TransferAuditTable> tables;
    if (audit->Tables) {
      for (const auto& t : *audit->Tables) {
        if (selection.contains(t.TableName)) tables.push_back(t);
      }
    }
    if (tables.size() != selection.size()) {
      return fail("retry launch: parent model snapshot does not cover retry selection");
    }
    audit->Tables = std::move(tables);
    childAudit = json::dump(audit->to_json());
  }

  assurance::DestinationPlan child = parentPlan;
  child.Objects = kept;
  auto inSelection = [&](const std::string& object) { return object.empty() || selection.contains(object); };
  if (child.Actions) std::erase_if(*child.Actions, [&](const auto& a) { return !inSelection(a.Object); });
  if (child.Permissions) std::erase_if(*child.Permissions, [&](const auto& p) { return !inSelection(p.Object); });
  child.Hash = CVX_TRY(assurance::CanonicalDestinationPlanHash(child));
  std::string sealed = CVX_TRY(assurance::MarshalExecutionSnapshot(child));

  std::string requestFingerprint = CVX_TRY(retryRequestFingerprint(parentID, sortedNames));
  json::Json safety = json::Json::object();
  safety["version"] = 1;
  safety["parent_plan_hash"] = *planHash;
  std::vector<std::string> sortedTables = tableList;
  std::sort(sortedTables.begin(), sortedTables.end());
  safety["tables"] = sortedTables;
  safety["checkpoint"] = checkpoint.value_or("");
  json::Json rows = json::Json::object(), states = json::Json::object();
  std::map<std::string, std::int64_t> orderedRows(rowsWritten.begin(), rowsWritten.end());
  for (const auto& [table, n] : orderedRows) rows[table] = n;
  for (const auto& [table, st] : parentStatus) states[table] = st;
  safety["rows"] = rows;
  safety["states"] = states;
  safety["decision"] = "zero_effect_or_reset_planned";
  std::string safetyFingerprint = CVX_TRY(hashDocument(safety));
  std::string fingerprint = resumeFingerprint(child.Hash, child.ModelID, child.ModelVersion);
  json::Json checkpointDoc = json::Json::object();
  checkpointDoc["retry_request_fingerprint"] = requestFingerprint;
  checkpointDoc["retry_safety_fingerprint"] = safetyFingerprint;
  std::string checkpointText = CVX_TRY(json::canonical_dump(checkpointDoc));

  const std::string childID = generateID();
  // The start trigger needs a launch request id unique over all jobs: the child's own id makes one.
  CVX_TRY(
      held.exec(ctx,
                "INSERT INTO transfer_jobs (id, model_id, status, triggered_by, parent_job_id, audit_snapshot_json, "
                "resolved_destination_json, destination_plan_hash, resume_fingerprint, source_connection_revision, "
                "target_connection_revision, launcher_contract_version, runner_contract_version, effect_phase, "
                "retry_request_id, retry_payload_fingerprint, execution_checkpoint_json, launch_request_id) "
                "VALUES (?, ?, 'pending', 'manual', ?, ?, ?, ?, ?, ?, ?, ?, 0, 'none', ?, ?, ?, ?)",
                {sql::Value(childID), sql::Value(modelID), sql::Value(parentID), sql::Value(childAudit),
                 sql::Value(sealed), sql::Value(child.Hash), sql::Value(fingerprint), sql::Value(*sourceRevision),
                 sql::Value(*targetRevision), sql::Value(kJobContractVersion), sql::Value(request.RetryRequestID),
                 sql::Value(safetyFingerprint), sql::Value(checkpointText), sql::Value("retry:" + childID)}));
  CVX_TRY(held.exec(ctx, "INSERT INTO job_dispatch_outbox(job_id,state,attempts,updated_at) VALUES (?,'pending',0,?)",
                    {sql::Value(childID), sql::Value(formatSQLiteTime(now_()))}));
  CVX_TRY(held.exec(ctx, "COMMIT"));
  committed = true;

  domain::TransferJob job;
  job.ID = childID;
  job.ModelID = modelID;
  job.ParentJobID = parentID;
  job.Status = domain::JobStatus("pending");
  job.TriggeredBy = domain::TriggeredBy("manual");
  domain::JobExecutionSnapshot snap;
  snap.ResolvedDestination = CVX_TRY(json::parse(sealed));
  snap.DestinationPlanHash = child.Hash;
  snap.ResumeFingerprint = fingerprint;
  snap.SourceConnectionRevision = *sourceRevision;
  snap.TargetConnectionRevision = *targetRevision;
  snap.LauncherContractVersion = kJobContractVersion;
  job.ExecutionSnapshot = std::move(snap);
  return job;
}

}  // namespace cvx::store
