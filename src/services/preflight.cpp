/*
 * Examines a transfer model against its two connections and gathers the results in a
 * PreflightReport. Run connects the source and then the destination, resolves the destination
 * namespace, loads the active transfer schema and takes the tables one at a time. The tables yield
 * two lists, source schemas and expected destination schemas, which feed the later checks on
 * names, types, text keys and foreign keys. A connection or namespace that fails, or a context
 * that ends, stops the run with a PreflightError. Trouble with the active schema, one table or one
 * orphan check becomes a finding, and the run goes on.
 */
#include "services/preflight.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <utility>

#include "assurance/names.hpp"
#include "assurance/preflight.hpp"
#include "assurance/probes.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "driver/capabilities.hpp"
#include "namespace/resolver.hpp"
#include "target/target.hpp"
#include "transfer/rules/transforms.hpp"

namespace cvx::services {

namespace {

// Table and column stay empty when a finding concerns the model as a whole.
assurance::Finding finding(std::string_view severity, std::string code, std::string message, std::string table = {},
                           std::string column = {}) {
  return assurance::Finding{.Severity = assurance::Severity(severity),
                            .Code = std::move(code),
                            .Message = std::move(message),
                            .Table = std::move(table),
                            .Column = std::move(column)};
}

// The verdict can only get worse: Blocked replaces whatever is there, Warning replaces Ready
// alone, and Ready changes nothing. The order in which the tables are merged therefore has no
// effect on the result.
void mergeVerdict(assurance::PreflightReport& report, const assurance::Verdict& v) {
  if (v == assurance::Verdict::Blocked) report.Verdict = assurance::Verdict(assurance::Verdict::Blocked);
  else if (v == assurance::Verdict::Warning && report.Verdict == assurance::Verdict::Ready)
    report.Verdict = assurance::Verdict(assurance::Verdict::Warning);
}

std::unexpected<PreflightError> failed(PreflightFault fault, std::string text) {
  return std::unexpected(PreflightError{fault, std::move(text)});
}

// Runs one step through the observer, or alone without one.
Result<void> step(PreflightObserver* observer, std::string_view phase, std::string_view table, std::string_view column,
                  const std::function<Result<void>()>& work) {
  return observer ? observer->Step(phase, table, column, work) : work();
}

// One model table's work: the connected destination, its engine type as stored and the namespace
// resolution. With `inNamespace` the destination calls address the table inside the resolved namespace
// (`object`, or the error that kept it from being named there).
struct preflightTableWork {
  domain::ModelTable table;
  // Borrowed, like the resolution below: Run owns both and keeps them until every table is done.
  driver::Driver* dest = nullptr;
  std::string destType;
  // preflightTable reads through this pointer without a test, so it must be set.
  const ns::ResolveResult* resolution = nullptr;
  target::Dialect dialect;
  bool inNamespace = false;
  // Starts out as an error, so that work marked inNamespace without a named object fails when it
  // is used and does not address an empty name.
  Result<target::ObjectRef> object = fail("no destination object");
};

// The destination side of one table: existence, structure and count, in the resolved namespace when the
// work names its object and the adapter can read there, else in the connection's default one.
struct DestinationTable {
  // Held by reference; this object must not outlive the work it was built from.
  const preflightTableWork& work;

