/*
 * Builds the indexes that were held back until a table's rows were in, and reports the unique ones
 * that had to be weakened. For each such index the statement runs on the run's pinned connection;
 * when the destination refuses it, the error is classified as duplicate values or another cause,
 * and a non-unique copy is tried. A copy that succeeds leaves the same message twice in the table
 * result, as a note at the head and as a finding. The finding for composite keys with NULLs and
 * the rewording of identity errors stand apart from that path and run no SQL.
 */
#include "transfer/table/detail/indexes_after_load.hpp"

#include <vector>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "ddl/indexes.hpp"
#include "sql/errors.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

// Case matters here: the duplicate-key test passes text already lowered with lower-case parts,
// while the identity test looks for the upper-case words as the statement spells them.
bool Holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The cause is stored as given: "duplicate" or "other" after a refusal, "null_semantics" when the
// index was relaxed without being tried.
TableFinding RelaxedFinding(const std::string& message, std::string_view index, std::span<const std::string> columns,
                            std::string_view cause) {
  return TableFinding{.Kind = std::string(FindingKindName::IndexUniqueRelaxed),
                      .Severity = "adapted",
                      .Status = "applied",
                      .Message = message,
                      .Details = {{"index", std::string(index)},
                                  {"columns", json::Json(std::vector<std::string>(columns.begin(), columns.end()))},
                                  {"cause", std::string(cause)}}};
}

// The first statement the generator writes for this index alone; nullopt when there is none.
std::optional<std::string> FirstStatement(const TableStep& s, const driver::IndexInfo& idx) {
  // The span covers this one index in place, so the index must outlive the call. A generator error
  // and an empty list end the same way, and statements after the first are dropped.
  auto statements = s.Run.DDLGen->CreateIndexes(s.Table.TargetObject, std::span<const driver::IndexInfo>(&idx, 1));
  if (!statements || statements->empty()) return std::nullopt;
  return statements->front();
}

}  // namespace

// Without a pinned connection the error of conn() comes back and nothing runs. A metadata lock
// error that can be retried goes to the retry helper together with the first error; any other
// refusal is returned at once, so the caller can classify it.
Result<void> execDeferredIndex(const TableStep& s, const Context& ctx, std::string_view statement) {
  PinnedConn* conn = CVX_TRY(s.conn());
  auto r = conn->ExecSQL(ctx, statement);
  if (r) return {};
  if (isRetryableMetadataLockError(r.error())) return execSQLWithMetadataRetry(s, ctx, statement, r.error());
  return fail(r.error());
}

// Tells duplicates in the data from other refusals, from the strongest evidence down: SQL Server's
// own number, then the classified kind, then the wording of the message. The answer only selects
// the cause and the text reported, since the relaxed index is tried either way.
bool isDuplicateKeyError(std::string_view engineName, const Error& err) {
  using S = domain::SGBDType;
  const S sgbd(engineName);
  const sql::EngineError* engine = as<sql::EngineError>(err);
  // A nonzero SQL Server number settles the matter alone: with any number but these three the
  // answer is false, even if the message speaks of a duplicate key.
  if (sgbd == S::SQLServer && engine && engine->number != 0)
    return engine->number == 1505 || engine->number == 2601 || engine->number == 2627;
  const sql::ErrorKind kind = sql::error_kind(err);
  if (kind == sql::ErrorKind::Duplicate) return true;
  // Any other kind is a definite answer. Only an error without a code, or one that merely says
  // some constraint failed, is worth searching for words.
  if (kind != sql::ErrorKind::Uncoded && kind != sql::ErrorKind::ConstraintFailed) return false;
  // No engine code, or one that names no kind of constraint (ODBC's 23000): the engine's words.
  const std::string text = unicode::to_lower(err.text());
  // No wording is tried for this family: only the Duplicate kind above makes the answer true.
  if (sgbd.IsMySQLFamily()) return false;
  if (sgbd.IsPostgresFamily()) return Holds(text, "sqlstate 23505") || Holds(text, "violates unique constraint");
  if (sgbd == S::SQLServer) return Holds(text, "duplicate key");
  if (sgbd == S::Oracle) return Holds(text, "ora-01452") || Holds(text, "ora-00001");
  if (sgbd == S::Firebird)
    return Holds(text, "attempt to store duplicate value") ||
           Holds(text, "violation of primary or unique key constraint");
  if (sgbd == S::SQLite) return Holds(text, "unique constraint failed");
  return false;
}

