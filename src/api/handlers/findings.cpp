/*
 * Answers the review endpoints of one finding: preview a correction, apply it, or mark the finding
 * ignored. Each endpoint begins with loaded(), which gives back the job and finding or a ready
 * refusal that ends the request. Apply and Ignore then read the confirmation and claim the job in
 * busy_, so the two also exclude each other. Apply lets the aligner work on the destination first
 * and writes to the finding store afterwards, so a failed write can follow a correction that has
 * already been made. Outcomes the client can tell apart carry their own stable code beside the
 * French text.
 */
#include "api/handlers/findings.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "api/handlers/busy_jobs.hpp"
#include "api/handlers/respond.hpp"
#include "domain/errors.hpp"

namespace cvx::api {
namespace {

// Fallback texts for domain::userMessage: the aligner's error may bring a message meant for the
// user, and these stand in when it does not.
constexpr std::string_view kPreviewFailed =
    "La destination n'a pas pu être consultée : vérifiez qu'elle est joignable puis réessayez.";
constexpr std::string_view kApplyFailed =
    "La correction n'a pas pu s'exécuter jusqu'au bout : la destination est injoignable ou la connexion s'est "
    "interrompue. Ouvrez de nouveau l'aperçu pour voir l'état réel de la destination.";
constexpr std::string_view kUnavailable = "La correction guidée n'est pas disponible.";
// Shared by loaded() and Ignore, so a finding closed before the request and one closed while it
// runs get the same text.
constexpr std::string_view kNotOpen = "Cette anomalie a déjà été traitée.";

// Passes every call through unchanged, so the repository's own errors reach the handler and can be
// compared there with store::ErrFindingNotFound and store::ErrFindingNotOpen.
class storedFindings final : public FindingStore {
 public:
  explicit storedFindings(std::shared_ptr<store::FindingRepository> repo) : repo_(std::move(repo)) {}
  Result<domain::JobFinding> Get(const Context& ctx, const std::string& jobID, const std::string& findingID) override {
    return repo_->Get(ctx, jobID, findingID);
  }
  Result<void> RecordAttempt(const Context& ctx, const std::string& jobID, const std::string& findingID,
                             const domain::JsonMap& attempt) override {
    return repo_->RecordAttempt(ctx, jobID, findingID, attempt);
  }
  Result<domain::JobFinding> Resolve(const Context& ctx, const std::string& jobID, const std::string& findingID,
                                     const domain::FindingStatus& status, const domain::JsonMap& resolution) override {
    return repo_->Resolve(ctx, jobID, findingID, status, resolution);
  }

 private:
  std::shared_ptr<store::FindingRepository> repo_;
};

// The body of an apply. The defaults are the refusing values: {"confirm": true} without a hash
// leaves hash empty and ends in CONSENT_REQUIRED.
struct alignRequest {
  bool confirm = false;
  std::string hash;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("confirm", &alignRequest::confirm), Key("hash", &alignRequest::hash)};
  }
};

// The body of an ignore. It needs no hash, because the decision touches the stored finding and no
// previewed plan.
struct ignoreRequest {
  bool confirm = false;

  static constexpr auto JSONKeys() { return std::tuple{Key("confirm", &ignoreRequest::confirm)}; }
};

// The kinds that have a guided correction.
bool correctable(const domain::FindingKind& kind) {
  // loaded() asks this for corrections only; a finding of another kind can still be ignored.
  return kind == "foreign_key_refused" || kind == "foreign_key_failed";
}

// Pending counts as busy too: such a job has yet to do its work, so its findings are not final.
bool jobBusy(const domain::JobStatus& status) {
  return status == domain::JobStatus::Running || status == domain::JobStatus::Pending;
}

// What a request does with its finding: correct it (only the kinds with a guided correction) or decide on it.
enum class findingUse { correction, decision };

// The job and finding of a request, or the answer that refuses them.
struct loadedFinding {
  // When refusal is set, job and finding may still be empty (an unknown job leaves both so).
  // Callers must test refusal before they read either.
  domain::TransferJob job;
  domain::JobFinding finding;
  std::optional<Response> refusal;
};

