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

// Empty text counts as blank too.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The family of the job: its root (following parent_job_id up) and every job below the root.
constexpr std::string_view kFamily =
    "WITH RECURSIVE up(id, parent) AS (\n"
    "  SELECT id, parent_job_id FROM transfer_jobs WHERE id=?\n"
    "  UNION SELECT j.id, j.parent_job_id FROM transfer_jobs j JOIN up ON j.id=up.parent),\n"
    "family(id) AS (\n"
    "  SELECT id FROM up WHERE parent IS NULL OR parent NOT IN (SELECT id FROM transfer_jobs)\n"
    "  UNION SELECT j.id FROM transfer_jobs j JOIN family ON j.parent_job_id=family.id)\n";

// The canonical text is hashed, so that documents with equal content give equal fingerprints.
Result<std::string> hashDocument(const json::Json& doc) {
  auto text = CVX_TRY(json::canonical_dump(doc));
  return sha256_hex(text);
}

}  // namespace

// Identifies what was asked for, independent of what the database holds. existingChild compares it
// with the value sealChildPlan stored, so any change to this document makes repeated requests for
// existing children fail as a mismatch. The names must arrive sorted; AuthorizeRetry does that.
Result<std::string> retryRequestFingerprint(const std::string& parentID, const std::vector<std::string>& sortedNames,
                                            const std::set<std::string>& emptied) {
  json::Json doc = json::Json::object();
  doc["version"] = 1;
  doc["parent"] = parentID;
  // No named table is written as null, which keeps "take the whole plan" distinct from any list.
  doc["tables"] = sortedNames.empty() ? json::Json(nullptr) : json::Json(sortedNames);
  // The key is present only when there are tables to empty, so a request without them has the same
  // fingerprint as a document that does not know the key. The set supplies sorted names.
  if (!emptied.empty()) doc["empty_tables"] = std::vector<std::string>(emptied.begin(), emptied.end());
  return hashDocument(doc);
}