// Runs after the load because it meets the loaded values: a unique index fails here on duplicates
// the destination sees. Each index is handled alone, so a failure moves on to the next one and
// never fails the table.
void createAfterLoadIndexes(const TableStep& s, const Context& ctx, const driver::TableSchema& schema,
                            TableResult& result) {
  if (!schema.Indexes) return;
  const logging::Logger log = s.logger();
  const std::string sgbd = s.sgbd();
  for (const auto& idx : *schema.Indexes) {
    // The others are not this step's work and are passed over.
    if (!idx.AfterLoad) continue;
    auto statement = FirstStatement(s, idx);
    if (!statement) {
      log.Warn("failed to generate deferred index", "table", s.Table.TableName, logging::LocalOnly());
      continue;
    }
    auto created = execDeferredIndex(s, ctx, *statement);
    if (created) continue;
    const std::string cause = isDuplicateKeyError(sgbd, created.error()) ? "duplicate" : "other";
    if (sgbd == domain::SGBDType::Firebird && s.DestConn) {
      // A refused unique index may stay behind in the catalogue: the relaxed one takes its name.
      std::string name = ddl::IndexNameForTable(s.dest().SGBDType(), s.Table.TargetObject.Name(), idx.Name);
      (void)s.DestConn->ExecSQL(ctx, "DROP INDEX " + s.dest().QuoteIdentifier(name));  // absent is fine
    }
    // A copy, so the schema keeps the index as declared. Uniqueness, the deferral mark and the
    // nullable columns are cleared before the generator is asked again, which gives a plain index
    // on the same columns.
    driver::IndexInfo relaxed = idx;
    relaxed.IsUnique = false;
    relaxed.AfterLoad = false;
    relaxed.NullableColumns.reset();
    auto relaxedStatement = FirstStatement(s, relaxed);
    if (!relaxedStatement) continue;
    // A second refusal is only logged: no note or finding is added, and the loop goes on.
    if (auto r = execDeferredIndex(s, ctx, *relaxedStatement); !r) {
      log.Warn("failed to create relaxed index", "table", s.Table.TableName, "error", r.error(), logging::LocalOnly());
      continue;
    }
    // A view into the schema's own list, valid for this pass of the loop; it stays empty when the
    // index lists no columns.
    std::span<const std::string> columns;
    if (idx.Columns) columns = *idx.Columns;
    std::string message =
        cause == "duplicate"
            ? sprintf(
                  "L'index unique sur « %s » a été refusé par la destination (doublons parmi les valeurs "
                  "chargées, ou valeurs que la destination considère identiques) : un index non unique a été "
                  "créé à la place. Les données n'ont pas été modifiées ; cherchez les doublons si l'unicité "
                  "compte pour votre application.",
                  join(columns, ", "))
            : sprintf(
                  "L'index unique sur « %s » a été refusé par la destination pour une autre raison que des "
                  "doublons (limite de taille de clé, droit manquant, option du moteur) : un index non unique a "
                  "été créé à la place. Les données n'ont pas été modifiées ; l'unicité n'est pas garantie par "
                  "la destination.",
                  join(columns, ", "));
    log.Warn("unique index relaxed", "table", s.Table.TableName, "cause", cause, logging::LocalOnly());
    addTableNote(result, NoteKind::RelaxedIndex, message, NotePlace::Head);
    result.Findings.push_back(RelaxedFinding(message, idx.Name, columns, cause));
  }
}

// For an index relaxed before any row is loaded, because the destination would treat two NULLs in
// a composite key as equal. It only records the note and the finding; creating the non-unique
// index is left to the schema the caller passes on.
void addRelaxedNullUniqueFinding(TableResult& result, std::string_view indexName,
                                 std::span<const std::string> columns) {
  std::string message = sprintf(
      "La clé unique composée sur « %s » n'est pas appliquée : cette destination considère comme égales deux "
      "valeurs NULL d'une clé composée et refuserait des lignes que HFSQL accepte. Un index non unique est créé à "
      "la place ; l'unicité n'est pas garantie par la destination.",
      join(columns, ", "));
  addTableNote(result, NoteKind::RelaxedIndex, message, NotePlace::Head);
  result.Findings.push_back(RelaxedFinding(message, indexName, columns, "null_semantics"));
}

// Gives the error back untouched unless all three hold: SQL Server, a statement naming
// IDENTITY_INSERT, and one of the two engine numbers. The new text wraps the original with %w, so
// its cause stays in the chain.
Error explainIdentityInsertError(std::string_view sgbd, std::string_view statement, const Error& err) {
  if (sgbd != domain::SGBDType::SQLServer || !Holds(statement, "IDENTITY_INSERT")) return err;
  const sql::EngineError* engine = as<sql::EngineError>(err);
  if (!engine || (engine->number != 8104 && engine->number != 1088)) return err;
  return errorf(
      "pour conserver les identifiants source, le compte de migration doit avoir le droit ALTER sur la table (SET "
      "IDENTITY_INSERT) ; accordez-le ou utilisez un compte propriétaire : %w",
      err);
}

}  // namespace cvx::transfer
