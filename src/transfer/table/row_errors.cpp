/*
 * Explains why a destination refused a row and words it for the user. classifyRowError picks a
 * category from the engine's error code, or from the error text when the code tells nothing, then
 * adds the column, the constraint and a recommendation. summarizeRejections groups the kept rows
 * by category into one text and reuses the recommendation stored with them. sanitizeRejectedValue
 * turns a refused value into a short JSON value. kCategories and kCategoryPatterns are read by the
 * same index, so an entry added, removed or moved in one needs the same change in the other.
 */
#include "transfer/table/detail/row_errors.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "sql/errors.hpp"

namespace cvx::transfer {
namespace {

// The views point at string literals, so they stay valid for the whole run. Each recommendation
// holds a single %s because recommendationFor passes it a single argument.
struct Category {
  std::string_view name;
  std::string_view label;
  std::string_view recommendation;  // "%s" is the place phrase
};

// Tested in this order against the lower-cased text; the first match wins.
constexpr std::array<Category, 10> kCategories{{
    {RowErrorCategory::InvalidDate, "date invalide ou vide",
     "Date invalide ou vide %s : saisissez une date valide ou laissez la valeur vide dans la source, puis rejouez la "
     "ligne."},
    {RowErrorCategory::InvalidNumber, "nombre invalide",
     "Valeur non numérique %s : corrigez le nombre dans la source, puis rejouez la ligne."},
    {RowErrorCategory::InvalidText, "texte non pris en charge",
     "Caractères non pris en charge par l'encodage de la destination %s : corrigez le texte dans la source, puis "
     "rejouez la ligne."},
    {RowErrorCategory::ValueTooLong, "valeur trop longue",
     "Valeur trop longue pour la colonne de destination %s : raccourcissez le texte dans la source ou agrandissez la "
     "colonne de destination, puis rejouez la ligne."},
    {RowErrorCategory::NullNotAllowed, "valeur manquante",
     "Valeur manquante %s alors que la destination l'interdit : renseignez la valeur dans la source, puis rejouez la "
     "ligne."},
    {RowErrorCategory::DuplicateKey, "doublon",
     "Doublon sur une clé unique %s : supprimez ou fusionnez les lignes en double dans la source, puis rejouez la "
     "ligne."},
    {RowErrorCategory::MissingParent, "parent manquant",
     "La ligne parente référencée n'existe pas %s : ajoutez la ligne parente dans la source ou corrigez la "
     "référence, puis rejouez la ligne."},
    {RowErrorCategory::OutOfRange, "valeur hors limites",
     "Valeur hors limites pour le type de destination %s : corrigez la valeur dans la source, puis rejouez la "
     "ligne."},
    {RowErrorCategory::CheckViolation, "contrainte de contrôle non respectée",
     "Valeur refusée par une contrainte de contrôle de la destination %s : corrigez la valeur dans la source, puis "
     "rejouez la ligne."},
    {RowErrorCategory::RowTooLarge, "ligne trop volumineuse",
     "Ligne plus grande que ce que le serveur de destination accepte en une instruction : réduisez ses valeurs les "
     "plus longues %s ou augmentez la taille de paquet admise par le serveur (max_allowed_packet), puis rejouez la "
     "ligne."},
}};

// Has no place phrase and is returned as it stands, for a refusal whose category is empty or not
// in the table.
constexpr std::string_view kOtherRecommendation =
    "Ligne refusée par la destination : vérifiez ses valeurs dans la source, puis rejouez la ligne.";

// A check refusal whose constraint is known names it.
constexpr std::string_view kNamedCheckRecommendation =
    "Valeur refusée par la contrainte de contrôle « %s » de la destination %s : corrigez la valeur dans la source, "
    "puis rejouez la ligne.";

// A key already held by the destination's rows when appending: the source is not at fault.
constexpr std::string_view kAppendedDuplicateRecommendation =
    "Doublon sur une clé unique %s : la destination contient déjà une ligne de même clé ; supprimez ou mettez à "
    "jour cette ligne dans la destination, ou excluez celle-ci, puis rejouez la ligne.";

// A row of a batch that failed for a passing reason through all its tries: nothing is wrong with its values.
constexpr std::string_view kBatchNotWrittenLabel = "lot non écrit";
// Kept apart from kCategories since no error text leads to this category. categoryLabel and
// recommendationFor therefore test for it before they search the table.
constexpr std::string_view kBatchNotWrittenRecommendation =
    "Ligne non écrite : son lot a été refusé pour une raison passagère (verrou, interblocage, session coupée) malgré "
    "plusieurs essais ; ses valeurs ne sont pas en cause. Rejouez la ligne une fois la cause levée.";

// One pattern per category, in the order of kCategories; compiled once at program start. They are read only
// for an error whose engine gave no code, or a code that names no kind of refusal.
const RE2 kCategoryPatterns[] = {
    RE2("incorrect (date|datetime|time|timestamp) value|invalid input syntax for type (date|time|timestamp)|"
        "date/time field value out of range|conversion failed when converting date|"
        "ora-0(1861|1843|1847|1839|1840|1830|1858|1841)"),
    RE2("incorrect (integer|decimal|double|float) value|"
        "invalid input syntax for (type )?(integer|bigint|smallint|numeric|double precision|real)|"
        "error converting data type [a-z0-9() ]+ to (int|bigint|numeric|decimal|float)|ora-01722|"
        "conversion error from string|datatype mismatch"),
    RE2("incorrect string value|invalid byte sequence for encoding|illegal mix of collations|ora-29275"),
    RE2("data too long for column|value too long for type|string or binary data would be truncated|ora-12899|"
        "ora-01401|value too large for column|string right truncation"),
    RE2("cannot be null|null value in column|violates not-null constraint|cannot insert the value null|ora-01400|"
        R"re(validation error for column [^\n]*value "\*\*\* null \*\*\*"|not null constraint failed)re"),
    RE2("duplicate entry|duplicate key value violates|violation of (primary|unique) key|cannot insert duplicate key|"
        "ora-00001|violation of primary or unique key constraint|unique constraint failed"),
    RE2("foreign key constraint|cannot add or update a child row|ora-02291|conflicted with the foreign key"),
    RE2("out of range value for column|numeric field overflow|arithmetic overflow|ora-01438|"
        "numeric value out of range|arithmetic exception, numeric overflow|"
        "valeur hors limites pour la colonne"),
    RE2("violates check constraint|check constraint failed|conflicted with the check constraint|ora-02290|"
        "check constraint '[^']*' is violated|constraint `[^`]*` failed"),
    RE2("row is larger than the server accepts in one statement"),
};

// A run of backquoted names after "for column " (MariaDB qualifies the column with its table and database).
const RE2 kBackquotedColumn(R"re((?i)for column ((?:`[^`]+`\.?)+))re");
// Then the first of these that matches gives its captured name.
const RE2 kColumnForms[] = {
    RE2(R"re((?i)for column '([^']+)')re"),                                 // MySQL, MariaDB data errors
    RE2(R"re((?i)for column "[^"]*"\."[^"]*"\."([^"]+)")re"),               // Oracle value too large
    RE2(R"re((?i)column '([^']+)' cannot be null)re"),                      // MySQL, MariaDB null errors
    RE2(R"re((?i)null value in column "([^"]+)")re"),                       // PostgreSQL null errors
    RE2(R"re((?i)into column '([^']+)')re"),                                // SQL Server null errors
    RE2(R"re((?is)ora-01400:.*\("[^"]*"\."[^"]*"\."([^"]+)"\))re"),         // Oracle null errors, last parenthesis
    RE2(R"re((?i)validation error for column (?:"[^"]*"\.)?"([^"]+)")re"),  // Firebird null errors
    RE2(R"re((?i)problematic key value is \("([^"]+)")re"),                 // Firebird key errors, first column
    RE2(R"re((?i)(?:unique|not null) constraint failed: [^\s.]+\.([^\s,]+))re"),  // SQLite, first column
    RE2(R"re((?i)pour la colonne '([^']+)')re"),                                  // refused before the write
};

// The constraint a check refusal names, for an engine that does not give it apart.
const RE2 kConstraintForms[] = {
    RE2(R"re((?i)violates check constraint "([^"]+)")re"),               // PostgreSQL
    RE2(R"re((?i)constraint `([^`]+)` failed)re"),                       // MariaDB
    RE2(R"re((?i)check constraint '([^']+)' is violated)re"),            // MySQL
    RE2(R"re((?i)check constraint failed: ([^\n]*?)(?: \(\d+\))?$)re"),  // SQLite: its name or its expression
    RE2(R"re((?i)conflicted with the check constraint "([^"]+)")re"),    // SQL Server
    RE2(R"re((?i)ora-02290: check constraint \(([^)]+)\))re"),           // Oracle
    RE2(R"re((?i)violates check constraint ([^\s]+) on)re"),             // Firebird
};

// The category each kind of refusal the engine's code names is recorded under.
std::string_view categoryOfKind(sql::ErrorKind kind) {
  // The empty result for any other kind sends classifyRowError on to the text patterns. No kind
  // leads to RowTooLarge, which is recognised by its text alone.
  switch (kind) {
    case sql::ErrorKind::BadDate: return RowErrorCategory::InvalidDate;
    case sql::ErrorKind::BadNumber: return RowErrorCategory::InvalidNumber;
    case sql::ErrorKind::BadText: return RowErrorCategory::InvalidText;
    case sql::ErrorKind::TooLong: return RowErrorCategory::ValueTooLong;
    case sql::ErrorKind::NullValue: return RowErrorCategory::NullNotAllowed;
    case sql::ErrorKind::Duplicate: return RowErrorCategory::DuplicateKey;
    case sql::ErrorKind::MissingParent: return RowErrorCategory::MissingParent;
    case sql::ErrorKind::OutOfRange: return RowErrorCategory::OutOfRange;
    case sql::ErrorKind::CheckFailed: return RowErrorCategory::CheckViolation;
    default: return "";
  }
}

// The first category whose pattern occurs in the lower-cased text, or "".
std::string_view categoryOfText(std::string_view text) {
  // The category patterns are written in lower case and carry no case flag, so the text must be
  // lowered first.
  const std::string lower = unicode::to_lower(text);
  // The order decides when several patterns match. A Firebird text with both "arithmetic
  // exception, numeric overflow" and "string right truncation" is a value too long, because that
  // category stands before the one for values out of range.
  for (std::size_t i = 0; i < kCategories.size(); ++i)
    if (RE2::PartialMatch(lower, kCategoryPatterns[i])) return kCategories[i].name;
  return "";
}

// Tries the forms in order and returns the first captured name. An empty result makes
// recommendationFor use the check advice that names no constraint.
std::string extractConstraint(std::string_view text) {
  std::string captured;
  for (const RE2& form : kConstraintForms)
    if (RE2::PartialMatch(text, form, &captured)) return captured;
  return "";
}

// The same length as the limit in isExactKeyText, so a key text accepted there is not shortened
// here. Raising or lowering one calls for the same change in the other.
constexpr std::size_t kMaxShownCodePoints = 200;

// The pointer refers into the constant table and does not expire. An empty category and
// BatchNotWritten are not in the table and give nullptr.
const Category* findCategory(std::string_view name) {
  for (const Category& c : kCategories)
    if (c.name == name) return &c;
  return nullptr;
}

// The last backquoted name of a run such as `db`.`t`.`c`.
std::string lastBackquoted(std::string_view run) {
  // Walks over the pairs of backquotes and overwrites the result each time: for `db`.`t`.`c` it
  // holds db, then t, then c. An opening quote without its partner ends the walk with the last
  // full name.
  std::string last;
  std::size_t i = 0;
  while ((i = run.find('`', i)) != std::string_view::npos) {
    std::size_t end = run.find('`', i + 1);
    if (end == std::string_view::npos) break;
    last.assign(run.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return last;
}

std::string cutText(std::string_view s) { return cutCodePoints(s, kMaxShownCodePoints); }

struct Group {
  std::string category;
  std::int64_t count = 0;
  std::vector<std::string> columns;  // at most 3, distinct, in order of first appearance
  std::string recommendation;        // that of the first row at the first column (or the first row), as kept
};

// The refused rows' groups; rows kept as not written are no refusal.
std::vector<Group> groupRejections(const std::vector<RejectedRow>& rows) {
  std::vector<Group> groups;
  // Holds positions rather than pointers, because the vector may move its groups as it grows. The
  // reference g below is likewise taken only after the push.
  std::map<std::string, std::size_t> index;
  for (const RejectedRow& r : rows) {
    if (r.Category == RowErrorCategory::BatchNotWritten) continue;
    auto [it, added] = index.emplace(r.Category, groups.size());
    if (added) groups.push_back(Group{r.Category});
    Group& g = groups[it->second];
    ++g.count;
    // The first row's advice is provisional: if that row names no column, the first later row that
    // does replaces it. Advice and first listed column then belong to the same row.
    if (added) g.recommendation = r.Recommendation;
    // A fourth distinct column is not listed, but its row is still counted.
    if (!r.Column.empty() && g.columns.size() < 3 &&
        std::find(g.columns.begin(), g.columns.end(), r.Column) == g.columns.end()) {
      if (g.columns.empty()) g.recommendation = r.Recommendation;
      g.columns.push_back(r.Column);
    }
  }
  // The largest group comes first, and equal counts are ordered by category name, so the text does
  // not depend on the order of the rows. summarizeRejections takes its advice from the front
  // group.
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    return a.count != b.count ? a.count > b.count : a.category < b.category;
  });
  return groups;
}

std::string timeText(const WallTime& t) {
  // A year of zero or less is shown as an empty date and is not formatted.
  if (t.year <= 0) return "date vide";
  // Works on a copy without the fraction of a second. A time that has no offset is formatted with
  // an offset of zero.
  WallTime whole = t;
  whole.nanosecond = 0;
  whole.offset_seconds = t.offset_seconds.value_or(0);
  return sql::format_wall_time(whole);
}

}  // namespace

// Returns nullopt when the error is not known to be the refusal of a row, and otherwise everything
// to be recorded about it. The recommendation is worked out last because it depends on the
// category, the column and the constraint.
std::optional<RowErrorClass> classifyRowError(const Error& err, bool appending) {
  const sql::ErrorKind kind = sql::error_kind(err);
  // The engine gave a code, and that code does not stand for a refused row: the text is not even
  // looked at.
  if (kind != sql::ErrorKind::Uncoded && !sql::refuses_row(kind)) return std::nullopt;
  std::string_view category = categoryOfKind(kind);
  // A code that names no kind (or no code at all): the engine's words tell the kind where they can.
  if (category.empty()) category = categoryOfText(err.text());
  // A coded refusal is kept even without a category and gets the general advice. Without a code
  // the text is the only evidence, so an unrecognised text is not taken for a refusal.
  if (category.empty() && kind == sql::ErrorKind::Uncoded) return std::nullopt;

  // Column and constraint names given apart by the engine are preferred; the text is searched only
  // when they are absent or empty.
  const auto* engine = as<sql::EngineError>(err);
  RowErrorClass c{std::string(category), engine && !engine->column.empty() ? engine->column : extractColumn(err.text()),
                  ""};
  // The constraint is looked for only here, as the other categories have no advice that names one.
  if (category == RowErrorCategory::CheckViolation)
    c.Constraint = engine && !engine->constraint.empty() ? engine->constraint : extractConstraint(err.text());
  c.Recommendation = recommendationFor(c.Category, c.Column, c.Constraint, appending);
  return c;
}

// Reads the text in its own case, so that the column name comes out as the engine spelled it; the
// patterns ignore case themselves. The backquoted form goes first since it may hold several names:
// "for column `db`.`t`.`c`" gives c. An empty result means that no column was recognised.
std::string extractColumn(std::string_view text) {
  std::string captured;
  if (RE2::PartialMatch(text, kBackquotedColumn, &captured)) return lastBackquoted(captured);
  for (const RE2& form : kColumnForms)
    if (RE2::PartialMatch(text, form, &captured)) return captured;
  return "";
}

// A category that is not in the table, the empty one included, is labelled "autre".
std::string_view categoryLabel(std::string_view category) {
  if (category == RowErrorCategory::BatchNotWritten) return kBatchNotWrittenLabel;
  const Category* c = findCategory(category);
  return c ? c->label : "autre";
}

// Goes from the special cases to the general one: rows not written, unknown category, named check
// constraint, duplicate while appending, then the text of the table.
std::string recommendationFor(std::string_view category, std::string_view column, std::string_view constraint,
                              bool appending) {
  if (category == RowErrorCategory::BatchNotWritten) return std::string(kBatchNotWrittenRecommendation);
  const Category* c = findCategory(category);
  if (!c) return std::string(kOtherRecommendation);
  // This phrase fills the %s of the recommendations: a column "prix" gives "dans la colonne « prix
  // » de la source", an unknown column just "dans la source".
  std::string place = column.empty() ? "dans la source" : sprintf("dans la colonne « %s » de la source", column);
  if (category == RowErrorCategory::CheckViolation && !constraint.empty())
    return vsprintf(kNamedCheckRecommendation, {FmtArg(constraint), FmtArg(place)});
  // When appending, the clash may be with a row that the destination already held, so the advice
  // points at the destination and not at duplicates in the source.
  if (category == RowErrorCategory::DuplicateKey && appending)
    return vsprintf(kAppendedDuplicateRecommendation, {FmtArg(place)});
  return vsprintf(c->recommendation, {FmtArg(place)});
}

// Builds the text in a fixed order: totals, unwritten rows, counts by category, how many rows were
// kept, and the advice for the largest group. Parts with nothing to say are left out.
std::string summarizeRejections(const TableResult& result) {
  std::string out = sprintf("%d ligne(s) rejetée(s) par la destination sur %d lue(s) ; %d ligne(s) écrite(s).",
                            result.RejectedCount, result.RowsRead, result.RowsWritten);
  // RejectedRows mixes refused rows with rows whose batch was not written. They are counted apart
  // because RejectedCount is compared below with the refused ones alone.
  const auto notWritten = static_cast<std::int64_t>(
      std::count_if(result.RejectedRows.begin(), result.RejectedRows.end(),
                    [](const RejectedRow& r) { return r.Category == RowErrorCategory::BatchNotWritten; }));
  if (result.UnwrittenCount > 0) {
    // At most three ranges are quoted. The minimum keeps the end iterator inside the list when
    // there are fewer.
    std::vector<std::string> ranges(
        result.UnwrittenRanges.begin(),
        result.UnwrittenRanges.begin() + std::min<std::size_t>(3, result.UnwrittenRanges.size()));
    out += sprintf(" %d ligne(s) non écrite(s) (lignes %s)", result.UnwrittenCount, join(ranges, ", "));
    // Unwritten rows kept among the rejected ones can be replayed one by one; if none were kept,
    // the advice is to run the transfer again.
    out += notWritten > 0
               ? sprintf(" : %d d'entre elles sont gardées parmi les lignes rejetées, à rejouer.", notWritten)
               : std::string(" : l'analyse du lot a été interrompue, corrigez la source puis relancez le transfert.");
  }
  const std::vector<Group> groups = groupRejections(result.RejectedRows);
  if (!groups.empty()) {
    std::vector<std::string> texts;
    for (const Group& g : groups) {
      std::string text = sprintf("%s : %d", categoryLabel(g.category), g.count);
      if (!g.columns.empty()) text += " (colonne " + join(g.columns, ", ") + ")";
      texts.push_back(std::move(text));
    }
    out += " Détail : " + join(texts, " ; ") + ".";
  }
  // With 1000 refused rows and 105 kept, 5 of which were merely not written, kept is 100 and the
  // text says that details exist for the first 100.
  const auto kept = static_cast<std::int64_t>(result.RejectedRows.size()) - notWritten;
  if (kept < result.RejectedCount) out += sprintf(" Le détail est conservé pour les %d premières.", kept);
  if (!groups.empty()) {
    // Taken from the largest group, so following the advice deals with the most frequent kind of
    // refusal among the kept rows.
    const Group& first = groups.front();
    // The advice kept with the rows says what the category alone cannot (the constraint, an append).
    out +=
        " À corriger : " + (first.recommendation.empty()
                                ? recommendationFor(first.category, first.columns.empty() ? "" : first.columns.front())
                                : first.recommendation);
  }
  return out;
}

// Numbers, booleans and null keep their JSON type. Texts are cut to 200 code points, and bytes
// that are not displayable text are replaced by their size, so the result does not always allow
// the original value to be rebuilt.
json::Json sanitizeRejectedValue(const sql::Value& value) {
  using json::Json;
  switch (value.kind()) {
    case sql::Kind::Null: return nullptr;
    case sql::Kind::Int64: return std::get<std::int64_t>(value);
    case sql::Kind::Uint64: return std::get<std::uint64_t>(value);
    // For 0.1f this gives 0.1, where plain widening would give 0.10000000149011612.
    case sql::Kind::Float32:
      // The float's own shortest form, not that of its widened double.
      return std::strtod(format_float(std::get<float>(value), 32).c_str(), nullptr);
    case sql::Kind::Float64: return std::get<double>(value);
    case sql::Kind::Bool: return std::get<bool>(value);
    case sql::Kind::Text: return cutText(std::get<std::string>(value));
    case sql::Kind::Time: return timeText(std::get<WallTime>(value));
    case sql::Kind::Bytes: {
      const Bytes& b = std::get<Bytes>(value);
      std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
      // Bytes that form readable text are shown as text; for others, such as 16 bytes holding a
      // zero, the result is "[binaire 16 octets]".
      if (isDisplayableText(text)) return cutText(text);
      return sprintf("[binaire %d octets]", b.size());
    }
    // Leaves the switch to be returned as text, since a JSON floating-point number could round its
    // digits.
    case sql::Kind::Decimal: break;
  }
  return cutText(sql::to_string(value));
}

// Steps over whole characters, so a multibyte one is not split. With a max of 3, "abc" comes back
// unchanged and "abcd" gives "abc…", which is one code point more than max.
std::string cutCodePoints(std::string_view s, std::size_t max) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max; ++n) {
    if (pos >= s.size()) return std::string(s);
    pos += unicode::decode_rune(s, pos).second;
  }
  // Reached after max characters: a text that ends exactly here is complete and must not get an
  // ellipsis.
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

// Accepts valid UTF-8 without control characters, except tab, line feed and carriage return.
// isExactKeyText builds on this and excludes those three as well.
bool isDisplayableText(std::string_view bytes) {
  if (!unicode::valid_utf8(bytes)) return false;
  return std::none_of(bytes.begin(), bytes.end(), [](char ch) {
    // Where char is signed, the bytes of an accented letter are negative and would pass for
    // control characters below 32 without this cast.
    auto c = static_cast<unsigned char>(ch);
    return (c < 32 && c != '\t' && c != '\n' && c != '\r') || c == 127;
  });
}

}  // namespace cvx::transfer
