/*
 * Turns the text of an analysis export into index hints for the source tables, with a summary of
 * what was kept, skipped or not found. Parse reads the text and merges its tables by name; Plan
 * matches them to the source schemas, builds candidate hints and passes them, table by table, to
 * the transfer planner. routeDecisions then files the planner's decisions in the summary and keeps
 * the hints to apply. Hints carry the source's spelling of tables and columns, whatever the file
 * wrote. Keys that cannot be used do not make Plan fail; they end up in the summary's lists, which
 * to_json writes out.
 */
#include "analysisexport/analysisexport.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "analyzer/parser/parser.hpp"
#include "analyzer/schema/schema.hpp"
#include "analyzer/typemap/typemap.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "transfer/rules/index_hints.hpp"

namespace cvx::analysisexport {

namespace {

namespace sc = cvx::analyzer::schema;

// The limit is written out in the text, so a change to MaxExportBytes has to be made here too.
constexpr std::string_view kTooLarge = "Le fichier dépasse 5 Mo : exportez uniquement les tables utiles.";
constexpr std::string_view kEmpty = "Le fichier est vide.";
constexpr std::string_view kInvalid = "Le fichier n'est pas un export d'analyse reconnu.";
constexpr std::string_view kInvalidPrefix = "Le fichier n'est pas un export d'analyse reconnu : ";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::string_view kColumnMissing = "la colonne n'existe pas dans la table source";
constexpr std::string_view kColumnLong = "texte long, mémo, image ou binaire : cette rubrique ne peut pas être indexée";

constexpr std::string_view kWarnNoKey =
    "Aucune clé n'est marquée dans ce fichier : utilisez l'export WinDev du guide (colonnes CleSimple, CleComposee, "
    "TypeCle et Composition, ou le JSON des procédures du guide).";
constexpr std::string_view kWarnJSON =
    "Dans le JSON, une rubrique à la fois clé simple et clé composée est comptée comme clé composée : le CSV est "
    "plus précis.";

// The code travels with the message as a typed error, so a caller can tell the cases apart without
// reading the text.
cvx::Error exportError(std::string_view code, std::string message) {
  return cvx::Error::typed(Error{std::string(code), std::move(message)});
}

// toColumn stores this answer in LongType, so the planning steps need not look at the type text
// again.
bool isLongType(const std::string& type) {
  const std::string category = analyzer::typemap::CategorizeType(type, false);
  return category == sc::CategoryMemo || category == sc::CategoryBinary || category == sc::CategoryImage;
}

Column toColumn(const sc::HfsqlColumn& c) {
  Column out;
  out.Name = std::string(unicode::trim_space(c.Name));
  out.Type = c.Type;
  out.SimpleKey = c.SimpleKey;
  out.CompositeKey = c.CompositeKey;
  out.KeyType = c.KeyType;
  out.LongType = isLongType(c.Type);
  return out;
}

// The comparison is exact, case included. A primary key counts as unique too, so "PRIMAIRE" sets
// both flags on a hint while "UNIQUE" sets one.
bool isUniqueKeyType(const std::string& keyType) { return keyType == "UNIQUE" || keyType == "PRIMAIRE"; }

// The source column named `name` (trimmed, ignoring case), as the source spells it.
std::optional<std::string> sourceColumn(const driver::TableSchema& table, std::string_view name) {
  // A source without a column list matches nothing, so its marked keys are all reported as unknown
  // columns.
  if (!table.Columns) return std::nullopt;
  const std::string_view wanted = unicode::trim_space(name);
  // When two source columns differ only in case, the first one listed is taken.
  for (const driver::ColumnInfo& c : *table.Columns)
    if (unicode::equal_fold(c.Name, wanted)) return c.Name;
  return std::nullopt;
}

// The hint of one composite key; the first member that is missing or long ends the key with one entry.
std::optional<domain::IndexHint> compositeHint(Summary& summary, const Table& file, const driver::TableSchema& source,
                                               const CompositeKey& key) {
  std::vector<std::string> kept;
  // An index over part of a key would be a different index, so one bad member drops the whole key.
  // For members A, B, C with B missing, the summary gets one entry for B, C is not looked at, and
  // no hint results.
  for (const std::string& member : key.Members) {
    std::optional<std::string> column = sourceColumn(source, member);
    if (!column) {
      summary.UnknownColumns.push_back(
          {file.Name,
           member,
           {},
           false,
           cvx::sprintf("la colonne n'existe pas dans la table source (clé composée « %s »)", key.Name)});
      return std::nullopt;
    }
    // Whether a member is long is known from the file's column types, not the source's. A member
    // the file does not list as a column passes this test.
    for (const Column& c : file.Columns) {
      if (!c.LongType || !unicode::equal_fold(c.Name, member)) continue;
      summary.SkippedLong.push_back(
          {source.Name,
           *column,
           {},
           false,
           cvx::sprintf("la clé composée « %s » contient un texte long, un mémo, une image ou un binaire : elle ne "
                        "peut pas être indexée",
                        key.Name)});
      return std::nullopt;
    }
    kept.push_back(std::move(*column));
  }
  // A key without members gives neither a hint nor a summary entry.
  if (kept.empty()) return std::nullopt;
  domain::IndexHint hint;
  hint.TableName = source.Name;
  // Taken before kept is moved into Columns on the next line; afterwards there would be no first
  // member to read.
  hint.ColumnName = kept.front();
  hint.Columns = std::move(kept);
  hint.Unique = isUniqueKeyType(key.KeyType);
  hint.Primary = key.KeyType == "PRIMAIRE";
  return hint;
}

// Files each decision in its list and keeps the hints of the statuses that keep one.
void routeDecisions(Summary& summary, const std::string& table,
                    const std::vector<transfer::IndexHintDecision>& decisions, std::vector<domain::IndexHint>& kept) {
  using transfer::IndexHintStatus;
  for (const transfer::IndexHintDecision& d : decisions) {
    const bool several = d.Columns.size() > 1;
    // Columns is filled for several columns only, so a single-column entry is written without a
    // "columns" list.
    KeyRef ref{table, d.Column, several ? d.Columns : std::vector<std::string>{}, d.Unique, d.Reason};
    std::vector<KeyRef>* list = nullptr;
    bool keep = true;
    if (d.Status == IndexHintStatus::Create) {
      // The column count is tested before uniqueness: a unique key on A and B goes to
      // CompositeToCreate and keeps its unique flag in the entry, a unique key on A alone goes to
      // UniqueToCreate, a plain key on A to ToCreate.
      list = several ? &summary.CompositeToCreate : d.Unique ? &summary.UniqueToCreate : &summary.ToCreate;
    } else if (d.Status == IndexHintStatus::PrimaryKeyCompleted) {
      list = &summary.PrimaryToComplete;
    } else if (d.Status == IndexHintStatus::PrimaryKey || d.Status == IndexHintStatus::AlreadyIndexed) {
      // Listed as covered, yet the hint is still kept, as for the statuses above.
      list = &summary.AlreadyCovered;
    } else {
      // The remaining statuses keep no hint. Those other than the two named here are dropped
      // without an entry in the summary.
      keep = false;
      if (d.Status == IndexHintStatus::NotIndexable) list = &summary.SkippedLong;
      else if (d.Status == IndexHintStatus::PrimaryConflict) list = &summary.PrimaryConflicts;
    }
    if (list) list->push_back(std::move(ref));
    if (!keep) continue;
    domain::IndexHint hint;
    hint.TableName = table;
    hint.ColumnName = d.Columns.empty() ? d.Column : d.Columns.front();
    hint.Unique = d.Unique;
    hint.Primary = d.Primary;
    if (several) hint.Columns = d.Columns;
    kept.push_back(std::move(hint));
  }
}

// Items with a to_json of their own are written through it, others such as strings go in as they
// are. An empty list gives an empty array, not null.
template <class T>
json::Json listOf(const std::vector<T>& items) {
  json::Json a = json::Json::array();
  for (const T& item : items) {
    if constexpr (requires { item.to_json(); }) a.push_back(item.to_json());
    else a.push_back(item);
  }
  return a;
}

}  // namespace

Result<Export> Parse(std::string_view content, std::string_view fileName) {
  if (content.size() > MaxExportBytes) return fail(exportError(CodeTooLarge, std::string(kTooLarge)));
  std::string_view trimmed = content;
  // Taken off before trimming, so that blanks after the mark go too and the first character left
  // can tell JSON from CSV. A file of just a mark and blanks counts as empty.
  if (trimmed.starts_with(kByteOrderMark)) trimmed.remove_prefix(kByteOrderMark.size());
  trimmed = unicode::trim_space(trimmed);
  if (trimmed.empty()) return fail(exportError(CodeEmpty, std::string(kEmpty)));

  std::optional<std::string_view> name;
  if (!fileName.empty()) name = fileName;
  // The parser gets the content as it came, mark and blanks included; the trimmed view serves the
  // empty test and the format.
  Result<sc::HfsqlSchema> schema = analyzer::parser::Parse(content, std::nullopt, name);
  if (!schema) {
    const auto* pe = cvx::as<analyzer::parser::ParseError>(schema.error());
    if (pe && !pe->Message.empty()) return fail(exportError(CodeInvalid, std::string(kInvalidPrefix) + pe->Message));
    return fail(exportError(CodeInvalid, std::string(kInvalid)));
  }

  Export out;
  out.Format = trimmed.starts_with('{') || trimmed.starts_with('[') ? "json" : "csv";
  std::map<std::string, size_t> byKey;
  for (const sc::HfsqlTable& t : schema->Tables) {
    const std::string_view tableName = unicode::trim_space(t.Name);
    // Tables whose names differ only in case or outer blanks become one, under the first spelling:
    // "Client" then "CLIENT " both fill entry 0, named "Client". The map holds positions rather
    // than pointers because push_back may move the tables, and size() is read before the push, so
    // it is the new entry's position.
    auto [it, first] = byKey.try_emplace(unicode::to_lower(tableName), out.Tables.size());
    if (first) out.Tables.push_back(Table{std::string(tableName), {}, {}});
    Table& table = out.Tables[it->second];
    for (const sc::HfsqlColumn& c : t.Columns) table.Columns.push_back(toColumn(c));
    for (const sc::HfsqlCompositeKey& k : t.CompositeKeys) {
      table.CompositeKeys.push_back({std::string(unicode::trim_space(k.Name)), k.Members, k.KeyType});
      out.HasComposition = true;
    }
  }
  return out;
}

// Null sources are skipped. The source pointers are used during the call only; the result holds
// copies of their names.
PlanResult Plan(const Export& file, std::span<const driver::TableSchema* const> sources) {
  PlanResult out;
  Summary& s = out.Summary;
  s.Format = file.Format;
  s.HasComposition = file.HasComposition;
  s.TablesInFile = static_cast<int>(file.Tables.size());

  // Keyed by lower-case name. If two sources share a key, the later one takes the entry and the
  // other ends up in TablesNotInFile.
  std::map<std::string, const driver::TableSchema*> byKey;
  for (const driver::TableSchema* source : sources)
    if (source) byKey[unicode::to_lower(source->Name)] = source;

  std::set<const driver::TableSchema*> matched;
  int markedKeys = 0;
  for (const Table& t : file.Tables) {
    auto found = byKey.find(unicode::to_lower(t.Name));
    if (found == byKey.end()) {
      s.UnknownTables.push_back(t.Name);
      continue;
    }
    const driver::TableSchema& source = *found->second;
    matched.insert(&source);
    s.TablesMatched++;

    std::vector<domain::IndexHint> hints;
    std::vector<std::string> compositeColumns;
    for (const Column& c : t.Columns) {
      if (!c.SimpleKey && !c.CompositeKey) continue;
      // Counted before the column is looked up, so a key on a missing column still prevents the
      // warning that no key is marked.
      markedKeys++;
      std::optional<std::string> column = sourceColumn(source, c.Name);
      if (!column) {
        s.UnknownColumns.push_back({t.Name, c.Name, {}, false, std::string(kColumnMissing)});
        continue;
      }
      // Noted before the simple-key and long-type tests: a column marked both ways is listed here
      // and can still give a simple index of its own.
      if (c.CompositeKey) compositeColumns.push_back(*column);
      if (!c.SimpleKey) continue;
      if (c.LongType) {
        s.SkippedLong.push_back({source.Name, *column, {}, false, std::string(kColumnLong)});
        continue;
      }
      domain::IndexHint hint;
      hint.TableName = source.Name;
      hint.ColumnName = *column;
      hint.Unique = isUniqueKeyType(c.KeyType);
      hint.Primary = c.KeyType == "PRIMAIRE";
      hints.push_back(std::move(hint));
    }
    if (!compositeColumns.empty()) {
      // Summed here because Composite has one entry per table: tables with 2 and 3 such columns
      // add up to 5, while the list's size is 2.
      s.Counts.CompositeColumns += static_cast<int>(compositeColumns.size());
      s.Composite.push_back({source.Name, std::move(compositeColumns)});
    }
    for (const CompositeKey& k : t.CompositeKeys) {
      markedKeys++;
      if (auto hint = compositeHint(s, t, source, k)) hints.push_back(std::move(*hint));
    }
    // The table's simple and composite hints go to the planner in one call, simple ones first.
    transfer::IndexHintPlan plan = transfer::PlanIndexHintsFor(domain::SGBDType(""), &source, hints);
    routeDecisions(s, source.Name, plan.Decisions, out.Hints);
  }

  for (const driver::TableSchema* source : sources)
    if (source && !matched.contains(source)) s.TablesNotInFile.push_back(source->Name);

  // The counts below are taken once all tables are done, so they agree with the lists.
  // CompositeColumns is not among them; it was summed in the loop.
  const auto size = [](const auto& list) { return static_cast<int>(list.size()); };
  s.Counts.ToCreate = size(s.ToCreate);
  s.Counts.UniqueToCreate = size(s.UniqueToCreate);
  s.Counts.CompositeToCreate = size(s.CompositeToCreate);
  s.Counts.PrimaryToComplete = size(s.PrimaryToComplete);
  s.Counts.PrimaryConflicts = size(s.PrimaryConflicts);
  s.Counts.AlreadyCovered = size(s.AlreadyCovered);
  s.Counts.SkippedLong = size(s.SkippedLong);
  s.Counts.UnknownTables = size(s.UnknownTables);
  s.Counts.UnknownColumns = size(s.UnknownColumns);

  if (markedKeys == 0) s.Warnings.emplace_back(kWarnNoKey);
  if (!s.Composite.empty())
    s.Warnings.push_back(cvx::sprintf(
        "%d rubrique(s) participent à une clé composée : ce fichier ne dit pas comment elles se combinent (colonne "
        "Composition absente), ces index sont à poser à la main. Refaites l'export avec la procédure à jour du "
        "guide pour qu'ils soient créés.",
        s.Counts.CompositeColumns));
  if (!s.PrimaryConflicts.empty())
    s.Warnings.push_back(cvx::sprintf(
        "%d clé(s) PRIMAIRE du fichier ne sont pas appliquées : la clé primaire déclarée par la source fait foi, ou "
        "la table en a plusieurs dans le fichier. Rien n'est modifié pour elles.",
        s.Counts.PrimaryConflicts));
  // Depends on the format alone, so a JSON export gets this warning even when no column is marked
  // both ways.
  if (s.Format == "json") s.Warnings.emplace_back(kWarnJSON);
  return out;
}

// "columns", "unique" and "reason" are left out when empty or false, so a reader must take a
// missing "unique" as false.
json::Json KeyRef::to_json() const {
  json::Json j = json::Json::object();
  j["table"] = Table;
  j["column"] = Column;
  if (!Columns.empty()) j["columns"] = listOf(Columns);
  if (Unique) j["unique"] = true;
  if (!Reason.empty()) j["reason"] = Reason;
  return j;
}

json::Json CompositeTable::to_json() const {
  json::Json j = json::Json::object();
  j["table"] = Table;
  j["columns"] = listOf(Columns);
  return j;
}

json::Json Counts::to_json() const {
  json::Json j = json::Json::object();
  j["to_create"] = ToCreate;
  j["unique_to_create"] = UniqueToCreate;
  j["composite_to_create"] = CompositeToCreate;
  j["primary_to_complete"] = PrimaryToComplete;
  j["primary_conflicts"] = PrimaryConflicts;
  j["already_covered"] = AlreadyCovered;
  j["skipped_long"] = SkippedLong;
  j["composite_columns"] = CompositeColumns;
  j["unknown_tables"] = UnknownTables;
  j["unknown_columns"] = UnknownColumns;
  return j;
}

// Lists are written even when empty, so their names can be relied on. The hints themselves are not
// part of this; they stay in PlanResult.
json::Json Summary::to_json() const {
  json::Json j = json::Json::object();
  j["format"] = Format;
  j["tables_in_file"] = TablesInFile;
  j["tables_matched"] = TablesMatched;
  j["has_composition"] = HasComposition;
  j["to_create"] = listOf(ToCreate);
  j["unique_to_create"] = listOf(UniqueToCreate);
  j["composite_to_create"] = listOf(CompositeToCreate);
  j["primary_to_complete"] = listOf(PrimaryToComplete);
  j["primary_conflicts"] = listOf(PrimaryConflicts);
  j["already_covered"] = listOf(AlreadyCovered);
  j["skipped_long"] = listOf(SkippedLong);
  j["composite"] = listOf(Composite);
  j["unknown_tables"] = listOf(UnknownTables);
  j["unknown_columns"] = listOf(UnknownColumns);
  j["tables_not_in_file"] = listOf(TablesNotInFile);
  j["warnings"] = listOf(Warnings);
  j["counts"] = Counts.to_json();
  return j;
}

}  // namespace cvx::analysisexport
