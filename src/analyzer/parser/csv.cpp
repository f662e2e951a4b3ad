// The two CSV forms of an analysis export: the plain comma list and the WinDev semicolon export.
#include <algorithm>
#include <unordered_map>

#include "analyzer/parser/readers.hpp"
#include "analyzer/typemap/typemap.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::analyzer::parser {

namespace sc = cvx::analyzer::schema;

namespace {

// Reads an analysis export held in memory as CSV and builds an HFSQL schema from it. parseCSV cuts
// the text into non-blank lines, picks the separator from the header line and hands over to one of
// two readers. Each reader maps header names to positions, checks that every row is long enough,
// then groups rows into tables in order of first appearance. The comma reader stores columns
// directly; the semicolon reader first collects the rows of each table, because keys and indexes
// can only be built once all of them are known.
constexpr std::string_view kNoData = "aucune donnée après l'en-tête CSV";

// The pieces of s between separators, each trimmed of white space; empty pieces are dropped.
std::vector<std::string_view> split_trimmed(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // The bound includes s.size() so that the piece after the last separator is also taken; start
  // then becomes s.size() + 1 and ends the loop. Cutting "a + +b" at '+' gives "a" and "b". The
  // pieces are views into s and must not outlive it.
  while (start <= s.size()) {
    size_t end = s.find(separator, start);
    if (end == std::string_view::npos) end = s.size();
    std::string_view piece = unicode::trim_space(s.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

// The field at pos, trimmed; empty when pos is -1 or past the line's end.
std::string optionalField(const std::vector<std::string>& fields, int pos) {
  if (pos < 0 || static_cast<size_t>(pos) >= fields.size()) return {};
  return std::string(unicode::trim_space(fields[static_cast<size_t>(pos)]));
}

// Size field: an integer when it reads as one, else the text; absent when empty.
std::optional<sc::Json> read_size(const std::string& s) {
  if (s.empty()) return std::nullopt;
  if (auto n = parse_int64(s)) return sc::Json(*n);
  return sc::Json(s);
}

Error short_line(int n) { return csv_error(n, cvx::sprintf("ligne %d : nombre de colonnes insuffisant", n)); }

// Groups rows by exact table name, groups keeping the order of each name's first line.
class NameIndex {
 public:
  // The group's position, and whether this is the name's first line.
  std::pair<size_t, bool> slot(const std::string& name) {
    // The current size is read before the insertion, so a new name gets the next free position.
    // The names Client, Commande, Client give (0, true), (1, true), (0, false). The caller must
    // append one table whenever the flag is true, or positions and tables drift apart.
    auto [it, inserted] = index_.try_emplace(name, index_.size());
    return {it->second, inserted};
  }

 private:
  std::unordered_map<std::string, size_t> index_;
};

// ---- comma form ----

struct CommaHeaderPositions {
  // -1 means that the heading was not found.
  int table = -1, column = -1, type = -1, size = -1, nullable = -1;
  int maxIndex() const { return std::max({table, column, type, size, nullable}); }
};

// All five headings are required, in any order; unknown ones are ignored, and a repeated heading
// keeps its last position.
Result<CommaHeaderPositions> mapCommaHeaderPositions(const std::vector<std::string>& header) {
  CommaHeaderPositions p;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = unicode::to_lower(unicode::trim_space(header[i]));
    int pos = static_cast<int>(i);
    if (name == "table") p.table = pos;
    else if (name == "column" || name == "colonne") p.column = pos;
    else if (name == "type") p.type = pos;
    else if (name == "size" || name == "taille") p.size = pos;
    else if (name == "nullable") p.nullable = pos;
  }
  if (p.table < 0 || p.column < 0 || p.type < 0)
    return fail(csv_error(1, "en-tête CSV invalide : colonnes requises 'table', 'column', 'type' non trouvées"));
  if (p.size < 0) return fail(csv_error(1, "en-tête CSV invalide : colonne 'size' non trouvée"));
  if (p.nullable < 0) return fail(csv_error(1, "en-tête CSV invalide : colonne 'nullable' non trouvée"));
  return p;
}

Result<sc::HfsqlSchema> parseCSVComma(const std::vector<std::string_view>& lines) {
  auto pos = CVX_TRY(mapCommaHeaderPositions(splitCSVFields(lines[0], ',')));
  if (lines.size() == 1) return fail(csv_error(2, std::string(kNoData)));
  // Rows must reach the furthest mapped column: headings at positions 0 to 4 require at least 5
  // fields. Extra fields are ignored.
  const size_t need = static_cast<size_t>(pos.maxIndex()) + 1;

  sc::HfsqlSchema out;
  NameIndex names;
  for (size_t i = 1; i < lines.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    auto fields = splitCSVFields(lines[i], ',');
    if (fields.size() < need) return fail(short_line(n));
    sc::HfsqlColumn col;
    std::string table_name = optionalField(fields, pos.table);
    col.Name = optionalField(fields, pos.column);
    col.Type = optionalField(fields, pos.type);
    col.Size = read_size(optionalField(fields, pos.size));
    std::string nullable = unicode::to_lower(optionalField(fields, pos.nullable));
    // Any other word, or an empty field, leaves Nullable at its default.
    if (nullable == "1" || nullable == "true" || nullable == "oui") col.Nullable = true;
    else if (nullable == "0" || nullable == "false" || nullable == "non") col.Nullable = false;
    auto [k, first] = names.slot(table_name);
    // The name may be moved away here because slot has already stored its own copy as the key.
    if (first) out.Tables.emplace_back().Name = std::move(table_name);
    out.Tables[k].Columns.push_back(std::move(col));
  }
  return out;
}

// ---- semicolon form (WinDev analysis export) ----

struct SemicolonHeaderPositions {
  int table = -1, column = -1, typeHFSQL = -1, size = -1, simpleKey = -1, compositeKey = -1, keyType = -1,
      composition = -1;
  // The key type and composition positions are left out on purpose of the row check: a row may
  // stop before them, and optionalField then reads them as empty.
  int maxIndex() const { return std::max({table, column, typeHFSQL, size, simpleKey, compositeKey}); }
};

// Headings are compared in normalized form with unaccented lower-case spellings. The key type and
// composition headings may be missing, and their positions then stay at -1.
Result<SemicolonHeaderPositions> mapSemicolonHeaderPositions(const std::vector<std::string>& header) {
  SemicolonHeaderPositions p;
  for (size_t i = 0; i < header.size(); ++i) {
    std::string name = typemap::NormalizeTypeName(header[i]);
    int pos = static_cast<int>(i);
    if (name == "table") p.table = pos;
    else if (name == "rubrique") p.column = pos;
    else if (name == "typehfsql") p.typeHFSQL = pos;
    else if (name == "taille") p.size = pos;
    else if (name == "clesimple") p.simpleKey = pos;
    else if (name == "clecomposee") p.compositeKey = pos;
    else if (name == "typecle") p.keyType = pos;
    else if (name == "composition") p.composition = pos;
  }
  if (p.table < 0 || p.column < 0 || p.typeHFSQL < 0)
    return fail(csv_error(1, "en-tête CSV invalide : colonnes requises 'Table', 'Rubrique', 'TypeHFSQL' non trouvées"));
  if (p.size < 0) return fail(csv_error(1, "en-tête CSV invalide : colonne 'Taille' non trouvée"));
  if (p.simpleKey < 0 || p.compositeKey < 0)
    return fail(csv_error(1, "en-tête CSV invalide : colonnes 'CleSimple' et 'CleComposée' requises"));
  return p;
}

struct csvRow {
  std::string columnName;
  std::int64_t typeCode = 0;
  std::string typeName;
  std::optional<sc::Json> size;
  bool simpleKey = false;
  bool compositeKey = false;
  bool excluded = false;
  std::string keyType;
  std::vector<std::string> members;
};

struct tableData {
  std::string name;
  std::vector<csvRow> rows;
};

// Expects a field already trimmed, as optionalField returns it; "oui" and "Oui" count, any other
// text means no.
bool says_yes(const std::string& field) { return unicode::to_upper(field) == "OUI"; }

// Emits the primary key, then one index over all composite-key columns in row order, then one
// index per remaining simple key. For table Client with IDClient as automatic identifier and
// simple key, and Nom as simple key, the result is PK_Client on IDClient and IDX_Client_Nom on
// Nom. Excluded rows take part in none of them.
std::vector<sc::HfsqlIndex> buildWinDevIndexes(const std::string& table, const std::vector<csvRow*>& rows) {
  std::vector<sc::HfsqlIndex> out;
  const csvRow* pk = nullptr;
  // Only the first simple key of the automatic identifier category becomes primary; a later one
  // with another name gets an ordinary index below.
  for (const csvRow* r : rows) {
    if (r->simpleKey && !r->excluded && typemap::CategorizeType(r->typeName, false) == sc::CategoryIdAuto) {
      pk = r;
      break;
    }
  }
  if (pk) out.push_back({cvx::sprintf("PK_%s", table), {pk->columnName}, true, true});

  sc::HfsqlIndex composite{cvx::sprintf("IDX_COMPOSITE_%s", table), {}, false, false};
  for (const csvRow* r : rows)
    if (r->compositeKey && !r->excluded) composite.Columns.push_back(r->columnName);
  if (!composite.Columns.empty()) out.push_back(std::move(composite));

  for (const csvRow* r : rows) {
    if (!r->simpleKey || r->excluded || (pk && r->columnName == pk->columnName)) continue;
    out.push_back({cvx::sprintf("IDX_%s_%s", table, r->columnName), {r->columnName}, false, false});
  }
  return out;
}

// Consumes data: the name and the row contents are moved into the table.
sc::HfsqlTable build_windev_table(tableData& data) {
  sc::HfsqlTable t;
  t.Name = std::move(data.name);
  std::vector<csvRow*> column_rows;
  column_rows.reserve(data.rows.size());
  for (csvRow& r : data.rows) {
    // A composite-key row that lists its members describes a key, not a column, so it goes to
    // CompositeKeys and yields no column. Without members, or when it is also a simple key, it
    // stays an ordinary column.
    if (r.compositeKey && !r.simpleKey && !r.members.empty())
      t.CompositeKeys.push_back({r.columnName, std::move(r.members), r.keyType});
    else column_rows.push_back(&r);
  }
  // Must run before the column loop below, which moves the names and types out of the same rows.
  t.Indexes = buildWinDevIndexes(t.Name, column_rows);
  for (const auto& key : t.CompositeKeys) {
    // A primary key is also marked unique; DOUBLON or an empty key type gives a plain index. The
    // exact comparison works because normalizeKeyType has already put the text in upper case.
    bool primary = key.KeyType == "PRIMAIRE";
    t.Indexes.push_back({key.Name, key.Members, primary, primary || key.KeyType == "UNIQUE"});
  }
  t.Columns.reserve(column_rows.size());
  for (csvRow* row : column_rows) {
    csvRow& r = *row;
    sc::HfsqlColumn c;
    c.Name = std::move(r.columnName);
    c.Type = std::move(r.typeName);
    c.Size = std::move(r.size);
    c.SimpleKey = r.simpleKey;
    c.CompositeKey = r.compositeKey;
    c.KeyType = std::move(r.keyType);
    if (r.excluded) {
      c.Excluded = true;
      c.ExclusionReason = kExcludedReason;
    }
    t.Columns.push_back(std::move(c));
  }
  return t;
}

Result<sc::HfsqlSchema> parseCSVSemicolon(const std::vector<std::string_view>& lines) {
  auto pos = CVX_TRY(mapSemicolonHeaderPositions(splitCSVFields(lines[0], ';')));
  if (lines.size() == 1) return fail(csv_error(2, std::string(kNoData)));
  const size_t need = static_cast<size_t>(pos.maxIndex()) + 1;

  std::vector<tableData> tables;
  NameIndex names;
  for (size_t i = 1; i < lines.size(); ++i) {
    int n = static_cast<int>(i) + 1;
    auto fields = splitCSVFields(lines[i], ';');
    if (fields.size() < need) return fail(short_line(n));
    csvRow r;
    std::string table_name = optionalField(fields, pos.table);
    r.columnName = optionalField(fields, pos.column);
    // A type field that does not read as an integer becomes code 0, which is resolved like any
    // other code instead of rejecting the row.
    r.typeCode = parse_int64(optionalField(fields, pos.typeHFSQL)).value_or(0);
    r.typeName = typemap::ResolveTypeCode(r.typeCode);
    r.size = read_size(optionalField(fields, pos.size));
    r.simpleKey = says_yes(optionalField(fields, pos.simpleKey));
    r.compositeKey = says_yes(optionalField(fields, pos.compositeKey));
    // Both conditions are needed. An excluded row that becomes a column stays in the table with
    // its reason but enters no index.
    r.excluded = r.typeCode == 23 && r.compositeKey;
    r.keyType = normalizeKeyType(optionalField(fields, pos.keyType));
    r.members = splitComposition(optionalField(fields, pos.composition));
    auto [k, first] = names.slot(table_name);
    if (first) tables.emplace_back().name = std::move(table_name);
    tables[k].rows.push_back(std::move(r));
  }

  sc::HfsqlSchema out;
  out.Tables.reserve(tables.size());
  for (auto& t : tables) out.Tables.push_back(build_windev_table(t));
  return out;
}

}  // namespace

std::vector<std::string_view> splitLines(std::string_view text) {
  // A CR before the LF is white space at the piece's end and goes with the trimming.
  return split_trimmed(text, '\n');
}

// A tie goes to the comma, including a line with neither character. "a;b;c,d" has two semicolons
// against one comma and selects the semicolon form.
char detectDelimiter(std::string_view first_line) {
  auto semicolons = std::count(first_line.begin(), first_line.end(), ';');
  auto commas = std::count(first_line.begin(), first_line.end(), ',');
  return semicolons > commas ? ';' : ',';
}

// Quotes switch quoting on and off and are not kept, and a delimiter between them is ordinary
// text: with ';', the line "a;b";c gives the fields a;b and c. The delimiter must be ASCII, since
// only bytes below 0x80 are compared with it. Fields are not trimmed here.
std::vector<std::string> splitCSVFields(std::string_view line, char delimiter) {
  std::vector<std::string> fields;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < line.size();) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x80) {
      if (c == '"') quoted = !quoted;
      else if (c == static_cast<unsigned char>(delimiter) && !quoted) fields.push_back(std::exchange(current, {}));
      else current += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [cp, n] = unicode::decode_rune(line, i);
    // Invalid bytes are replaced by U+FFFD, so the fields returned are valid UTF-8.
    if (cp < 0) unicode::append_utf8(current, unicode::kReplacement);
    else current.append(line, i, n);
    i += n;
  }
  // The last field has no delimiter after it, so it is added here; an empty line therefore gives
  // one empty field, and "a;" gives two.
  fields.push_back(std::move(current));
  return fields;
}

// Accepts the three known words in any case and with surrounding blanks, so " unique " gives
// "UNIQUE"; anything else becomes empty, which later code treats as a plain key.
std::string normalizeKeyType(std::string_view s) {
  std::string k = unicode::to_upper(unicode::trim_space(s));
  if (k == "UNIQUE" || k == "PRIMAIRE" || k == "DOUBLON") return k;
  return {};
}

std::vector<std::string> splitComposition(std::string_view s) {
  auto parts = split_trimmed(s, '+');
  return {parts.begin(), parts.end()};
}

Result<sc::HfsqlSchema> parseCSV(std::string_view text) {
  auto lines = splitLines(text);
  // Parse has already refused a blank input; a direct caller may not have.
  if (lines.empty()) return fail(plain_error(CodeEmptyInput, "l'entrée est vide"));
  if (detectDelimiter(lines[0]) == ';') return parseCSVSemicolon(lines);
  return parseCSVComma(lines);
}

}  // namespace cvx::analyzer::parser
