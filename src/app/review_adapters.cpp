/*
 * Gives two API features access to a finished job's databases: repairing the destination's
 * structure and aligning a foreign key. Both decode the job's sealed plan, load the two saved
 * connections and rebuild the migration configuration, refusing when that rebuild fails. Repair
 * then reads the expected structure from the source before it connects to the destination, and
 * keeps both adapters in a repairSession. Alignment connects to the destination only, because the
 * finding already describes the key. Preview and Apply each go through the whole opening again, so
 * nothing is carried from one to the other except the hash the caller passes to Apply.
 */
#include "app/review_adapters.hpp"

#include "assurance/plan.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "domain/errors.hpp"
#include "jobs/migration_snapshot.hpp"
#include "store/schema_repo.hpp"

namespace cvx::app {
namespace {

constexpr std::string_view kRepairNoConfiguration =
    "Ce transfert n'a pas de configuration d'exécution enregistrée : la réparation de la structure n'est pas "
    "possible pour lui.";
constexpr std::string_view kRepairSourceGone =
    "La connexion source de ce transfert n'existe plus : la réparation a besoin de la lire pour connaître la "
    "structure attendue.";
constexpr std::string_view kRepairDestinationGone =
    "La connexion de destination de ce transfert n'existe plus : la réparation n'est pas possible.";
constexpr std::string_view kRepairDrift =
    "La connexion source ou destination a été modifiée depuis ce transfert : par sécurité la réparation est "
    "refusée. Faites-la avec les outils de votre destination.";
constexpr std::string_view kRepairSchemaGone =
    "Le schéma de transfert de ce job n'est plus disponible : la réparation automatique est refusée.";
// For a connection that cannot be made; kRepairSourceUnreadable covers a table that cannot be read
// once connected.
constexpr std::string_view kRepairSourceDown =
    "La source n'est pas joignable : la réparation a besoin de la lire pour connaître la structure attendue. "
    "Vérifiez la connexion source puis réessayez.";
constexpr std::string_view kRepairSourceUnreadable =
    "La source n'est pas joignable ou n'a pas pu être relue : la réparation a besoin de la lire pour connaître la "
    "structure attendue. Vérifiez la connexion source puis réessayez.";
constexpr std::string_view kRepairSchemaMismatch =
    "Le schéma de transfert utilisé par ce transfert ne correspond plus à la source : la réparation automatique "
    "est refusée. Corrigez la structure avec les outils de votre destination.";
constexpr std::string_view kRepairTargetUnknown =
    "La table de destination d'une table du transfert est introuvable dans le plan enregistré : la réparation "
    "automatique est refusée.";
constexpr std::string_view kAlignNoConfiguration =
    "Ce transfert n'a pas de configuration d'exécution enregistrée : la correction guidée n'est pas possible "
    "pour lui.";
constexpr std::string_view kAlignDrift =
    "La connexion de destination a été modifiée depuis ce transfert : par sécurité la correction est refusée. "
    "Faites-la avec les outils de votre destination.";

class storedConnections final : public connectionLoader {
 public:
  explicit storedConnections(std::shared_ptr<store::ConnectionRepository> repo) : repo_(std::move(repo)) {}
  Result<domain::Connection> GetForConnect(const Context& ctx, const std::string& id) override {
    return repo_->GetForConnect(ctx, id);
  }

 private:
  std::shared_ptr<store::ConnectionRepository> repo_;
};

// The source adapter as a repairSchemaSource.
class driverSchemaSource final : public repairSchemaSource {
 public:
  // The driver is borrowed: whoever owns it must keep it alive longer than this reader.
  explicit driverSchemaSource(driver::Driver& d) : d_(d) {}
  Result<std::shared_ptr<const driver::TableSchema>> GetTableSchema(const Context& ctx,
                                                                    std::string_view table) override {
    // A driver error returns from here unchanged. On success the schema is moved into shared
    // storage, so this implementation never returns a null pointer as a success.
    auto s = CVX_TRY(d_.GetTableSchema(ctx, table));
    return std::make_shared<const driver::TableSchema>(std::move(s));
  }

