/*
 * Holds a fixed catalogue of HFSQL column types and answers questions about a column from its type
 * name, its numeric type code or its own name. The table is converted once into entries, which are
 * indexed by normalised type name; keys with a blank are also kept in a list for prefix matching.
 * LookupHFSQLType searches both and returns pointers into the entries, and the metadata, category,
 * boolean and binary checks build on it. Column names take another path: they are split into
 * words, and runs of words are compared with hint lists. The catalogue is the only shared state
 * and is constant once built.
 */
#include "driver/hfsql/types.hpp"

#include <charconv>
#include <optional>
#include <unordered_map>

#include "base/unicode.hpp"

namespace cvx::driver {

namespace {

using C = HFSQLCategory;

// Compact form of a catalogue line. The three flags and notes have defaults, so a row may stop
// after scale or after the first flag. The numbers repeat what data_type states, such as 38 and 10
// for DECIMAL(38,10), and must be changed together with it.
struct Row {
  int code;
  const char* canonical;
  std::vector<std::string> names;
  std::string_view category;
  const char* data_type;
  const char* go_type;
  std::int64_t max_length, precision, scale;
  bool binary_memo = false, spatial = false, legacy = false;
  const char* notes = "";
};

std::vector<HFSQLTypeEntry> build_catalog() {
  // Only the names lists are indexed, not the canonical spelling, so a new row must list the
  // normalised canonical name as well: "Réel4" is found through "reel4". Rows with code -1 are
  // meant to be reached by name. The row order is the order of the public catalogue.
  const Row rows[] = {
      {0,
       "Inconnu",
       {"inconnu", "unknown"},
       C::Varchar,
       "VARCHAR(255)",
       "string",
       255,
       0,
       0,
       false,
       false,
       false,
       "fallback"},
      {1,
       "IDAuto8",
       {"idauto8", "identifiant automatique 8"},
       C::BigInt,
       "BIGINT",
       "int64",
       0,
       0,
       0,
       false,
       false,
       false,
       "PK auto 8 octets"},
      {2, "Texte", {"texte", "chaine ansi", "chaine"}, C::Varchar, "VARCHAR(255)", "string", 255, 0, 0},
      {3, "Entier2", {"entier2", "entier signe 2 octets"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {4, "Entier1", {"entier1", "entier signe 1 octet"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {5, "Entier4", {"entier4", "entier signe 4 octets", "entier"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {6, "Réel4", {"reel4", "reel simple", "reel"}, C::Double, "DOUBLE", "float64", 0, 0, 0},
      {7, "Réel8", {"reel8", "reel double"}, C::Double, "DOUBLE", "float64", 0, 0, 0},
      {8, "NumEnr", {"numenr", "numerique enregistrement"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {9, "EntierNonSigné2", {"entier non signe 2", "entiernonsigne2"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {10, "Date6", {"date6", "date 6"}, C::Date, "DATE", "time.Time", 0, 0, 0},
      {11, "Heure", {"heure"}, C::Time, "TIME", "time.Time", 0, 0, 0},
      {12, "EntierNonSigné1", {"entier non signe 1", "entiernonsigne1"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {13, "RéelTurbo", {"reelturbo", "reel turbo"}, C::Double, "DOUBLE", "float64", 0, 0, 0},
      {14, "Date8", {"date8", "date 8", "date"}, C::Date, "DATE", "time.Time", 0, 0, 0},
      {15, "MémoTexte", {"memotexte", "memo texte ansi", "memo texte"}, C::Text, "TEXT", "string", 0, 0, 0},
      {16, "MémoBinaire", {"memobinaire", "memo binaire"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true},
      {17, "Monétaire", {"monetaire", "monetary", "currency"}, C::Money, "DECIMAL(19,4)", "decimal", 0, 19, 4},
      {18, "MémoBinaireEtendu", {"memobinaireetendu", "memo binaire etendu"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true},
      {19, "Entier8", {"entier8", "entier sur 8 octets", "entier sur 8"}, C::BigInt, "BIGINT", "int64", 0, 0, 0},
      {20,
       "EntierNonSigné8",
       {"entier non signe 8", "entiernonsigne8"},
       C::Decimal,
       "DECIMAL(20,0)",
       "decimal",
       0,
       20,
       0},
      {21, "Image", {"image", "memoimage"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true},
      {22, "EntierNonSigné4", {"entier non signe 4", "entiernonsigne4"}, C::BigInt, "BIGINT", "int64", 0, 0, 0},
      {23, "Binaire", {"binaire", "binary"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true},
      {24,
       "DateHeure",
       {"dateheure", "date heure", "horodatage", "timestamp hfsql"},
       C::DateTime,
       "TIMESTAMP",
       "time.Time",
       0,
       0,
       0},
      {25,
       "Durée",
       {"duree", "duration", "intervalle"},
       C::BigInt,
       "BIGINT",
       "int64",
       0,
       0,
       0,
       false,
       false,
       false,
       "stored as seconds"},
      {26, "Caractère", {"caractere"}, C::Char, "CHAR(1)", "string", 1, 0, 0},
      {27, "Booléen", {"booleen", "boolean"}, C::Boolean, "BOOLEAN", "bool", 0, 0, 0},
      {28, "IDAuto4", {"idauto4", "identifiant automatique 4"}, C::Int, "INTEGER", "int64", 0, 0, 0},
      {29,
       "TexteUnicode",
       {"texteunicode", "texte unicode", "chaine unicode"},
       C::Varchar,
       "VARCHAR(255)",
       "string",
       255,
       0,
       0},
      {30, "MémoUnicode", {"memounicode", "memo unicode"}, C::Text, "TEXT", "string", 0, 0, 0},
      {31,
       "NumériqueHautePrécision",
       {"numeriquehauteprecision", "numerique haute precision"},
       C::Decimal,
       "DECIMAL(38,10)",
       "decimal",
       0,
       38,
       10},
      {32, "Enumération", {"enumeration", "enum"}, C::Varchar, "VARCHAR(100)", "string", 100, 0, 0},
      {33, "Combinaison", {"combinaison", "combination", "drapeaux"}, C::BigInt, "BIGINT", "int64", 0, 0, 0},
      {34, "UUID", {"uuid"}, C::UUID, "UUID", "string", 36, 0, 0},
      {35, "UUIDAuto", {"uuidauto"}, C::UUID, "UUID", "string", 36, 0, 0},
      {36, "UUID256", {"uuid256", "uuid128", "uuid 128"}, C::UUID, "UUID", "string", 36, 0, 0},
      {37, "UUIDAuto256", {"uuidauto256", "uuidauto128"}, C::UUID, "UUID", "string", 36, 0, 0},
      {38, "JSON", {"json"}, C::JSON, "JSON", "string", 0, 0, 0},
      {39,
       "MotDePasse",
       {"motdepasse", "mot de passe", "mot de passe securise", "secure password"},
       C::Varchar,
       "VARCHAR(255)",
       "string",
       255,
       0,
       0},
      {-1, "Interrupteur", {"interrupteur", "switch"}, C::Boolean, "BOOLEAN", "bool", 0, 0, 0, false, false, true},
      {-1, "Son", {"son", "memo son", "memoson", "audio"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true},
      {-1, "OLE", {"ole", "memoole"}, C::Blob, "BLOB", "[]byte", 0, 0, 0, true, false, true},
      {-1,
       "Spatial",
       {"geometrique", "geographique", "collection geometrique", "spatial", "geometry", "geography"},
       C::Text,
       "TEXT",
       "string",
       0,
       0,
       0,
       false,
       true},
      {-1,
       "Formule",
       {"formule", "calculated", "calcule"},
       C::Varchar,
       "VARCHAR(255)",
       "string",
       255,
       0,
       0,
       false,
       false,
       false,
       "computed in HFSQL — migrate source expression separately"},
      {-1, "RTF", {"rtf", "memo rtf"}, C::Text, "TEXT", "string", 0, 0, 0},
  };
  std::vector<HFSQLTypeEntry> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    out.push_back(HFSQLTypeEntry{r.code, r.canonical, r.names, HFSQLCategory(r.category), r.data_type, r.go_type,
                                 r.max_length, r.precision, r.scale, r.binary_memo, r.spatial, r.legacy, r.notes});
  }
  return out;
}

struct Catalog {
  // The two indexes below hold pointers into this vector, so it must not grow, shrink or be
  // reordered after the constructor has filled them. Copying a Catalog would leave the copy
  // pointing into the original's entries.
  std::vector<HFSQLTypeEntry> entries = build_catalog();
  std::unordered_map<std::string, const HFSQLTypeEntry*> by_key;
  std::vector<std::pair<std::string, const HFSQLTypeEntry*>> multi_word_keys;  // keys holding a blank

  // Names pass through the same normalisation as lookups do, so both sides compare equal forms.
  // normalizeHFSQLTypeKey must not call catalog(), because this constructor runs while that
  // function's static is still being initialised.
  Catalog() {
    for (const auto& e : entries) {
      for (const auto& name : e.Names) {
        std::string key = normalizeHFSQLTypeKey(name);
        // emplace keeps an existing key, so if two rows shared a name the earlier row would win.
        by_key.emplace(key, &e);
        if (key.find(' ') != std::string::npos) multi_word_keys.emplace_back(key, &e);
      }
    }
  }
};

const Catalog& catalog() {
  // A function-local static is built once even when several threads arrive together, and stays at
  // one address, which the returned entry pointers rely on.
  static const Catalog c;
  return c;
}

// Built with the program's other fixed tables, before any lookup.
[[maybe_unused]] const Catalog& catalog_at_start = catalog();

std::string_view trim(std::string_view s) { return unicode::trim_space(s); }

// Succeeds only if the whole text is a decimal number within the 64-bit range. "12a", an empty
// text and an overflowing number give nullopt, which LookupHFSQLType takes to mean a type name.
std::optional<std::int64_t> parse_int64(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed here. The second check keeps "+-5"
  // from being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Words whose hint form marks a file path or link.
const std::vector<std::string_view> kFilePathHints = {"chemin", "filepath", "path", "url", "uri", "lien", "link"};
// Words whose hint form marks a binary payload.
const std::vector<std::string_view> kBinaryMemoHints = {
    "photo",        "image",       "img", "avatar", "logo",  "scan", "picto", "blob", "binaire",     "binary",
    "fichierjoint", "piecejointe", "pj",  "son",    "audio", "wav",  "mp3",   "pdf",  "documentscan"};

// A hint key matches a run of consecutive words whose concatenation equals it.
bool words_match_any(const std::vector<std::string>& words, const std::vector<std::string_view>& keys) {
  // Tries each start word and extends the run one word at a time. The words "piece", "jointe" form
  // "piecejointe", which is a key. Whole words are compared, so "scanner" does not match "scan".
  // An empty word list matches nothing.
  for (size_t i = 0; i < words.size(); ++i) {
    std::string run;
    for (size_t j = i; j < words.size(); ++j) {
      run += words[j];
      for (std::string_view key : keys)
        if (run == key) return true;
    }
  }
  return false;
}

}  // namespace

// The span refers to the static catalogue itself, so nothing is copied and callers must not hold
// it beyond the program's static lifetime.
std::span<const HFSQLTypeEntry> HFSQLTypeCatalog() { return catalog().entries; }

// Replaces only the lower-case precomposed letters listed below, so callers lower-case first: "é"
// becomes "e" but "É" stays. Other characters are copied byte for byte, including a separate
// combining accent.
std::string stripFrenchAccentsHFSQL(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = unicode::decode_rune(text, i);
    char repl = 0;
    switch (cp) {
      case U'é':
      case U'è':
      case U'ê':
      case U'ë': repl = 'e'; break;
      case U'à':
      case U'â':
      case U'ä': repl = 'a'; break;
      case U'î':
      case U'ï': repl = 'i'; break;
      case U'ô':
      case U'ö': repl = 'o'; break;
      case U'ù':
      case U'û':
      case U'ü': repl = 'u'; break;
      case U'ç': repl = 'c'; break;
      default: break;
    }
    if (repl) out += repl;
    else out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// Lower-cases, cuts at the first parenthesis and removes accents: " Réel4 (x) " becomes "reel4".
// Anything after the parenthesis is lost too, and a name that starts with one gives an empty key.
// Inner blanks stay, which the multi-word keys depend on.
std::string normalizeHFSQLTypeKey(std::string_view name) {
  std::string lower = unicode::to_lower(trim(name));
  std::string_view s = lower;
  if (auto p = s.find('('); p != std::string_view::npos) s = s.substr(0, p);
  return stripFrenchAccentsHFSQL(trim(s));
}

// Joins the name into one key: "Pièce_Jointe" becomes "piecejointe". Removing single bytes is
// sound in UTF-8, since these ASCII values do not occur inside longer sequences.
std::string normalizeHFSQLColumnHint(std::string_view name) {
  std::string s = stripFrenchAccentsHFSQL(unicode::to_lower(trim(name)));
  std::erase_if(s, [](char c) { return c == '_' || c == '-' || c == ' '; });
  return s;
}

// Splits a column name at separators, at changes between letters and digits and at camel-case
// borders, then returns the words lower-cased and without accents. "PhotoClient_2" gives "photo",
// "client", "2".
std::vector<std::string> hfsqlColumnHintWords(std::string_view name) {
  enum class K { Sep, Upper, Lower, Digit };
  struct Rune {
    // A view into name, not a copy. Its length is needed later to take a character that may span
    // several bytes back out of cur.
    std::string_view bytes;
    K kind;
  };
  std::vector<Rune> runes;
  for (size_t i = 0; i < name.size();) {
    auto [cp, len] = unicode::decode_rune(name, i);
    K k = K::Sep;
    if (cp >= 0) {
      auto c = static_cast<char32_t>(cp);
      // The upper-case test comes before the general letter test because capitals are letters too.
      // Letters without case therefore count as Lower, and anything else stays a separator.
      if (unicode::is_digit(c)) k = K::Digit;
      else if (unicode::is_upper(c)) k = K::Upper;
      else if (unicode::is_letter(c)) k = K::Lower;
    }
    runes.push_back({name.substr(i, len), k});
    i += len;
  }
  std::vector<std::string> words;
  std::string cur;
  // Does nothing for an empty cur, so leading, trailing or doubled separators produce no empty
  // words. Lower-casing precedes the accent removal, which knows only lower-case letters.
  auto flush = [&] {
    if (!cur.empty()) words.push_back(stripFrenchAccentsHFSQL(unicode::to_lower(cur)));
    cur.clear();
  };
  for (size_t i = 0; i < runes.size(); ++i) {
    K k = runes[i].kind;
    K prev = i > 0 ? runes[i - 1].kind : K::Sep;
    if (k == K::Sep) {
      flush();
      continue;
    }
    // A digit after a letter starts a new word, so "mp3" becomes "mp" and "3"; words_match_any
    // joins them again and still finds "mp3". At the start of a word prev is Sep, and the extra
    // flush has no effect.
    bool boundary = (k == K::Digit) != (prev == K::Digit) ||  // letters and digits
                    (k == K::Upper && prev == K::Lower);      // fooBar
    // In "PDFFile" this fires at "i", when cur holds "PDFF": the last F is taken off, "PDF" is
    // flushed and the new word begins with "F". Two capitals before the small letter are required,
    // so "Photo" stays whole.
    if (!boundary && k == K::Lower && prev == K::Upper && i >= 2 && runes[i - 2].kind == K::Upper) {
      // "PDFFile": the last capital of a run starts the next word.
      cur.resize(cur.size() - runes[i - 1].bytes.size());
      flush();
      cur += runes[i - 1].bytes;
    } else if (boundary) {
      flush();
    }
    cur += runes[i].bytes;
  }
  // The loop flushes only at a border, so the last word is still in cur here.
  flush();
  return words;
}

// Tries a numeric code first, then the exact normalised name, then the longest multi-word key that
// begins the name. Returns null for a blank or unknown name. The result points into the static
// catalogue and must not be freed.
const HFSQLTypeEntry* LookupHFSQLType(std::string_view name) {
  std::string_view trimmed = trim(name);
  if (trimmed.empty()) return nullptr;
  const Catalog& cat = catalog();
  // A text that is a number is treated only as a code: "14" gives Date8, and "99" gives null
  // without a search by name.
  if (auto code = parse_int64(trimmed)) {
    for (const auto& e : cat.entries)
      if (e.Code == *code) return &e;
    return nullptr;
  }
  std::string key = normalizeHFSQLTypeKey(trimmed);
  if (auto it = cat.by_key.find(key); it != cat.by_key.end()) return it->second;
  const HFSQLTypeEntry* best = nullptr;
  size_t best_len = 0;
  for (const auto& [k, e] : cat.multi_word_keys) {
    // The blank after the key keeps words whole, so "date 80" does not fit "date 8". Several keys
    // can fit: "memo binaire etendu x" begins with both "memo binaire" (12 bytes) and "memo
    // binaire etendu" (19), and the longer, more specific one wins.
    bool fits = key == k || (key.size() > k.size() && key.starts_with(k) && key[k.size()] == ' ');
    if (fits && k.size() > best_len) {
      best = e;
      best_len = k.size();
    }
  }
  return best;
}

// Overwrites all five fields, zeros included, so a length or precision that the column held before
// does not survive.
void ApplyHFSQLCatalogEntry(ColumnInfo& col, const HFSQLTypeEntry& entry) {
  col.DataType = entry.DataType;
  col.GoType = entry.GoType;
  col.MaxLength = entry.MaxLength;
  col.Precision = entry.Precision;
  col.Scale = entry.Scale;
}

// Fills in the Go type and sizes but keeps the column's own type text. A null column or an unknown
// type returns false and changes nothing.
bool ApplyHFSQLTypeMetadata(ColumnInfo* col) {
  if (!col) return false;
  const HFSQLTypeEntry* e = LookupHFSQLType(col->DataType);
  if (!e) return false;
  // ApplyHFSQLCatalogEntry replaces DataType, so the original is set aside and put back
  // afterwards. The lookup has to come before this move, which empties the field.
  std::string own = std::move(col->DataType);
  ApplyHFSQLCatalogEntry(*col, *e);
  col->DataType = std::move(own);
  return true;
}

HFSQLCategory CategoryForHFSQLType(std::string_view name) {
  const HFSQLTypeEntry* e = LookupHFSQLType(name);
  // An unknown type gives a default-constructed category, not an error.
  return e ? e->Category : HFSQLCategory();
}

bool ColumnNameImpliesFilePath(std::string_view column_name) {
  return words_match_any(hfsqlColumnHintWords(column_name), kFilePathHints);
}

bool ColumnNameImpliesBinaryMemo(std::string_view column_name) {
  auto words = hfsqlColumnHintWords(column_name);
  // A path hint overrides a binary hint, because such a column holds a reference and not the
  // content: "photo_client" is true, "photo_url" is false.
  return !words_match_any(words, kFilePathHints) && words_match_any(words, kBinaryMemoHints);
}

bool ColumnMayCarryLargeBinary(const ColumnInfo& col) {
  // The type decides first: a name never makes a binary column text.
  if (const HFSQLTypeEntry* e = LookupHFSQLType(col.DataType); e && e->BinaryMemo) return true;
  // Substring matching catches type names that the catalogue does not list, such as "longblob".
  std::string type = unicode::to_lower(col.DataType);
  for (std::string_view part : {"blob", "bytea", "memo binaire", "image"})
    if (type.find(part) != std::string::npos) return true;
  if (col.GoType == "[]byte") return true;
  // The name is consulted last, when neither the type nor the Go type has settled it. A text
  // column called "Logo" therefore also answers true.
  return ColumnNameImpliesBinaryMemo(col.Name);
}

bool IsBooleanColumn(const ColumnInfo& col) {
  std::string type = unicode::to_lower(trim(col.DataType));
  // The Go type counts only when there is no type text. Otherwise the type text decides alone.
  if (type.empty()) return col.GoType == "bool";
  // Tested before the parenthesis is cut off, so the helper receives the full lower-cased text,
  // such as "tinyint(1)".
  if (IsBooleanTinyInt(type)) return true;
  std::string_view base = type;
  if (auto p = base.find('('); p != std::string_view::npos) base = trim(base.substr(0, p));
  if (base == "bit" || base == "bool" || base == "boolean") return true;
  // Reaches the HFSQL names and codes that the plain SQL words above miss, such as "Booléen",
  // "Interrupteur" or "27".
  const HFSQLTypeEntry* e = LookupHFSQLType(col.DataType);
  return e && e->Category == HFSQLCategory::Boolean;
}

}  // namespace cvx::driver
