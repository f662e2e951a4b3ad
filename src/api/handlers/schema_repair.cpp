/*
 * Turns the repair requests of a finished transfer into calls on the repairer and its results into
 * stable answers. Preview and Apply share the checks in loaded; Apply then demands consent and the
 * previewed hash, claims the job, runs the repair and records one finding per repaired table
 * before it answers. Refusals that carry a plan answer 409 with it, and other errors go through
 * writeRepairError. The claims in busy_ are the state that requests change in common.
 */
#include "api/handlers/schema_repair.hpp"

#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "api/handlers/busy_jobs.hpp"
#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "domain/errors.hpp"

namespace cvx::api {
namespace {

// The two fallback sentences are sent when an error has no sentence of its own for the user; the
// cause then goes to the log and not to the client.
constexpr std::string_view kPreviewFailed =
    "La destination n'a pas pu être consultée : vérifiez qu'elle est joignable puis réessayez.";
constexpr std::string_view kApplyFailed =
    "La réparation n'a pas pu s'exécuter jusqu'au bout : la destination est injoignable ou la connexion s'est "
    "interrompue. Ouvrez de nouveau l'aperçu pour voir l'état réel de la destination.";

class storedRepairFindings final : public RepairFindingWriter {
 public:
  explicit storedRepairFindings(std::shared_ptr<store::FindingRepository> repo) : repo_(std::move(repo)) {}
  Result<void> AddForTable(const Context& ctx, const std::string& jobID, const std::string& tableName,
                           const std::vector<domain::JobFinding>& findings) override {
    return repo_->AddForTable(ctx, jobID, tableName, findings);
  }

 private:
  std::shared_ptr<store::FindingRepository> repo_;
};

// The defaults are the refusing values, so a missing key counts as no consent.
struct repairRequest {
  bool confirm = false;
  std::string hash;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("confirm", &repairRequest::confirm), Key("hash", &repairRequest::hash)};
  }
};

// The label of a step kind in the kinds summary; the kind itself when it has none.
std::string kindLabel(const std::string& kind) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"float", "colonnes réelles en DOUBLE"},  {"primary_key", "clé primaire"},
      {"auto_increment", "AUTO_INCREMENT"},     {"index", "index"},
      {"collation", "interclassement binaire"},
  };
  auto it = labels.find(kind);
  // An unknown kind still appears in the summary under its raw name, so a new kind of step needs
  // no change here to be reported.
  return it == labels.end() ? kind : it->second;
}

// {code, error, message, plan}: the two plan refusals of an apply, error and message alike.
Response planRefusal(std::string_view code, std::string_view message, const transfer::RepairPlan& plan) {
  json::Json body = json::Json::object();
  body["code"] = code;
  body["error"] = message;
  body["message"] = message;
  // The plan computed for this apply, in the same form as the preview's answer, so the client can
  // show the new state without asking for another preview.
  body["plan"] = plan.to_json();
  return writeJSON(409, body);
}

// One instance has to serve all requests: the claims live in the instance, so two handlers would
// not keep each other from repairing the same job.
class schemaRepairHandler final : public SchemaRepairHandler {
 public:
  schemaRepairHandler(std::shared_ptr<store::JobRepository> jobs, std::shared_ptr<SchemaRepairer> repairer,
                      std::shared_ptr<RepairFindingWriter> findings, logging::Logger logger,
                      SchemaRepairHandlerOptions options)
      : jobs_(std::move(jobs)),
        repairer_(std::move(repairer)),
        findings_(std::move(findings)),
        logger_(std::move(logger)),
        options_(options) {}

  // Needs neither a job nor a repairer, so it also answers where previews and applies are
  // unavailable.
  Response Engines(Request&) override {
    json::Json list = json::Json::array();
    for (const auto& c : transfer::RepairCapabilities()) list.push_back(c.to_json());
    json::Json body = json::Json::object();
    body["engines"] = std::move(list);
    return writeJSON(200, body);
  }

