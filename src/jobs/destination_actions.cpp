/*
 * Turns the typed actions of a sealed plan into single SQL statements and brackets each one with
 * journal checkpoints. A batch is built from the plan, optionally narrowed by kind, and run in
 * order: render, look for a resumed marker, begin, execute, verify, complete. Reconciliation is
 * the second way in: it finds the action whose marker stands on the job's row and returns the
 * batch without it. Both ways derive markers from the plan hash and the original index, so a
 * filtered batch must not be renumbered. Small adapters connect this logic to the store and the
 * driver.
 */
#include "jobs/destination_actions.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "assurance/revalidation.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

namespace cvx::jobs {
namespace {

using assurance::PlannedAction;

// Gate shared by the execution loop and by reconciliation. A kind outside these three is passed
// over without an error, so it gets no marker from this code.
bool IsTyped(const PlannedAction& kind) {
  return kind == PlannedAction::CreateDatabase || kind == PlannedAction::CreateCatalog ||
         kind == PlannedAction::CreateSchema;
}

// The checkpoint of a marker: a JSON object with its keys in byte order.
std::string Checkpoint(std::string_view state, const assurance::Action& action, std::string_view planHash) {
  json::Json doc = json::Json::object();
  doc["action"] = action.to_json();
  doc["plan_hash"] = std::string(planHash);
  // Only the closing checkpoint states the postcondition; "intent" and "reconcile" checkpoints
  // thus carry no claim that the effect holds.
  if (state == "complete") doc["postcondition"] = action.Postcondition;
  doc["state"] = std::string(state);
  return json::dump(doc);
}

// The statement of an action, its identifier already quoted; nullopt for a pair that has none.
std::optional<std::string> StatementFor(const PlannedAction& kind, std::string_view dialect,
                                        const std::string& quoted) {
  // Pairs that fall through every branch, such as CREATE_SCHEMA on MySQL or CREATE_CATALOG on
  // PostgreSQL, end as nullopt, which RunAction reports as forbidden before it journals anything.
  const bool postgres = dialect == target::Dialect::PostgreSQL;
  const bool sqlserver = dialect == target::Dialect::SQLServer;
  if (kind == PlannedAction::CreateDatabase) {
    if (postgres) return "CREATE DATABASE " + quoted + " ENCODING 'UTF8'";
    if (sqlserver) return "CREATE DATABASE " + quoted;
  } else if (kind == PlannedAction::CreateSchema) {
    if (postgres || sqlserver) return "CREATE SCHEMA " + quoted;
  } else if (kind == PlannedAction::CreateCatalog) {
    // MySQL and MariaDB spell a catalogue as a database, so the text equals that of
    // CREATE_DATABASE, a kind which itself has no statement for them.
    if (dialect == target::Dialect::MySQL || dialect == target::Dialect::MariaDB) return "CREATE DATABASE " + quoted;
  }
  return std::nullopt;
}

Error CanceledBeforeEffect(const Context& ctx) {
  // The context's own error is wrapped as the cause; the plain "canceled" stands in when the
  // context reports none.
  return errorf("destination action: execution canceled before effect: %w", ctx.err().value_or(Error("canceled")));
}

// Runs one typed action under its marker.
Result<void> RunAction(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                       actionSQLExecutor& executor, const ActionBatch& batch, const IndexedAction& item,
                       const target::IdentifierRenderer& renderer, executionEffectJournal& journal,
                       const actionPostconditionCheck& check, const Clock& clock) {
  const assurance::Action& action = item.Action;
  const std::string& kind = action.Kind.str();
  // A schema action is named by its namespace, the other two by their catalogue: with catalogue
  // "sales" and namespace "app", CREATE_SCHEMA quotes "app".
  const std::string& identifier = action.Kind == PlannedAction::CreateSchema ? action.Namespace : action.Catalog;
  // Quoting and the choice of statement come before the journal is touched, so an unusable
  // identifier or a forbidden kind leaves no marker open.
  auto quoted = renderer.QuoteComponent(identifier);
  if (!quoted) return fail(errorf("destination action: invalid identifier: %w", quoted.error()));
  auto statement = StatementFor(action.Kind, batch.Dialect.str(), *quoted);
  if (!statement) return fail(errorf("destination action: %s is forbidden for %s", kind, batch.Dialect.str()));

  const std::string marker = ActionMarker(item, batch.Hash);
  bool present = false;
  // A journal that does not implement the inspector counts as not resumed, and the statement is
  // sent.
  if (auto* inspector = dynamic_cast<resumedActionInspector*>(&journal)) {
    bool resumed = CVX_TRY(inspector->IsResumedAction(ctx, jobID, owner, fence, marker));
    if (resumed) {
      // Only a resumed marker earns this early check. For a fresh action `present` stays false, so
      // an object that already existed is met by the CREATE statement and not silently taken as
      // this job's work.
      auto holds = check(ctx, action);
      if (!holds) return fail(errorf("destination action %s replay postcondition: %w", kind, holds.error()));
      present = *holds;
    }
  }
  // Has to succeed before the statement goes out: if the journal refuses, nothing has been sent. A
  // resumed action passes through here too, before its completion.
  CVX_TRY(journal.Begin(ctx, jobID, owner, fence, domain::EffectPhase(domain::EffectPhase::Action), marker,
                        Checkpoint("intent", action, batch.Hash), clock()));
  if (!present) {
    auto r = executor.ExecSQL(ctx, *statement);
    if (!r) return fail(errorf("destination action %s failed: %w", kind, r.error()));
  }
  // Verified even when the statement succeeded or was skipped; completion rests on what the
  // destination shows, not on the driver's answer.
  auto holds = check(ctx, action);
  if (!holds) return fail(errorf("destination action %s: %w", kind, holds.error()));
  if (!*holds) return fail(errorf("destination action %s: %w", kind, Error("postcondition not satisfied")));
  return journal.Complete(ctx, jobID, owner, fence, marker, Checkpoint("complete", action, batch.Hash), clock());
}

}  // namespace

ActionBatch ActionBatch::Of(const assurance::DestinationPlan& plan) {
  ActionBatch b{plan.Dialect, plan.Hash, {}};
  if (plan.Actions) {
    // The index counts all planned actions, the untyped ones included: typed actions at positions
    // 0 and 2 get markers ending in ":0" and ":2". A plan without an action list gives an empty
    // batch that still carries dialect and hash.
    for (std::size_t i = 0; i < plan.Actions->size(); ++i) b.Actions.push_back({(*plan.Actions)[i], i});
  }
  return b;
}

ActionBatch ActionBatch::Only(std::initializer_list<std::string_view> kinds) const {
  ActionBatch b{Dialect, Hash, {}};
  for (const IndexedAction& a : Actions) {
    // The entry is copied whole, index included, so its marker is the same from the narrowed batch
    // as from the full one.
    if (std::find(kinds.begin(), kinds.end(), a.Action.Kind.str()) != kinds.end()) b.Actions.push_back(a);
  }
  return b;
}

std::string ActionMarker(const IndexedAction& action, std::string_view planHash) {
  // For a schema action at position 1 of a plan with hash "abc" this gives "CREATE_SCHEMA:abc:1".
  return cvx::sprintf("%s:%s:%d", action.Action.Kind.str(), planHash, static_cast<std::int64_t>(action.Index));
}

Result<void> StoreEffectJournal::Begin(const Context& ctx, const std::string& jobID, const std::string& owner,
                                       std::int64_t fence, const domain::EffectPhase& phase, const std::string& marker,
                                       std::string_view checkpoint, Instant now) {
  return effects_.Begin(ctx, jobID, owner, fence, phase, marker, checkpoint, now);
}

Result<void> StoreEffectJournal::Complete(const Context& ctx, const std::string& jobID, const std::string& owner,
                                          std::int64_t fence, const std::string& marker, std::string_view checkpoint,
                                          Instant now) {
  return effects_.Complete(ctx, jobID, owner, fence, marker, checkpoint, now);
}

Result<bool> StoreEffectJournal::IsResumedAction(const Context& ctx, const std::string& jobID, const std::string& owner,
                                                 std::int64_t fence, const std::string& marker) {
  return effects_.IsResumedAction(ctx, jobID, owner, fence, marker);
}

Result<sql::ExecResult> DriverActionExecutor::ExecSQL(const Context& ctx, std::string_view statement) {
  return destination_.ExecSQL(ctx, statement);
}

actionPostconditionCheck DestinationPostcondition(driver::Driver& destination, target::Dialect dialect) {
  // The closure owns its copy of the dialect but only refers to the adapter, so the check may
  // outlive the plan, though not the driver.
  return [&destination, dialect = std::move(dialect)](const Context& ctx, const assurance::Action& action) {
    return assurance::VerifyDestinationActionPostcondition(ctx, destination.DB(), dialect, action);
  };
}

Result<DestinationBootstrap> ChooseDestinationConnection(const driver::ConnectionConfig& target,
                                                         const assurance::DestinationPlan& plan) {
  // Starts as a full copy of the target settings; the branches below change nothing but the
  // database name.
  DestinationBootstrap out{target};
  if (!plan.Actions) return out;
  for (const assurance::Action& a : *plan.Actions) {
    if (a.Kind == PlannedAction::CreateDatabase) {
      if (plan.Dialect == target::Dialect::PostgreSQL) {
        out.Settings.Database = "postgres";
      } else if (plan.Dialect == target::Dialect::SQLServer) {
        out.Settings.Database = "master";
      } else {
        // ConnectBoth asks for these settings before it connects the destination, so this refusal
        // comes while the destination is still untouched.
        return fail("CREATE_DATABASE is forbidden for target dialect");
      }
      out.CreatesDatabase = true;
    } else if (a.Kind == PlannedAction::CreateCatalog) {
      out.Settings.Database.clear();
      out.CreatesCatalog = true;
      // Ends the scan, so that no later action puts a database name back.
      break;
    }
  }
  return out;
}

Result<void> executeTypedDestinationActions(const Context& ctx, const std::string& jobID, const std::string& owner,
                                            std::int64_t fence, actionSQLExecutor* executor, const ActionBatch& batch,
                                            executionEffectJournal* journal, const actionPostconditionCheck& check,
                                            const Clock& clock) {
  // The clock is left out of this check because it has a fallback below; an empty postcondition
  // check is refused, since no action could be completed without it.
  if (executor == nullptr || journal == nullptr || !check || jobID.empty() || owner.empty() || fence <= 0) {
    return fail("destination action: invalid execution boundary");
  }
  if (ctx.done()) return fail(CanceledBeforeEffect(ctx));
  auto renderer = CVX_TRY(target::NewIdentifierRenderer(batch.Dialect));
  const Clock timeOf = clock ? clock : Clock(&cvx::now);
  for (const IndexedAction& item : batch.Actions) {
    // Asked again before each action: a cancellation between two actions leaves the finished one
    // completed and opens no marker for the next.
    if (ctx.done()) return fail(CanceledBeforeEffect(ctx));
    if (!IsTyped(item.Action.Kind)) continue;
    // The first failure ends the batch, and the actions after it are neither journaled nor sent.
    CVX_TRY(RunAction(ctx, jobID, owner, fence, *executor, batch, item, renderer, *journal, check, timeOf));
  }
  return {};
}

Result<ActionBatch> reconcileResumedDestinationAction(const Context& ctx, executionEffectJournal* journal,
                                                      const actionPostconditionCheck& check, const ActionBatch& plan,
                                                      const domain::TransferJob& job) {
  if (journal == nullptr || !check) return fail("destination action: invalid execution boundary");
  for (auto it = plan.Actions.begin(); it != plan.Actions.end(); ++it) {
    if (!IsTyped(it->Action.Kind)) continue;
    const std::string marker = ActionMarker(*it, plan.Hash);
    // Kind, hash and index must all agree, so a marker left by a different plan does not match
    // here.
    if (marker != job.EffectMarker) continue;

    const assurance::Action& action = it->Action;
    auto holds = check(ctx, action);
    // A check that could not be made and an effect that is absent are treated alike: neither lets
    // the action count as done, and no statement is sent from here.
    if (!holds || !*holds) {
      Error cause = holds ? Error("postcondition not satisfied") : holds.error();
      return fail(errorf("resumed destination action %s is uncertain: %w", action.Kind.str(), cause));
    }
    const domain::EffectPhase phase(domain::EffectPhase::Action);
    // Reopens the marker under the job's present owner and fence, so that the completion below is
    // made by the current claim.
    CVX_TRY(journal->Begin(ctx, job.ID, job.ExecutionOwner, job.ExecutionFence, phase, marker,
                           Checkpoint("reconcile", action, plan.Hash), cvx::now()));
    CVX_TRY(journal->Complete(ctx, job.ID, job.ExecutionOwner, job.ExecutionFence, marker,
                              Checkpoint("complete", action, plan.Hash), cvx::now()));
    ActionBatch rest{plan.Dialect, plan.Hash, {}};
    for (auto other = plan.Actions.begin(); other != plan.Actions.end(); ++other) {
      // Positions are compared, not values, and the copied entries keep their indices.
      if (other != it) rest.Actions.push_back(*other);
    }
    return rest;
  }
  // Also reached when the marker is empty or names an untyped action; the caller gets an error and
  // no batch to run.
  return fail("resumed destination action marker does not match sealed plan");
}

}  // namespace cvx::jobs
