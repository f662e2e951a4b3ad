/*
 * Assembles the whole service from what the start-up hands over: repositories first, then the
 * logger chain, the job runner, the handlers with their router, and last the dispatcher. Objects
 * that must outlive the assembly sit in one shared Wiring, which the returned Composition holds. A
 * launch or retry from the API goes through a waking wrapper, which stores the job and then wakes
 * the dispatcher; the dispatcher is given startClaimedJob to pass a claimed job to the runner.
 * Nothing runs in the dispatcher's thread until the entry calls StartBackground.
 */
#include "app/composition.hpp"

#include <thread>
#include <utility>

#include <date/tz.h>

#include "api/handlers/analysis_export.hpp"
#include "api/handlers/analytics.hpp"
#include "api/handlers/analyze.hpp"
#include "api/handlers/config.hpp"
#include "api/handlers/connections.hpp"
#include "api/handlers/findings.hpp"
#include "api/handlers/logs.hpp"
#include "api/handlers/migrations.hpp"
#include "api/handlers/models.hpp"
#include "api/handlers/rejected_rows.hpp"
#include "api/handlers/routing.hpp"
#include "api/handlers/schedules.hpp"
#include "api/handlers/schema_repair.hpp"
#include "api/handlers/transfer_schemas.hpp"
#include "api/handlers/transfers.hpp"
#include "api/handlers/type_analysis.hpp"
#include "api/router.hpp"
#include "app/replayer.hpp"
#include "app/review_adapters.hpp"
#include "app/scheduled_trigger.hpp"
#include "driver/driver.hpp"
#include "jobs/dispatcher.hpp"
#include "jobs/execution.hpp"
#include "jobs/results.hpp"
#include "jobs/runner.hpp"
#include "scheduler/repository_store.hpp"
#include "service/type_analysis.hpp"
#include "services/routing.hpp"
#include "store/launches.hpp"
#include "store/preflight_authorizations.hpp"
#include "store/retries.hpp"