  Response Preview(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = loaded(r, job)) return std::move(*refusal);
    // Derived from the request's context, so a preview ends with the request or at the limit,
    // whichever comes first.
    auto [ctx, cancel] = with_timeout(r.ctx, options_.previewLimit);
    auto plan = repairer_->Preview(ctx, job);
    cancel();
    if (!plan) return writeRepairError("preview", job.ID, plan.error(), kPreviewFailed);
    return writeJSON(200, plan->to_json());
  }

  Response Apply(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = loaded(r, job)) return std::move(*refusal);
    repairRequest req;
    // An unreadable body, a missing confirmation and a missing hash get the same answer. For
    // example {"confirm":true} decodes, but hash stays empty and the apply is refused before the
    // repairer is called.
    if (!decodeExactJSON(r, req) || !req.confirm || req.hash.empty()) {
      return writeStableError(400, "La réparation demande votre confirmation explicite après l'aperçu.",
                              "CONSENT_REQUIRED");
    }
    // Claimed only after the consent check, so a refused body does not occupy the job. The hold is
    // a local of the whole method and must outlive both the repair and the recording of its
    // findings.
    auto hold = busy_.Claim(job.ID);
    if (!hold) {
      return writeStableError(409, "Une réparation de ce transfert est déjà en cours.", "SCHEMA_REPAIR_IN_PROGRESS");
    }

    transfer::RepairApplication applied;
    {
      // This time limit covers the repair alone; recordFindings opens its own, so a long repair
      // does not use up the time for writing findings.
      auto [ctx, cancel] = DetachedContext(options_.applyLimit);
      applied = repairer_->Apply(ctx, job, req.hash);
      cancel();
    }
    if (applied.error) {
      const Error& err = *applied.error;
      // The two plan refusals must be tested before the general case, which would answer without
      // the plan the user has to read again.
      if (is(err, transfer::ErrSchemaRepairPlanChanged())) {
        return planRefusal("plan_changed",
                           "La destination a changé depuis l'aperçu : relisez le nouvel aperçu avant de confirmer.",
                           applied.plan);
      }
      if (is(err, transfer::ErrSchemaRepairNotApplicable())) {
        return planRefusal("SCHEMA_REPAIR_NOT_APPLICABLE",
                           "Cette réparation ne peut pas être appliquée en l'état : relisez l'aperçu.", applied.plan);
      }
      return writeRepairError("apply", job.ID, err, kApplyFailed);
    }
    // Reached only when the repair reported no error. Recording returns nothing, so a finding that
    // could not be written does not change the 200.
    recordFindings(job.ID, applied.outcome);
    return writeJSON(200, applied.outcome.to_json());
  }

 private:
  // The shared checks, in order: the job, its status, the repairer.
  std::optional<Response> loaded(Request& r, domain::TransferJob& job) {
    auto found = jobs_->GetByID(r.ctx, r.PathValue("id"));
    if (!found) return writeStableError(404, "Transfert introuvable.", "JOB_NOT_FOUND");
    job = std::move(*found);
    // A pending job is refused like a running one, because its transfer has yet to run.
    if (job.Status == domain::JobStatus::Running || job.Status == domain::JobStatus::Pending) {
      return writeStableError(409, "Le transfert tourne encore : réparez la structure une fois qu'il est terminé.",
                              "JOB_RUNNING");
    }
    // Tested last, so an unknown or unfinished job gets its own answer even when no repairer is
    // present. An empty return means that job is filled and repairer_ can be used.
    if (!repairer_) {
      return writeStableError(503, "La réparation de la structure n'est pas disponible.", "SCHEMA_REPAIR_UNAVAILABLE");
    }
    return std::nullopt;
  }

  // A refusal the user can act on answers its sentence without a log line; anything else is logged.
  Response writeRepairError(std::string_view op, const std::string& jobID, const Error& err, std::string_view def) {
    // The error type decides: a UserMessageError is a refusal whose sentence may be shown, with
    // def as the fallback, and answers 422. Other errors answer 502 with def alone.
    if (as<domain::UserMessageError>(err) != nullptr) {
      return writeStableError(422, domain::userMessage(err, def), "SCHEMA_REPAIR_UNAVAILABLE");
    }
    logger_.Error(sprintf("schema repair %s failed", op), "job_id", jobID, "error", err, logging::LocalOnly());
    return writeStableError(502, def, "SCHEMA_REPAIR_FAILED");
  }

  // One finding per repaired table, all under one detached time limit; a failed write is logged and the next
  // table is still written.
  void recordFindings(const std::string& jobID, const transfer::RepairOutcome& outcome) {
    if (!findings_ || outcome.Tables.empty()) return;
    // The limit is shared, not given per table: with the default of 30 seconds, a slow first write
    // leaves less time for the others. Once it has run out, the remaining tables are still tried,
    // under the expired context.
    auto [ctx, cancel] = DetachedContext(options_.recordLimit);
    for (const auto& table : outcome.Tables) {
      auto written = findings_->AddForTable(ctx, jobID, table.Table, {RepairFinding(table)});
      if (!written) {
        logger_.Warn("schema repair: record finding", "job_id", jobID, "error", written.error(), logging::LocalOnly());
      }
    }
    cancel();
  }

  std::shared_ptr<store::JobRepository> jobs_;
  std::shared_ptr<SchemaRepairer> repairer_;
  std::shared_ptr<RepairFindingWriter> findings_;
  logging::Logger logger_;
  SchemaRepairHandlerOptions options_;
  // Consulted by Apply only, which is why previews of a job go on while it is being repaired.
  BusyJobs busy_;
};

}  // namespace