namespace {

// What the parent job row holds for a retry.
struct parentJob {
  std::string modelID, status, effectMarker, effectPhase;
  // Optional because these columns may be NULL; readParent refuses a parent without resolved
  // destination, plan hash or revisions before anything dereferences them.
  std::optional<std::string> resolved, planHash, checkpoint, auditJSON;
  std::optional<std::int64_t> sourceRevision, targetRevision;
};

// What the family already wrote, per table.
struct writtenRows {
  // Summed over the parent and the rest of its family, because rows written by an earlier retry
  // are in the destination just as the parent's are.
  std::map<std::string, std::int64_t> rowsWritten;
  // The parent's own status per table. Completion in any other job of the family goes to the set
  // below.
  std::map<std::string, std::string> parentStatus;
  std::set<std::string> completedElsewhere;
};

// The retry as authorized: the tables it takes and the child's sealed plan and audit.
struct retryState {
  std::string parentID;
  // The names as requested, sorted; empty when the request names no table, which changes how
  // selection and completed tables are treated.
  std::vector<std::string> sortedNames;
  std::set<std::string> emptied;  // the tables the user chose to have emptied before their load
  parentJob parent;
  assurance::DestinationPlan parentPlan;
  // Starts as the requested tables or the whole plan, and keepSafeObjects may shrink it. The audit
  // and the child's plan are cut down to what remains.
  std::set<std::string> selection;
  // The selection as first made. It keeps the tables that keepSafeObjects later drops, and it is
  // what the safety fingerprint records.
  std::vector<std::string> tableList;
  writtenRows written;
  std::vector<assurance::PlannedObject> kept;
  std::string childAudit;
  assurance::DestinationPlan child;
  std::string sealed;
  // Stored twice with the child, in its own column and inside the checkpoint; existingChild
  // requires the two to agree.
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
    // No matching row is the ordinary case of a first request. Any other error stops the retry,
    // because a child might exist and a second one would then be created.
    if (is(r.error(), sql::ErrNoRows())) return std::optional<std::string>();
    return fail(r.error());
  }
  auto want = CVX_TRY(retryRequestFingerprint(st.parentID, st.sortedNames, st.emptied));
  auto doc = json::parse(checkpoint);
  bool same = false;
  if (doc && doc->is_object()) {
    auto text = [&](const char* key) {
      auto it = doc->find(key);
      // A missing key or a value that is not a string reads as empty text, so an incomplete
      // checkpoint ends in a mismatch and not in an exception.
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string safety = text("retry_safety_fingerprint");
    // Three conditions: the same request, a safety fingerprint present in the checkpoint, and the
    // same one in the column. Without the emptiness test, a child that has neither would count as
    // agreeing.
    same = text("retry_request_fingerprint") == want && !safety.empty() && safety == payload;
  }
  if (!same) return fail("retry launch: replay payload mismatch");
  return std::optional<std::string>(childID);
}

// One unfinished job anywhere in the family blocks the retry. If A has the children B and C,
// retrying B is refused while A or C is pending or running. The parent itself is left out because
// readParent judges its status.
Result<void> checkFamilyIdle(const Context& ctx, Lease& held, const std::string& parentID) {
  std::int64_t busy = 0;
  // The id is bound twice: first for the starting point inside kFamily, then for the exclusion in
  // the final condition.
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

// An interrupted job's migration marker left open by a process that died during the load.
bool reconcilableMigration(const parentJob& p) {
  // The marker must carry the hash of this very plan: with plan hash "ab12", just "MIGRATION:ab12"
  // qualifies. planHash is tested before it is dereferenced, so a NULL hash gives false.
  return p.status == "interrupted" && p.effectPhase == "ddl" && p.planHash &&
         p.effectMarker == "MIGRATION:" + *p.planHash;
}

// What the job's tables committed, by table, from the progress they recorded (none without the table).
Result<std::map<std::string, std::int64_t>> committedByTable(const Context& ctx, Lease& held,
                                                             const std::string& jobID) {
  std::map<std::string, std::int64_t> out;
  if (!tableExists(held.conn(), "job_table_progress")) return out;
  auto rows = CVX_TRY(
      held.query(ctx, "SELECT table_name, rows_committed FROM job_table_progress WHERE job_id=? ORDER BY table_name",
                 {sql::Value(jobID)}));
  while (rows.next()) {
    std::string table;
    std::int64_t n = 0;
    CVX_TRY(rows.scan(&table, &n));
    out[table] = n;
  }
  CVX_TRY(rows.err());
  return out;
}

// Closes the parent's open migration marker with a checkpoint that records what each table committed; the
// retry's own checks then judge those rows. Rolled back with the retry when it is refused.
Result<void> reconcileMigrationMarker(const Context& ctx, Lease& held, const std::string& parentID, parentJob& p) {
  json::Json tables = json::Json::object();
  for (const auto& [table, n] : CVX_TRY(committedByTable(ctx, held, parentID))) tables[table] = n;
  json::Json checkpoint = json::Json::object();
  checkpoint["plan_hash"] = *p.planHash;
  checkpoint["state"] = "reconciled";
  checkpoint["committed_rows"] = tables;
  const std::string text = CVX_TRY(json::canonical_dump(checkpoint));
  // The conditions repeat what was read, so the update changes the row only if it is still
  // interrupted, in phase "ddl" and holding the same marker.
  auto r = CVX_TRY(held.exec(ctx,
                             "UPDATE transfer_jobs SET effect_phase='none', effect_marker=NULL, "
                             "execution_checkpoint_json=? WHERE id=? AND status='interrupted' AND effect_phase='ddl' "
                             "AND effect_marker=?",
                             {sql::Value(text), sql::Value(parentID), sql::Value(p.effectMarker)}));
  // Anything but one changed row means the marker was not closed, so the retry is refused.
  if (r.rows_affected != 1) return fail("retry launch: parent has uncertain effects and requires reconciliation");
  // The in-memory parent follows the update, because sealChildPlan hashes p.checkpoint into the
  // safety fingerprint and must see the new text and not the one read earlier.
  p.effectMarker.clear();
  p.effectPhase = "none";
  p.checkpoint = text;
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
  // Completed, pending and running parents are all turned away here.
  if (p.status != "failed" && p.status != "partial" && p.status != "interrupted") {
    return fail("retry launch: parent must be terminal failed, partial or interrupted");
  }
  // Later steps dereference the plan hash and both revisions without a test and rely on this
  // check.
  if (!p.resolved || blank(*p.resolved) || !p.planHash || blank(*p.planHash) || !p.sourceRevision ||
      !p.targetRevision) {
    return fail(
        "retry launch: this transfer predates the destination plan format and cannot be retried; start a new "
        "transfer from the model");
  }
  // Tested first, since a reconcilable parent still carries a marker and the branch below would
  // refuse it.
  if (reconcilableMigration(p)) {
    // The load's own account of each table (what it dropped, created, committed) settles the marker.
    CVX_TRY(reconcileMigrationMarker(ctx, held, st.parentID, p));
  } else if (!p.effectMarker.empty() || p.effectPhase != "none") {
    return fail("retry launch: parent has uncertain effects and requires reconciliation");
  }
  auto snapshot = assurance::DecodeExecutionSnapshot(*p.resolved, *p.planHash);
  if (!snapshot) return fail(errorf("retry launch: invalid parent snapshot: %w", snapshot.error()));
  st.parentPlan = std::move(snapshot->Plan);
  return {};
}

// The tables asked for, or every table of the parent's plan when none is named.
void selectTables(retryState& st) {
  // Named tables are taken without looking them up in the plan; a name the plan does not contain
  // is caught by the size comparison at the end of keepSafeObjects.
  if (!st.sortedNames.empty()) {
    st.selection.insert(st.sortedNames.begin(), st.sortedNames.end());
    st.tableList = st.sortedNames;
    return;
  }
  if (st.parentPlan.Objects) {
    for (const auto& o : *st.parentPlan.Objects) st.selection.insert(o.Name);
  }
  // Copied from a set, so the list is sorted here as it is in the branch above.
  st.tableList.assign(st.selection.begin(), st.selection.end());
}

// Adds up four reads that do not overlap: the parent's results, the parent's progress, the
// family's progress and the family's results. Progress counts only where the same job has no
// result for that table. A parent with 100 rows in both places counts 100, and a sibling's result
// of 50 brings the total to 150.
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
      // Added, not assigned, because a table may have more than one result row; a NULL count adds
      // nothing.
      w.rowsWritten[table] += written.value_or(0);
      // Assigned, so the last result in rowid order decides the status.
      w.parentStatus[table] = st;
    }
    CVX_TRY(rows.err());
  }
  if (tableExists(held.conn(), "job_table_progress")) {
    // A table the parent left without a result (its process died) counts what it committed.
    auto rows = CVX_TRY(held.query(ctx,
                                   "SELECT p.table_name, p.status, p.rows_committed FROM job_table_progress p "
                                   "WHERE p.job_id=? AND NOT EXISTS (SELECT 1 FROM job_table_results r "
                                   "WHERE r.job_id=p.job_id AND r.table_name=p.table_name) ORDER BY p.table_name",
                                   {sql::Value(parentID)}));
    while (rows.next()) {
      std::string table, st;
      std::int64_t committed = 0;
      CVX_TRY(rows.scan(&table, &st, &committed));
      w.rowsWritten[table] += committed;
      // The parent has already ended by this point, so progress still marked "running" belongs to
      // a load that was cut off.
      w.parentStatus[table] = st == "running" ? "interrupted" : st;
    }
    CVX_TRY(rows.err());
    // The parent is excluded because the read above has counted it. For the other jobs the status
    // matters only when it is "completed".
    auto family = CVX_TRY(held.query(ctx,
                                     std::string(kFamily) +
                                         "SELECT p.table_name, p.status, p.rows_committed FROM job_table_progress p "
                                         "JOIN family f ON f.id=p.job_id WHERE p.job_id<>? AND NOT EXISTS (SELECT 1 "
                                         "FROM job_table_results r WHERE r.job_id=p.job_id AND "
                                         "r.table_name=p.table_name) ORDER BY p.table_name",
                                     {sql::Value(parentID), sql::Value(parentID)}));
    while (family.next()) {
      std::string table, st;
      std::int64_t committed = 0;
      CVX_TRY(family.scan(&table, &st, &committed));
      w.rowsWritten[table] += committed;
      if (st == "completed") w.completedElsewhere.insert(table);
    }
    CVX_TRY(family.err());
  }
  // Runs whether or not job_table_progress exists, since results live in their own table. The id
  // is again bound once for kFamily and once for the exclusion.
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
      // A request that names no table means "whatever is left", so completed tables drop out
      // quietly. A completed table that is named goes on to the row check instead, where it needs
      // a replacement or emptying if it holds rows.
      if (st.sortedNames.empty() &&
          (st.written.parentStatus[o.Name] == "completed" || st.written.completedElsewhere.contains(o.Name))) {
        st.selection.erase(o.Name);
        continue;
      }
      // Looking a table up this way adds a zero entry when nothing was recorded, so the safety
      // fingerprint lists it with 0 rows.
      std::int64_t total = st.written.rowsWritten[o.Name];
      if (total > 0) {
        bool replaced = false;
        // Replace mode alone is not enough: the plan must also hold a REPLACE_TABLE action for
        // this very table, as that is what removes the rows already there.
        if (o.Mode.str() == "replace" && plan.Actions) {
          for (const auto& a : *plan.Actions) replaced |= a.Kind.str() == "REPLACE_TABLE" && a.Object == o.Name;
        }
        // With 120 rows written and no replacement planned, the table is refused unless the
        // request lists it among those to empty.
        if (!replaced && !st.emptied.contains(o.Name)) {
          // Collected instead of returned at once, so that the message below names each table
          // concerned along with its row count.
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
        "tables sans ligne écrite ; ou demandez à la reprise de les vider d'abord (empty_tables : toutes leurs lignes "
        "seront supprimées)",
        cvx::join(duplicates, ", ")));
  }
  // Reached when every table in the plan was completed, or when the plan has no objects and none
  // was named.
  if (st.selection.empty()) return fail("retry launch: aucune table à reprendre, toutes ont déjà été transférées");
  // Each kept object should match one selected name. Asking for a and x when the plan has only a
  // leaves two names against one object.
  if (st.selection.size() != st.kept.size()) return fail("retry launch: selection is not bound to parent snapshot");
  return {};
}