  // Null selects the default path, either because the work is not tied to a namespace or because
  // the adapter lacks the capability. The three methods below all decide by this one test, so
  // existence, structure and count are asked of the same table.
  driver::TargetObjectSchemaInspector* inspector() const {
    return work.inNamespace ? driver::Capability<driver::TargetObjectSchemaInspector>(*work.dest) : nullptr;
  }
  Result<bool> exists(const Context& ctx) const {
    if (!inspector()) return work.dest->TableExists(ctx, work.table.TableName);
    // The stored naming error surfaces here. As this runs in the first destination step,
    // preflightTable reports it as a destination schema that cannot be read.
    const target::ObjectRef& object = CVX_TRY(work.object);
    auto queryer = std::make_shared<assurance::SQLDBObjectExistenceQueryer>(work.dest->DB());
    auto seen = CVX_TRY(assurance::SQLObjectInspector(work.dialect, queryer).InspectObject(ctx, object));
    return seen.Exists;
  }
  Result<driver::TableSchema> schema(const Context& ctx) const {
    auto* in = inspector();
    if (!in) return work.dest->GetTableSchema(ctx, work.table.TableName);
    return in->GetTargetTableSchema(ctx, CVX_TRY(work.object));
  }
  Result<std::int64_t> count(const Context& ctx) const {
    if (!inspector()) return countRowsForPreflight(ctx, *work.dest, work.table.TableName);
    // The rendered name comes from the resolved object and the target dialect, whereas
    // countRowsForPreflight quotes the bare table name and leaves the connection to find it.
    auto name = CVX_TRY(target::RenderObject(CVX_TRY(work.object), work.dialect));
    return countPreflightQuery(ctx, *work.dest, "SELECT COUNT(*) FROM " + name);
  }
};

// One model table into the report; returns its source schema when it could be read, and adds the table as
// the destination is to receive it to `expectedTables`.
std::optional<driver::TableSchema> preflightTable(const Context& ctx, PreflightObserver* tracker,
                                                  assurance::PreflightReport& report,
                                                  const domain::TransferSchema* active, driver::Driver& source,
                                                  const preflightTableWork& work,
                                                  std::vector<driver::TableSchema>& expectedTables) {
  const std::string& name = work.table.TableName;
  driver::TableSchema sourceSchema;
  // Without a source schema there is nothing to compare. The table then appears in neither list,
  // so it also drops out of the foreign key suggestions and of the name and type checks.
  if (!step(tracker, "source_schema", name, "", [&]() -> Result<void> {
        sourceSchema = CVX_TRY(source.GetTableSchema(ctx, name));
        return {};
      })) {
    report.addFinding(finding(assurance::Severity::Blocker, "source_schema_unavailable",
                              "Impossible de lire le schéma source", name));
    return std::nullopt;
  }
  // When the active schema does not fit, the source schema is still returned: the table keeps its
  // part in the foreign key suggestions and the text key measurements, though it has no expected
  // schema.
  auto expected = preflightExpectedSchema(sourceSchema, active);
  if (!expected) {
    report.addFinding(finding(assurance::Severity::Blocker, "active_schema_invalid",
                              "Le schéma de transfert actif est incompatible avec la table source", name));
    return sourceSchema;
  }
  // Added before the destination is looked at, so the name and type checks also cover a table
  // whose destination cannot be read.
  expectedTables.push_back(*expected);

  std::optional<std::int64_t> sourceRows;
  // A failed count is only remembered here and reported after the comparison; it does not keep the
  // table from being checked.
  bool sourceCounted = static_cast<bool>(step(tracker, "source_count", name, "", [&]() -> Result<void> {
    sourceRows = CVX_TRY(countRowsForPreflight(ctx, source, name));
    return {};
  }));

  DestinationTable dest{work};
  bool exists = false;
  // Existence is asked first because a table that is not there yet is no error; its structure and
  // its rows are read only when it exists.
  if (!step(tracker, "target_schema", name, "", [&]() -> Result<void> {
        exists = CVX_TRY(dest.exists(ctx));
        return {};
      })) {
    report.addFinding(
        finding(assurance::Severity::Blocker, "target_schema_unavailable", "Impossible de lire le schéma cible", name));
    return sourceSchema;
  }
  // Stays empty when the destination has no such table.
  std::map<std::string, driver::TableSchema> destinationTables;
  std::optional<std::int64_t> targetRows;
  if (exists) {
    driver::TableSchema targetSchema;
    if (!step(tracker, "target_schema", name, "", [&]() -> Result<void> {
          targetSchema = CVX_TRY(dest.schema(ctx));
          return {};
        })) {
      report.addFinding(finding(assurance::Severity::Blocker, "target_schema_unavailable",
                                "Impossible de lire le schéma cible", name));
      return sourceSchema;
    }
    // The key is the model's table name in lower case, not the name the destination reports.
    destinationTables.emplace(unicode::to_lower(name), std::move(targetSchema));
    if (!step(tracker, "target_count", name, "", [&]() -> Result<void> {
          targetRows = CVX_TRY(dest.count(ctx));
          return {};
        })) {
      // An uncounted destination is a warning only, and the structures are still compared. The
      // reset makes sure that no number is shown for it.
      targetRows.reset();
      report.addFinding(finding(assurance::Severity::Warning, "target_row_count_unavailable",
                                "Impossible de compter les lignes existantes dans la cible", name));
    } else if (*targetRows > 0 && !work.table.CreateTable) {
      // Rows already present matter when the transfer adds to the table. With CreateTable set they
      // give no finding here, though their count still goes into the report.
      report.addFinding(
          finding(assurance::Severity::Warning, "target_rows_present",
                  cvx::sprintf("La table cible contient déjà %d ligne(s) et recevra des ajouts", *targetRows), name));
    }
  }

  const driver::TableSchema* sources[] = {&*expected};
  assurance::PreflightReport result =
      assurance::BuildPreflight(sources, destinationTables, domain::SGBDType(work.destType),
                                &work.resolution->Destination, work.table.CreateTable);
  // Only one table was passed in, so the front entry is this one. TargetRows stays empty both for
  // a table that does not exist and for one that could not be counted; the finding above tells the
  // two apart.
  if (!result.Tables.empty()) {
    if (sourceCounted) result.Tables.front().SourceRows = sourceRows;
    result.Tables.front().TargetRows = targetRows;
  }
  if (!sourceCounted)
    result.addFinding(finding(assurance::Severity::Warning, "source_row_count_unavailable",
                              "Impossible de compter les lignes source", name));
  for (auto& t : result.Tables) report.Tables.push_back(std::move(t));
  for (auto& f : result.Findings) report.Findings.push_back(std::move(f));
  // The findings were appended as they are, so the verdict of the partial report has to be carried
  // over by this separate call.
  mergeVerdict(report, result.Verdict);
  return sourceSchema;
}

// The destination's naming rules. A Firebird server is asked its version, since Firebird 3 keeps shorter names
// and smaller decimals; when it cannot tell, the later rules apply.
assurance::DestinationNameRules destinationNameRules(const Context& ctx, driver::Driver& dest,
                                                     const domain::SGBDType& destType,
                                                     const ns::ResolveResult& resolution) {
  // Zero means that the version is not known, and it is also what every engine other than Firebird
  // passes on.
  int firebirdMajor = 0;
  if (destType == domain::SGBDType::Firebird) {
    if (auto rows = dest.StreamRows(ctx, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database")) {
      std::string version;
      // A refused query, an empty answer and a failed scan all leave the zero in place, and none
      // of them is reported.
      if ((*rows)->Next() && (*rows)->Scan(&version)) firebirdMajor = assurance::FirebirdMajorVersion(version);
      (void)(*rows)->Close();  // only the version matters here
    }
  }
  std::int64_t identifierLimit = 0;
  if (auto view = resolution.Destination.View()) identifierLimit = view->IdentifierLimit;
  return assurance::NameRulesFor(destType, firebirdMajor, identifierLimit);
}

}  // namespace

// Neon and Supabase are hosted PostgreSQL and share its dialect; the other accepted names stand
// for themselves. The comparison is exact, and any other text is an error, which Run turns into
// Unresolvable.
Result<std::string> modelDestinationDialect(std::string_view sgbdType) {
  using T = domain::SGBDType;
  if (sgbdType == T::PostgreSQL || sgbdType == T::Neon || sgbdType == T::Supabase) return std::string(T::PostgreSQL);
  for (std::string_view same : {T::MySQL, T::MariaDB, T::Oracle, T::SQLite, T::Firebird, T::SQLServer})
    if (sgbdType == same) return std::string(same);
  return fail(cvx::errorf("unsupported destination driver %q", sgbdType));
}

// Builds the text by which two foreign keys count as the same: " Orders " with Customer_ID and
// Line gives "orders.customer_id,line". The order of the columns matters, and the referenced table
// is not part of the key.
std::string preflightForeignKeyKey(std::string_view table, const std::vector<std::string>& columns) {
  std::string key = unicode::to_lower(unicode::trim_space(table)) + ".";
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) key += ",";
    key += unicode::to_lower(unicode::trim_space(columns[i]));
  }
  return key;
}