// {code, message, plan}: the two plan refusals of an apply.
Response planRefusal(std::string_view code, std::string_view message, const transfer::AlignmentPlan& plan) {
  // The plan goes out with the refusal, so the client can show the current state and take a new
  // confirmation without a separate preview call.
  json::Json body = json::Json::object();
  body["code"] = code;
  body["message"] = message;
  body["plan"] = plan.to_json();
  return writeJSON(409, body);
}

// The caller chooses which finding is sent: the one loaded at the start after a failed step, the
// one returned by the store after a resolution.
Response alignResponse(const domain::JobFinding& finding, const transfer::AlignmentOutcome& outcome,
                       const transfer::AlignmentPlan& plan) {
  json::Json body = json::Json::object();
  body["finding"] = finding.to_json();
  body["outcome"] = outcome.to_json();
  body["plan"] = plan.to_json();
  return writeJSON(200, body);
}

class findingHandler final : public FindingHandler {
 public:
  findingHandler(std::shared_ptr<FindingStore> findings, std::shared_ptr<store::JobRepository> jobs,
                 std::shared_ptr<FindingAligner> aligner, logging::Logger logger, FindingHandlerOptions options)
      : findings_(std::move(findings)),
        jobs_(std::move(jobs)),
        aligner_(std::move(aligner)),
        logger_(std::move(logger)),
        options_(options) {}

  // Takes no claim and writes nothing to the finding store; the plan goes straight from the
  // aligner to the answer.
  Response Preview(Request& r) override {
    auto l = loaded(r, findingUse::correction);
    if (l.refusal) return std::move(*l.refusal);
    // Tested after loaded(), so an unknown job or a closed finding gets its own answer even when
    // there is no aligner.
    if (!aligner_) return writeStableError(503, kUnavailable, "ALIGNMENT_UNAVAILABLE");

    // The limit is set on top of the request's context, so whichever ends first stops the
    // planning. The cancel() after the call releases the timer at once.
    auto [ctx, cancel] = with_timeout(r.ctx, options_.previewLimit);
    auto plan = aligner_->Preview(ctx, l.job, l.finding);
    cancel();
    if (!plan) {
      logger_.Error("finding alignment preview failed", "job_id", l.job.ID, "error", plan.error(),
                    logging::LocalOnly());
      return writeStableError(502, domain::userMessage(plan.error(), kPreviewFailed), "ALIGNMENT_PREVIEW_FAILED");
    }
    return writeJSON(200, plan->to_json());
  }

