/*
 * Sorts a child table's foreign keys into those to send and those to hold back, using catalogue
 * facts gathered before any key is judged. The precheck reads the child's facts once and a
 * parent's facts when a key first names it, then compares the two sets in memory without further
 * queries. Column names are lower-cased both when facts are stored and when keys are looked up, so
 * the two sides must keep folding the same way. A failed read leaves a key in the list to send; a
 * key is held back only when at least one reason was found.
 */
#include "transfer/repair/mysql_fk_precheck.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "sql/for_each_row.hpp"
#include "sql/sql.hpp"
#include "transfer/repair/detail/names.hpp"

namespace cvx::transfer {
namespace {

// NULLIF turns an empty namespace into NULL, so COALESCE falls through to DATABASE(). The three
// queries share this condition and must keep it alike, or they would describe different tables.
constexpr std::string_view kTableCount =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND "
    "TABLE_NAME = ?";
// Columns without a character set have NULL there; COALESCE lets those rows scan into plain
// strings.
constexpr std::string_view kColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, DATA_TYPE, COALESCE(CHARACTER_SET_NAME, ''), COALESCE(COLLATION_NAME, '') "
    "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, ''), DATABASE()) AND TABLE_NAME = ?";
// Rows are appended to each index as they arrive, so sorting by SEQ_IN_INDEX is what makes
// position 0 the leading column.
constexpr std::string_view kIndexColumns =
    "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = COALESCE(NULLIF(?, "
    "''), DATABASE()) AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";

constexpr std::array<std::string_view, 9> kLongTypes = {"blob",       "json",       "text",     "tinyblob", "tinytext",
                                                        "mediumblob", "mediumtext", "longblob", "longtext"};

// Bare types sharing a family; any other type is a family of its own.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kTypeFamilies = {{
    {"int", "integer"},
    {"integer", "integer"},
    {"tinyint", "integer"},
    {"smallint", "integer"},
    {"mediumint", "integer"},
    {"bigint", "integer"},
    {"char", "string"},
    {"varchar", "string"},
    {"real", "double"},
    {"double", "double"},
    {"float", "float"},
    {"decimal", "decimal"},
    {"numeric", "decimal"},
    {"binary", "binary"},
    {"varbinary", "binary"},
}};

// Expects a lower-cased bare type. For example int and bigint both give "integer" and are told
// apart later by their signatures, while date is not listed and comes back as itself.
std::string typeFamily(const std::string& bareType) {
  if (bareType == "datetime" || bareType == "timestamp") return "datetime";
  for (const auto& [type, family] : kTypeFamilies)
    if (type == bareType) return std::string(family);
  return bareType;
}

bool isLongType(const std::string& bareType) {
  return std::find(kLongTypes.begin(), kLongTypes.end(), bareType) != kLongTypes.end();
}

// Gives callers one list to loop over whether or not the key carries names. The result refers into
// the argument, or to a static empty list, so the key must outlive it.
const std::vector<std::string>& columnsOf(const std::optional<std::vector<std::string>>& names) {
  static const std::vector<std::string> none;
  return names ? *names : none;
}

// At most one reason for a pair whose two columns exist; the columns are named as the key names them.
std::optional<fkReason> pairReason(const std::string& child, const std::string& cn, const fkColumnFact& c,
                                   const std::string& parent, const std::string& pn, const fkColumnFact& p) {
  std::string ct = unicode::to_lower(c.dataType), pt = unicode::to_lower(p.dataType);
  // Must come before the family test: two text columns share a family and no later test would stop
  // them. One long column on either side is enough.
  if (isLongType(ct) || isLongType(pt))
    return fkReason{"long_type", sprintf("« %s.%s » (%s) et « %s.%s » (%s) : une clé étrangère ne peut pas porter "
                                         "sur un texte ou un binaire long",
                                         child, cn, c.columnType, parent, pn, p.columnType)};
  std::string family = typeFamily(ct);
  if (family != typeFamily(pt))
    return fkReason{"type_mismatch", sprintf("« %s.%s » est de type %s et « %s.%s » de type %s : les deux colonnes "
                                             "doivent avoir des types compatibles",
                                             child, cn, c.columnType, parent, pn, p.columnType)};
  // Sharing the family is not enough for integers: int(11) and int(10) both reduce to "int" and
  // pass, but bigint against bigint unsigned is refused.
  if (family == "integer") {
    std::string cs = integerSignature(c.columnType), ps = integerSignature(p.columnType);
    if (cs != ps)
      return fkReason{"integer_mismatch", sprintf("« %s.%s » est de type %s et « %s.%s » de type %s : la destination "
                                                  "exige le même type entier (taille et signe)",
                                                  child, cn, cs, parent, pn, ps)};
  }
  // Lengths are not compared, so varchar(50) against varchar(100) passes when character set and
  // collation agree, ignoring case.
  if (family == "string" &&
      (!unicode::equal_fold(c.charset, p.charset) || !unicode::equal_fold(c.collation, p.collation)))
    return fkReason{"charset_mismatch",
                    sprintf("« %s.%s » (%s, %s) et « %s.%s » (%s, %s) : le jeu de caractères et la collation doivent "
                            "être identiques",
                            child, cn, c.charset, c.collation, parent, pn, p.charset, p.collation)};
  return std::nullopt;
}

}  // namespace