std::vector<assurance::ForeignKeySuggestion> mergePreflightForeignKeySuggestions(
    std::vector<assurance::ForeignKeySuggestion> suggestions, const std::vector<domain::ModelForeignKey>& declared) {
  for (const auto& fk : declared) {
    const std::vector<std::string> columns = fk.Columns.value_or(std::vector<std::string>{});
    const std::string key = preflightForeignKeyKey(fk.TableName, columns);
    // A declared key replaces every suggestion on the same table and columns, even one that refers
    // to another table. If orders.client_id was suggested towards clients and the model declares
    // it towards accounts, only the declared one remains. The erase also sees keys pushed by
    // earlier turns, so of two declarations with the same key the later one stays.
    std::erase_if(suggestions, [&](const assurance::ForeignKeySuggestion& s) {
      return preflightForeignKeyKey(s.TableName, s.Columns.value_or(std::vector<std::string>{})) == key;
    });
    suggestions.push_back(assurance::ForeignKeySuggestion{.Name = fk.Name,
                                                          .TableName = fk.TableName,
                                                          .Columns = fk.Columns,
                                                          .ReferencedTable = fk.ReferencedTable,
                                                          .ReferencedColumns = fk.ReferencedColumns,
                                                          .Origin = "model",
                                                          .Confidence = 1,
                                                          .RelationType = fk.RelationType});
  }
  return suggestions;
}

