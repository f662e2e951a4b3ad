/*
 * Builds the callback that turns one occurrence of a schedule into a job launch. It asks the
 * launch store whether the occurrence is already committed, loads the model, runs the destination
 * preflight on the version just read, and passes the results to one authorize-and-create call. A
 * failing step ends the call with a wrapped error, so nothing later in the chain runs.
 */
#include "app/scheduled_trigger.hpp"

#include <utility>

#include "base/format.hpp"

namespace cvx::app {

// Depends on nothing but its two arguments, so a second try of an occurrence sends the same id as
// the first; a clock or random part would break that.
std::string ScheduledLaunchRequestID(const std::string& scheduleID, Instant occurrence) {
  return "schedule:" + scheduleID + ":" + format_rfc3339(occurrence);
}

scheduler::TriggerFunc buildScheduledTrigger(logging::Logger logger,
                                             std::shared_ptr<store::JobLaunchRepository> launches,
                                             std::shared_ptr<store::ModelRepository> models,
                                             ScheduledPreflighter preflight) {
  return [logger = std::move(logger), launches = std::move(launches), models = std::move(models),
          preflight = std::move(preflight)](const Context& ctx, const scheduler::Schedule& schedule,
                                            Instant occurrence) -> Result<void> {
    // Instants are UTC already.
    logger.Info("scheduler trigger: authorizing occurrence", "schedule_id", schedule.ID, "occurrence_utc", occurrence,
                "model_id", schedule.ModelID);
    // An occurrence already committed counts as success and spares the model load and the
    // preflight.
    auto committed = launches->FindScheduledOccurrence(ctx, schedule.ID, occurrence);
    if (!committed) return fail(errorf("scheduler: occurrence lookup failed: %w", committed.error()));
    if (committed->Found) {
      logger.Info("scheduler trigger: occurrence already committed", "job_id",
                  committed->Job ? committed->Job->ID : std::string(), "schedule_id", schedule.ID);
      return {};
    }
    auto model = models->GetByID(ctx, schedule.ModelID);
    if (!model) return fail(errorf("scheduler: failed to load model %s: %w", schedule.ModelID, model.error()));
    // Calling an empty std::function would throw, so a missing preflighter becomes an ordinary
    // error here.
    auto checked = preflight ? preflight(ctx, schedule.ModelID, model->Version)
                             : Result<ScheduledPreflight>(fail("scheduled preflight unavailable"));
    if (!checked)
      return fail(
          errorf("scheduler: destination preflight failed for model %s: %w", schedule.ModelID, checked.error()));

    domain::JobLaunchRequest request;
    request.ModelID = schedule.ModelID;
    // The same version went to the preflight, so the token and plan hash below belong to it.
    request.ModelVersion = model->Version;
    request.PreflightToken = checked->PreflightToken;
    request.PlanHash = checked->PlanHash;
    request.LaunchRequestID = ScheduledLaunchRequestID(schedule.ID, occurrence);
    request.ScheduleID = schedule.ID;
    request.OccurrenceUTC = occurrence;
    request.TriggeredBy = domain::TriggeredBy(domain::TriggeredBy::Scheduler);
    request.InternalAuthorization = checked->Authorization;
    auto job = launches->AuthorizeAndCreate(ctx, std::move(request));
    if (!job)
      return fail(errorf("scheduler: atomic occurrence launch failed for model %s: %w", schedule.ModelID, job.error()));
    logger.Info("scheduler trigger: occurrence committed", "job_id", job->ID, "model_id", schedule.ModelID);
    return {};
  };
}

}  // namespace cvx::app