 private:
  driver::Driver& d_;
};

// Lets both adapters accept an empty factory, which then means the real drivers.
adapterFactory orDefault(adapterFactory f) {
  if (f) return f;
  return [](std::string_view sgbd) { return driver::NewDriver(sgbd); };
}

// The sealed snapshot's bytes as the job carries them; empty when it carries none.
std::string sealedSnapshot(const domain::JobExecutionSnapshot& execution) {
  if (!execution.ResolvedDestination) return {};
  return json::dump(*execution.ResolvedDestination);
}

// Steps shared by both adapters: the decoded plan, both connections and the rebuilt configuration.
struct rebuiltJob {
  // The text is kept beside its decoded form because the repair binds the destination from this
  // same text later.
  std::string snapshot;
  assurance::ExecutionSnapshot decoded;
  domain::Connection source, destination;
};

// Requires job.ExecutionSnapshot to be set; both callers test it first. The decoder receives the
// plan hash together with the text.
Result<rebuiltJob> decodeJob(const domain::TransferJob& job) {
  rebuiltJob out;
  out.snapshot = sealedSnapshot(*job.ExecutionSnapshot);
  auto decoded = assurance::DecodeExecutionSnapshot(out.snapshot, job.ExecutionSnapshot->DestinationPlanHash);
  if (!decoded) return fail(errorf("configuration d'exécution illisible: %w", decoded.error()));
  out.decoded = std::move(*decoded);
  return out;
}

// Covers a read that succeeded but returned a null schema: there is no error to print, so the log
// line shows "<nil>".
std::string printed(const std::optional<Error>& err) { return err ? err->text() : "<nil>"; }

}  // namespace

// The plain error takes its copy of the message first, because the next statement moves the string
// away.
Error userError(std::string message) {
  Error plain(message);
  return Error::typed(domain::UserMessageError{std::move(plain), std::move(message)});
}

std::shared_ptr<connectionLoader> storedConnectionLoader(std::shared_ptr<store::ConnectionRepository> repo) {
  return std::make_shared<storedConnections>(std::move(repo));
}

// ---- repair session ----

driver::Driver& repairSession::adopt(std::unique_ptr<driver::Driver> adapter) {
  // The raw pointer is taken before the move empties `adapter`. Ownership stays in adapters_, and
  // the closer holds only the pointer, so it must run while adapters_ still has the driver.
  driver::Driver* d = adapter.get();
  adapters_.push_back(std::move(adapter));
  closer_.push_back([d] { (void)d->Close(); });  // a close error changes nothing for the caller
  return *d;
}

void repairSession::close() {
  // The list is emptied before the first action runs, so a second call finds nothing to close.
  // Adapters are closed in the order they were adopted, the source before the destination.
  auto actions = std::move(closer_);
  closer_.clear();
  for (auto& a : actions) a();
}

// Null until `dest` is set, which is the case for a session opened on an engine the repair does
// not support.
std::shared_ptr<sql::DB> repairSession::db() const { return dest ? dest->DB() : nullptr; }

// ---- structure repair ----

Result<std::vector<transfer::RepairTable>> buildRepairTables(const Context& ctx, const std::vector<std::string>& names,
                                                             repairSchemaSource& source,
                                                             const domain::TransferSchema* transferSchema,
                                                             const repairTargetResolver& resolve,
                                                             const logging::Logger* logger) {
  std::vector<transfer::RepairTable> out;
  // All or nothing: if the second of three tables fails, the first one's entry is dropped with
  // `out` and the caller gets only the error.
  for (const std::string& name : names) {
    auto read = source.GetTableSchema(ctx, name);
    // A null schema counts as unreadable, just like an error, because *read is used below without
    // another test. The cause stays in the local log and the user gets the fixed sentence.
    if (!read || !*read) {
      if (logger) {
        logger->Warn("schema repair: source schema unreadable", logging::LocalOnly(), "error",
                     printed(read ? std::nullopt : std::optional<Error>(read.error())));
      }
      return fail(userError(std::string(kRepairSourceUnreadable)));
    }
    // transferSchema may be null, meaning the job used none. A failure here is reported as a
    // schema that no longer matches the source, not as a connection problem.
    auto expected = transfer::ExpectedRepairSchema(*read, transferSchema);
    if (!expected) {
      if (logger) {
        logger->Warn("schema repair: transfer schema unusable", logging::LocalOnly(), "error", expected.error());
      }
      return fail(userError(std::string(kRepairSchemaMismatch)));
    }
    auto target = resolve(name);
    if (!target) return fail(userError(std::string(kRepairTargetUnknown)));
    // Carries the source name for the lookup side and the destination's namespace and name for the
    // target side, in the order of `names`.
    out.push_back(transfer::RepairTable{name, target->Namespace, target->Name, expected->schema, expected->locked});
  }
  return out;
}

schemaRepairer::schemaRepairer(std::shared_ptr<connectionLoader> connections,
                               std::shared_ptr<domain::TransferSchemaRepository> transferSchemas,
                               logging::Logger logger, adapterFactory adapters)
    : connections_(std::move(connections)),
      transferSchemas_(std::move(transferSchemas)),
      logger_(std::move(logger)),
      adapters_(orDefault(std::move(adapters))) {}

// Ends in one of three ways: an error, a session that holds only the engine's name when repair
// does not support it, or a full session with the expected tables and a connected destination.
Result<std::unique_ptr<repairSession>> schemaRepairer::open(const Context& ctx, const domain::TransferJob& job) const {
  if (!job.ExecutionSnapshot || !job.AuditSnapshot) return fail(userError(std::string(kRepairNoConfiguration)));
  auto job_ = CVX_TRY(decodeJob(job));
  const assurance::DestinationPlan& plan = job_.decoded.Plan;

  auto source = connections_->GetForConnect(ctx, plan.SourceConnectionID);
  if (!source) return fail(userError(std::string(kRepairSourceGone)));
  auto destination = connections_->GetForConnect(ctx, plan.TargetConnectionID);
  if (!destination) return fail(userError(std::string(kRepairDestinationGone)));

  // Any failure of this rebuild is presented to the user as a modified connection; the real cause
  // appears only in the local log.
  auto built = jobs::buildMigrationFromSnapshot(job.AuditSnapshot, *job.ExecutionSnapshot, *source, *destination);
  if (!built) {
    logger_.Warn("schema repair refused: connection drift", logging::LocalOnly(), "error", built.error());
    return fail(userError(std::string(kRepairDrift)));
  }
  // A reference into `built`, also captured by `resolve` below, so neither may leave this
  // function.
  transfer::MigrationConfig& cfg = built->Config;

  auto session = std::make_unique<repairSession>();
  // Set before the support test, so that the early return still tells the caller which engine it
  // is.
  session->input.SGBD = cfg.Target.SGBDType;
  // Returning here is a success, not a refusal: no adapter has been opened, the table list is
  // empty and db() is null. Preview and Apply pass such a session on like any other.
  if (!transfer::RepairEngineSupported(cfg.Target.SGBDType.str()).first) return session;

  auto bound = cfg.ApplyExecutionDestinationSnapshotBound(job_.snapshot, job.ExecutionSnapshot->DestinationPlanHash);
  // Preparation runs only on a configuration that was bound; the check below covers both steps.
  if (bound) bound = jobs::prepareProductionMigrationConfig(&cfg);
  if (!bound) return fail(errorf("destination du transfert invalide: %w", bound.error()));

  const domain::TransferAuditSnapshot& audit = *job.AuditSnapshot;
  // Built from the schema id and update time recorded by the job, so a failure means that exact
  // schema can no longer be used.
  auto sealed = store::NewSealedTransferSchemaRepository(ctx, transferSchemas_.get(), job.ModelID, audit.ActiveSchemaID,
                                                         audit.ActiveSchemaUpdatedAt);
  if (!sealed) {
    logger_.Warn("schema repair refused: sealed transfer schema", logging::LocalOnly(), "error", sealed.error());
    return fail(userError(std::string(kRepairSchemaGone)));
  }
  // Stays empty when the job recorded no active schema; buildRepairTables then gets a null
  // pointer.
  std::optional<domain::TransferSchema> transferSchema;
  if (!audit.ActiveSchemaID.empty()) {
    auto read = (*sealed)->GetByID(ctx, audit.ActiveSchemaID);
    if (!read) return fail(userError(std::string(kRepairSchemaGone)));
    transferSchema = std::move(*read);
  }

  auto sourceAdapter = CVX_TRY(adapters_(cfg.Source.SGBDType.str()));
  if (auto connected = sourceAdapter->Connect(ctx, cfg.Source); !connected) {
    logger_.Warn("schema repair: source unreachable", logging::LocalOnly(), "error", connected.error());
    return fail(userError(std::string(kRepairSourceDown)));
  }
  // From here the session owns the source adapter and `reader` only borrows it.
  driverSchemaSource reader(session->adopt(std::move(sourceAdapter)));

  std::vector<std::string> names;
  // A job without a table list leads to an empty repair input, not to an error.
  if (audit.Tables)
    for (const auto& t : *audit.Tables) names.push_back(t.TableName);
  // Engines without a namespace level use the catalog in its place: catalog "shop" with no
  // namespace and table "orders" gives {"shop", "orders"}, while namespace "public" gives
  // {"public", "orders"} whatever the catalog.
  repairTargetResolver resolve = [&cfg](std::string_view table) -> Result<repairTarget> {
    std::string name = cfg.EffectiveTargetObjectName(table);
    auto ref = CVX_TRY(cfg.ResolvedDestination->Object(name));
    return repairTarget{ref.Namespace().empty() ? ref.Catalog() : ref.Namespace(), ref.Name()};
  };
  // The source is read completely before the destination adapter is created, so a source problem
  // ends the call without a connection to the destination.
  session->input.Tables =
      CVX_TRY(buildRepairTables(ctx, names, reader, transferSchema ? &*transferSchema : nullptr, resolve, &logger_));

  auto destAdapter = CVX_TRY(adapters_(cfg.Target.SGBDType.str()));
  if (auto connected = destAdapter->Connect(ctx, cfg.Target); !connected) {
    return fail(errorf("connexion à la destination impossible: %w", connected.error()));
  }
  // A borrowed pointer to the adapter the session has just adopted. Setting it makes db() return a
  // database, so it comes after the connection has succeeded.
  session->dest = &session->adopt(std::move(destAdapter));
  return session;
}

Result<transfer::RepairPlan> schemaRepairer::Preview(const Context& ctx, const domain::TransferJob& job) {
  // The session has to stay in scope until the plan is made, because it owns the connection behind
  // db().
  auto session = CVX_TRY(open(ctx, job));
  return transfer::PlanSchemaRepair(ctx, session->db(), session->input);
}

// There is no Result to return here, so a failed opening goes into the error field of an otherwise
// empty application. The expected structure is read afresh from the source, and the hash is passed
// on with it to ApplySchemaRepair.
transfer::RepairApplication schemaRepairer::Apply(const Context& ctx, const domain::TransferJob& job,
                                                  const std::string& hash) {
  auto session = open(ctx, job);
  if (!session) return transfer::RepairApplication{{}, {}, session.error()};
  // Local copies that the callback captures by reference; they are valid for the duration of this
  // call, so the callback must not be kept after it.
  const logging::Logger logger = logger_;
  const std::string jobID = job.ID;
  return transfer::ApplySchemaRepair(ctx, (*session)->db(), (*session)->input, hash,
                                     [&](const std::string& table, const Error& err) {
                                       logger.Warn("schema repair refused by the destination", "job_id", jobID, "table",
                                                   table, logging::LocalOnly(), "error", err);
                                     });
}

// ---- foreign-key alignment ----

void alignmentDestination::closer::operator()(driver::Driver* d) const {
  if (!d) return;
  (void)d->Close();  // a close error changes nothing for the caller
  // A custom deleter takes over the whole release, so it must delete as well as close, and in this
  // order.
  delete d;
}

// Reads the finding leniently: a missing key or a value of another type becomes an empty string or
// list, never an error. The result may therefore be incomplete and is passed on as it is.
transfer::AlignmentInput alignmentInputFromFinding(const domain::SGBDType& sgbd, const domain::JobFinding& finding) {
  auto text = [&](const char* key) -> std::string {
    auto it = finding.Details.find(key);
    return it != finding.Details.end() && it->second.is_string() ? it->second.get<std::string>() : std::string();
  };
  auto texts = [&](const char* key) {
    std::vector<std::string> out;
    auto it = finding.Details.find(key);
    if (it == finding.Details.end() || !it->second.is_array()) return out;
    // Items that are not strings are skipped and the others keep their order: ["a", 5, "b"] gives
    // {"a", "b"}.
    for (const auto& v : it->second)
      if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
  };
  transfer::AlignmentInput in;
  in.SGBD = sgbd;
  in.Namespace = text("namespace");
  in.ChildTable = text("child_table");
  in.KeyName = text("key_name");
  in.Columns = texts("columns");
  in.ReferencedTable = text("referenced_table");
  in.ReferencedColumns = texts("referenced_columns");
  in.OnDelete = text("on_delete");
  in.OnUpdate = text("on_update");
  return in;
}

findingAligner::findingAligner(std::shared_ptr<connectionLoader> connections, logging::Logger logger,
                               adapterFactory adapters)
    : connections_(std::move(connections)), logger_(std::move(logger)), adapters_(orDefault(std::move(adapters))) {}

// Returns a connected destination together with its engine type. The source is never connected to,
// yet its saved connection must still exist, because rebuilding the configuration needs both.
Result<alignmentDestination> findingAligner::openDestination(const Context& ctx, const domain::TransferJob& job) const {
  if (!job.ExecutionSnapshot || !job.AuditSnapshot) return fail(userError(std::string(kAlignNoConfiguration)));
  auto job_ = CVX_TRY(decodeJob(job));
  const assurance::DestinationPlan& plan = job_.decoded.Plan;

  auto source = connections_->GetForConnect(ctx, plan.SourceConnectionID);
  if (!source) return fail(errorf("connexion source introuvable: %w", source.error()));
  auto destination = connections_->GetForConnect(ctx, plan.TargetConnectionID);
  if (!destination) return fail(errorf("connexion destination introuvable: %w", destination.error()));

  // The rebuilt configuration supplies the target to connect to; as in the repair, its failure is
  // shown as a modified connection.
  auto built = jobs::buildMigrationFromSnapshot(job.AuditSnapshot, *job.ExecutionSnapshot, *source, *destination);
  if (!built) {
    logger_.Warn("finding alignment refused: connection drift", logging::LocalOnly(), "error", built.error());
    return fail(userError(std::string(kAlignDrift)));
  }
  const transfer::MigrationConfig& cfg = built->Config;

  auto adapter = CVX_TRY(adapters_(cfg.Target.SGBDType.str()));
  // Ownership moves to a pointer whose deleter also closes, and this happens before Connect, so an
  // adapter whose connection fails is closed on the way out.
  alignmentDestination out{std::unique_ptr<driver::Driver, alignmentDestination::closer>(adapter.release()),
                           cfg.Target.SGBDType};
  if (auto connected = out.adapter->Connect(ctx, cfg.Target); !connected) {
    return fail(errorf("connexion à la destination impossible: %w", connected.error()));
  }
  return out;
}

Result<transfer::AlignmentPlan> findingAligner::Preview(const Context& ctx, const domain::TransferJob& job,
                                                        const domain::JobFinding& finding) {
  auto dest = CVX_TRY(openDestination(ctx, job));
  // `dest` owns the adapter whose database is used here, so it must outlive the planning call.
  return transfer::PlanForeignKeyAlignment(ctx, dest.adapter->DB(), alignmentInputFromFinding(dest.sgbd, finding));
}

transfer::AlignmentApplication findingAligner::Apply(const Context& ctx, const domain::TransferJob& job,
                                                     const domain::JobFinding& finding, const std::string& hash) {
  auto dest = openDestination(ctx, job);
  // As with the repair, an opening error is returned inside the application, whose other fields
  // stay empty.
  if (!dest) return transfer::AlignmentApplication{{}, {}, dest.error()};
  const logging::Logger logger = logger_;
  const std::string jobID = job.ID;
  // The input is rebuilt from the finding exactly as in Preview, and the hash accompanies it. The
  // callback reports a refused step to the local log only, with the job's id and the step.
  return transfer::ApplyForeignKeyAlignment(ctx, dest->adapter->DB(), alignmentInputFromFinding(dest->sgbd, finding),
                                            hash, [&](const std::string& step, const Error& err) {
                                              logger.Warn("foreign key alignment refused by the destination", "job_id",
                                                          jobID, "step", step, logging::LocalOnly(), "error", err);
                                            });
}

// The factory argument is left at its default; code that needs other drivers has to construct
// schemaRepairer itself.
std::shared_ptr<api::SchemaRepairer> NewSchemaRepairer(
    std::shared_ptr<connectionLoader> connections, std::shared_ptr<domain::TransferSchemaRepository> transferSchemas,
    logging::Logger logger) {
  return std::make_shared<schemaRepairer>(std::move(connections), std::move(transferSchemas), std::move(logger));
}

std::shared_ptr<api::FindingAligner> NewFindingAligner(std::shared_ptr<connectionLoader> connections,
                                                       logging::Logger logger) {
  return std::make_shared<findingAligner>(std::move(connections), std::move(logger));
}

}  // namespace cvx::app
