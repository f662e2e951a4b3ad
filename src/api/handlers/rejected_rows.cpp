/*
 * Answers the HTTP requests about the rows a transfer could not write: list them, correct or
 * exclude one, replay a table's rows, or export them as CSV. Each request first resolves its job
 * from the path, then works through the row repository, which holds all lasting state. The one
 * piece of state kept here is the set of jobs under replay: a replay claims its job before
 * touching any row, and a correction is refused while that claim stands. A replay runs in a fixed
 * order: check for newer transfers, select the rows, write them, record the outcome, read the
 * table back. For the export, each cell is turned into text, then guarded against formulas, then
 * quoted.
 */
#include "api/handlers/rejected_rows.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "api/handlers/busy_jobs.hpp"
#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::api {

using domain::RejectedRow;

namespace {

constexpr std::size_t kMaxReplayIDs = 1000;
// Bounds both the CSV export and the rows read back after a replay.
constexpr std::int64_t kTableRowsShown = 1000;

// Both fields are optional so that an absent key stays distinct from an empty map or from false:
// {"excluded": false} is a real change, while {} is refused by Patch.
struct rejectedRowPatch {
  std::optional<std::map<std::string, json::Json>> override_values;
  std::optional<bool> excluded;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("override", &rejectedRowPatch::override_values),
                      Key("excluded", &rejectedRowPatch::excluded)};
  }
};

struct replayRequest {
  std::string table_name;
  std::vector<std::string> row_ids;

  static constexpr auto JSONKeys() {
    return std::tuple{Key("table_name", &replayRequest::table_name), Key("row_ids", &replayRequest::row_ids)};
  }
};

// Starting from an explicit array makes an empty list come out as [] and not as null.
json::Json ListOf(const auto& records) {
  json::Json out = json::Json::array();
  for (const auto& r : records) out.push_back(r.to_json());
  return out;
}

// A decimal integer, or 0 when absent or unreadable.
std::int64_t QueryInt(const Request& r, std::string_view name) {
  std::string v = r.QueryValue(name);
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed, so "12x" gives 0, as does a number too large for 64 bits.
  // from_chars accepts neither leading white space nor a plus sign, so "+5" gives 0 too. A
  // negative number passes through unchanged.
  if (ec != std::errc{} || end != v.data() + v.size()) return 0;
  return n;
}

// A pending job counts as busy as well: it has not started, but its rows may still change.
bool JobBusy(const domain::JobStatus& status) {
  return status == domain::JobStatus::Running || status == domain::JobStatus::Pending;
}

bool Blank(std::string_view s) { return unicode::trim_space(s).empty(); }

// ---- CSV ----

std::string_view StateLabel(const domain::RejectedRowStatus& status) {
  if (status == domain::RejectedRowStatus::Failed) return "Encore refusée";
  if (status == domain::RejectedRowStatus::Excluded) return "Exclue";
  if (status == domain::RejectedRowStatus::Replayed) return "Rejouée";
  // The fallback for every status not named above, so a new status shows up under this label until
  // it gets a line of its own.
  return "À traiter";
}

// The table is built once, on the first call, and its keys and labels are views of string
// literals, so the returned view stays valid for the whole run.
std::string_view CategoryLabel(std::string_view category) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"invalid_date", "Date invalide"},
      {"invalid_number", "Nombre invalide"},
      {"invalid_text", "Texte invalide"},
      {"value_too_long", "Valeur trop longue"},
      {"null_not_allowed", "Valeur vide interdite"},
      {"duplicate_key", "Doublon de clé"},
      {"missing_parent", "Parent manquant"},
      {"out_of_range", "Valeur hors limites"},
      {"check_violation", "Contrainte de contrôle non respectée"},
      {"batch_not_written", "Lot non écrit"},
      {"row_too_large", "Ligne trop volumineuse"},
  };
  auto it = labels.find(category);
  return it == labels.end() ? "Autre erreur" : it->second;
}

