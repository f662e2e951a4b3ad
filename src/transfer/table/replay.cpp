/*
 * Replays refused rows in chunks, one pipeline run per chunk, and turns what each run did into one
 * answer per row. ReplayRowsReport prepares the settings and gathers the reports, replayChunk runs
 * one chunk, and replayOutcomes works out the answers. A row is tied to the run by its key
 * signature, held in a ReplaySelection that the settings and replayChunk share. That selection
 * must be filled before Execute, and its read and written row numbers are consulted only
 * afterwards. A failed run does not reach the caller as an error: it becomes failed outcomes of
 * its rows.
 */
#include "transfer/table/replay.hpp"

#include <algorithm>
#include <limits>

#include "base/format.hpp"
#include "convert/text.hpp"
#include "transfer/table/detail/row_errors.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {

// A const at namespace scope is private to its source file unless declared extern first, so the
// header's declaration must stay visible here.
const std::string_view ReplayRecommendation = "Corrigez la cause indiquée puis relancez le rejeu de cette ligne.";

namespace {

// Counted in code points rather than bytes, so the cut does not split an accented letter. The
// ellipsis added by cutCodePoints comes on top of the 500.
constexpr std::size_t kMaxReasonCodePoints = 500;

// Category and Column stay empty because such a failure comes from the run and not from one value
// of the row.
ReplayOutcome failed(const ReplayRow& row, std::string error) {
  return ReplayOutcome{row.ID,           std::string(ReplayStatus::Failed), "", "",
                       std::move(error), std::string(ReplayRecommendation)};
}

}  // namespace

sql::Value replayValueOf(const json::Json& j) {
  // Tested before the type so that the number keeps its digits in a Decimal instead of taking a
  // branch of the switch.
  if (json::is_number_text(j)) return sql::Value(sql::Decimal{std::string(json::number_text_of(j))});
  switch (j.type()) {
    case json::Json::value_t::null: return sql::Value();
    case json::Json::value_t::boolean: return sql::Value(j.get<bool>());
    case json::Json::value_t::number_integer: return sql::Value(j.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: {
      std::uint64_t u = j.get<std::uint64_t>();
      // The same number gets the same kind whether it was read as signed or unsigned:
      // 9223372036854775807 becomes an Int64, and 9223372036854775808 stays unsigned.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return sql::Value(static_cast<std::int64_t>(u));
      return sql::Value(u);
    }
    case json::Json::value_t::string: return sql::Value(j.get<std::string>());
    // A float of a reader that does not keep number texts: its shortest text.
    case json::Json::value_t::number_float: return sql::Value(sql::Decimal{json::dump(j)});
    default: return sql::Value(json::dump(j));
  }
}

KeyMap replayValuesOf(const JsonMap& values) {
  KeyMap out;
  for (const auto& [name, v] : values) out.emplace(name, replayValueOf(v));
  return out;
}

std::vector<ReplayOutcome> failAll(std::span<const ReplayRow> rows, std::string_view error) {
  std::vector<ReplayOutcome> out;
  out.reserve(rows.size());
  for (const ReplayRow& r : rows) out.push_back(failed(r, std::string(error)));
  return out;
}

// The signatures run parallel to the rows. Each row takes the first case that fits: refused,
// written, read but not written, not read because the run stopped, not found. Rows with equal
// signatures get the same answer apart from their ID.
std::vector<ReplayOutcome> replayOutcomes(std::span<const ReplayRow> rows, std::span<const std::string> signatures,
                                          const ReplaySelection& selection, const TableResult* result,
                                          const std::optional<Error>& err) {
  // Refusals carry row numbers of this run, so selection.read translates them into signatures. The
  // pointers refer into result->RejectedRows, and emplace keeps the first refusal of a signature.
  std::map<std::string, const RejectedRow*> refused;
  if (result) {
    for (const RejectedRow& r : result->RejectedRows) {
      auto it = selection.read.find(r.RowNumber);
      if (it != selection.read.end()) refused.emplace(it->second, &r);
    }
  }

  // Stays empty only when the table completed with nothing unwritten; the loop below relies on
  // that to tell a stopped run from a row that the source no longer returns.
  std::string reason;
  if (err) {
    reason = err->text();
  } else if (!result) {
    reason = "le rejeu n'a produit aucun résultat";
  } else if (!(result->Status == TableStatus::Completed && result->UnwrittenCount <= 0)) {
    reason = "le rejeu a échoué";
    for (const BatchError& e : result->Errors) {
      // Notes about rejected rows are passed over, since those rows get their own answer from the
      // refused map. The first other note with a text gives the reason.
      if (e.RowRange != NoteKind::RejectedRows && !e.Error.empty()) {
        reason = e.Error;
        break;
      }
    }
  }
  // An empty reason comes back empty, without an ellipsis, so the emptiness tests below still
  // hold.
  reason = cutCodePoints(reason, kMaxReasonCodePoints);

  std::set<std::string> readSigs;
  for (const auto& [n, sig] : selection.read) readSigs.insert(sig);
  std::set<std::string> writtenSigs;
  // A written row number that was not noted as read has no signature and is ignored.
  for (std::int64_t n : selection.written)
    if (auto it = selection.read.find(n); it != selection.read.end()) writtenSigs.insert(it->second);

  std::vector<ReplayOutcome> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReplayRow& row = rows[i];
    // The conditional produces a temporary string whose life the reference extends to the end of
    // the iteration. A row beyond the signatures gets an empty one.
    const std::string& sig = i < signatures.size() ? signatures[i] : std::string();
    // Looked up before the written rows, so a row found in both sets is reported as refused, with
    // the category, column and advice of its new refusal.
    if (auto it = refused.find(sig); it != refused.end()) {
      const RejectedRow& r = *it->second;
      out.push_back(
          ReplayOutcome{row.ID, std::string(ReplayStatus::Failed), r.Category, r.Column, r.Error, r.Recommendation});
    } else if (writtenSigs.contains(sig)) {
      out.push_back(ReplayOutcome{row.ID, std::string(ReplayStatus::Replayed), "", "", "", ""});
    } else if (readSigs.contains(sig)) {
      // The row was read but neither written nor refused, so the run ended between the two steps.
      out.push_back(failed(row, "Rejeu interrompu avant l'écriture de cette ligne : " +
                                    (reason.empty() ? std::string("le lot n'a pas été écrit.") : reason)));
    } else if (!reason.empty()) {
      // With a reason at hand, an unread row cannot be called missing: the run may have stopped
      // before reaching it.
      out.push_back(failed(row, "Rejeu interrompu : " + reason));
    } else {
      // The run completed and still did not read this key, so the source holds no row under it.
      out.push_back(ReplayOutcome{row.ID, std::string(ReplayStatus::Failed), "", "",
                                  "Ligne introuvable dans la source (supprimée, ou clé modifiée depuis le transfert).",
                                  "Vérifiez que la ligne existe encore dans la source avec la même clé primaire."});
    }
  }
  return out;
}