Result<driver::TableSchema> preflightExpectedSchema(const driver::TableSchema& source,
                                                    const domain::TransferSchema* active) {
  // Without an active schema the destination is expected to look like the source. With one, the
  // transformations shape the columns first and the mappings then set types on the outcome.
  if (!active) return source;
  const auto& recipes = active->Transformations;
  auto plan =
      CVX_TRY(transfer::BuildColumnTransformPlan(std::make_shared<const driver::TableSchema>(source),
                                                 recipes ? std::span<const domain::ColumnTransformation>(*recipes)
                                                         : std::span<const domain::ColumnTransformation>()));
  // A copy, so that setting types below leaves the plan's own schema as it was.
  driver::TableSchema expected = *plan->TargetSchema;
  if (active->ColumnMappings && expected.Columns) {
    for (const auto& mapping : *active->ColumnMappings) {
      if (!unicode::equal_fold(mapping.TableName, source.Name)) continue;
      // Mappings name source columns, while the expected schema holds destination names; a renamed
      // column would not be found without this translation. An empty answer means that there is no
      // destination column for the mapping to act on.
      std::string target = plan->TargetColumnName(mapping.ColumnName);
      if (target.empty()) continue;
      for (auto& col : *expected.Columns) {
        if (unicode::equal_fold(col.Name, target)) {
          // Only the type text changes; the column's other properties stay as the plan made them.
          // When two mappings name the same column, the later one wins.
          col.DataType = mapping.TargetType;
          break;
        }
      }
    }
  }
  return expected;
}

// Expects a query that yields one integer in its first row; later rows are not read.
Result<std::int64_t> countPreflightQuery(const Context& ctx, driver::Driver& drv, std::string_view query) {
  auto rows = CVX_TRY(drv.StreamRows(ctx, query));
  std::int64_t n = 0;
  // No row can mean a failure or an empty result. The cursor's error is taken before Close and
  // decides which of the two is reported.
  if (!rows->Next()) {
    auto err = rows->Err();
    (void)rows->Close();  // the missing row is what is reported
    if (!err) return fail(err.error());
    return fail("count query returned no result");
  }
  auto scanned = rows->Scan(&n);
  // Closing comes before either result is tested, so the cursor is also closed when the scan
  // failed. If both failed, the scan's error is the one returned.
  auto closed = rows->Close();
  if (!scanned) return fail(scanned.error());
  if (!closed) return fail(closed.error());
  return n;
}

