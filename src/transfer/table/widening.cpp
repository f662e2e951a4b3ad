/*
 * Widens a MySQL-family destination column to LONGTEXT or LONGBLOB when a write fails because a
 * value is too long for it, so that the write can be tried again. widenTooNarrowColumn takes the
 * column name from the error text, reads the live definition from the catalogue, runs the ALTER
 * and returns true only if it succeeded. The columnWidening passed in carries state between calls
 * and limits each column to one attempt. Once the table's writes are over, finalizeWidenedColumns
 * turns the widened list into one note and one finding on the result.
 */
#include "transfer/table/detail/widening.hpp"

#include <re2/re2.h>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/table/detail/dest_table.hpp"
#include "transfer/table/writer.hpp"

namespace cvx::transfer {

namespace {

// Compiled once, before any table runs; a pattern that does not compile stops the program.
const RE2& TooLongPattern() {
  static const RE2* re = [] {
    // The group captures the name between the single quotes. Callers use PartialMatch, so a prefix
    // or a trailing row number in the message does not prevent a match.
    auto* r = new RE2("(?i)data too long for column '([^']+)'");
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}
const RE2& PlainIdentifierPattern() {
  static const RE2* re = [] {
    // Guards names that are pasted unquoted into a statement: utf8mb4_general_ci passes, while a
    // name with a space, a quote or a semicolon does not.
    auto* r = new RE2("^[A-Za-z0-9_]+$");
    if (!r->ok()) std::abort();
    return r;
  }();
  return *re;
}
[[maybe_unused]] const bool CompiledAtStart = (TooLongPattern(), PlainIdentifierPattern(), true);

bool EqualFoldIn(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (unicode::equal_fold(n, name)) return true;
  return false;
}

// An empty schema parameter becomes NULL through NULLIF, and COALESCE then falls back to the
// session's current database.
constexpr std::string_view kColumnDefinition =
    "SELECT DATA_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_COMMENT, CHARACTER_SET_NAME, COLLATION_NAME FROM "
    "information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ? AND "
    "COLUMN_NAME = ?";

}  // namespace

std::optional<std::string> tooLongColumn(const Error& err) {
  std::string name;
  if (!RE2::PartialMatch(err.text(), TooLongPattern(), &name)) return std::nullopt;
  if (unicode::trim_space(name).empty()) return std::nullopt;
  return name;
}

// Compares the bare type name, so the caller passes DATA_TYPE ("varchar") and not a full column
// type ("varchar(50)"), which would match nothing. Numbers, dates and columns that are already
// LONGTEXT or LONGBLOB give nullopt, which means there is nothing to widen.
std::optional<std::string> unboundedTypeFor(std::string_view dataType) {
  std::string t = unicode::to_lower(unicode::trim_space(dataType));
  for (std::string_view s : {"char", "varchar", "tinytext", "text", "mediumtext"})
    if (t == s) return "LONGTEXT";
  for (std::string_view s : {"binary", "varbinary", "tinyblob", "blob", "mediumblob"})
    if (t == s) return "LONGBLOB";
  return std::nullopt;
}

bool widenTooNarrowColumn(const TableStep& s, columnWidening& w, const Context& ctx, const Error& writeError,
                          const logging::Logger& logger) {
  const std::string sgbd = s.sgbd();
  if (!s.Options.CreateTable || !domain::SGBDType(sgbd).IsMySQLFamily()) return false;
  auto name = tooLongColumn(writeError);
  if (!name) return false;
  for (const auto& c : w.widened)
    if (unicode::equal_fold(c.name, *name)) return false;
  if (EqualFoldIn(w.skipped, *name)) return false;
  // Recorded before the checks and queries that can fail, so a column that cannot be widened is
  // tried once and its next error returns false at once. A widened column ends up in both lists.
  w.skipped.push_back(*name);
  if (!s.DestConn || !target::ValidateObjectRef(s.Table.TargetObject)) return false;

  std::string dataType, nullable, comment;
  std::optional<std::string> columnDefault, charset, collation;
  const target::ObjectRef& ref = s.Table.TargetObject;
  const std::string& schema = ref.Namespace().empty() ? ref.Catalog() : ref.Namespace();
  auto read = s.DestConn->QueryRow(ctx, kColumnDefinition, {schema, ref.Name(), *name})
                  .scan(&dataType, &nullable, &columnDefault, &comment, &charset, &collation);
  if (!read) {
    logger.Warn("cannot inspect a too-narrow destination column", "error", read.error(), logging::LocalOnly());
    return false;
  }
  auto newType = unboundedTypeFor(dataType);
  if (!newType) return false;
  // MODIFY COLUMN replaces the whole definition, and the statement built below carries neither a
  // default nor a comment, so a column that has one is left as it is. The text NULL counts as no
  // default.
  if ((columnDefault && *columnDefault != "NULL") || !comment.empty()) return false;

  auto dialect = targetDialect(sgbd);
  if (!dialect) return false;
  auto rendered = target::RenderObject(ref, target::Dialect(*dialect));
  if (!rendered) return false;
  std::string alter =
      sprintf("ALTER TABLE %s MODIFY COLUMN %s %s", *rendered, s.dest().QuoteIdentifier(*name), *newType);
  // Without this clause the new LONGTEXT would take the table's default character set. LONGBLOB
  // has none to keep.
  if (*newType == "LONGTEXT" && charset && collation && RE2::FullMatch(*charset, PlainIdentifierPattern()) &&
      RE2::FullMatch(*collation, PlainIdentifierPattern()))
    alter += " CHARACTER SET " + *charset + " COLLATE " + *collation;
  // MODIFY COLUMN without NOT NULL would make the column nullable.
  if (unicode::equal_fold(nullable, "NO")) alter += " NOT NULL";
  if (auto r = s.DestConn->ExecSQL(ctx, alter); !r) {
    logger.Warn("cannot widen a too-narrow destination column", "error", r.error(), logging::LocalOnly());
    return false;
  }
  w.widened.push_back(widenedColumn{*name, *newType});
  logger.Warn("destination column widened: a value was longer than the width declared by the source", "column", *name,
              "from", dataType, "to", *newType, logging::LocalOnly());
  return true;
}

// Does nothing when no column was widened. The note goes to the head of the table's notes, or
// after the first one when the stream failed.
void finalizeWidenedColumns(const columnWidening& w, TableResult& result, bool streamFailed) {
  if (w.widened.empty()) return;
  std::string list;
  std::vector<json::Json> columns;
  for (const auto& c : w.widened) {
    list += (list.empty() ? "" : ", ") + sprintf("« %s » en %s", c.name, c.newType);
    columns.push_back(json::Json{{"name", c.name}, {"type", c.newType}});
  }
  std::string message = sprintf(
      "Colonne(s) élargie(s) dans la destination : %s. Les valeurs lues étaient plus longues que la largeur prévue "
      "pour la colonne ; aucune donnée n'a été tronquée et aucune action n'est nécessaire.",
      list);
  addTableNote(result, NoteKind::WidenedColumns, message, streamFailed ? NotePlace::AfterFirst : NotePlace::Head);
  result.Findings.push_back(TableFinding{.Kind = std::string(FindingKindName::ColumnWidened),
                                         .Severity = "adapted",
                                         .Status = "applied",
                                         .Message = message,
                                         .Details = {{"columns", json::Json(columns)}}});
}

}  // namespace cvx::transfer
