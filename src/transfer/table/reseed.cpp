/*
 * Moves the destination's identity counters past the source identifiers that were loaded, so that
 * later inserts do not reuse them. There are two separate paths. For Firebird,
 * reseedFirebirdIdentities queries each identity column and its largest value, builds the
 * statement with firebirdIdentityReseedSQL and returns the first error. reseedIdentities runs the
 * statements generated for the destination's engine and returns no error: a failed statement
 * becomes a note and a finding of the table result. Both need the step's destination connection.
 */
#include "transfer/table/detail/reseed.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include "base/format.hpp"
#include "convert/text.hpp"
#include "ddl/ddl.hpp"
#include "sql/errors.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

// The meaning of RESTART WITH depends on the server: before version 4 the next value is the one
// after the number given, from 4 on it is the number itself. With 41 as the largest loaded value,
// the statement says 41 on the older servers and 42 on the others, and the next row gets 42 either
// way.
Result<std::string> firebirdIdentityReseedSQL(const target::ObjectRef& ref, std::string_view column,
                                              std::int64_t loadedMax, int serverMajor) {
  auto table = CVX_TRY(target::RenderObject(ref, target::Dialect(target::Dialect::Firebird)));
  // An unknown version, 0, takes the newer form. On an older server that merely skips one number.
  if (serverMajor > 0 && serverMajor < 4)
    return sprintf("ALTER TABLE %s ALTER %s RESTART WITH %d", table, convert::QuoteIdentifier(column, "firebird"),
                   loadedMax);
  // Adding 1 to this value would overflow a signed integer, which is undefined. The older form
  // above adds nothing and so needs no such check.
  if (loadedMax == std::numeric_limits<std::int64_t>::max())
    return fail(errorf("identity %s already Holds the largest 64-bit value", column));
  return sprintf("ALTER TABLE %s ALTER %s RESTART WITH %d", table, convert::QuoteIdentifier(column, "firebird"),
                 loadedMax + 1);
}

// Stops at the first column that fails; identities restarted before it stay restarted.
Result<void> reseedFirebirdIdentities(const TableStep& s, const Context& ctx, const driver::TableSchema& target) {
  if (!s.DestConn) return fail("reseed Firebird identity: destination database is not connected");
  if (!target.Columns) return {};
  int serverMajor = 0;  // read at the first identity; 0 when the server does not tell
  for (const auto& col : *target.Columns) {
    if (!col.IsAutoIncr) continue;
    auto table = target::RenderObject(s.Table.TargetObject, target::Dialect(target::Dialect::Firebird));
    if (!table) return fail(errorf("reseed Firebird identity target: %w", table.error()));
    // A table that existed before the run may hold the column without an identity: nothing to restart.
    std::optional<std::int64_t> identityType;
    // The system tables hold names padded with blanks, hence TRIM. The names are bound as
    // parameters and must match the stored case.
    auto kind = s.DestConn
                    ->QueryRow(ctx,
                               "SELECT RDB$IDENTITY_TYPE FROM RDB$RELATION_FIELDS WHERE TRIM(RDB$RELATION_NAME) = ? "
                               "AND TRIM(RDB$FIELD_NAME) = ?",
                               {s.Table.TargetObject.Name(), col.Name})
                    .scan(&identityType);
    // No row means that the column was not found, which is let through here and skipped below; any
    // other error ends the work.
    if (!kind && !is(kind.error(), sql::ErrNoRows()))
      return fail(errorf("read Firebird identity %s.%s: %w", s.Table.TargetObject.Name(), col.Name, kind.error()));
    if (!kind || !identityType) continue;
    std::optional<std::int64_t> loadedMax;
    auto read = s.DestConn->QueryRow(ctx, sprintf("SELECT MAX(%s) FROM %s", s.dest().QuoteIdentifier(col.Name), *table))
                    .scan(&loadedMax);
    if (!read)
      return fail(errorf("read maximum loaded Firebird identity %s.%s: %w", s.Table.TargetObject.Name(), col.Name,
                         read.error()));
    // MAX over an empty table is NULL: nothing was loaded, so the counter is left where it is.
    if (!loadedMax) continue;
    // The query is made once a column really needs a restart, and its answer serves the following
    // columns. atoi stops at the first point, so a version text beginning "4.0" gives 4. If the
    // query fails, serverMajor stays 0 and the next identity asks again.
    if (serverMajor == 0) {
      std::string version;
      if (s.DestConn->QueryRow(ctx, "SELECT rdb$get_context('SYSTEM', 'ENGINE_VERSION') FROM rdb$database")
              .scan(&version))
        serverMajor = std::atoi(version.c_str());
    }
    auto statement = firebirdIdentityReseedSQL(s.Table.TargetObject, col.Name, *loadedMax, serverMajor);
    if (!statement) return fail(errorf("reseed Firebird identity target: %w", statement.error()));
    if (auto r = s.DestConn->ExecSQL(ctx, *statement); !r)
      return fail(errorf("reseed Firebird identity %s.%s: %w", s.Table.TargetObject.Name(), col.Name, r.error()));
  }
  return {};
}

// The rows are already loaded under their source identifiers, so a counter that cannot be moved is
// reported in the result and does not fail the transfer.
void reseedIdentities(const TableStep& s, const Context& ctx, const driver::TableSchema& target, TableResult& result) {
  const logging::Logger log = s.logger();
  auto statements = ddl::IdentityReseedSQL(s.dest().SGBDType(), s.Table.TargetObject, &target);
  // A statement that could not be generated is only logged; the result gets neither a note nor a
  // finding, as there is no SQL to hand to the user.
  if (!statements) {
    log.Warn("identity reseed not generated", "table", s.Table.TableName, "error", statements.error(),
             logging::LocalOnly());
    return;
  }
  if (statements->empty()) return;
  // Serves only to name a column in the message and the finding; it is the first auto-increment
  // column, or empty if there is none.
  std::string column;
  if (target.Columns)
    for (const auto& c : *target.Columns)
      if (c.IsAutoIncr) {
        column = c.Name;
        break;
      }
  for (const std::string& statement : *statements) {
    // This failure stands when there is no connection; otherwise the outcome of the statement
    // replaces it.
    Result<void> r = fail("the table Holds no pinned destination connection");
    if (s.DestConn) {
      if (auto e = s.DestConn->ExecSQL(ctx, statement); e) r = {};
      else r = fail(e.error());
    }
    if (r) continue;
    // The message carries the statement itself, so that someone with the needed rights can run it
    // by hand.
    std::string message = sprintf(
        "Les identifiants source de « %s » ont été conservés, mais le compteur d'identifiants de la destination n'a "
        "pas pu être recalé (%s). Les prochaines insertions de l'application risquent un doublon de clé : exécutez "
        "dans la destination, avec un compte autorisé : %s",
        column, r.error().text(), statement);
    log.Warn("identity reseed failed", "table", s.Table.TableName, "sql", statement, "error", r.error(),
             logging::LocalOnly());
    addTableNote(result, NoteKind::IdentityReseed, message, NotePlace::Head);
    result.Findings.push_back(TableFinding{.Kind = std::string(FindingKindName::IdentityReseedFailed),
                                           .Severity = "action_required",
                                           .Status = "open",
                                           .Message = message,
                                           .Details = {{"column", column}, {"sql", statement}}});
    // The first failure ends the loop: later statements are not run, and the message names only
    // the one that failed.
    return;
  }
}

}  // namespace cvx::transfer