// The parent's sealed audit snapshot restricted to the selection.
Result<void> restrictAudit(retryState& st) {
  const auto& auditJSON = st.parent.auditJSON;
  // A missing snapshot is turned into a failure that passes through the decoding step, so one
  // check below covers a missing, unparsable or invalid snapshot.
  auto parsed = auditJSON ? json::parse(*auditJSON) : fail("no audit snapshot");
  auto audit = parsed ? domain::TransferAuditSnapshot::from_json(*parsed) : fail(parsed.error());
  if (!audit || audit->ModelVersion < 1) return fail("retry launch: invalid sealed parent model snapshot");
  std::vector<domain::TransferAuditTable> tables;
  if (audit->Tables) {
    for (const auto& t : *audit->Tables) {
      if (st.selection.contains(t.TableName)) tables.push_back(t);
    }
  }
  // Fewer tables than selected names means the audit does not describe a table that would be
  // loaded. More means one is listed twice.
  if (tables.size() != st.selection.size()) {
    return fail("retry launch: parent model snapshot does not cover retry selection");
  }
  // Only the table list is replaced; the other audit fields carry over from the parent unchanged.
  audit->Tables = std::move(tables);
  st.childAudit = json::dump(audit->to_json());
  return {};
}

// The child's plan restricted to the selection, sealed, with the fingerprints that bind the request.
Result<void> sealChildPlan(retryState& st) {
  assurance::DestinationPlan& child = st.child;
  // The child starts as a full copy of the parent's plan, so everything that is not narrowed below
  // is inherited, the model id and version included.
  child = st.parentPlan;
  child.Objects = st.kept;
  // An action or permission with an empty object is not tied to one table and stays whatever the
  // selection is.
  auto inSelection = [&](const std::string& object) { return object.empty() || st.selection.contains(object); };
  if (child.Actions) std::erase_if(*child.Actions, [&](const auto& a) { return !inSelection(a.Object); });
  if (child.Permissions) std::erase_if(*child.Permissions, [&](const auto& p) { return !inSelection(p.Object); });
  // The order matters: the hash is computed after the plan has been narrowed and set before
  // sealing, so the snapshot, the plan hash column and the resume fingerprint all refer to the
  // same child plan.
  child.Hash = CVX_TRY(assurance::CanonicalDestinationPlanHash(child));
  st.sealed = CVX_TRY(assurance::MarshalExecutionSnapshot(child));

  std::string requestFingerprint = CVX_TRY(retryRequestFingerprint(st.parentID, st.sortedNames, st.emptied));
  // Records the facts the decision rested on: the parent's plan, the tables first selected, the
  // checkpoint, and the rows and statuses found.
  json::Json safety = json::Json::object();
  safety["version"] = 1;
  safety["parent_plan_hash"] = *st.parent.planHash;
  std::vector<std::string> sortedTables = st.tableList;
  std::sort(sortedTables.begin(), sortedTables.end());
  safety["tables"] = sortedTables;
  // A NULL checkpoint is hashed as empty text. After a reconciliation this is the new checkpoint.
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
  std::vector<std::string> emptied;
  for (const auto& o : st.kept) {
    // Listed for the child only when the table is kept and has rows recorded. A table the user
    // asked to have emptied but where nothing was written is left out here, although the request
    // fingerprint still includes it.
    if (st.emptied.contains(o.Name) && st.written.rowsWritten[o.Name] > 0) emptied.push_back(o.Name);
  }
  if (!emptied.empty()) checkpointDoc["empty_tables"] = emptied;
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
  // Written in the same transaction as the child, so a committed child always comes with its
  // pending dispatch entry.
  CVX_TRY(held.exec(ctx, "INSERT INTO job_dispatch_outbox(job_id,state,attempts,updated_at) VALUES (?,'pending',0,?)",
                    {sql::Value(childID), sql::Value(formatSQLiteTime(at))}));
  return {};
}

