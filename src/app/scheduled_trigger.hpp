// The scheduler's trigger: for one occurrence of a schedule, a destination preflight of its model and exactly
// one job launch through the store's launch transaction. Calling it again for the same occurrence never
// makes a second job; the launch dispatcher starts the job like any other.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/launch.hpp"
#include "logging/log.hpp"
#include "scheduler/scheduler.hpp"
#include "store/launches.hpp"
#include "store/models.hpp"

namespace cvx::app {

// What a scheduled preflight hands the launch: the plan hash, the clear token and the authorization the
// preflight produced, kept in memory instead of being stored.
struct ScheduledPreflight {
  std::string PlanHash;
  std::string PreflightToken;
  domain::JobLaunchAuthorization Authorization;
};

// Runs the destination preflight of a model at a version; its errors are returned unchanged.
using ScheduledPreflighter =
    std::function<Result<ScheduledPreflight>(const Context& ctx, const std::string& modelID, std::int64_t version)>;

// "schedule:<id>:<occurrence in UTC, RFC 3339, fraction without trailing zeros, Z>".
std::string ScheduledLaunchRequestID(const std::string& scheduleID, Instant occurrence);

scheduler::TriggerFunc buildScheduledTrigger(logging::Logger logger,
                                             std::shared_ptr<store::JobLaunchRepository> launches,
                                             std::shared_ptr<store::ModelRepository> models,
                                             ScheduledPreflighter preflight);

}  // namespace cvx::app