namespace cvx::app {

namespace {

// Turns a failed opening into a logged error and a null pointer, so that the service still starts
// without that one feature. Whoever uses the result has to allow for null.
template <class Repo>
std::shared_ptr<Repo> OptionalRepository(Result<std::unique_ptr<Repo>> made, const logging::Logger& log,
                                         std::string_view what) {
  if (made) return std::shared_ptr<Repo>(std::move(*made));
  log.Error(what, "error", made.error());
  return nullptr;
}

// The machine's zone for cron expressions; UTC when the system names none.
const date::time_zone* LocalZone() {
  // The date library throws when it cannot determine the zone; the catch turns that into null, so
  // a machine without zone data does not stop the start-up.
  try {
    return date::current_zone();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The dispatcher's task, ended and awaited when the composition goes.
class DispatcherTask {
 public:
  // Only stores its arguments; the thread begins in Start. The exclusive flag picks the time of
  // the first sweep: 24 * 365 * 100 = 876,000 hours ahead, about a century, instead of now.
  DispatcherTask(std::shared_ptr<jobs::LaunchDispatcher> dispatcher, bool exclusive)
      : dispatcher_(std::move(dispatcher)), exclusive_(exclusive) {}
  ~DispatcherTask() {
    stop_();
    // Destroying a std::thread that is still joinable ends the process, so it is awaited here. The
    // cancel has to come first, or this would wait for a Run that nobody told to end.
    if (task_.joinable()) task_.join();
  }

  // Sweeps once, then runs the dispatcher on a child of ctx. Started once.
  void Start(const Context& ctx) {
    // A joinable thread marks the task as started, so a second call neither sweeps again nor
    // replaces the running thread.
    if (task_.joinable()) return;
    // With the store to itself, the process ends at once every job left running: no lease is renewed any more.
    // (a sweep at a time past any lease ends every running job).
    const Instant at = exclusive_ ? cvx::now() + std::chrono::hours(24 * 365 * 100) : cvx::now();
    (void)dispatcher_->Sweep(ctx, at);  // the dispatcher sweeps again every period
    // The sweep above ran on the caller's thread and is finished before the first round can begin.
    // The child context lets the destructor end this task alone, while cancelling ctx ends it too.
    auto [run, stop] = with_cancel(ctx);
    stop_ = stop;
    task_ = std::thread([dispatcher = dispatcher_, run = run] { dispatcher->Run(run); });
  }
  // A launch was queued: its round starts now.
  void Wake() { dispatcher_->Wake(); }

 private:
  std::shared_ptr<jobs::LaunchDispatcher> dispatcher_;
  bool exclusive_;
  CancelFunc stop_;
  std::thread task_;
};

// Launches and retries that wake the dispatcher once queued: their round starts at once, not at the next tick.
class WakingLaunches final : public api::JobLaunchAuthorizer {
 public:
  WakingLaunches(std::shared_ptr<api::JobLaunchAuthorizer> inner, std::function<void()> wake)
      : inner_(std::move(inner)), wake_(std::move(wake)) {}
  Result<domain::TransferJob> AuthorizeAndCreate(const Context& ctx, domain::JobLaunchRequest request) override {
    auto job = inner_->AuthorizeAndCreate(ctx, std::move(request));
    // Wakes only after the inner authorizer has returned a job, so the round can find it; a
    // refused launch queued nothing and wakes nobody.
    if (job) wake_();
    return job;
  }

 private:
  std::shared_ptr<api::JobLaunchAuthorizer> inner_;
  std::function<void()> wake_;
};

// The counterpart of WakingLaunches for retries: the inner result is passed on unchanged, and only
// a success wakes the dispatcher.
class WakingRetries final : public api::RetryLaunchAuthorizer {
 public:
  WakingRetries(std::shared_ptr<api::RetryLaunchAuthorizer> inner, std::function<void()> wake)
      : inner_(std::move(inner)), wake_(std::move(wake)) {}
  Result<domain::TransferJob> AuthorizeRetry(const Context& ctx, const domain::RetryLaunchRequest& request) override {
    auto job = inner_->AuthorizeRetry(ctx, request);
    if (job) wake_();
    return job;
  }

 private:
  std::shared_ptr<api::RetryLaunchAuthorizer> inner_;
  std::function<void()> wake_;
};

// Everything the records hold, alive as long as the composition.
struct Wiring {
  Repositories repos;
  std::shared_ptr<store::JobLaunchRepository> launches;
  std::shared_ptr<store::RetryLaunchRepository> retries;
  std::shared_ptr<store::PreflightAuthorizationRepository> authorizations;
  std::shared_ptr<configexport::ConfigurationImportRepository> imports;
  std::shared_ptr<store::logBroadcaster> transferBroadcaster;
  jobs::ClaimedJobStarter startClaimedJob;
  ScheduledPreflighter scheduledPreflight;
  // Keep this last: members are destroyed in reverse order, so the dispatcher's thread is stopped
  // and joined before the repositories and the starter above are released.
  std::unique_ptr<DispatcherTask> dispatcher;
};

}  // namespace

Repositories OpenRepositories(const std::shared_ptr<store::Store>& store, const sealing::Key& key,
                              const logging::Logger& log) {
  Repositories r;
  // The sealing key goes to the connection, model and configuration repositories only; the others
  // are opened on the store alone.
  r.Connections = std::make_shared<store::ConnectionRepository>(store, key);
  r.Models = std::make_shared<store::ModelRepository>(store, key);
  r.Jobs = std::make_shared<store::JobRepository>(store);
  r.Effects = std::make_shared<store::ExecutionEffectRepository>(store);
  r.Schedules = std::make_shared<store::ScheduleRepository>(store);
  r.Config = std::make_shared<store::ConfigRepository>(store, key);
  r.TransferSchemas = std::make_shared<store::SQLiteTransferSchemaRepo>(store);
  // This and the next three may come back null. ComposeService tests for that before it builds the
  // handlers that depend on them, and hands the pointers to the runner as they are.
  r.RejectedRows = OptionalRepository(store::NewRejectedRowRepository(store), log, "rejected rows review unavailable");
  r.Phases = OptionalRepository(store::NewPhaseRepository(store), log, "table phases unavailable");
  r.TableProgress = OptionalRepository(store::NewTableProgressRepository(store), log, "table progress unavailable");
  r.Findings = OptionalRepository(store::NewFindingRepository(store), log, "job findings unavailable");
  return r;
}

Composition ComposeService(const Foundation& f, CompositionOptions options) {
  auto w = std::make_shared<Wiring>();
  // A reporter given in the options takes the place of the telemetry client everywhere below: in
  // the logger chain, the router and the analytics handler.
  std::shared_ptr<telemetry::Reporter> reporter = options.Reporter ? options.Reporter : f.Telemetry;

  // Opened before the logger chain exists, so a repository that fails here is reported to the base
  // log and not to the hub or the list of recent problems.
  w->repos = OpenRepositories(f.Store, f.SealingKey, f.Log);
  const Repositories& repos = w->repos;

  Composition c;
  c.Hub = ws::NewHub();
  c.Logs = store::NewInMemoryLogStore();
  // The hub and the log store must exist by now, since the chain feeds both. What is built further
  // down takes this logger, not the base one.
  c.Logger = InstallLoggerChain(f.Log, reporter, c.Hub, c.Logs);
  const logging::Logger& logger = c.Logger;

  // A second broadcaster beside the logger chain's, over the same hub and log store; it carries
  // the transfer handler's events and the dispatcher's notices of interrupted jobs.
  w->transferBroadcaster = std::make_shared<store::logBroadcaster>(c.Hub, c.Logs);
  w->launches = std::make_shared<store::JobLaunchRepository>(f.Store);
  w->retries = std::make_shared<store::RetryLaunchRepository>(f.Store);
  w->authorizations = store::NewPreflightAuthorizationRepository(f.Store);
  w->imports = std::make_shared<configexport::ConfigurationImportRepository>(f.Store);

  const api::DriverFactory driverFactory = [](std::string_view sgbdType) { return driver::NewDriver(sgbdType); };

  api::RouterConfig rc;
  rc.Logger = logger;
  rc.Reporter = reporter;
  // If this list is empty, NewRouter replaces it with its default origins.
  rc.CORS.AllowedOrigins = f.CORS;

  auto typeAnalysis = service::NewTypeAnalysisService(driverFactory, logger);
  rc.ConnectionHandler = api::NewConnectionHandler(repos.Connections, driverFactory);
  auto connectionReader = api::StoredConnections(repos.Connections);
  rc.ModelHandler = api::NewModelHandler(repos.Models, connectionReader, driverFactory, typeAnalysis,
                                         repos.TransferSchemas, c.Hub, logger);

  // One runner serves both the transfer handler and the dispatcher's claimed jobs. Of the
  // repositories given here, RejectedRows, Phases, TableProgress and Findings may be null.
  auto runner = jobs::NewTransferJobRunner(jobs::RunnerJobs(repos.Jobs), logger,
                                           jobs::jobExecFn({.Jobs = repos.Jobs,
                                                            .Connections = repos.Connections,
                                                            .TransferSchemas = repos.TransferSchemas,
                                                            .Effects = repos.Effects,
                                                            .Hub = c.Hub,
                                                            .RejectedRows = repos.RejectedRows,
                                                            .Phases = repos.Phases,
                                                            .TableProgress = repos.TableProgress,
                                                            .Findings = repos.Findings}));
  // Captures the runner by value, which keeps it alive as long as the Wiring. The claim's owner,
  // fence and lease end travel with the job.
  w->startClaimedJob = [runner](const domain::ExecutionClaim& claim, const domain::TransferJob& job) {
    return runner->StartClaimedJob(claim.Owner, claim.Fence, claim.LeaseUntil, job);
  };

  auto routing = services::NewProductionDestinationRoutingService(repos.Connections, repos.Models, driverFactory,
                                                                  w->authorizations);
  // Reduces the routing service's answer to what a scheduled launch carries: the plan hash, the
  // preflight token and the authorization.
  w->scheduledPreflight = [routing](const Context& ctx, const std::string& modelID,
                                    std::int64_t version) -> Result<ScheduledPreflight> {
    auto [result, authorization] = CVX_TRY(routing->PreflightScheduledModel(ctx, modelID, version));
    return ScheduledPreflight{result.PlanHash, result.PreflightToken, std::move(authorization)};
  };
  rc.DestinationRoutingHandler = api::NewDestinationRoutingHandler(routing);

  auto transfers =
      api::NewTransferHandler(repos.Jobs, repos.Models, repos.Connections, runner, w->transferBroadcaster, logger);
  // The handler gets these sources only when their repository opened; it is built and its other
  // routes are served either way.
  if (repos.RejectedRows) transfers->WithRejectedRowSummaries(api::StoredRejectedRowSummaries(repos.RejectedRows));
  if (repos.Findings) transfers->WithFindings(api::StoredFindingLister(repos.Findings));
  if (repos.Phases) transfers->WithPhases(api::StoredPhases(repos.Phases));
  // The dispatcher is made below; it is woken once it exists.
  auto wakeDispatcher = [weak = std::weak_ptr<Wiring>(w)] {
    // The weak pointer keeps the router's handlers from holding the Wiring, and with it the
    // dispatcher's thread, alive. Before the dispatcher is made, or after the Wiring is gone, the
    // call does nothing; otherwise the lock holds the Wiring until Wake returns.
    if (auto held = weak.lock(); held && held->dispatcher) held->dispatcher->Wake();
  };
  transfers->WithTransferSchemaRepository(repos.TransferSchemas)
      .WithJobLaunchAuthorizer(std::make_shared<WakingLaunches>(api::StoredJobLaunches(w->launches), wakeDispatcher))
      .WithRetryLaunchAuthorizer(std::make_shared<WakingRetries>(api::StoredRetryLaunches(w->retries), wakeDispatcher))
      .WithTargetDriverFactory(driverFactory)
      .WithDestinationRoutingService(routing);
  rc.TransferHandler = transfers;

  // The trigger receives the plain launch repository, not the waking wrapper, so wakeDispatcher
  // plays no part in a scheduled launch.
  c.Scheduler = scheduler::Scheduler::New(
      std::make_shared<scheduler::RepositoryScheduleStore>(repos.Schedules),
      buildScheduledTrigger(logger, w->launches, repos.Models, w->scheduledPreflight), logger, LocalZone());
  // Given the same zone as the scheduler, so that a cron expression means the same hour in both.
  rc.ScheduleHandler = api::NewScheduleHandler(repos.Schedules, std::make_shared<api::SchedulerReloader>(c.Scheduler),
                                               {.zone = LocalZone(), .logger = logger});

  auto loader = storedConnectionLoader(repos.Connections);
  // Without this repository RejectedRowHandler stays null and its four routes do not exist. The
  // replayer can do without findings: its finding adder is then null.
  if (repos.RejectedRows) {
    auto replayer = std::make_shared<rejectedRowReplayer>(
        loader, repos.TransferSchemas, repos.Findings ? StoredFindingAdder(repos.Findings) : nullptr, logger);
    rc.RejectedRowHandler = api::NewRejectedRowHandler(repos.RejectedRows, repos.Jobs, replayer, logger);
  }
  // Both handlers depend on the findings, so when that repository failed to open, the three
  // finding routes and the three schema repair routes are left out together.
  if (repos.Findings) {
    rc.FindingHandler = api::NewFindingHandler(api::StoredFindings(repos.Findings), repos.Jobs,
                                               NewFindingAligner(loader, logger), logger);
    rc.SchemaRepairHandler =
        api::NewSchemaRepairHandler(repos.Jobs, NewSchemaRepairer(loader, repos.TransferSchemas, logger),
                                    api::StoredRepairFindings(repos.Findings), logger);
  }
  rc.ConfigHandler = api::NewConfigHandler({.configRepo = repos.Config,
                                            .modelRepo = repos.Models,
                                            .connectionRepo = repos.Connections,
                                            .scheduleRepo = repos.Schedules,
                                            .importRepo = w->imports});
  rc.TypeAnalysisHandler = api::NewTypeAnalysisHandler(typeAnalysis, repos.Models, connectionReader, logger);
  rc.TransferSchemaHandler = api::NewTransferSchemaHandler(repos.TransferSchemas, logger);
  rc.AnalysisExportHandler = api::NewAnalysisExportHandler(
      repos.Models, repos.TransferSchemas,
      api::NewConnectionAnalysisExportSource(repos.Connections, driverFactory, logger), logger);
  rc.LogHandler = api::NewLogHandler(c.Logs, f.LogPath);
  rc.MigrationHandler = api::NewMigrationHandler(std::make_shared<api::DefaultMigrationRunner>(logger), logger);
  rc.AnalyticsHandler = api::NewAnalyticsHandler(reporter);
  rc.AnalyzeHandler = api::NewAnalyzeHandler();
  rc.Hub = c.Hub;
  rc.Token = f.Token;
  // Has to be made before the next line, which moves the configuration, token and origins
  // included, into the router.
  c.HeadCheck = api::NewHeadCheck(rc);
  c.Router = api::NewRouter(std::move(rc));

  jobs::DispatcherOptions dispatch;
  // A job the sweep ends is announced like any other final status.
  dispatch.interrupted = [repo = repos.Jobs, hub = w->transferBroadcaster](const std::string& jobID) {
    // The callback receives only an id, so the job is read again for its final state. No request
    // stands behind it, hence the background context; if the read fails, nothing is broadcast.
    auto job = repo->GetByID(Context::background(), jobID);
    if (job) hub->Broadcast(jobs::JobCompletionEvent(*job));
  };
  // From here on wakeDispatcher reaches a real dispatcher. The thread itself waits for
  // StartBackground.
  w->dispatcher = std::make_unique<DispatcherTask>(
      std::make_shared<jobs::LaunchDispatcher>(w->launches, repos.Jobs, w->startClaimedJob, std::move(dispatch)),
      f.ExclusiveStore);
  c.StartBackground = [w](const Context& ctx) { w->dispatcher->Start(ctx); };
  // The pointer hides the type but still destroys a Wiring. StartBackground holds it as well, so
  // the dispatcher is stopped only when both references are gone.
  c.Records = w;
  return c;
}

}  // namespace cvx::app