// Quoted when it holds a comma, a double quote, CR or LF, begins with white space, or is exactly "\.".
bool NeedsQuotes(std::string_view field) {
  // Needed before the decoding below, which reads the character at position 0.
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  // Only the first character matters here. A negative code point marks bytes that do not decode,
  // and the test keeps it from being cast to a huge character value.
  auto [cp, size] = unicode::decode_rune(field, 0);
  return cp >= 0 && unicode::is_space(static_cast<char32_t>(cp));
}

void AppendRecord(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    // The guard has to come before quoting: once a cell is wrapped, its first byte would be a
    // double quote and the formula sign would go unnoticed. The quoting test then sees the guarded
    // text, so =1,2 becomes '=1,2 and is written as "'=1,2".
    std::string cell = neutralizeFormula(cells[i]);
    if (!NeedsQuotes(cell)) {
      out += cell;
      continue;
    }
    out += '"';
    for (char c : cell) {
      // A double quote inside a quoted cell is written twice: a"b becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

// Whole text a decimal number: sign, digits with an optional fraction (or a fraction alone), exponent.
bool DecimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts the digits on both sides of the point together, so "5." and ".5" are numbers while "."
  // and "-" are not.
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    // An exponent sign needs at least one digit after it: "1e" and "1e+" are refused.
    if (exp == 0) return false;
  }
  if (i != s.size()) return false;
  // Beyond the range of a 64-bit float it does not read as one.
  std::string_view body = s;
  // from_chars reads a leading minus but not a leading plus, so the plus is dropped first. The
  // text cannot be empty here, since at least one digit was counted.
  if (body.front() == '+') body.remove_prefix(1);
  double v = 0;
  // "-1e999" has the right shape but fails here as out of range, so it is treated as text. The
  // shape check above is still needed, because from_chars on its own would also accept words such
  // as "-inf".
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  return ec == std::errc{} && end == body.data() + body.size();
}