// Built from the state rather than read back, so its status, trigger, hashes and revisions must
// match what insertChild wrote.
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

// Checks the request, then owns the transaction around authorizeRetry: that function commits on
// success, and this one rolls back in every other case.
Result<domain::TransferJob> RetryLaunchRepository::AuthorizeRetry(const Context& ctx,
                                                                  const domain::RetryLaunchRequest& request) {
  if (!store_ || blank(request.ParentJobID) || blank(request.RetryRequestID)) {
    return fail("retry launch: parent and retry_request_id are required");
  }
  std::vector<std::string> sorted = request.TableNames;
  // Sorting puts duplicates side by side for the check below and makes the order of the request
  // irrelevant: [b, a] and [a, b] give the same fingerprint.
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (blank(sorted[i]) || (i > 0 && sorted[i] == sorted[i - 1])) return fail("retry launch: invalid table selection");
  }
  const std::set<std::string> emptied(request.EmptyTables.begin(), request.EmptyTables.end());
  // A set smaller than the list it came from means that a name was given twice.
  if (emptied.size() != request.EmptyTables.size() ||
      std::any_of(emptied.begin(), emptied.end(), [](const std::string& n) { return blank(n); })) {
    return fail("retry launch: invalid table selection");
  }
  auto held = CVX_TRY(store_->lease(ctx));
  // Takes SQLite's write lock before the first read, so no other writer can come between the
  // checks and the insert. Of two identical requests at the same time, the second sees the first
  // one's child and returns it.
  CVX_TRY(held.exec(ctx, "BEGIN IMMEDIATE"));
  auto result = authorizeRetry(ctx, held, request, std::move(sorted));
  if (!result || !result->committed) {
    // Rolled back whatever the caller's context says; the first error is the one reported.
    (void)held.exec(Context::background(), "ROLLBACK");
  }
  if (!result) return fail(result.error());
  return std::move(result->job);
}

