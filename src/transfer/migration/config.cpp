/*
 * Binds a migration job to its sealed destination plan and checks that the job's settings agree
 * with it. Binding decodes the snapshot and stores the resolved destination and the table name
 * map; validation compares that destination with the target connection, the namespace choice and
 * the database name. Validation refuses a configuration with no resolved destination, so binding
 * belongs before it. The name map also changes how destination table names are looked up
 * afterwards.
 */
#include "transfer/migration/config.hpp"

#include <utility>
#include <vector>

#include "assurance/plan.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/table/records.hpp"

namespace cvx::transfer {
namespace {

bool isClassicHFSQL(const driver::ConnectionConfig& c) {
  return c.SGBDType == domain::SGBDType::HFSQL && c.HFSQLMode == driver::HFSQLMode::Classic;
}

bool isFileDatabase(std::string_view t) { return t == domain::SGBDType::Firebird || t == domain::SGBDType::SQLite; }

}  // namespace

Result<void> MigrationConfig::ApplyExecutionDestinationSnapshotBound(std::string_view snapshot,
                                                                     std::string_view planHash) {
  if (snapshot.empty()) return fail("execution destination snapshot is required");
  auto decoded = assurance::DecodeExecutionSnapshot(snapshot, planHash);
  if (!decoded) return fail(errorf("decode execution destination snapshot: %w", decoded.error()));
  const assurance::DestinationPlan& plan = decoded->Plan;
  const target::DestinationView& sealed = plan.Destination;

  // Rebuilding the destination and comparing its view with the sealed one catches fields that
  // decode one by one but do not form a consistent destination.
  auto rebuilt = target::ResolvedDestinationFromView(sealed);
  if (!rebuilt) return fail(errorf("reconstruct execution destination snapshot: %w", rebuilt.error()));
  auto view = rebuilt->View();
  if (!view || *view != sealed) return fail("execution destination snapshot fields are inconsistent");

  std::map<std::string, std::string, std::less<>> names;
  if (plan.Objects) {
    for (const assurance::PlannedObject& o : *plan.Objects) {
      // An empty TargetName means the table keeps its source name. Keys are compared exactly, so a
      // repeated Name fails, while names differing in case are two entries.
      if (!names.emplace(o.Name, o.TargetName.empty() ? o.Name : o.TargetName).second) {
        return fail(errorf("execution destination snapshot contains duplicate source object binding %q", o.Name));
      }
    }
  }

  // No failing return comes after this point, so a rejected snapshot leaves an earlier binding
  // whole. Storing the map, even an empty one, switches EffectiveTargetObjectName to the sealed
  // names.
  ResolvedDestination = std::move(*rebuilt);
  ExecutionDestinationSnapshot.assign(snapshot);
  ExecutionDestinationPlanHash.assign(planHash);
  sealedTargetObjectNames_ = std::move(names);
  return {};
}

Result<void> MigrationConfig::Validate() {
  // Completed on a copy, because the field itself may change only when the whole check succeeds.
  std::string database = TargetDatabaseName;
  std::vector<std::string> problems;
  const std::string_view sourceType = Source.SGBDType;
  const std::string_view targetType = Target.SGBDType;
  const std::string_view targetFile = unicode::trim_space(Target.Database);

  if (Source.Host.empty() && sourceType != domain::SGBDType::SQLite && !isClassicHFSQL(Source)) {
    problems.emplace_back("Source.Host is required");
  }
  if (sourceType == domain::SGBDType::SQLite && unicode::trim_space(Source.Database).empty()) {
    problems.emplace_back("Source.Database SQLite file path is required");
  }
  if (Target.Host.empty() && targetType != domain::SGBDType::SQLite) problems.emplace_back("Target.Host is required");
  if (targetType == domain::SGBDType::SQLite) {
    if (targetFile.empty()) problems.emplace_back("Target.Database SQLite file path is required");
    // Compared without regard to case, after trimming, so " :MEMORY: " is refused as well.
    if (unicode::equal_fold(targetFile, ":memory:")) {
      problems.emplace_back("Target.Database SQLite must be a persistent file path");
    }
  }
  if (!Source.SGBDType.IsValid()) {
    problems.push_back(sprintf("Source.SGBDType %q is not a valid SGBD type", sourceType));
  }
  // HFSQL is excluded by name because it can serve as a source here but not as a target.
  if (targetType == domain::SGBDType::HFSQL || !Target.SGBDType.IsValid()) {
    problems.push_back(sprintf("Target.SGBDType %q is not a valid SGBD type", targetType));
  }

  if (auto ns = DestinationNamespace.Validate(); !ns) {
    problems.push_back(sprintf("DestinationNamespace is invalid for %s: %v", targetType, ns.error()));
  } else if (targetType == domain::SGBDType::MySQL || targetType == domain::SGBDType::MariaDB) {
    // On MySQL and MariaDB the namespace and the database are the same thing. With Name "shop", an
    // empty TargetDatabaseName becomes "shop", and "crm" is a problem. Outside explicit mode, the
    // resolved destination must already fix the database.
    if (DestinationNamespace.Mode == domain::DestinationNamespaceMode::Explicit) {
      if (database.empty()) {
        database = DestinationNamespace.Name;
      } else if (database != DestinationNamespace.Name) {
        problems.emplace_back("TargetDatabaseName must match DestinationNamespace.Name for MySQL/MariaDB targets");
      }
    } else if (!catalogDestinationPinsDatabase(database)) {
      problems.push_back(sprintf("DestinationNamespace must be explicit for %s targets", targetType));
    }
  }

  // Has to follow the namespace step, which may just have filled in database; the binding is
  // compared with that completed name.
  if (!ResolvedDestination) {
    problems.emplace_back("ResolvedDestination is required");
  } else if (auto bound = validateResolvedDestinationBinding(database); !bound) {
    problems.push_back(bound.error().text());
  }
  if (database.empty()) problems.emplace_back("TargetDatabaseName is required");
  if (isFileDatabase(targetType) && targetFile != unicode::trim_space(database)) {
    problems.emplace_back("Target.Database must match TargetDatabaseName for a pre-provisioned file database");
  }

  if (!problems.empty()) return fail(errorf("invalid migration config: %s", join(problems, "; ")));
  TargetDatabaseName = std::move(database);
  return {};
}

// Returns at the first mismatch, unlike Validate, which gathers problems and adds this one to its
// list. Called once ResolvedDestination is known to be set.
Result<void> MigrationConfig::validateResolvedDestinationBinding(std::string_view database) const {
  auto view = ResolvedDestination.value_or(target::ResolvedDestination()).View();
  if (!view) return fail(errorf("ResolvedDestination is invalid: %w", view.error()));
  std::string dialect = CVX_TRY(targetDialect(Target.SGBDType));
  if (view->Dialect != dialect) {
    return fail(errorf("ResolvedDestination dialect %q does not match target SGBD %q", view->Dialect.str(),
                       Target.SGBDType.str()));
  }
  if (view->Database != Target.Database || view->Database != database) {
    return fail(errorf("ResolvedDestination database %q does not match target database snapshot %q/%q", view->Database,
                       Target.Database, database));
  }
  if (view->SelectionMode.str() != DestinationNamespace.Mode.str() ||
      view->CreatePolicy.str() != DestinationNamespace.CreatePolicy.str()) {
    return fail("ResolvedDestination selection mode/policy does not match DestinationNamespace");
  }
  // Name counts in explicit mode alone; in the other modes a catalog destination is still held to
  // the database name below.
  if (DestinationNamespace.Mode == domain::DestinationNamespaceMode::Explicit &&
      view->Namespace != DestinationNamespace.Name) {
    return fail(errorf("ResolvedDestination namespace %q does not match DestinationNamespace.Name %q", view->Namespace,
                       DestinationNamespace.Name));
  }
  if (view->NamespaceKind == target::NamespaceKind::Catalog &&
      (view->Namespace != database || view->Namespace != Target.Database)) {
    return fail("ResolvedDestination catalog does not match canonical target database");
  }
  return {};
}

// Lets a MySQL or MariaDB job go without an explicit namespace when its resolved catalog already
// names the database and agrees on mode and policy. An empty database name pins nothing.
bool MigrationConfig::catalogDestinationPinsDatabase(std::string_view database) const {
  if (!ResolvedDestination || database.empty()) return false;
  auto view = ResolvedDestination->View();
  return view && view->NamespaceKind == target::NamespaceKind::Catalog &&
         view->SelectionMode.str() == DestinationNamespace.Mode.str() &&
         view->CreatePolicy.str() == DestinationNamespace.CreatePolicy.str() && view->Namespace == database &&
         view->Database == database;
}

std::string MigrationConfig::EffectiveTargetObjectName(std::string_view name) const {
  // Lookup is by the exact source name. An empty result tells the caller that the sealed plan
  // lacks the table, so it must not be replaced by the source name.
  if (sealedTargetObjectNames_) {
    auto it = sealedTargetObjectNames_->find(name);
    return it == sealedTargetObjectNames_->end() ? std::string() : it->second;
  }
  auto dialect = targetDialect(Target.SGBDType);
  if (dialect && *dialect == target::Dialect::Oracle &&
      DestinationNamespace.Origin == domain::DestinationNamespaceOrigin::LegacyMigration) {
    return unicode::to_upper(name);
  }
  return std::string(name);
}

int MigrationConfig::EffectiveWorkerCount() const {
  // Counts above 1 are lowered: 4 becomes 1 for a SQLite target, while 0 or 1 is returned as it
  // is.
  if (WorkerCount > 1 && (isFileDatabase(Target.SGBDType) || isClassicHFSQL(Source))) return 1;
  return WorkerCount;
}

std::string MigrationError::text() const {
  return sprintf("[migration:%s] %s (sgbd=%s, host=%s, db=%s): %v", Phase, Phase, SGBDType, Host, Database, Err);
}

// Copies just the type, host and database out of side, so the connection's password stays out of
// the error.
Error NewMigrationError(std::string phase, const driver::ConnectionConfig& side, Error cause) {
  return Error::typed(
      MigrationError{std::move(phase), side.SGBDType.str(), side.Host, side.Database, std::move(cause)});
}

}  // namespace cvx::transfer