class StoreRejectedRowHandler final : public RejectedRowHandler {
 public:
  StoreRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository> rows,
                          std::shared_ptr<store::JobRepository> jobs, std::shared_ptr<RejectedRowReplayer> replayer,
                          logging::Logger logger, RejectedRowHandlerOptions options)
      : rows_(std::move(rows)),
        jobs_(std::move(jobs)),
        replayer_(std::move(replayer)),
        logger_(std::move(logger)),
        options_(options) {}

  Response List(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = LoadJob(r, job)) return std::move(*refusal);
    domain::RejectedRowFilter filter{.TableName = r.QueryValue("table"),
                                     .Category = r.QueryValue("category"),
                                     .Status = domain::RejectedRowStatus(r.QueryValue("status")),
                                     .Limit = QueryInt(r, "limit"),
                                     .Offset = QueryInt(r, "offset")};
    auto page = rows_->List(r.ctx, job.ID, filter);
    if (!page) return fail("lister les lignes rejetées", page.error());
    // The summaries take no filter: they cover the whole job, while the rows and the total come
    // from the filtered query.
    auto summaries = rows_->Summaries(r.ctx, job.ID);
    if (!summaries) return fail("compter les lignes rejetées", summaries.error());
    json::Json body = json::Json::object();
    body["summaries"] = ListOf(*summaries);
    body["rows"] = ListOf(page->Rows);
    body["total"] = page->Total;
    return writeJSON(200, body);
  }

  Response Patch(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = LoadJob(r, job)) return std::move(*refusal);
    // Tested before the body is read. A replay works on rows it selected once, so a correction
    // made in the meantime would not reach the values being written.
    if (replaying_.Holds(job.ID))
      return writeStableError(409,
                              "Un rejeu de ce transfert est en cours : attendez sa fin avant de modifier une ligne.",
                              "REPLAY_IN_PROGRESS");
    rejectedRowPatch patch;
    if (!decodeExactJSONNumbers(r, patch)) return writeStableError(400, "Requête invalide.", "INVALID_REQUEST");
    if (!patch.override_values && !patch.excluded)
      return writeStableError(400, "Une correction ou une exclusion est attendue.", "INVALID_REQUEST");

    // Stays empty when no override was sent, so the repository can tell "leave the corrections
    // alone" from an override that was sent but holds nothing.
    std::optional<domain::JsonMap> corrections;
    if (patch.override_values)
      corrections = domain::JsonMap(patch.override_values->begin(), patch.override_values->end());
    auto row = rows_->Update(r.ctx, job.ID, r.PathValue("rowId"), corrections, patch.excluded);
    if (!row) {
      const Error& e = row.error();
      // Refusals the user can act on get their own status and code. Any other error falls through
      // to fail and becomes a 500, so a new store error needs a branch here to be told apart.
      if (is(e, store::ErrRejectedRowNotFound()))
        return writeStableError(404, "Ligne rejetée introuvable.", "ROW_NOT_FOUND");
      if (is(e, store::ErrRejectedRowAlreadyReplayed()))
        return writeStableError(409, "Cette ligne a déjà été rejouée : elle ne peut plus être modifiée.",
                                "ROW_ALREADY_REPLAYED");
      if (is(e, store::ErrRejectedRowKeyColumns()))
        return writeStableError(
            422, "La clé primaire ne peut pas être corrigée : la ligne serait écrite sous une autre identité.",
            "INVALID_CORRECTION");
      if (is(e, store::ErrRejectedRowNoSuchColumn()) || is(e, store::ErrCorrectedValueNotScalar()))
        return writeStableError(422,
                                "Correction refusée : colonne inconnue pour cette ligne, ou valeur qui n'est ni un "
                                "texte, ni un nombre, ni NULL.",
                                "INVALID_CORRECTION");
      return fail("mettre à jour la ligne rejetée", e);
    }
    json::Json body = json::Json::object();
    body["row"] = row->to_json();
    return writeJSON(200, body);
  }

  Response Replay(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = LoadJob(r, job)) return std::move(*refusal);
    replayRequest req;
    if (!decodeExactJSON(r, req) || Blank(req.table_name))
      return writeStableError(400, "Le nom de la table est requis.", "INVALID_REQUEST");
    // Exactly 1000 ids pass and 1001 are refused. An empty list passes too and is handed to the
    // selection as it is.
    if (req.row_ids.size() > kMaxReplayIDs)
      return writeStableError(400,
                              "Trop de lignes sélectionnées : rejouez la table entière ou par groupes de 1 000 lignes.",
                              "INVALID_REQUEST");
    if (!replayer_) return writeStableError(503, "Le rejeu n'est pas disponible.", "REPLAY_UNAVAILABLE");
    if (JobBusy(job.Status))
      return writeStableError(
          409, "Le transfert tourne encore : rejouez ses lignes rejetées une fois qu'il est terminé.", "JOB_RUNNING");
    // The hold must stay in scope until the answer is built, since nothing else in this method
    // gives the claim back.
    auto hold = replaying_.Claim(job.ID);
    if (!hold) return writeStableError(409, "Un rejeu de ce transfert est déjà en cours.", "REPLAY_IN_PROGRESS");

    auto [ctx, cancel] = DetachedContext(options_.replayLimit);
    // The replay steps are a separate method so that each of their early returns comes back here
    // and the context is cancelled in one place.
    Response answer = ReplayClaimed(ctx, job, req);
    cancel();
    return answer;
  }

  // Replay steps once the job is claimed, under the detached work context.
  Response ReplayClaimed(const Context& ctx, const domain::TransferJob& job, const replayRequest& req) {
    // This check comes before the selection and before any write, because a row refused here may
    // already have been written by the later transfer.
    auto newer = rows_->NewerTransferTouchedTable(ctx, job.ID, req.table_name);
    if (!newer) return fail("vérifier les transferts plus récents", newer.error());
    if (*newer)
      return writeStableError(409,
                              "Un transfert plus récent a écrit cette table : rejouer ces lignes risquerait de créer "
                              "des doublons. Corrigez la donnée dans la source puis relancez la table depuis le "
                              "transfert le plus récent.",
                              "NEWER_TRANSFER");
    auto selected = rows_->ListForReplay(ctx, job.ID, req.table_name, req.row_ids);
    if (!selected) return fail("sélectionner les lignes à rejouer", selected.error());
    if (selected->empty())
      return writeStableError(422, "Aucune ligne rejouable n'attend dans cette table.", "NOTHING_TO_REPLAY");

    auto results = replayer_->Replay(ctx, job, req.table_name, *selected);
    if (!results) {
      logger_.Error("rejected rows replay failed", "job_id", job.ID, "error", results.error().text(),
                    logging::LocalOnly());
      return writeStableError(502, "Le rejeu n'a pas pu s'exécuter : " + results.error().text(), "REPLAY_FAILED");
    }

    // A fresh context, not one derived from ctx: a replay that used up nearly all of its own limit
    // still gets the full recording time to store what it wrote.
    auto [recordCtx, recordCancel] = DetachedContext(options_.recordLimit);
    auto applied = rows_->ApplyReplay(recordCtx, job.ID, *results);
    if (!applied) {
      recordCancel();
      return fail("enregistrer le résultat du rejeu", applied.error());
    }
    // Both counts are taken from the results, not from the selection: five results of which three
    // are marked Replayed give 3 replayed and 2 failed.
    std::int64_t replayed = std::count_if(results->begin(), results->end(), [](const auto& x) { return x.Replayed; });
    std::int64_t failed = static_cast<std::int64_t>(results->size()) - replayed;

    json::Json rowsAfter = json::Json::array();
    // By now the outcome is recorded, so a failed re-read does not turn the answer into an error:
    // the array stays empty and the status is still 200. The same holds for the summaries below.
    if (auto page = rows_->List(recordCtx, job.ID, {.TableName = req.table_name, .Limit = kTableRowsShown}))
      rowsAfter = ListOf(page->Rows);
    json::Json summariesAfter = json::Json::array();
    if (auto summaries = rows_->Summaries(recordCtx, job.ID)) summariesAfter = ListOf(*summaries);
    recordCancel();

    json::Json body = json::Json::object();
    body["replayed"] = replayed;
    body["failed"] = failed;
    body["rows"] = std::move(rowsAfter);
    body["summaries"] = std::move(summariesAfter);
    return writeJSON(200, body);
  }

  Response Export(Request& r) override {
    domain::TransferJob job;
    if (auto refusal = LoadJob(r, job)) return std::move(*refusal);
    std::string table = r.QueryValue("table");
    if (Blank(table)) return writeStableError(400, "La table est requise.", "INVALID_REQUEST");
    auto page = rows_->List(r.ctx, job.ID, {.TableName = table, .Limit = kTableRowsShown});
    if (!page) return fail("exporter les lignes rejetées", page.error());

    // Rows may hold different columns, so a first pass collects the union of their keys. The set
    // removes duplicates and sorts them, which fixes the column order for the header and for every
    // row.
    std::set<std::string> valueKeys;
    for (const auto& row : page->Rows) {
      for (const auto& [k, v] : row.Values) valueKeys.insert(k);
    }

    // The UTF-8 byte order mark, which lets spreadsheet programs recognise the encoding and show
    // accented letters correctly.
    std::string out = "\xEF\xBB\xBF";
    // These seven names must keep the same order and number as the seven cells that open each row
    // below.
    std::vector<std::string> header = {"ligne",          "etat",   "type_erreur", "colonne_en_cause",
                                       "recommandation", "erreur", "correction"};
    header.insert(header.end(), valueKeys.begin(), valueKeys.end());
    AppendRecord(out, header);
    for (const RejectedRow& row : page->Rows) {
      // The error of the last replay, when there is one, takes the place of the original error.
      std::vector<std::string> cells = {std::to_string(row.RowNumber),
                                        std::string(StateLabel(row.Status)),
                                        std::string(CategoryLabel(row.Category)),
                                        row.Column,
                                        row.Recommendation,
                                        row.ReplayError.empty() ? row.Error : row.ReplayError,
                                        correctionText(row)};
      // Walks the same set as the header, so values stay under their names. With rows {id, name}
      // and {id, city} the columns are city, id, name, and the second row gets an empty name cell,
      // just as a stored null would.
      for (const auto& k : valueKeys) {
        auto it = row.Values.find(k);
        cells.push_back(it == row.Values.end() ? std::string() : cellText(it->second));
      }
      AppendRecord(out, cells);
    }

    Response answer;
    answer.status = 200;
    answer.headers.Set("Content-Type", "text/csv; charset=utf-8");
    // The table name comes from the query, so it is reduced to plain characters first: a quote or
    // a line break in it would otherwise end up inside the header value.
    answer.headers.Set("Content-Disposition",
                       "attachment; filename=\"lignes-rejetees-" + safeFileName(table) + ".csv\"");
    answer.body = std::move(out);
    return answer;
  }

 private:
  // The job of the path, or the 404 that refuses it.
  std::optional<Response> LoadJob(Request& r, domain::TransferJob& job) {
    auto j = jobs_->GetByID(r.ctx, r.PathValue("id"));
    if (!j) return writeStableError(404, "Transfert introuvable.", "JOB_NOT_FOUND");
    // An empty return means "go on". The job is filled in only on this path, so a caller must
    // return the refusal before reading it.
    job = std::move(*j);
    return std::nullopt;
  }

  // The error's text goes to the log only; the client gets a general sentence built from the
  // action.
  Response fail(std::string_view action, const Error& err) {
    logger_.Error("rejected rows: " + std::string(action), "error", err.text(), logging::LocalOnly());
    return writeStableError(500, "Impossible de " + std::string(action) + ".", "INTERNAL_ERROR");
  }

  std::shared_ptr<store::RejectedRowRepository> rows_;
  std::shared_ptr<store::JobRepository> jobs_;
  std::shared_ptr<RejectedRowReplayer> replayer_;
  logging::Logger logger_;
  RejectedRowHandlerOptions options_;
  // Claimed by Replay and consulted by Patch. Listing and exporting do not look at it, so they
  // keep working during a replay.
  BusyJobs replaying_;
};

}  // namespace