// The schema read here is stored in the settings, so the pipeline run that later receives them has
// it too. A schema without a column list gives an empty list, not an error.
Result<std::vector<driver::ColumnInfo>> replayKeyColumns(const Context& ctx, PipelineSettings& settings) {
  if (!settings.SourceSchema) {
    const std::shared_ptr<driver::Driver>& source = settings.source(settings);
    if (!source) return fail("no source adapter");
    settings.SourceSchema = CVX_TRY(source->GetTableSchema(ctx, settings.SourceTableName));
  }
  return settings.SourceSchema->Columns.value_or(std::vector<driver::ColumnInfo>{});
}

// The settings are a copy: the selection, batch size and schema set here stay within this chunk.
ReplayReport replayChunk(const Context& ctx, std::span<const ReplayRow> rows, PipelineSettings settings) {
  // Shared because the settings are moved into the pipeline while this function still reads the
  // selection after the run.
  auto selection = std::make_shared<ReplaySelection>();
  for (const ReplayRow& r : rows) selection->Keys.push_back(r.Key);
  settings.Replay = selection;
  const auto size = static_cast<int>(rows.size());
  // A chunk of 5 rows with a batch size of 0 or 1000 runs with 5; a batch size of 2 is kept.
  if (settings.BatchSize <= 0 || settings.BatchSize > size) settings.BatchSize = size;

  auto columns = replayKeyColumns(ctx, settings);
  if (!columns) return {failAll(rows, "Rejeu impossible: " + columns.error().text()), {}};
  std::vector<std::string> signatures;
  signatures.reserve(rows.size());
  for (const ReplayRow& r : rows) {
    std::string sig = keySignature(*columns, r.Key);
    // The settings already point at this selection, so filling it here is enough, provided it is
    // done before Execute. If two rows share a key, the later non-empty corrections replace the
    // earlier ones.
    selection->wanted.insert(sig);
    if (!r.Override.empty()) selection->Overrides[sig] = normalizeOverride(r.Override);
    signatures.push_back(std::move(sig));
  }

  Pipeline::Outcome run = Pipeline(std::move(settings)).Execute(ctx);
  ReplayReport out;
  if (run.Table) out.Findings = run.Table->Findings;
  out.Outcomes = replayOutcomes(rows, signatures, *selection, run.Table ? &*run.Table : nullptr, run.Err);
  return out;
}

ReplayReport ReplayRowsReport(const Context& ctx, std::span<const ReplayRow> rows, int chunkSize,
                              PipelineSettings tmpl) {
  tmpl.Logger = tmpl.logger().With(logging::LocalOnly());
  tmpl.Progress = nullptr;
  tmpl.Hub = nullptr;
  tmpl.Options.CreateTable = false;
  tmpl.Options.PreserveIndexes = false;
  tmpl.IsolateRejectedRows = true;
  // The step must be above zero or the loop below would not advance. With 250 rows and a chunkSize
  // of 0, the chunks hold 100, 100 and 50 rows.
  const std::size_t n =
      chunkSize > 0 ? static_cast<std::size_t>(chunkSize) : static_cast<std::size_t>(kDefaultReplayChunkSize);

  ReplayReport out;
  out.Outcomes.reserve(rows.size());
  std::set<std::string> seen;  // kind, NUL, message
  for (std::size_t from = 0; from < rows.size(); from += n) {
    auto chunk = rows.subspan(from, std::min(n, rows.size() - from));
    // Goes on instead of leaving the loop, so that the rows of all remaining chunks still get an
    // outcome and the report keeps one per row.
    if (auto err = ctx.err()) {
      auto failed = failAll(chunk, "Rejeu interrompu avant cette ligne: " + err->text());
      out.Outcomes.insert(out.Outcomes.end(), failed.begin(), failed.end());
      continue;
    }
    // Passes a copy of the template, so a schema or batch size set for one chunk does not carry
    // over to the next.
    ReplayReport part = replayChunk(ctx, chunk, tmpl);
    out.Outcomes.insert(out.Outcomes.end(), part.Outcomes.begin(), part.Outcomes.end());
    // The set key is built before the finding is moved. The NUL keeps kind and message apart, so
    // "ab" with "c" differs from "a" with "bc".
    for (TableFinding& f : part.Findings)
      if (seen.insert(f.Kind + '\0' + f.Message).second) out.Findings.push_back(std::move(f));
  }
  return out;
}

}  // namespace cvx::transfer
