/*
 * Serves the schedule endpoints on top of the store: each change is checked, stored and followed
 * by a scheduler reload, and only then answered. The next run is computed here from the
 * expression, the clock and the zone in the options, and stored with the schedule. Failures take
 * another path: they are asked from the reloader when an answer is built and laid over the stored
 * schedule. A failed reload answers 500 although the change has already been stored, since nothing
 * here takes it back.
 */
#include "api/handlers/schedules.hpp"

#include <optional>
#include <tuple>
#include <string>
#include <utility>

#include "api/handlers/respond.hpp"
#include "scheduler/cron.hpp"

namespace cvx::api {

using domain::Schedule;

namespace {

// Enabled is optional so that an absent key can be told from an explicit false: a schedule created
// without it starts enabled.
struct createScheduleRequest {
  std::string ModelID;
  std::string CronExpression;
  std::optional<bool> Enabled;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("model_id", &createScheduleRequest::ModelID),
                      Key("cron_expression", &createScheduleRequest::CronExpression),
                      Key("enabled", &createScheduleRequest::Enabled)};
  }
};

// A partial change: an absent or empty expression and an absent enabled each leave the stored
// value as it is. There is no model_id key, so an update leaves the schedule with its model.
struct updateScheduleRequest {
  std::string CronExpression;
  std::optional<bool> Enabled;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("cron_expression", &updateScheduleRequest::CronExpression),
                      Key("enabled", &updateScheduleRequest::Enabled)};
  }
};

class StoreScheduleHandler final : public ScheduleHandler {
 public:
  StoreScheduleHandler(std::shared_ptr<store::ScheduleRepository> repo, std::shared_ptr<ScheduleReloader> reloader,
                       ScheduleHandlerOptions options)
      : repo_(std::move(repo)), reloader_(std::move(reloader)), options_(std::move(options)) {
    // nextRunFor calls the clock without testing it, and calling an empty std::function throws, so
    // the default must be set here.
    if (!options_.now) options_.now = [] { return cvx::now(); };
  }

  Response List(Request& r) override {
    auto list = repo_->List(r.ctx);
    if (!list) return writeError(500, list.error().text());
    // Fetched once, so that all rows of one answer are matched against the same set of failures.
    auto failures = currentFailures();
    // Built explicitly as an array, so that a store without schedules answers [] and not null.
    json::Json out = json::Json::array();
    for (auto& s : *list) out.push_back(withFailure(std::move(s), failures).to_json());
    return writeJSON(200, out);
  }