std::string cellText(const json::Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Tested before the general dump at the end, so that the digits come out exactly as they were
  // kept.
  if (json::is_number_text(value)) return std::string(json::number_text_of(value));
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  return json::dump(value);
}

std::string correctionText(const RejectedRow& row) {
  auto it = row.Override.find(row.Column);
  if (it == row.Override.end()) return {};
  // cellText would turn null into an empty cell, the same as no correction at all, so null is
  // caught first. With "age" as the column in cause, an override of {"age": null} gives "NULL" and
  // one of {"city": "Lyon"} gives an empty cell.
  if (it->second.is_null()) return "NULL";
  return cellText(it->second);
}

std::string neutralizeFormula(std::string_view cell) {
  // The empty test protects the front() call below. The number test keeps negative amounts usable:
  // "-12.5" is left alone, while "-12+3" becomes "'-12+3".
  if (cell.empty() || DecimalNumber(cell)) return std::string(cell);
  switch (cell.front()) {
    case '\t':
    case '\r':
    case '+':
    case '-':
    case '=':
    case '@': return "'" + std::string(cell);
    default: return std::string(cell);
  }
}

std::string safeFileName(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    auto [cp, size] = unicode::decode_rune(name, i);
    // A size of one limits the kept characters to ASCII, and a negative code point is a byte that
    // does not decode.
    bool keep =
        size == 1 && cp >= 0 &&
        ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' || cp == '_');
    out += keep ? static_cast<char>(cp) : '_';
    // Advances by whole characters, so a multi-byte letter gives one underscore: "été 2024"
    // becomes "_t__2024".
    i += size;
  }
  return out;
}

std::shared_ptr<RejectedRowHandler> NewRejectedRowHandler(std::shared_ptr<store::RejectedRowRepository> rows,
                                                          std::shared_ptr<store::JobRepository> jobs,
                                                          std::shared_ptr<RejectedRowReplayer> replayer,
                                                          logging::Logger logger, RejectedRowHandlerOptions options) {
  return std::make_shared<StoreRejectedRowHandler>(std::move(rows), std::move(jobs), std::move(replayer),
                                                   std::move(logger), options);
}

}  // namespace cvx::api