// The steps depend on each other: the parent's plan is needed to select tables, the selection and
// the written rows to decide what is kept, and the kept objects to cut down the audit and the
// plan.
Result<RetryLaunchRepository::authorized> RetryLaunchRepository::authorizeRetry(
    const Context& ctx, Lease& held, const domain::RetryLaunchRequest& request, std::vector<std::string> sortedNames) {
  retryState st{.parentID = request.ParentJobID, .sortedNames = std::move(sortedNames)};
  st.emptied.insert(request.EmptyTables.begin(), request.EmptyTables.end());
  // Must come before the idle check: the child of an earlier identical request may still be
  // pending, and checkFamilyIdle would then refuse the repeat instead of returning that child.
  if (auto childID = CVX_TRY(existingChild(ctx, held, st, request.RetryRequestID))) {
    // Nothing has been written on this path; the commit just ends the transaction.
    CVX_TRY(held.exec(ctx, "COMMIT"));
    return authorized{.job = readMinimalJob(ctx, held, *childID), .committed = true};
  }
  CVX_TRY(checkFamilyIdle(ctx, held, st.parentID));
  CVX_TRY(readParent(ctx, held, st));
  selectTables(st);
  // Read after readParent, which may have reconciled the parent's marker, and before
  // keepSafeObjects, which needs the totals.
  st.written = CVX_TRY(readWrittenRows(ctx, held, st.parentID));
  CVX_TRY(keepSafeObjects(st));
  CVX_TRY(restrictAudit(st));
  CVX_TRY(sealChildPlan(st));
  const std::string childID = generateID();
  CVX_TRY(insertChild(ctx, held, st, childID, request.RetryRequestID, now_()));
  CVX_TRY(held.exec(ctx, "COMMIT"));
  // The result of childJob is handed over without CVX_TRY: the child is already committed, so a
  // failure to build the job must reach the caller without causing a rollback.
  return authorized{.job = childJob(st, childID), .committed = true};
}

}  // namespace cvx::store
