// Column types: a declared SQLite column type names an HFSQL type or a standard SQL type; this file turns it
// into what the driver reports (type name, SQL type code, size, decimal digits).
#include "standin.hpp"

#include <charconv>
#include <cstring>

namespace standin {
namespace {

// One row of the type tables. A declared name selects a row through keys, and resolve_type copies
// the rest into a ColumnType. Keys are compared with the output of fold, so an accent or a capital
// in keys would never match.
struct TypeDef {
  const char* keys;  // '|'-separated, lower-case, without accents
  const char* name;  // reported name; nullptr: the declared name upper-cased
  SQLSMALLINT sql_type;
  // The size reported when the declaration gives none; the long text and binary rows carry 0.
  SQLULEN size;
  SQLSMALLINT digits;
  bool sized;  // "(n)" or "(p,s)" overrides size and digits
  bool is_unsigned;
  bool auto_increment;
  SQLSMALLINT sized_unsized_type;  // sized binary without a size becomes long; 0 = no change
};

// Standard SQL names come first so that BINARY(16) or DATE mean what SQL says.
constexpr TypeDef standard_types[] = {
    {"char|character", nullptr, SQL_CHAR, 1, 0, true, false, false, 0},
    {"varchar|character varying", nullptr, SQL_VARCHAR, 255, 0, true, false, false, 0},
    {"nchar|wchar", nullptr, SQL_WCHAR, 1, 0, true, false, false, 0},
    {"nvarchar|wvarchar", nullptr, SQL_WVARCHAR, 255, 0, true, false, false, 0},
    {"text|clob|longvarchar", nullptr, SQL_LONGVARCHAR, 0, 0, false, false, false, 0},
    {"ntext|wlongvarchar", nullptr, SQL_WLONGVARCHAR, 0, 0, false, false, false, 0},
    {"tinyint", nullptr, SQL_TINYINT, 3, 0, false, false, false, 0},
    {"smallint", nullptr, SQL_SMALLINT, 5, 0, false, false, false, 0},
    {"int|integer|mediumint", nullptr, SQL_INTEGER, 10, 0, false, false, false, 0},
    {"bigint", nullptr, SQL_BIGINT, 19, 0, false, false, false, 0},
    {"bit|bool", nullptr, SQL_BIT, 1, 0, false, false, false, 0},
    {"real", nullptr, SQL_REAL, 7, 0, false, false, false, 0},
    {"float", nullptr, SQL_FLOAT, 15, 0, false, false, false, 0},
    {"double|double precision", nullptr, SQL_DOUBLE, 15, 0, false, false, false, 0},
    {"decimal|dec", nullptr, SQL_DECIMAL, 18, 0, true, false, false, 0},
    {"numeric", nullptr, SQL_NUMERIC, 18, 0, true, false, false, 0},
    {"binary", nullptr, SQL_BINARY, 1, 0, true, false, false, 0},
    {"varbinary", nullptr, SQL_VARBINARY, 255, 0, true, false, false, 0},
    {"blob|longvarbinary|bytea", nullptr, SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"date", nullptr, SQL_TYPE_DATE, 10, 0, false, false, false, 0},
    {"time", nullptr, SQL_TYPE_TIME, 8, 0, false, false, false, 0},
    {"timestamp|datetime", nullptr, SQL_TYPE_TIMESTAMP, 23, 3, false, false, false, 0},
    {"guid|uniqueidentifier", nullptr, SQL_GUID, 36, 0, false, false, false, 0},
};

// HFSQL types, under the names of the HFSQL type catalogue.
constexpr TypeDef hfsql_types[] = {
    {"inconnu|unknown", "Inconnu", SQL_VARCHAR, 255, 0, false, false, false, 0},
    {"idauto8|identifiant automatique 8|identifiant automatique", "Identifiant automatique 8", SQL_BIGINT, 19, 0, false,
     false, true, 0},
    {"texte|chaine ansi|chaine|texte ansi", "Texte", SQL_VARCHAR, 255, 0, true, false, false, 0},
    {"entier2|entier signe 2 octets", "Entier signé 2 octets", SQL_SMALLINT, 5, 0, false, false, false, 0},
    {"entier1|entier signe 1 octet", "Entier signé 1 octet", SQL_TINYINT, 3, 0, false, false, false, 0},
    {"entier4|entier signe 4 octets|entier", "Entier signé 4 octets", SQL_INTEGER, 10, 0, false, false, false, 0},
    {"reel4|reel simple|reel", "Réel simple", SQL_REAL, 7, 0, false, false, false, 0},
    {"reel8|reel double", "Réel double", SQL_DOUBLE, 15, 0, false, false, false, 0},
    {"numenr|numerique enregistrement", "Numérique enregistrement", SQL_INTEGER, 10, 0, false, false, false, 0},
    {"entier non signe 2|entiernonsigne2|entier non signe 2 octets", "Entier non signé 2 octets", SQL_SMALLINT, 5, 0,
     false, true, false, 0},
    {"date6|date 6", "Date 6", SQL_TYPE_DATE, 10, 0, false, false, false, 0},
    {"heure", "Heure", SQL_TYPE_TIME, 12, 3, false, false, false, 0},
    {"entier non signe 1|entiernonsigne1|entier non signe 1 octet", "Entier non signé 1 octet", SQL_TINYINT, 3, 0,
     false, true, false, 0},
    {"reelturbo|reel turbo", "Réel turbo", SQL_DOUBLE, 15, 0, false, false, false, 0},
    {"date8|date 8", "Date", SQL_TYPE_DATE, 10, 0, false, false, false, 0},
    {"memotexte|memo texte ansi|memo texte|memo", "Mémo texte", SQL_LONGVARCHAR, 0, 0, false, false, false, 0},
    {"memobinaire|memo binaire", "Mémo binaire", SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"monetaire|monetary|currency", "Monétaire", SQL_DECIMAL, 19, 4, false, false, false, 0},
    {"memobinaireetendu|memo binaire etendu", "Mémo binaire étendu", SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"entier8|entier sur 8 octets|entier sur 8", "Entier sur 8 octets", SQL_BIGINT, 19, 0, false, false, false, 0},
    {"entier non signe 8|entiernonsigne8|entier non signe 8 octets", "Entier non signé 8 octets", SQL_NUMERIC, 20, 0,
     false, true, false, 0},
    {"image|memoimage", "Image", SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"entier non signe 4|entiernonsigne4|entier non signe 4 octets", "Entier non signé 4 octets", SQL_BIGINT, 10, 0,
     false, true, false, 0},
    {"binaire", "Binaire", SQL_VARBINARY, 0, 0, true, false, false, SQL_LONGVARBINARY},
    {"dateheure|date heure|horodatage|timestamp hfsql", "Date heure", SQL_TYPE_TIMESTAMP, 23, 3, false, false, false,
     0},
    {"duree|duration|intervalle", "Durée", SQL_BIGINT, 19, 0, false, false, false, 0},
    {"caractere", "Caractère", SQL_CHAR, 1, 0, false, false, false, 0},
    {"booleen|boolean", "Booléen", SQL_BIT, 1, 0, false, false, false, 0},
    {"idauto4|identifiant automatique 4", "Identifiant automatique 4", SQL_INTEGER, 10, 0, false, false, true, 0},
    {"texteunicode|texte unicode|chaine unicode", "Texte unicode", SQL_WVARCHAR, 255, 0, true, false, false, 0},
    {"memounicode|memo unicode", "Mémo unicode", SQL_WLONGVARCHAR, 0, 0, false, false, false, 0},
    {"numeriquehauteprecision|numerique haute precision|numerique", "Numérique haute précision", SQL_NUMERIC, 38, 10,
     true, false, false, 0},
    {"enumeration|enum", "Enumération", SQL_VARCHAR, 100, 0, false, false, false, 0},
    {"combinaison|combination|drapeaux", "Combinaison", SQL_BIGINT, 19, 0, false, false, false, 0},
    {"uuid|uuidauto|uuid256|uuid128|uuid 128|uuidauto256|uuidauto128", "UUID", SQL_GUID, 36, 0, false, false, false, 0},
    {"json", "JSON", SQL_WLONGVARCHAR, 0, 0, false, false, false, 0},
    {"motdepasse|mot de passe|mot de passe securise|secure password", "Mot de passe", SQL_VARCHAR, 255, 0, false, false,
     false, 0},
    {"interrupteur|switch", "Interrupteur", SQL_BIT, 1, 0, false, false, false, 0},
    {"son|memo son|memoson|audio", "Son", SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"ole|memoole", "OLE", SQL_LONGVARBINARY, 0, 0, false, false, false, 0},
    {"geometrique|geographique|collection geometrique|spatial|geometry|geography", "Géométrique", SQL_WLONGVARCHAR, 0,
     0, false, false, false, 0},
    {"formule|calculated|calcule", "Formule", SQL_VARCHAR, 255, 0, false, false, false, 0},
    {"rtf|memo rtf", "Mémo RTF", SQL_LONGVARCHAR, 0, 0, false, false, false, 0},
};

// Lower-cases ASCII and the Latin-1 capitals, and strips the French accents.
std::string fold(std::string_view s) {
  // Working in UTF-16 makes each accented letter a single unit that the switch can test. Runs of
  // blanks and tabs also shrink to one blank, so "Entier   Signé 2 octets" and "entier signe 2
  // octets" give the same key.
  std::u16string u = utf8_to_utf16(s);
  std::u16string out;
  bool space = false;
  for (char16_t c : u) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    // Latin-1 capitals sit 32 below their small letters, so É (0xC9) becomes é (0xE9) and then e
    // in the switch. 0xD7 is the multiplication sign, not a letter, and is left alone.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) c = static_cast<char16_t>(c + 32);
    switch (c) {
      case u'à':
      case u'â':
      case u'ä': c = u'a'; break;
      case u'é':
      case u'è':
      case u'ê':
      case u'ë': c = u'e'; break;
      case u'î':
      case u'ï': c = u'i'; break;
      case u'ô':
      case u'ö': c = u'o'; break;
      case u'ù':
      case u'û':
      case u'ü': c = u'u'; break;
      case u'ç': c = u'c'; break;
      default: break;
    }
    if (c == u' ' || c == u'\t') {
      // A blank is only remembered here and written before the next visible character, which drops
      // leading and trailing ones.
      space = true;
      continue;
    }
    if (space && !out.empty()) out += u' ';
    space = false;
    out += c;
  }
  return utf16_to_utf8(out);
}

// Compares whole alternatives, never parts: "int" matches "int|integer|mediumint", but "integ"
// does not.
bool has_key(const char* keys, std::string_view key) {
  std::string_view all(keys);
  while (!all.empty()) {
    size_t bar = all.find('|');
    std::string_view k = all.substr(0, bar);
    if (k == key) return true;
    // The last alternative has no bar after it. Without this exit, npos + 1 would wrap to 0,
    // nothing would be removed and the loop would never end.
    if (bar == std::string_view::npos) break;
    all.remove_prefix(bar + 1);
  }
  return false;
}

// Bytes outside a-z stay as they are, so accented letters in UTF-8 survive but keep their case.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

// Splits the declaration into a base name and numeric parameters, looks the folded name up in the
// tables, then retries without a trailing "text", and finally falls back on affinity rules. For
// "DECIMAL(10,2) TEXT" the base is "DECIMAL" and the parameters are 10 and 2, giving SQL_DECIMAL
// with size 10 and 2 digits.
ColumnType resolve_type(std::string_view declared) {
  std::string decl = trim(declared);
  std::string base = decl;
  std::vector<long> params;
  if (size_t open = decl.find('('); open != std::string::npos) {
    // The base ends at the first parenthesis, so words after the closing one do not take part in
    // the lookup.
    base = trim(std::string_view(decl).substr(0, open));
    std::string_view rest = std::string_view(decl).substr(open + 1);
    size_t close = rest.find(')');
    // With no closing parenthesis, close is npos and substr keeps everything up to the end.
    rest = rest.substr(0, close);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string part = trim(rest.substr(0, comma));
      long v = 0;
      auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
      // Only a part that is entirely a number counts. "varchar(max)" therefore yields no parameter
      // and keeps the default size of 255. A skipped part leaves no gap: a number after it takes
      // its position in params.
      if (ec == std::errc() && p == part.data() + part.size()) params.push_back(v);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // base keeps its original spelling because the reported name may be built from it; only key is
  // folded.
  std::string key = fold(base);

  // Builds the result from a table row, letting the declared parameters override the row's size
  // and digits where the row allows it.
  auto apply = [&](const TypeDef& d) {
    ColumnType t;
    // Rows without a fixed name report what was declared: "Character Varying(40)" becomes
    // "CHARACTER VARYING", without its length.
    t.name = d.name ? d.name : upper_ascii(base);
    t.sql_type = d.sql_type;
    t.size = d.size;
    t.digits = d.digits;
    t.is_unsigned = d.is_unsigned;
    t.auto_increment = d.auto_increment;
    if (d.sized && !params.empty()) {
      // A negative length is clamped to 0, as the cast to the unsigned SQLULEN would turn it into
      // a huge value.
      t.size = static_cast<SQLULEN>(params[0] > 0 ? params[0] : 0);
      // A precision given without a scale means scale 0 for exact numerics. "numerique(20)" thus
      // reports 0 digits instead of the row's default of 10; other sized types keep the row's
      // digits.
      if (params.size() > 1) t.digits = static_cast<SQLSMALLINT>(params[1]);
      else if (d.sql_type == SQL_DECIMAL || d.sql_type == SQL_NUMERIC) t.digits = 0;
    }
    // "binaire(16)" stays SQL_VARBINARY with size 16, while plain "binaire" becomes
    // SQL_LONGVARBINARY.
    if (d.sized_unsized_type && params.empty()) t.sql_type = d.sized_unsized_type;
    return t;
  };
  // The first matching row wins, so a key present in both tables would resolve to the standard
  // one. The returned pointer refers to a constant table and stays valid after the call.
  auto find = [&](std::string_view k) -> const TypeDef* {
    for (const auto& d : standard_types) {
      if (has_key(d.keys, k)) return &d;
    }
    for (const auto& d : hfsql_types) {
      if (has_key(d.keys, k)) return &d;
    }
    return nullptr;
  };
  // The full name is tried before any suffix is removed. "decimal text" fails here, then matches
  // as "decimal" once its last five characters are cut; the size test below keeps that remainder
  // from being empty.
  const TypeDef* def = find(key);
  // A trailing word "text" only gives the column SQLite's text affinity, so that exact decimals stay text.
  if (!def && key.size() > 5 && key.ends_with(" text")) def = find(std::string_view(key).substr(0, key.size() - 5));
  if (def) return apply(*def);

  // Unknown names follow SQLite's affinity rules, reported under the declared name.
  ColumnType t;
  // The whole declaration is reported, parameters included, although they have no effect on the
  // size here. An empty declaration matches no key and ends as SQL_WLONGVARCHAR with an empty
  // name.
  t.name = decl;
  // These are substring tests and their order counts: "int" is looked for first, so an undeclared
  // type such as "point" becomes SQL_BIGINT. Names that match none of the tests are treated as
  // long wide text.
  if (key.find("int") != std::string::npos) {
    t.sql_type = SQL_BIGINT;
    t.size = 19;
  } else if (key.find("blob") != std::string::npos) t.sql_type = SQL_LONGVARBINARY;
  else if (key.find("real") != std::string::npos || key.find("floa") != std::string::npos ||
           key.find("doub") != std::string::npos) {
    t.sql_type = SQL_DOUBLE;
    t.size = 15;
  } else t.sql_type = SQL_WLONGVARCHAR;
  return t;
}

// Derives a type from the storage class of a value instead of a declared name. Text and NULL both
// take the default branch and are reported as long wide text.
ColumnType type_from_value(int sqlite_type) {
  ColumnType t;
  switch (sqlite_type) {
    case SQLITE_INTEGER:
      t.name = "BIGINT";
      t.sql_type = SQL_BIGINT;
      t.size = 19;
      break;
    case SQLITE_FLOAT:
      t.name = "DOUBLE";
      t.sql_type = SQL_DOUBLE;
      t.size = 15;
      break;
    case SQLITE_BLOB:
      t.name = "LONGVARBINARY";
      t.sql_type = SQL_LONGVARBINARY;
      break;
    default:
      t.name = "WLONGVARCHAR";
      t.sql_type = SQL_WLONGVARCHAR;
      break;
  }
  return t;
}

// Covers only the character types with a bounded length; is_text_type adds the two long ones.
bool is_char_type(SQLSMALLINT t) { return t == SQL_CHAR || t == SQL_VARCHAR || t == SQL_WCHAR || t == SQL_WVARCHAR; }

bool is_text_type(SQLSMALLINT t) { return is_char_type(t) || t == SQL_LONGVARCHAR || t == SQL_WLONGVARCHAR; }

bool is_binary_type(SQLSMALLINT t) { return t == SQL_BINARY || t == SQL_VARBINARY || t == SQL_LONGVARBINARY; }

bool is_datetime_type(SQLSMALLINT t) { return t == SQL_TYPE_DATE || t == SQL_TYPE_TIME || t == SQL_TYPE_TIMESTAMP; }

// Picks the C type that suits an SQL type when none is named. Narrow text, SQL_DECIMAL and
// SQL_NUMERIC take the default, SQL_C_CHAR, so exact numbers travel as digits and are not rounded
// through a double.
SQLSMALLINT default_c_type(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR: return SQL_C_WCHAR;
    case SQL_BIT: return SQL_C_BIT;
    case SQL_TINYINT: return SQL_C_STINYINT;
    case SQL_SMALLINT: return SQL_C_SSHORT;
    case SQL_INTEGER: return SQL_C_SLONG;
    case SQL_BIGINT: return SQL_C_SBIGINT;
    case SQL_REAL: return SQL_C_FLOAT;
    case SQL_FLOAT:
    case SQL_DOUBLE: return SQL_C_DOUBLE;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return SQL_C_BINARY;
    case SQL_TYPE_DATE: return SQL_C_TYPE_DATE;
    case SQL_TYPE_TIME: return SQL_C_TYPE_TIME;
    case SQL_TYPE_TIMESTAMP: return SQL_C_TYPE_TIMESTAMP;
    case SQL_GUID: return SQL_C_GUID;
    default: return SQL_C_CHAR;
  }
}

// Gives the length in bytes, in contrast to display_size, which counts characters. Where the type
// has no fixed width the result follows t.size, so a long type with size 0 also gives 0.
SQLLEN octet_length(const ColumnType& t) {
  switch (t.sql_type) {
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    // Wide text takes two bytes per UTF-16 unit: size 255 gives 510.
    case SQL_WLONGVARCHAR: return static_cast<SQLLEN>(t.size) * 2;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return static_cast<SQLLEN>(t.size);
    case SQL_BIT:
    case SQL_TINYINT: return 1;
    case SQL_SMALLINT: return 2;
    case SQL_INTEGER:
    case SQL_REAL: return 4;
    case SQL_BIGINT:
    case SQL_DOUBLE:
    case SQL_FLOAT: return 8;
    // These are the sizes of the ODBC C structures, not of the printed text: a date or time holds
    // three 16-bit fields, hence 6 bytes.
    case SQL_TYPE_DATE:
    case SQL_TYPE_TIME: return 6;
    case SQL_TYPE_TIMESTAMP:
    case SQL_GUID: return 16;
    // Two more than the precision, for the sign and the decimal point: 18 digits need 20.
    case SQL_DECIMAL:
    case SQL_NUMERIC: return static_cast<SQLLEN>(t.size) + 2;
    default: return static_cast<SQLLEN>(t.size);
  }
}

// Gives the number of characters needed to print a value. The integer widths leave room for a
// minus sign: -128 needs 4, -32768 needs 6 and -2147483648 needs 11.
SQLLEN display_size(const ColumnType& t) {
  switch (t.sql_type) {
    case SQL_BIT: return 1;
    case SQL_TINYINT: return 4;
    case SQL_SMALLINT: return 6;
    case SQL_INTEGER: return 11;
    case SQL_BIGINT: return 20;
    case SQL_REAL: return 14;
    case SQL_FLOAT:
    case SQL_DOUBLE: return 24;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return static_cast<SQLLEN>(t.size) + 2;
    // Each byte prints as two hexadecimal digits, so 16 bytes need 32 characters.
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return static_cast<SQLLEN>(t.size) * 2;
    // For text, dates, times and GUIDs the size is already a character count, such as 10 for a
    // date or 36 for a GUID.
    default: return static_cast<SQLLEN>(t.size);
  }
}

}  // namespace standin
