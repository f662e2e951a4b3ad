// The destination database, catalogue and schema that a job creates before its tables, each under an effect
// marker of the job's row: the marker opens with an intent checkpoint before the statement and closes with a
// complete checkpoint once the effect shows on the destination, so an attempt that stops in between leaves a
// marker that the next attempt can settle. Also the connection a job opens while its database or catalogue
// does not exist yet.
//
// A marker is "<kind>:<plan hash>:<index>", the index being the action's position in the sealed plan, both
// when an action runs and when a later attempt reconciles it: a batch carries each action with that index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "assurance/plan.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/job.hpp"
#include "driver/driver.hpp"
#include "sql/sql.hpp"
#include "store/jobs.hpp"
#include "target/target.hpp"

namespace cvx::jobs {

// One planned action and its position in the sealed plan.
struct IndexedAction {
  assurance::Action Action;
  std::size_t Index = 0;

  friend bool operator==(const IndexedAction&, const IndexedAction&) = default;
};

// Actions of one sealed plan, in plan order, with the plan's dialect and hash.
struct ActionBatch {
  target::Dialect Dialect;
  std::string Hash;
  std::vector<IndexedAction> Actions;

  // Every action of the plan, each with its index.
  static ActionBatch Of(const assurance::DestinationPlan& plan);
  // The actions of these kinds, in the same order and with the same indices.
  ActionBatch Only(std::initializer_list<std::string_view> kinds) const;
};

// The marker of an action of the plan with this hash.
std::string ActionMarker(const IndexedAction& action, std::string_view planHash);

// Where a job's effects are journaled. Both calls may be made from any task; the journal serialises them.
class executionEffectJournal {
 public:
  virtual ~executionEffectJournal() = default;
  virtual Result<void> Begin(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                             const domain::EffectPhase& phase, const std::string& marker, std::string_view checkpoint,
                             Instant now) = 0;
  virtual Result<void> Complete(const Context& ctx, const std::string& jobID, const std::string& owner,
                                std::int64_t fence, const std::string& marker, std::string_view checkpoint,
                                Instant now) = 0;
};

// What a journal may also tell: whether this claim already holds the marker open (an earlier attempt of the
// same claim stopped inside the action). Found on the journal at run time.
class resumedActionInspector {
 public:
  virtual ~resumedActionInspector() = default;
  virtual Result<bool> IsResumedAction(const Context& ctx, const std::string& jobID, const std::string& owner,
                                       std::int64_t fence, const std::string& marker) = 0;
};

// Runs one statement outside any transaction (PostgreSQL refuses CREATE DATABASE inside one).
class actionSQLExecutor {
 public:
  virtual ~actionSQLExecutor() = default;
  virtual Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) = 0;
};

// Whether an action's effect is present on the destination.
using actionPostconditionCheck = std::function<Result<bool>(const Context&, const assurance::Action&)>;
using Clock = std::function<Instant()>;

// The store's effect journal as both interfaces. The repository must outlive it.
class StoreEffectJournal final : public executionEffectJournal, public resumedActionInspector {
 public:
  explicit StoreEffectJournal(store::ExecutionEffectRepository& effects) : effects_(effects) {}

  Result<void> Begin(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                     const domain::EffectPhase& phase, const std::string& marker, std::string_view checkpoint,
                     Instant now) override;
  Result<void> Complete(const Context& ctx, const std::string& jobID, const std::string& owner, std::int64_t fence,
                        const std::string& marker, std::string_view checkpoint, Instant now) override;
  Result<bool> IsResumedAction(const Context& ctx, const std::string& jobID, const std::string& owner,
                               std::int64_t fence, const std::string& marker) override;

 private:
  store::ExecutionEffectRepository& effects_;
};

// A destination adapter as statement executor. The adapter must outlive it.
class DriverActionExecutor final : public actionSQLExecutor {
 public:
  explicit DriverActionExecutor(driver::Driver& destination) : destination_(destination) {}
  Result<sql::ExecResult> ExecSQL(const Context& ctx, std::string_view statement) override;

 private:
  driver::Driver& destination_;
};

// The postcondition check over the adapter's pool as it is at each call (it changes when the adapter
// reconnects). The adapter must outlive the check.
actionPostconditionCheck DestinationPostcondition(driver::Driver& destination, target::Dialect dialect);

// The connection the job opens to its destination first. A planned CREATE_DATABASE connects to the server's
// bootstrap database ("postgres", "master"); a CREATE_CATALOG connects to no database. Either way the job
// reconnects with its own settings after the first batch, and a created database is checked for the right to
// create schemas. "CREATE_DATABASE is forbidden for target dialect" on other dialects.
struct DestinationBootstrap {
  driver::ConnectionConfig Settings;
  bool CreatesDatabase = false;
  bool CreatesCatalog = false;

  bool Reconnects() const { return CreatesDatabase || CreatesCatalog; }
};
Result<DestinationBootstrap> ChooseDestinationConnection(const driver::ConnectionConfig& target,
                                                         const assurance::DestinationPlan& plan);

// Runs the CREATE_DATABASE, CREATE_CATALOG and CREATE_SCHEMA actions of the batch in order (others are
// skipped), each journaled before its statement and completed once its postcondition holds. An action that
// this claim left open is not sent again when its effect is already present. On failure the action's marker
// stays open. A null clock reads the system clock.
Result<void> executeTypedDestinationActions(const Context& ctx, const std::string& jobID, const std::string& owner,
                                            std::int64_t fence, actionSQLExecutor* executor, const ActionBatch& batch,
                                            executionEffectJournal* journal, const actionPostconditionCheck& check,
                                            const Clock& clock = nullptr);

// Settles the action whose marker the job's row holds open from an earlier attempt: when its effect is
// present, the marker is journaled "reconcile" then completed and the batch comes back without that action;
// otherwise the action is uncertain and the marker stays open.
Result<ActionBatch> reconcileResumedDestinationAction(const Context& ctx, executionEffectJournal* journal,
                                                      const actionPostconditionCheck& check, const ActionBatch& plan,
                                                      const domain::TransferJob& job);

}  // namespace cvx::jobs