  Response Get(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "id is required");
    auto s = repo_->GetByID(r.ctx, id);
    if (!s) return writeError(404, "schedule not found");
    return writeJSON(200, withFailure(std::move(*s), currentFailures()));
  }

  Response Create(Request& r) override {
    createScheduleRequest body;
    if (auto d = decodeJSON(r, body); !d) return writeInvalidBody(d.error(), "invalid request body");
    if (body.ModelID.empty()) return writeError(400, "model_id is required");
    if (body.CronExpression.empty()) return writeError(400, "cron_expression is required");
    // Must come before nextRunFor, which turns an expression it cannot compute into "no next run";
    // without this check such a schedule would be stored as enabled and without a next run.
    if (auto invalid = writeInvalidCron(body.CronExpression)) return std::move(*invalid);

    Schedule s;
    s.ModelID = body.ModelID;
    s.CronExpression = body.CronExpression;
    s.Enabled = body.Enabled.value_or(true);
    s.NextRunAt = nextRunFor(s);
    auto created = repo_->Create(r.ctx, s);
    if (!created) return writeError(500, created.error().text());
    if (!reloadScheduler(r.ctx)) return writeError(500, "failed to synchronize scheduler");
    // Answers the record the repository returned, not the local s, which was filled only with the
    // request's values and the next run.
    return writeJSON(201, *created);
  }

  // The schedule is loaded before the body is decoded, so an unknown id answers 404 even with a
  // malformed body. A body with neither key is accepted: the next run is still recomputed and the
  // scheduler reloaded.
  Response Update(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "id is required");
    auto s = repo_->GetByID(r.ctx, id);
    if (!s) return writeError(404, "schedule not found");
    updateScheduleRequest body;
    if (auto d = decodeJSON(r, body); !d) return writeInvalidBody(d.error(), "invalid request body");
    if (!body.CronExpression.empty()) {
      if (auto invalid = writeInvalidCron(body.CronExpression)) return std::move(*invalid);
      s->CronExpression = body.CronExpression;
    }
    if (body.Enabled) s->Enabled = *body.Enabled;
    // Recomputed even when only enabled changed: disabling clears the next run, and enabling again
    // counts from now instead of keeping an old instant.
    s->NextRunAt = nextRunFor(*s);
    if (auto u = repo_->Update(r.ctx, *s); !u) return writeError(500, u.error().text());
    if (!reloadScheduler(r.ctx)) return writeError(500, "failed to synchronize scheduler");
    return answerStored(r, id);
  }

  Response Delete(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "id is required");
    if (auto d = repo_->Delete(r.ctx, id); !d) return writeError(404, "schedule not found");
    if (!reloadScheduler(r.ctx)) return writeError(500, "failed to synchronize scheduler");
    return writeJSON(200, Fields{{"message", "schedule deleted"}});
  }

  // The repository flips the flag itself, so the schedule has to be read back before its next run
  // can be computed. An enabled schedule comes back disabled, nextRunFor then gives none, and that
  // empty value replaces the stored next run.
  Response Toggle(Request& r) override {
    std::string id = r.PathValue("id");
    if (id.empty()) return writeError(400, "id is required");
    if (auto t = repo_->Toggle(r.ctx, id); !t) return writeError(404, "schedule not found");
    auto s = repo_->GetByID(r.ctx, id);
    if (!s) return writeError(500, s.error().text());
    if (auto u = repo_->UpdateNextRun(r.ctx, id, nextRunFor(*s)); !u) return writeError(500, u.error().text());
    if (!reloadScheduler(r.ctx)) return writeError(500, "failed to synchronize scheduler");
    return answerStored(r, id);
  }

 private:
  // The next occurrence after now in the handler's zone, in UTC; none when disabled or not computable.
  std::optional<Instant> nextRunFor(const Schedule& s) const {
    if (!s.Enabled) return std::nullopt;
    // The zone decides the result: an expression for 03:00 each day, evaluated at 10:00 local
    // time, gives 03:00 of the following day in that zone.
    auto next = scheduler::NextRunAfter(s.CronExpression, options_.now(), options_.zone);
    if (!next) return std::nullopt;
    return *next;
  }

  // The 400 INVALID_CRON answer when the expression does not parse.
  std::optional<Response> writeInvalidCron(const std::string& expr) const {
    // The help text doubles as the verdict: empty means the expression is accepted.
    std::string help = scheduler::ExplainInvalid(expr);
    if (help.empty()) return std::nullopt;
    return writeStableError(400, "Expression de planification invalide « " + expr + " ». " + help, "INVALID_CRON");
  }

  // Reloads the scheduler (no reload without one). The handler holds no store lease here: the reload may
  // wait for a running trigger that needs the store.
  Result<void> reloadScheduler(const Context& ctx) const {
    // Counts as success, so that callers go on to their normal answer.
    if (!reloader_) return {};
    auto r = reloader_->Reload(ctx);
    if (!r) options_.logger.Error("schedule handler: scheduler reload failed", "error", r.error().text());
    return r;
  }

  // Keeping failures is an optional ability of a reloader, found by the cast. The cast gives null
  // for a null reloader as well, so both cases end in an empty map and the schedules are shown as
  // stored.
  std::map<std::string, domain::ScheduleFailure> currentFailures() const {
    if (auto* source = dynamic_cast<const scheduleFailureSource*>(reloader_.get())) return source->Failures();
    return {};
  }

  // Works on a copy, so the failure reaches the answer but is not written to the store. A schedule
  // without an entry keeps the error fields it came with.
  static Schedule withFailure(Schedule s, const std::map<std::string, domain::ScheduleFailure>& failures) {
    if (auto it = failures.find(s.ID); it != failures.end()) {
      s.LastError = it->second.Message;
      s.LastErrorAt = it->second.At;
    }
    return s;
  }

  // The schedule as stored now, with its failure.
  Response answerStored(Request& r, const std::string& id) const {
    // A failed read is a 500 here, not a 404: the callers have just changed this schedule
    // successfully.
    auto s = repo_->GetByID(r.ctx, id);
    if (!s) return writeError(500, s.error().text());
    return writeJSON(200, withFailure(std::move(*s), currentFailures()));
  }

  std::shared_ptr<store::ScheduleRepository> repo_;
  std::shared_ptr<ScheduleReloader> reloader_;
  ScheduleHandlerOptions options_;
};

}  // namespace

std::shared_ptr<ScheduleHandler> NewScheduleHandler(std::shared_ptr<store::ScheduleRepository> repo,
                                                    std::shared_ptr<ScheduleReloader> reloader,
                                                    ScheduleHandlerOptions options) {
  return std::make_shared<StoreScheduleHandler>(std::move(repo), std::move(reloader), std::move(options));
}

}  // namespace cvx::api