Result<std::int64_t> countRowsForPreflight(const Context& ctx, driver::Driver& drv, std::string_view table) {
  return countPreflightQuery(ctx, drv, "SELECT COUNT(*) FROM " + drv.QuoteIdentifier(table));
}

// The LEFT JOIN leaves the parent column null where no parent matches, and those rows are counted.
// Child values 1, 2, 2 and null against the single parent 1 give 2: a null child refers to nothing
// and is no orphan. Parent values that occur twice do not distort the count, since matched rows
// are filtered out. Only the first column of each side is compared, so the number is meaningful
// for single-column keys.
Result<std::int64_t> countForeignKeyOrphans(const Context& ctx, driver::Driver& drv,
                                            const assurance::ForeignKeySuggestion& fk) {
  if (!fk.Columns || fk.Columns->empty() || !fk.ReferencedColumns || fk.ReferencedColumns->empty())
    return fail("foreign key without columns");
  const std::string child = drv.QuoteIdentifier(fk.TableName);
  const std::string parent = drv.QuoteIdentifier(fk.ReferencedTable);
  const std::string childCol = drv.QuoteIdentifier(fk.Columns->front());
  const std::string parentCol = drv.QuoteIdentifier(fk.ReferencedColumns->front());
  return countPreflightQuery(
      ctx, drv,
      cvx::sprintf(
          "SELECT COUNT(*) FROM %s %s LEFT JOIN %s %s ON %s.%s = %s.%s WHERE %s.%s IS NOT NULL AND %s.%s IS NULL",
          child, "c", parent, "p", "c", childCol, "p", parentCol, "c", childCol, "p", parentCol));
}

ModelPreflightService::ModelPreflightService(ConnectionLookup connections, driver::Factory drivers,
                                             std::shared_ptr<domain::TransferSchemaRepository> schemas)
    : connections_(std::move(connections)), drivers_(std::move(drivers)), schemas_(std::move(schemas)) {}

