#include "transfer/table/replay.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.hpp"
#include "convert/text.hpp"
#include "transfer/table/detail/replay_keys.hpp"
#include "transfer/table/detail/row_errors.hpp"
#include "transfer/table/verification.hpp"

namespace cvx::transfer {

const std::string_view ReplayRecommendation = "Corrigez la cause indiquée puis relancez le rejeu de cette ligne.";

namespace {

constexpr std::size_t kMaxReasonCodePoints = 500;

// An optional minus sign, digits, and optionally a point followed by digits.
bool isPlainDecimal(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (digits == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  return digits > 0 && i == s.size();
}

std::string floatKeyText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<std::int64_t>(v));
  // Fixed notation with the fewest digits that read back as v: never an exponent.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return sql::to_string(sql::Value(v));
  return std::string(buf, end);
}

bool isNumericColumn(const driver::ColumnInfo& column) {
  static constexpr std::string_view kWords[] = {"int",  "serial", "numeric", "decimal", "number",
                                                "real", "double", "float",   "money"};
  std::string type = column.DataType;
  std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::string_view w : kWords)
    if (type.find(w) != std::string::npos) return true;
  const std::string& k = column.GoType;
  return isIntegerKind(k) || k == "float32" || k == "float64" || k == "decimal";
}

std::string quotedText(std::string_view sgbd, std::string_view text) {
  std::string body = convert::escapeSingleQuotesStr(text);
  if (sgbd == domain::SGBDType::MySQL || sgbd == domain::SGBDType::MariaDB) body = convert::escapeBackslashes(body);
  if (sgbd == domain::SGBDType::SQLServer) return "N'" + body + "'";
  return "'" + body + "'";
}

ReplayOutcome failed(const ReplayRow& row, std::string error) {
  return ReplayOutcome{row.ID,           std::string(ReplayStatus::Failed), "", "",
                       std::move(error), std::string(ReplayRecommendation)};
}

}  // namespace

