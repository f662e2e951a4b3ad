// Foreign keys after the load: hand-declared keys, their creation on the destination and the refusals.
#include "transfer/migration/detail/foreign_keys.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/ddl.hpp"
#include "sql/errors.hpp"
#include "sql/value.hpp"
#include "transfer/migration/migration.hpp"

namespace cvx::transfer {
namespace {

// Reported for each binding issue of a table. The technical wording of the issue goes to the
// failure summary and the local log instead.
constexpr std::string_view kNotTransferredMessage =
    "Une relation de la table vers une table qui ne fait pas partie de ce transfert n'a pas été créée. Les données "
    "sont transférées ; transférez aussi la table référencée ou créez la relation dans la destination.";
// Recorded once per table rather than once per key, because without a namespace none of the
// table's keys is attempted.
constexpr std::string_view kNamespaceMessage =
    "Les relations de la table n'ont pas été créées : le schéma de destination n'a pas pu être déterminé. Les "
    "données sont transférées.";

constexpr std::string_view kActionRequired = "action_required";
constexpr std::string_view kOpen = "open";

// Rows of the SQLite check kept as samples in the error.
constexpr int kSQLiteViolationSamples = 10;

// An absent list reads as an empty one. The static vector gives that case something lasting to
// refer to; otherwise the reference points into the argument, which must outlive it.
const std::vector<std::string>& namesOf(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

Json textList(const std::vector<std::string>& items) { return Json(items); }

// The details every finding about one concrete key carries, besides its reason codes.
JsonMap keyDetails(std::string_view ns, std::string_view child, const driver::ForeignKeyInfo& key) {
  // When the keys come through apply they are already bound, so "referenced_table" holds the
  // destination's name for the table, not the source's.
  return {
      {"namespace", std::string(ns)},
      {"child_table", std::string(child)},
      {"key_name", key.Name},
      {"columns", textList(namesOf(key.Columns))},
      {"referenced_table", key.ReferencedTable},
      {"referenced_columns", textList(namesOf(key.ReferencedColumns))},
      {"on_delete", key.OnDelete},
      {"on_update", key.OnUpdate},
  };
}

// The details of a failure that concerns the table rather than one key.
JsonMap tableDetails(std::string_view child, std::string_view reason) {
  // The namespace stays empty because these failures arise before it is known: a missing binding,
  // or a destination that could not be resolved.
  return {{"namespace", ""}, {"child_table", std::string(child)}, {"reason_codes", textList({std::string(reason)})}};
}

// The destination said the referenced table does not exist (PostgreSQL's undefined_table, Firebird's
// "Table unknown", SQL Server's 1767, Oracle's ORA-00942).
bool referencedTableMissing(const Error& err) {
  // Only a typed engine error can be classified. Anything else answers false, and the reader then
  // gets the general message of engineMessage.
  const sql::EngineError* e = cvx::as<sql::EngineError>(err);
  if (!e) return false;
  if (e->sqlstate == "42P01" || e->sqlstate == "42S02") return true;
  if (e->engine == "firebird" && e->message.find("Table unknown") != std::string::npos) return true;
  return e->number == 942 || e->number == 1767;
}

// For a child "commandes" with key column "client_id" referencing "id" of "clients", the relation
// reads « commandes (client_id) → clients (id) », and "clients" is named again as the missing
// table.
std::string missingTableMessage(std::string_view child, const driver::ForeignKeyInfo& key) {
  return sprintf(
      "Relation « %s (%s) → %s (%s) » non créée dans la destination : la table référencée « %s » n'existe pas dans "
      "la destination. Les données sont transférées ; créez ou transférez la table référencée puis créez la "
      "relation.",
      child, cvx::join(namesOf(key.Columns), ", "), key.ReferencedTable,
      cvx::join(namesOf(key.ReferencedColumns), ", "), key.ReferencedTable);
}

// The engine's own words are left out here; apply puts them in the failure summary and the local
// log.
std::string engineMessage(std::string_view child, const driver::ForeignKeyInfo& key) {
  return sprintf(
      "Relation « %s (%s) → %s (%s) » non créée dans la destination : elle a été refusée à sa création, le plus "
      "souvent parce que des lignes de la table n'ont pas de parent correspondant. Les données sont transférées ; "
      "corrigez les lignes concernées puis créez la relation.",
      child, cvx::join(namesOf(key.Columns), ", "), key.ReferencedTable,
      cvx::join(namesOf(key.ReferencedColumns), ", "));
}

// A foreign-key note goes at the head of the table's entries, with the table's other notes.
void addForeignKeyNote(TableResult& result, std::string_view note) {
  addTableNote(result, NoteKind::ForeignKeys, note, NotePlace::Head);
}

}  // namespace

TableFinding foreignKeyFinding(std::string_view ns, std::string_view child, const refusedForeignKey& refused) {
  std::vector<std::string> codes;
  // The linear search keeps the order of the reasons, which a sorted set would lose: codes b, a, b
  // give b, a.
  for (const fkReason& reason : refused.reasons)
    if (std::find(codes.begin(), codes.end(), reason.code) == codes.end()) codes.push_back(reason.code);
  JsonMap details = keyDetails(ns, child, refused.key);
  details["reason_codes"] = textList(codes);
  return TableFinding{.Kind = std::string(FindingKindName::ForeignKeyRefused),
                      .Severity = std::string(kActionRequired),
                      .Status = std::string(kOpen),
                      .Message = refused.text,
                      .Details = std::move(details)};
}

// Declarations are applied in order, so a later single-column key also replaces an earlier
// declared one on the same column. A declaration whose child table was not introspected is skipped
// silently.
void applyManualForeignKeys(std::span<driver::TableSchema> tables, std::span<const driver::ForeignKeyInfo> manual) {
  if (manual.empty()) return;
  std::map<std::string, driver::TableSchema*> byName;
  // The map points into the caller's tables, so the changes below land there directly. If two
  // names differ only in case, the later table receives the declared keys.
  for (auto& table : tables) byName[unicode::to_lower(table.Name)] = &table;

  for (const driver::ForeignKeyInfo& declared : manual) {
    auto it = byName.find(unicode::to_lower(declared.ChildTable));
    if (it == byName.end()) continue;
    driver::TableSchema& table = *it->second;
    if (!table.ForeignKeys) table.ForeignKeys.emplace();
    auto& keys = *table.ForeignKeys;
    const auto& columns = namesOf(declared.Columns);
    // A key on several columns is only appended and replaces nothing, even when the table already
    // has one on the same columns.
    if (columns.size() == 1) {
      std::erase_if(keys, [&](const driver::ForeignKeyInfo& key) {
        const auto& own = namesOf(key.Columns);
        // The size test protects composite keys: declaring a key on "a" removes the table's key on
        // "a" alone but keeps one on "a, b".
        return own.size() == 1 && unicode::equal_fold(own[0], columns[0]);
      });
    }
    keys.push_back(declared);
  }
}

// One unbound key does not stop the others: three keys with one unknown referenced table give two
// keys and one issue. Kept keys stay in their input order.
foreignKeyBindings bindForeignKeys(const MigrationConfig& config, std::string_view table,
                                   std::span<const driver::ForeignKeyInfo> keys) {
  foreignKeyBindings out;
  out.child = config.EffectiveTargetObjectName(table);
  // Without a destination name for the table itself no key can be created, so a single issue
  // stands for all of them.
  if (out.child.empty()) {
    out.issues.push_back(sprintf("source table %q has no sealed target binding", table));
    return out;
  }
  for (const driver::ForeignKeyInfo& key : keys) {
    if (key.ReferencedTable.empty()) {
      out.keys.push_back(key);
      continue;
    }
    std::string ref = config.EffectiveTargetObjectName(key.ReferencedTable);
    if (ref.empty()) {
      out.issues.push_back(sprintf("FK %q on %q references source table %q without a sealed target binding", key.Name,
                                   table, key.ReferencedTable));
      continue;
    }
    // The copy leaves the introspected key untouched. From here on the referenced name is a
    // destination name and must not be looked up in the configuration again.
    driver::ForeignKeyInfo bound = key;
    bound.ReferencedTable = std::move(ref);
    out.keys.push_back(std::move(bound));
  }
  return out;
}

// Each table goes through binding, namespace lookup, a precheck on MySQL and MariaDB, then one run
// of statements per key. A refusal is recorded in the report at once and the work goes on; the
// error returned at the end sums up the refusals, so an error does not mean that no key was
// created.
Result<void> foreignKeysAfterLoad::apply(const Context& ctx, std::span<const driver::TableSchema> tables,
                                         const TableOptionsMap& options, MigrationReport& report) const {
  const domain::SGBDType engine = TargetDrv.SGBDType();
  if (engine == domain::SGBDType::SQLite) return checkSQLite(ctx);

  std::set<std::string> completed;
  // Both sides are lower-cased, so a result matches its schema whatever the case of either name.
  for (const TableResult& result : report.TableResults)
    if (result.Status == TableStatus::Completed) completed.insert(unicode::to_lower(result.TableName));

  std::vector<std::string> failures;
  auto summary = [&] {
    // The number counts failure texts, not keys: an unbound table adds one whatever its number of
    // keys, and a key with several refused statements adds one for each.
    return errorf("%d contrainte(s) FK non appliquée(s): %s", failures.size(), cvx::join(failures, "; "));
  };
  // The context ended while keys were being sent: what the destination says then is no refusal of its own,
  // so nothing more is recorded and the keys left are not sent.
  auto stopped = [&]() -> Result<void> {
    // Refusals already gathered take precedence over the cancellation, so they are not lost. With
    // none, the context's own error is returned, or Canceled() if it holds none.
    if (!failures.empty()) return fail(summary());
    return fail(ctx.err().value_or(Canceled()));
  };

  for (const driver::TableSchema& table : tables) {
    // This lookup is case-sensitive, which suits the map of tableOptionsByName: it is keyed by the
    // schema's name unchanged.
    auto opts = options.find(table.Name);
    if (opts == options.end() || !opts->second.CreateTable) continue;
    if (!table.ForeignKeys || table.ForeignKeys->empty()) continue;
    // Only the child has to be completed here. A key towards a parent that failed is still
    // attempted, and the destination decides.
    if (!completed.contains(unicode::to_lower(table.Name))) continue;

    auto [child, keys, issues] = bindForeignKeys(Config, table.Name, *table.ForeignKeys);
    for (const std::string& issue : issues) {
      failures.push_back(issue);
      Logger.Warn("foreign key could not be prepared", "issue", issue, logging::LocalOnly());
      recordForeignKeyFailure(report, table.Name, FindingKindName::ForeignKeyFailed, kActionRequired, kOpen,
                              kNotTransferredMessage, tableDetails(table.Name, "table_not_transferred"));
    }
    // Nothing is left when every key was unbound; the issues are already reported, so the
    // namespace need not be resolved.
    if (child.empty() || keys.empty()) continue;

    std::string ns;
    // Without a resolved destination the namespace stays empty and the statements are still
    // generated with it.
    if (Config.ResolvedDestination) {
      auto view = Config.ResolvedDestination->View();
      if (!view) {
        failures.push_back(sprintf("FK %s: resolve destination namespace: %v", table.Name, view.error()));
        recordForeignKeyFailure(report, table.Name, FindingKindName::ForeignKeyFailed, kActionRequired, kOpen,
                                kNamespaceMessage, tableDetails(table.Name, "destination_unresolved"));
        // Only this table is given up; the next one asks for the view again and may report the
        // same failure for itself.
        continue;
      }
      ns = view->Namespace;
    }

    if (engine == domain::SGBDType::MySQL || engine == domain::SGBDType::MariaDB) {
      // Without a database handle the precheck is skipped and all bound keys go straight to the
      // engine.
      if (std::shared_ptr<sql::DB> db = TargetDrv.DB()) {
        fkPrecheck checked = precheckMySQLForeignKeys(ctx, *db, ns, child, keys);
        for (const refusedForeignKey& refused : checked.refused) {
          failures.push_back(refused.text);
          // Written directly rather than through recordForeignKeyFailure: the finding is of the
          // refused kind, carries the precheck's reason codes, and goes to every result with this
          // name, not just the first.
          for (TableResult& result : report.TableResults) {
            if (!unicode::equal_fold(result.TableName, table.Name)) continue;
            addForeignKeyNote(result, refused.text);
            result.Findings.push_back(foreignKeyFinding(ns, child, refused));
          }
        }
        // From here only the accepted keys remain, so a key refused by the precheck is neither
        // sent nor reported a second time.
        keys = std::move(checked.keep);
      }
    }

    for (const driver::ForeignKeyInfo& key : keys) {
      // Statements are generated for one key at a time, so that a refusal can be attributed to
      // that key in its finding.
      for (const std::string& statement :
           ddl::GenerateForeignKeyStatementsInNamespace(engine, ns, child, std::span(&key, 1))) {
        if (ctx.done()) return stopped();
        auto executed = TargetDrv.ExecSQL(ctx, statement);
        if (executed) continue;
        // Checked again after a failure, since the end of the context may itself have caused it. A
        // statement that succeeded is left as it is.
        if (ctx.done()) return stopped();
        failures.push_back(sprintf("FK %s: %v", table.Name, executed.error()));
        Logger.Warn("foreign key refused by the destination", "table", table.Name, "error", executed.error(),
                    logging::LocalOnly());
        JsonMap details = keyDetails(ns, child, key);
        const bool tableMissing = referencedTableMissing(executed.error());
        // "engine_refused" is present in both cases; "table_missing" is added to it when the error
        // identifies that cause, and the message is chosen by the same test.
        details["reason_codes"] =
            tableMissing ? textList({"engine_refused", "table_missing"}) : textList({"engine_refused"});
        recordForeignKeyFailure(report, table.Name, FindingKindName::ForeignKeyFailed, kActionRequired, kOpen,
                                tableMissing ? missingTableMessage(child, key) : engineMessage(child, key),
                                std::move(details));
      }
    }
  }

  if (!failures.empty()) return fail(summary());
  return {};
}

void recordForeignKeyApplyError(MigrationReport& report, const std::optional<Error>& err,
                                const logging::Logger& logger) {
  if (!err) return;
  // However many keys failed, the report gains one error entry; the details per key are in the
  // findings.
  report.Errors.push_back(err->text());
  logger.Warn("foreign key constraints could not be fully applied", "error", *err, logging::LocalOnly());
}

Result<void> foreignKeysAfterLoad::checkSQLite(const Context& ctx) const {
  auto opened = TargetDrv.StreamRows(ctx, "PRAGMA foreign_key_check");
  if (!opened) return fail(errorf("SQLite foreign_key_check failed: %w", opened.error()));
  std::unique_ptr<driver::RowIterator> rows = std::move(*opened);
  // Closed on every way out; the check's own outcome is what the caller needs, not the closing's.
  struct closer {
    // The guard is declared after the iterator's owner and so destroyed before it, which means
    // Close runs on an iterator that still exists.
    driver::RowIterator& rows;
    ~closer() { (void)rows.Close(); }
  } closeRows{*rows};

  int count = 0;
  std::vector<std::string> samples;
  // Reading continues past the samples to get the full count: 25 violations are reported as 25
  // with ten of them described.
  while (rows->Next()) {
    sql::Value table, rowid, parent, fk;
    if (auto scanned = rows->Scan(&table, &rowid, &parent, &fk); !scanned)
      return fail(errorf("SQLite foreign_key_check scan failed: %w", scanned.error()));
    ++count;
    if (count <= kSQLiteViolationSamples)
      samples.push_back(sprintf("table=%v rowid=%v parent=%v fk=%v", sql::to_string(table), sql::to_string(rowid),
                                sql::to_string(parent), sql::to_string(fk)));
  }
  // Next also returns false when reading breaks off, so this must come before the count is judged;
  // otherwise an interrupted check could pass as zero violations.
  if (auto iterated = rows->Err(); !iterated)
    return fail(errorf("SQLite foreign_key_check iteration failed: %w", iterated.error()));
  if (count == 0) return {};
  return fail(errorf("SQLite foreign_key_check found %d violation(s): %s", count, cvx::join(samples, "; ")));
}

void recordForeignKeyFailure(MigrationReport& report, std::string_view table, std::string_view kind,
                             std::string_view severity, std::string_view status, std::string_view message,
                             JsonMap details) {
  for (TableResult& result : report.TableResults) {
    if (!unicode::equal_fold(result.TableName, table)) continue;
    addForeignKeyNote(result, message);
    result.Findings.push_back(TableFinding{.Kind = std::string(kind),
                                           .Severity = std::string(severity),
                                           .Status = std::string(status),
                                           .Message = std::string(message),
                                           .Details = std::move(details)});
    // Stopping at the first match is required, because the details have been moved into its
    // finding. If no result matches, the report is left unchanged.
    return;
  }
}

}  // namespace cvx::transfer