std::expected<assurance::PreflightReport, PreflightError> ModelPreflightService::Run(const Context& ctx,
                                                                                     PreflightObserver* tracker,
                                                                                     const domain::TransferModel& model,
                                                                                     Instant generatedAt) const {
  using F = PreflightFault;
  if (!connections_) return failed(F::Unavailable, "source connection is unavailable");
  // Both connections are looked up before either is opened, so an unknown destination is reported
  // without contacting the source.
  auto source = connections_(ctx, model.SourceConnectionID);
  if (!source) return failed(F::Unavailable, "source connection is unavailable");
  auto dest = connections_(ctx, model.DestConnectionID);
  if (!dest) return failed(F::Unavailable, "destination connection is unavailable");

  // Without a factory the result holds no adapter and is refused by the test below. That return is
  // also why the destination can call drivers_ further down without testing it again.
  auto madeSource = drivers_ ? drivers_(source->SGBDType.str()) : Result<std::unique_ptr<driver::Driver>>();
  if (!madeSource || !*madeSource) return failed(F::Unsupported, "unsupported source driver");
  std::unique_ptr<driver::Driver> sourceDrv = std::move(*madeSource);
  driver::ConnectionConfig sourceConfig = driver::ConfigFor(*source);
  // Must be set before Connect, which receives this configuration. The destination's configuration
  // is passed on unchanged.
  sourceConfig.ReadOnly = true;
  if (!step(tracker, "source_connect", "", "", [&] { return sourceDrv->Connect(ctx, sourceConfig); }))
    return failed(F::ConnectFailed, "source connection failed");

  auto madeDest = drivers_(dest->SGBDType.str());
  if (!madeDest || !*madeDest) return failed(F::Unsupported, "unsupported destination driver");
  std::unique_ptr<driver::Driver> destDrv = std::move(*madeDest);
  if (!step(tracker, "target_connect", "", "", [&] { return destDrv->Connect(ctx, driver::ConfigFor(*dest)); }))
    return failed(F::ConnectFailed, "destination connection failed");

  // The capability belongs to destDrv, so the pointer is valid only as long as that adapter lives.
  auto* backend = driver::Capability<ns::ReadOnlyBackend>(*destDrv);
  if (!backend) return failed(F::Unresolvable, "destination namespace resolution is unsupported");
  // The resolver is given the dialect and not the stored engine type, so a Neon connection
  // resolves as PostgreSQL. The table, name and type checks further down still receive the stored
  // type.
  auto dialect = modelDestinationDialect(dest->SGBDType.str());
  if (!dialect) return failed(F::Unresolvable, dialect.error().text());

  ns::ResolveResult resolution;
  const ns::ResolveRequest request{.ConnectionID = dest->ID,
                                   .ConnectionRevision = dest->Revision,
                                   .SGBD = *dialect,
                                   .DatabaseName = dest->DatabaseName,
                                   .Selection = model.DestinationNamespace};
  if (!step(tracker, "target_namespace", "", "", [&]() -> Result<void> {
        resolution = CVX_TRY(ns::NewResolver(ns::kDefaultTimeout).Resolve(ctx, backend, request));
        return {};
      }))
    return failed(F::ResolutionFailed, "destination namespace resolution failed");

  // From here on only an ended context makes the run fail; other trouble is recorded in the
  // report.
  assurance::PreflightReport report;
  report.GeneratedAt = generatedAt;

  std::optional<domain::TransferSchema> active;
  // A model without an active schema is a normal case. An identifier that cannot be loaded is a
  // blocker, yet the tables are still checked, then against their plain source structure.
  if (!model.ActiveSchemaID.empty()) {
    if (!schemas_) {
      report.addFinding(finding(assurance::Severity::Blocker, "active_schema_unavailable",
                                "Le schéma de transfert actif ne peut pas être chargé"));
    } else {
      auto schema = schemas_->GetByID(ctx, model.ActiveSchemaID);
      // A schema that belongs to another model is treated like a missing one, because its mappings
      // and transformations were not made for this model.
      if (!schema || schema->ModelID != model.ID) {
        report.addFinding(finding(assurance::Severity::Blocker, "active_schema_unavailable",
                                  "Le schéma de transfert actif est introuvable ou ne correspond pas au modèle"));
      } else {
        active = std::move(*schema);
      }
    }
  }

  const std::vector<domain::ModelTable> tables = model.Tables.value_or(std::vector<domain::ModelTable>{});
  const target::Dialect targetDialect(*dialect);
  // An explicit namespace is addressed where it resolved; the default one as the connection finds it.
  const bool explicitNamespace = model.DestinationNamespace.Mode == domain::DestinationNamespaceMode::Explicit;
  if (tracker) tracker->Begin(static_cast<std::int64_t>(tables.size()));
  std::vector<driver::TableSchema> sourceSchemas, expectedTables;
  for (const auto& table : tables) {
    // Tested between tables, so a cancelled run stops before the next one begins, and the report
    // gathered so far is given up.
    if (ctx.done()) return failed(F::Ended, ctx.err()->text());
    preflightTableWork work{.table = table,
                            .dest = destDrv.get(),
                            .destType = dest->SGBDType.str(),
                            .resolution = &resolution,
                            .dialect = targetDialect};
    if (explicitNamespace) {
      work.inNamespace = true;
      // A table that cannot be named in the namespace does not stop the run: the error travels in
      // the work and affects that table alone.
      work.object = resolution.Destination.Object(
          assurance::ResolveTargetObjectName(targetDialect, model.DestinationNamespace, table.TableName));
    }
    auto schema = preflightTable(ctx, tracker, report, active ? &*active : nullptr, *sourceDrv, work, expectedTables);
    if (schema) sourceSchemas.push_back(std::move(*schema));
    // Also reached for tables that ended early, so on a run that is not cancelled the number of
    // calls equals the total given to Begin.
    if (tracker) tracker->TableDone();
  }

  // Names and decimals the destination would refuse or merge, before anything is created there.
  {
    std::vector<const driver::TableSchema*> expectedPointers;
    // The pointers lead into expectedTables, which must not grow any more; the table loop has
    // ended by now.
    for (const auto& t : expectedTables) expectedPointers.push_back(&t);
    const domain::SGBDType destType(dest->SGBDType.str());
    for (auto& f : assurance::DestinationNameFindings(expectedPointers, destType,
                                                      destinationNameRules(ctx, *destDrv, destType, resolution)))
      report.addFinding(std::move(f));
    // Types and text keys CREATE TABLE or an index would fail on, text keys measured on the source.
    std::map<std::string, std::vector<ddl::UnsizedTextKey>> unsized;
    for (const driver::TableSchema& source : sourceSchemas) {
      // Sizing works on a copy, so the source schemas used for the foreign key suggestions below
      // keep their original columns.
      driver::TableSchema sized = source;
      auto keys = ddl::SizeTextKeysFromSource(ctx, *sourceDrv, destType, sized);
      if (!keys) {
        // When the source cannot be measured, the text keys are judged from the schema alone and
        // entered with -1 in place of a measurement, so the destination checks still see them.
        for (const ddl::UnindexableTextKey& k : ddl::UnindexableTextKeys(destType, source))
          unsized[source.Name].push_back({k.Column, k.MappedType, -1, k.LimitChars});
      } else if (!keys->empty()) {
        unsized[source.Name] = std::move(*keys);
      }
    }
    for (auto& f : assurance::DestinationTypeFindings(expectedPointers, destType, unsized))
      report.addFinding(std::move(f));
  }

  std::vector<driver::TableSchema*> schemaPointers;
  for (auto& s : sourceSchemas) schemaPointers.push_back(&s);
  // Drawn from every source schema that could be read, including those of tables whose active
  // schema or destination was refused.
  auto suggestions =
      mergePreflightForeignKeySuggestions(assurance::SuggestForeignKeys(schemaPointers), model.ForeignKeys);
  if (!suggestions.empty()) report.ForeignKeySuggestions = suggestions;

  for (const auto& s : suggestions) {
    // Keys of several columns stay among the suggestions but are not checked:
    // countForeignKeyOrphans joins on the first column alone, which would give a wrong number for
    // them.
    if (!s.Columns || s.Columns->size() != 1 || !s.ReferencedColumns || s.ReferencedColumns->size() != 1) continue;
    if (ctx.done()) return failed(F::Ended, ctx.err()->text());
    const std::string& column = s.Columns->front();
    std::int64_t orphans = 0;
    if (!step(tracker, "orphan_check", s.TableName, column, [&]() -> Result<void> {
          orphans = CVX_TRY(countForeignKeyOrphans(ctx, *sourceDrv, s));
          return {};
        })) {
      // No orphan entry is written for a check that failed, so an unknown count does not appear as
      // zero.
      report.addFinding(finding(assurance::Severity::Warning, "orphan_check_unavailable",
                                "Impossible de vérifier les références orphelines", s.TableName, column));
      continue;
    }
    if (!report.OrphanChecks) report.OrphanChecks.emplace();
    // Written for zero orphans too, which shows that the check ran; the list itself stays unset
    // until a first check succeeds.
    report.OrphanChecks->push_back(assurance::OrphanCheck{
        .TableName = s.TableName, .Column = column, .ReferencedTable = s.ReferencedTable, .OrphanRows = orphans});
    if (orphans > 0)
      report.addFinding(finding(assurance::Severity::Warning, "source_orphans_detected",
                                cvx::sprintf("%d référence(s) source sans parent", orphans), s.TableName, column));
  }

  // Taken last, so that the orphan checks are covered as well.
  if (tracker) report.Diagnostics = tracker->Diagnostics();
  return report;
}

}  // namespace cvx::services