sql::Value replayValueOf(const json::Json& j) {
  if (json::is_number_text(j)) return sql::Value(sql::Decimal{std::string(json::number_text_of(j))});
  switch (j.type()) {
    case json::Json::value_t::null: return sql::Value();
    case json::Json::value_t::boolean: return sql::Value(j.get<bool>());
    case json::Json::value_t::number_integer: return sql::Value(j.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: {
      std::uint64_t u = j.get<std::uint64_t>();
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

std::optional<KeyMap> primaryKeyOf(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row) {
  std::optional<KeyMap> key;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i].IsPrimaryKey) continue;
    if (!key) key.emplace();
    if (i < row.size()) (*key)[columns[i].Name] = row[i];
  }
  return key;
}

bool ReplaySelection::wants(std::span<const driver::ColumnInfo> columns, std::span<const sql::Value> row) const {
  return wanted.contains(keySignature(columns, primaryKeyOf(columns, row).value_or(KeyMap{})));
}

void ReplaySelection::noteRow(std::int64_t rowNumber, std::span<const driver::ColumnInfo> columns,
                              std::span<const sql::Value> row, std::span<const std::string> destColumns,
                              std::span<sql::Value> destRow) {
  std::string sig = keySignature(columns, primaryKeyOf(columns, row).value_or(KeyMap{}));
  auto corrections = Overrides.find(sig);
  read[rowNumber] = std::move(sig);
  if (corrections == Overrides.end()) return;
  for (std::size_t i = 0; i < destColumns.size() && i < destRow.size(); ++i) {
    auto v = corrections->second.find(destColumns[i]);
    if (v != corrections->second.end()) destRow[i] = v->second;
  }
}

std::string canonicalKeyText(const sql::Value& value) {
  switch (value.kind()) {
    case sql::Kind::Null: return "";
    case sql::Kind::Text: return std::get<std::string>(value);
    case sql::Kind::Decimal: return std::get<sql::Decimal>(value).text;
    case sql::Kind::Bytes: {
      const Bytes& b = std::get<Bytes>(value);
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    case sql::Kind::Float32: return floatKeyText(static_cast<double>(std::get<float>(value)));
    case sql::Kind::Float64: return floatKeyText(std::get<double>(value));
    default: return sql::to_string(value);
  }
}

std::string keySignature(std::span<const driver::ColumnInfo> columns, const KeyMap& key) {
  std::string sig;
  for (const driver::ColumnInfo& c : columns) {
    if (!c.IsPrimaryKey) continue;
    auto it = key.find(c.Name);
    std::string text = it == key.end() ? std::string() : canonicalKeyText(it->second);
    sig += std::to_string(text.size());
    sig += ':';
    sig += text;
    sig += '|';
  }
  return sig;
}

Result<std::string> keyLiteral(std::string_view sgbd, const sql::Value& value, const driver::ColumnInfo& column) {
  std::string text = canonicalKeyText(value);
  if (!isExactKeyValue(value))
    return fail(errorf("la valeur de clé de la colonne %q ne peut pas être relue", column.Name));
  switch (value.kind()) {
    case sql::Kind::Int64:
    case sql::Kind::Uint64:
    case sql::Kind::Decimal:
      if (!isPlainDecimal(text))
        return fail(errorf("la valeur de clé de la colonne %q n'est pas un nombre", column.Name));
      return text;
    default: break;
  }
  if (isNumericColumn(column) && isPlainDecimal(text)) return text;
  return quotedText(sgbd, text);
}

Result<std::string> buildKeyPredicate(std::string_view sgbd, const std::function<std::string(std::string_view)>& quote,
                                      std::span<const driver::ColumnInfo> columns, std::span<const KeyMap> keys) {
  std::vector<const driver::ColumnInfo*> keyColumns;
  for (const driver::ColumnInfo& c : columns)
    if (c.IsPrimaryKey) keyColumns.push_back(&c);
  if (keyColumns.empty()) return fail("la table n'a pas de clé primaire: ses lignes ne peuvent pas être relues");
  if (keys.empty()) return fail("aucune ligne à relire");
  std::string out;
  for (const KeyMap& key : keys) {
    std::string terms;
    for (const driver::ColumnInfo* c : keyColumns) {
      auto it = key.find(c->Name);
      if (it == key.end()) return fail(errorf("la clé ne contient pas la colonne %q", c->Name));
      std::string literal = CVX_TRY(keyLiteral(sgbd, it->second, *c));
      if (!terms.empty()) terms += " AND ";
      terms += quote(c->Name) + " = " + literal;
    }
    if (!out.empty()) out += " OR ";
    out += "(" + terms + ")";
  }
  return out;
}

KeyMap normalizeOverride(const KeyMap& values) {
  KeyMap out;
  for (const auto& [name, v] : values) {
    const auto* number = std::get_if<sql::Decimal>(&v);
    if (!number) {
      out.emplace(name, v);
      continue;
    }
    const std::string& text = number->text;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (ec == std::errc() && end == text.data() + text.size()) out.emplace(name, sql::Value(n));
    else out.emplace(name, v);  // kept exact: a fraction, an exponent or more than 64 bits
  }
  return out;
}

std::vector<ReplayOutcome> failAll(std::span<const ReplayRow> rows, std::string_view error) {
  std::vector<ReplayOutcome> out;
  out.reserve(rows.size());
  for (const ReplayRow& r : rows) out.push_back(failed(r, std::string(error)));
  return out;
}

std::vector<ReplayOutcome> replayOutcomes(std::span<const ReplayRow> rows, std::span<const std::string> signatures,
                                          const ReplaySelection& selection, const TableResult* result,
                                          const std::optional<Error>& err) {
  std::map<std::string, const RejectedRow*> refused;
  if (result) {
    for (const RejectedRow& r : result->RejectedRows) {
      auto it = selection.read.find(r.RowNumber);
      if (it != selection.read.end()) refused.emplace(it->second, &r);
    }
  }

  std::string reason;
  if (err) {
    reason = err->text();
  } else if (!result) {
    reason = "le rejeu n'a produit aucun résultat";
  } else if (!(result->Status == TableStatus::Completed && result->UnwrittenCount <= 0)) {
    reason = "le rejeu a échoué";
    for (const BatchError& e : result->Errors) {
      if (e.RowRange != NoteKind::RejectedRows && !e.Error.empty()) {
        reason = e.Error;
        break;
      }
    }
  }
  reason = cutCodePoints(reason, kMaxReasonCodePoints);

  std::set<std::string> readSigs;
  for (const auto& [n, sig] : selection.read) readSigs.insert(sig);
  std::set<std::string> writtenSigs;
  for (std::int64_t n : selection.written)
    if (auto it = selection.read.find(n); it != selection.read.end()) writtenSigs.insert(it->second);

  std::vector<ReplayOutcome> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ReplayRow& row = rows[i];
    const std::string& sig = i < signatures.size() ? signatures[i] : std::string();
    if (auto it = refused.find(sig); it != refused.end()) {
      const RejectedRow& r = *it->second;
      out.push_back(
          ReplayOutcome{row.ID, std::string(ReplayStatus::Failed), r.Category, r.Column, r.Error, r.Recommendation});
    } else if (writtenSigs.contains(sig)) {
      out.push_back(ReplayOutcome{row.ID, std::string(ReplayStatus::Replayed), "", "", "", ""});
    } else if (readSigs.contains(sig)) {
      out.push_back(failed(row, "Rejeu interrompu avant l'écriture de cette ligne : " +
                                    (reason.empty() ? std::string("le lot n'a pas été écrit.") : reason)));
    } else if (!reason.empty()) {
      out.push_back(failed(row, "Rejeu interrompu : " + reason));
    } else {
      out.push_back(ReplayOutcome{row.ID, std::string(ReplayStatus::Failed), "", "",
                                  "Ligne introuvable dans la source (supprimée, ou clé modifiée depuis le transfert).",
                                  "Vérifiez que la ligne existe encore dans la source avec la même clé primaire."});
    }
  }
  return out;
}

Result<std::vector<driver::ColumnInfo>> replayKeyColumns(const Context& ctx, Pipeline& pipeline) {
  if (!pipeline.SourceSchema) {
    if (!pipeline.SourceDriver) return fail("no source adapter");
    pipeline.SourceSchema = CVX_TRY(pipeline.SourceDriver->GetTableSchema(ctx, pipeline.SourceTableName));
  }
  return pipeline.SourceSchema->Columns.value_or(std::vector<driver::ColumnInfo>{});
}

ReplayReport replayChunk(const Context& ctx, std::span<const ReplayRow> rows, Pipeline pipeline) {
  auto selection = std::make_shared<ReplaySelection>();
  for (const ReplayRow& r : rows) selection->Keys.push_back(r.Key);
  pipeline.Replay = selection;
  const auto size = static_cast<int>(rows.size());
  if (pipeline.BatchSize <= 0 || pipeline.BatchSize > size) pipeline.BatchSize = size;

  auto columns = replayKeyColumns(ctx, pipeline);
  if (!columns) return {failAll(rows, "Rejeu impossible: " + columns.error().text()), {}};
  std::vector<std::string> signatures;
  signatures.reserve(rows.size());
  for (const ReplayRow& r : rows) {
    std::string sig = keySignature(*columns, r.Key);
    selection->wanted.insert(sig);
    if (!r.Override.empty()) selection->Overrides[sig] = normalizeOverride(r.Override);
    signatures.push_back(std::move(sig));
  }

  Pipeline::Outcome run = pipeline.Execute(ctx);
  ReplayReport out;
  if (run.Table) out.Findings = run.Table->Findings;
  out.Outcomes = replayOutcomes(rows, signatures, *selection, run.Table ? &*run.Table : nullptr, run.Err);
  return out;
}

ReplayReport ReplayRowsReport(const Context& ctx, std::span<const ReplayRow> rows, int chunkSize, Pipeline tmpl) {
  tmpl.Logger = tmpl.logger().With(logging::LocalOnly());
  tmpl.Progress = nullptr;
  tmpl.Hub = nullptr;
  tmpl.Options.CreateTable = false;
  tmpl.Options.PreserveIndexes = false;
  tmpl.IsolateRejectedRows = true;
  const std::size_t n =
      chunkSize > 0 ? static_cast<std::size_t>(chunkSize) : static_cast<std::size_t>(kDefaultReplayChunkSize);

  ReplayReport out;
  out.Outcomes.reserve(rows.size());
  std::set<std::string> seen;  // kind, NUL, message
  for (std::size_t from = 0; from < rows.size(); from += n) {
    auto chunk = rows.subspan(from, std::min(n, rows.size() - from));
    if (auto err = ctx.err()) {
      auto failed = failAll(chunk, "Rejeu interrompu avant cette ligne: " + err->text());
      out.Outcomes.insert(out.Outcomes.end(), failed.begin(), failed.end());
      continue;
    }
    ReplayReport part = replayChunk(ctx, chunk, tmpl);
    out.Outcomes.insert(out.Outcomes.end(), part.Outcomes.begin(), part.Outcomes.end());
    for (TableFinding& f : part.Findings)
      if (seen.insert(f.Kind + '\0' + f.Message).second) out.Findings.push_back(std::move(f));
  }
  return out;
}

}  // namespace cvx::transfer