// Runs up to three queries and returns an error as soon as one fails, so a caller never receives
// half-filled facts.
Result<fkTableFacts> readMySQLTableFacts(const Context& ctx, sql::DB& db, const std::string& ns,
                                         const std::string& table) {
  fkTableFacts facts;
  std::int64_t count = 0;
  if (auto r = db.query_row(ctx, kTableCount, {ns, table}).scan(&count); !r)
    return fail(wrap(r.error(), "mysql: read table"));
  // Zero rows is an answer, not a failure: the precheck refuses a key whose parent is missing but
  // sends one whose parent could not be read.
  if (count == 0) return facts;

  auto columns = db.query(ctx, kColumns, {ns, table});
  if (!columns) return fail(wrap(columns.error(), "mysql: read columns"));
  auto column = [&](std::string name, std::string columnType, std::string dataType, std::string charset,
                    std::string collation) {
    // The key is computed first because the name is moved into the fact just below.
    std::string key = unicode::to_lower(name);
    facts.columns[std::move(key)] = fkColumnFact{.name = std::move(name),
                                                 .columnType = std::move(columnType),
                                                 .dataType = std::move(dataType),
                                                 .charset = std::move(charset),
                                                 .collation = std::move(collation)};
  };
  CVX_TRY(sql::for_each_row(*columns, column, {.scan = "mysql: scan column", .iterate = "mysql: read columns"}));

  auto indexes = db.query(ctx, kIndexColumns, {ns, table});
  if (!indexes) return fail(wrap(indexes.error(), "mysql: read indexes"));
  // An expression key part has no column name.
  auto index = [&](std::string name, const std::optional<std::string>& columnName) {
    // An expression part still takes its place as an empty name. An index on (expression, a) is
    // stored as {"", "a"}, so a is not mistaken for its leading column.
    facts.indexes[std::move(name)].push_back(unicode::to_lower(columnName.value_or("")));
  };
  CVX_TRY(sql::for_each_row(*indexes, index, {.scan = "mysql: scan index", .iterate = "mysql: read indexes"}));
  facts.exists = true;
  return facts;
}

std::string integerSignature(std::string_view columnType) {
  std::string text = unicode::to_lower(columnType);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '(') {
      std::size_t j = i + 1;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // Only a closed group of digits is dropped. In "int(11) unsigned" the group spans positions
      // 3 to 6 and copying resumes at 7; "decimal(10,2)" stays whole because the comma ends the
      // digits.
      if (j > i + 1 && j < text.size() && text[j] == ')') {
        i = j + 1;
        continue;
      }
    }
    // A parenthesis that opens no digit group is copied like any other character, so each pass
    // advances.
    out += text[i++];
  }
  return std::string(unicode::trim_space(out));
}