  // Checks run from cheap to costly: job and finding, consent, aligner, claim. The destination is
  // reached only after all of them pass, and the store is written only after the aligner returns
  // without an error.
  Response Apply(Request& r) override {
    auto l = loaded(r, findingUse::correction);
    if (l.refusal) return std::move(*l.refusal);

    alignRequest req;
    // An unreadable body, a missing confirmation and an empty hash give one answer. This comes
    // before the claim, so a request without consent cannot hold up another one.
    if (!decodeExactJSON(r, req) || !req.confirm || req.hash.empty()) {
      return writeStableError(400, "La correction demande votre confirmation explicite après l'aperçu.",
                              "CONSENT_REQUIRED");
    }
    if (!aligner_) return writeStableError(503, kUnavailable, "ALIGNMENT_UNAVAILABLE");
    // The hold stays in scope until the method returns, so it covers the store write as well as
    // the aligner's work. Giving it up earlier would let an Ignore slip in between the correction
    // and its record.
    auto hold = busy_.Claim(l.job.ID);
    if (!hold) {
      return writeStableError(409, "Une correction de ce transfert est déjà en cours.", "ALIGNMENT_IN_PROGRESS");
    }

    transfer::AlignmentApplication applied;
    {
      // Detached because a client that disconnects must not cut a correction off halfway;
      // applyLimit is then the bound on its duration.
      auto [ctx, cancel] = DetachedContext(options_.applyLimit);
      applied = aligner_->Apply(ctx, l.job, l.finding, req.hash);
      cancel();
    }
    if (applied.error) {
      const Error& err = *applied.error;
      // These two errors are refusals that come with a plan, so they answer 409 and are not
      // logged. What remains is a real failure: logged, then 502.
      if (is(err, transfer::ErrAlignmentNotApplicable())) {
        return planRefusal("ALIGNMENT_NOT_APPLICABLE",
                           "Cette correction ne peut pas être appliquée en l'état : relisez l'aperçu.", applied.plan);
      }
      if (is(err, transfer::ErrAlignmentPlanChanged())) {
        return planRefusal("ALIGNMENT_PLAN_CHANGED",
                           "La destination a changé depuis l'aperçu : relisez le nouvel aperçu avant de confirmer.",
                           applied.plan);
      }
      logger_.Error("finding alignment failed", "job_id", l.job.ID, "error", err, logging::LocalOnly());
      return writeStableError(502, domain::userMessage(err, kApplyFailed), "ALIGNMENT_FAILED");
    }

    // A reference into applied, which lives to the end of the method.
    const transfer::AlignmentOutcome& outcome = applied.outcome;
    // A failed step is not an error here: the answer is 200, and the client has to read outcome to
    // learn that the correction stopped partway. The finding is not resolved, so it can be tried
    // again.
    if (!outcome.FailedStep.empty()) {
      domain::JsonMap attempt{
          {"failed_step", outcome.FailedStep}, {"executed", outcome.Executed}, {"failure", outcome.Failure}};
      // A fresh context with its own limit, so time spent by the aligner does not shorten the time
      // for this write.
      auto [ctx, cancel] = DetachedContext(options_.recordLimit);
      auto recorded = findings_->RecordAttempt(ctx, l.job.ID, l.finding.ID, attempt);
      cancel();
      // Only a warning: the answer still carries the full outcome, so the user loses nothing by
      // the missing record.
      if (!recorded) {
        logger_.Warn("finding alignment: record attempt", "job_id", l.job.ID, "error", recorded.error(),
                     logging::LocalOnly());
      }
      return alignResponse(l.finding, outcome, applied.plan);
    }

    domain::JsonMap resolution{
        {"action", outcome.Action}, {"executed", outcome.Executed}, {"verified", outcome.Verified}};
    auto [ctx, cancel] = DetachedContext(options_.recordLimit);
    // Resolved is written only when no step failed, together with what was executed and verified
    // as the evidence.
    auto resolved = findings_->Resolve(ctx, l.job.ID, l.finding.ID,
                                       domain::FindingStatus(domain::FindingStatus::Resolved), resolution);
    cancel();
    // Has its own code, apart from ALIGNMENT_FAILED, because at this point the destination has
    // been corrected and only the record is missing.
    if (!resolved) {
      logger_.Error("finding alignment: record resolution", "job_id", l.job.ID, "error", resolved.error(),
                    logging::LocalOnly());
      return writeStableError(500,
                              "La correction a été exécutée, mais son enregistrement a échoué : rechargez la page, "
                              "un nouvel aperçu indiquera que la relation existe.",
                              "RESOLUTION_NOT_RECORDED");
    }
    return alignResponse(*resolved, outcome, applied.plan);
  }