std::shared_ptr<RepairFindingWriter> StoredRepairFindings(std::shared_ptr<store::FindingRepository> repo) {
  return std::make_shared<storedRepairFindings>(std::move(repo));
}

// Two containers work together: counts holds the number of steps per kind but sorts by name, while
// kinds keeps the order of first appearance. Steps of kinds index, float, index give kinds [index,
// float] and the summary "index (2), colonnes réelles en DOUBLE (1)".
domain::JobFinding RepairFinding(const transfer::RepairedTable& table) {
  std::vector<std::string> kinds;
  std::map<std::string, int> counts;
  json::Json steps = json::Json::array();
  for (const auto& s : table.Steps) {
    // The lookup creates a missing count as 0 and the increment returns the old value, so a kind
    // is added only the first time it is met.
    if (counts[s.Kind]++ == 0) kinds.push_back(s.Kind);
    json::Json step = json::Json::object();
    step["column"] = s.Column;
    step["kind"] = s.Kind;
    step["from"] = s.From;
    step["to"] = s.To;
    steps.push_back(std::move(step));
  }
  std::string summary;
  for (const auto& k : kinds) {
    if (!summary.empty()) summary += ", ";
    summary += sprintf("%s (%d)", kindLabel(k), counts[k]);
  }

  domain::JobFinding f;
  f.TableName = table.Table;
  f.Kind = domain::FindingKind("schema_repaired");
  f.Severity = domain::FindingSeverity(domain::FindingSeverity::Adapted);
  f.Status = domain::FindingStatus(domain::FindingStatus::Applied);
  f.Message = "La structure de la table « " + table.Table + " » a été réparée après le transfert : " + summary + ".";
  // The details keep the raw kinds for programs to read; the French labels appear only in the
  // message.
  f.Details = {{"namespace", table.Namespace}, {"kinds", kinds}, {"steps", std::move(steps)}};
  return f;
}

std::shared_ptr<SchemaRepairHandler> NewSchemaRepairHandler(std::shared_ptr<store::JobRepository> jobs,
                                                            std::shared_ptr<SchemaRepairer> repairer,
                                                            std::shared_ptr<RepairFindingWriter> findings,
                                                            logging::Logger logger,
                                                            SchemaRepairHandlerOptions options) {
  return std::make_shared<schemaRepairHandler>(std::move(jobs), std::move(repairer), std::move(findings),
                                               std::move(logger), options);
}

}  // namespace cvx::api