// Works on the facts alone. The child's existence is not tested here; the caller has to settle it
// first, or its columns would be reported as absent.
std::vector<fkReason> explainForeignKeyRefusalReasons(const std::string& child, const fkTableFacts& childFacts,
                                                      const std::string& parent, const fkTableFacts& parentFacts,
                                                      const driver::ForeignKeyInfo& key) {
  std::vector<fkReason> reasons;
  if (!parentFacts.exists) {
    reasons.push_back(
        {"table_missing", sprintf("la table référencée « %s » n'existe pas dans la destination", parent)});
    // Without the parent there is nothing to compare, so this reason stands alone.
    return reasons;
  }
  const auto& columns = columnsOf(key.Columns);
  const auto& referenced = columnsOf(key.ReferencedColumns);
  bool allFound = true;
  auto missing = [&](const std::string& table, const std::string& column) {
    allFound = false;
    reasons.push_back({"column_missing", sprintf("la colonne « %s.%s » est absente de la destination", table, column)});
  };
  for (std::size_t i = 0; i < columns.size() && i < referenced.size(); ++i) {
    auto c = childFacts.columns.find(unicode::to_lower(columns[i]));
    auto p = parentFacts.columns.find(unicode::to_lower(referenced[i]));
    if (c == childFacts.columns.end()) missing(child, columns[i]);
    if (p == parentFacts.columns.end()) missing(parent, referenced[i]);
    // Both sides were tested above, so one pair can report two absent columns; skipping here keeps
    // the end iterators from being dereferenced.
    if (c == childFacts.columns.end() || p == parentFacts.columns.end()) continue;
    if (auto reason = pairReason(child, columns[i], c->second, parent, referenced[i], p->second))
      reasons.push_back(std::move(*reason));
  }
  // Skipped once a column is absent, since an absent referenced column leads no index and would be
  // reported twice. A type reason does not prevent this one.
  if (allFound && !referencedColumnsLeadAnIndex(parentFacts, referenced))
    reasons.push_back({"no_index", sprintf("« %s.%s » n'a ni clé primaire ni index qui commence par cette colonne : la "
                                           "destination exige un index sur la colonne référencée",
                                           parent, join(referenced, ", "))});
  return reasons;
}

std::string fkReasonTexts(const std::vector<fkReason>& reasons) {
  std::vector<std::string> texts;
  for (const auto& r : reasons) texts.push_back(r.text);
  return join(texts, " ; ");
}

// For an index on (a, b), the lists (a) and (a, b) match, but (b) and (b, a) do not.
bool referencedColumnsLeadAnIndex(const fkTableFacts& facts, const std::vector<std::string>& columns) {
  for (const auto& [name, indexed] : facts.indexes) {
    // A shorter index cannot match, and skipping it keeps indexed[i] within bounds.
    if (indexed.size() < columns.size()) continue;
    bool leads = true;
    for (std::size_t i = 0; i < columns.size() && leads; ++i) leads = indexed[i] == unicode::to_lower(columns[i]);
    if (leads) return true;
  }
  return false;
}

fkPrecheck precheckMySQLForeignKeys(const Context& ctx, sql::DB& db, const std::string& ns, const std::string& child,
                                    const std::vector<driver::ForeignKeyInfo>& keys) {
  fkPrecheck out;
  auto childFacts = readMySQLTableFacts(ctx, db, ns, child);
  // No pair can be judged without the child's columns, so the keys all go out unchecked.
  if (!childFacts || !childFacts->exists) {
    out.keep = keys;
    return out;
  }
  std::map<std::string, fkTableFacts> parents;  // by the referenced name exactly as written
  for (const auto& key : keys) {
    auto cached = parents.find(key.ReferencedTable);
    if (cached == parents.end()) {
      auto read = readMySQLTableFacts(ctx, db, ns, key.ReferencedTable);
      if (!read) {
        // Unknown: the destination decides, and a later key to this table reads again.
        out.keep.push_back(key);
        continue;
      }
      // A missing parent is cached too, as its read succeeds with `exists` off; later keys to it
      // are refused without another query.
      cached = parents.emplace(key.ReferencedTable, std::move(*read)).first;
    }
    auto reasons = explainForeignKeyRefusalReasons(child, *childFacts, key.ReferencedTable, cached->second, key);
    if (reasons.empty()) {
      out.keep.push_back(key);
      continue;
    }
    // The text must be built before the reasons are moved into the refused entry.
    std::string text = sprintf(
        "Relation « %s (%s) → %s (%s) » non créée dans la destination : %s. Les données sont transférées ; pour "
        "ajouter la relation, alignez les deux colonnes dans la destination puis créez la clé étrangère.",
        child, join(columnsOf(key.Columns), ", "), key.ReferencedTable, join(columnsOf(key.ReferencedColumns), ", "),
        fkReasonTexts(reasons));
    out.refused.push_back({.table = child, .text = std::move(text), .key = key, .reasons = std::move(reasons)});
  }
  return out;
}

}  // namespace cvx::transfer