  // Needs no aligner and accepts any kind of finding, as long as its severity asks for action.
  Response Ignore(Request& r) override {
    auto l = loaded(r, findingUse::decision);
    if (l.refusal) return std::move(*l.refusal);

    ignoreRequest req;
    if (!decodeExactJSON(r, req) || !req.confirm) {
      return writeStableError(400, "Confirmez que vous laissez cette anomalie telle quelle.", "CONSENT_REQUIRED");
    }
    if (l.finding.Severity != domain::FindingSeverity::ActionRequired) {
      return writeStableError(422, "Cette anomalie n'a pas besoin d'être traitée.", "FINDING_NOT_CORRECTABLE");
    }
    auto hold = busy_.Claim(l.job.ID);
    if (!hold) {
      return writeStableError(409, "Une correction de ce transfert est en cours : attendez sa fin.",
                              "ALIGNMENT_IN_PROGRESS");
    }
    // Uses the request's own context, unlike Apply: nothing outside the store has changed, so an
    // interrupted write leaves no correction unrecorded.
    auto resolved = findings_->Resolve(r.ctx, l.job.ID, l.finding.ID,
                                       domain::FindingStatus(domain::FindingStatus::Ignored), {{"action", "ignored"}});
    if (!resolved) {
      // loaded() read the status before the claim was taken, so another request may have closed
      // the finding in between. The store's refusal catches that case and answers as loaded()
      // would.
      if (is(resolved.error(), store::ErrFindingNotOpen())) {
        return writeStableError(409, kNotOpen, "FINDING_NOT_OPEN");
      }
      logger_.Error("finding ignore failed", "job_id", l.job.ID, "error", resolved.error(), logging::LocalOnly());
      return writeStableError(500, "La décision n'a pas pu être enregistrée.", "FINDING_UPDATE_FAILED");
    }
    json::Json body = json::Json::object();
    body["finding"] = resolved->to_json();
    return writeJSON(200, body);
  }

 private:
  // The shared checks, in order.
  loadedFinding loaded(Request& r, findingUse use) {
    // Fills job and finding step by step and stops at the first refusal. The finding is looked up
    // under the loaded job's ID, so the job has to come first.
    loadedFinding out;
    auto job = jobs_->GetByID(r.ctx, r.PathValue("id"));
    if (!job) {
      out.refusal = writeStableError(404, "Transfert introuvable.", "JOB_NOT_FOUND");
      return out;
    }
    out.job = std::move(*job);
    auto finding = findings_->Get(r.ctx, out.job.ID, r.PathValue("findingId"));
    if (!finding) {
      if (is(finding.error(), store::ErrFindingNotFound())) {
        out.refusal = writeStableError(404, "Anomalie introuvable.", "FINDING_NOT_FOUND");
      } else {
        logger_.Error("findings: read", "error", finding.error(), logging::LocalOnly());
        out.refusal = writeStableError(500, "L'anomalie n'a pas pu être lue.", "FINDING_READ_FAILED");
      }
      return out;
    }
    out.finding = std::move(*finding);
    // A busy job is reported before the finding's own state. The kind is tested last and only for
    // corrections, so a closed finding answers 409 whatever its kind.
    if (jobBusy(out.job.Status)) {
      out.refusal = writeStableError(
          409, "Le transfert tourne encore : corrigez ses anomalies une fois qu'il est terminé.", "JOB_RUNNING");
    } else if (out.finding.Status != domain::FindingStatus::Open) {
      out.refusal = writeStableError(409, kNotOpen, "FINDING_NOT_OPEN");
    } else if (use == findingUse::correction && !correctable(out.finding.Kind)) {
      out.refusal = writeStableError(422, "Cette anomalie n'a pas de correction guidée.", "FINDING_NOT_CORRECTABLE");
    }
    return out;
  }

  std::shared_ptr<FindingStore> findings_;
  std::shared_ptr<store::JobRepository> jobs_;
  // May be null; Preview and Apply test it before use.
  std::shared_ptr<FindingAligner> aligner_;
  logging::Logger logger_;
  FindingHandlerOptions options_;
  // The claims live in this handler object, so they exclude each other only among requests served
  // by the same instance.
  BusyJobs busy_;
};

}  // namespace

std::shared_ptr<FindingStore> StoredFindings(std::shared_ptr<store::FindingRepository> repo) {
  return std::make_shared<storedFindings>(std::move(repo));
}

std::shared_ptr<FindingHandler> NewFindingHandler(std::shared_ptr<FindingStore> findings,
                                                  std::shared_ptr<store::JobRepository> jobs,
                                                  std::shared_ptr<FindingAligner> aligner, logging::Logger logger,
                                                  FindingHandlerOptions options) {
  return std::make_shared<findingHandler>(std::move(findings), std::move(jobs), std::move(aligner), std::move(logger),
                                          options);
}

}  // namespace cvx::api
