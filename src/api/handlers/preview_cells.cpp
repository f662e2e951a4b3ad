/*
 * Turns fetched table rows into the two JSON forms of a preview: typed cells with a kind, a state
 * and media data, or plain values. For the typed form, the column descriptions are gathered first
 * into a lookup by name, and each value is then classified with its description. Classification
 * trusts the declared type first, then the bytes or text of the value itself. The plain form needs
 * no descriptions and maps each value by its SQL kind. Both forms share the text decoding, the
 * number formatting and the media size limit, and a row that failed to scan becomes an error entry
 * instead of ending the answer.
 */
#include "api/handlers/preview_cells.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "driver/hfsql/types.hpp"

namespace cvx::api {

using json::Json;

namespace {

std::string LowerTrim(std::string_view s) { return unicode::to_lower(unicode::trim_space(s)); }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (s == e) return true;
  }
  return false;
}

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The view does not own its bytes, so the Bytes value must outlive it; callers that keep the text
// copy it into a string.
std::string_view AsText(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The standard Base64 decoding of a text (padded, standard alphabet) when it is non-empty valid UTF-8.
std::optional<std::string> DecodedBase64Text(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // Padding may stand in the last two positions alone, and no letter may follow it: "ab=c" is
  // refused at the "c" because pad is already 1.
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (alpha && pad == 0) continue;
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
      continue;
    }
    return std::nullopt;
  }
  auto bytes = base64_decode(text);
  if (!bytes || bytes->empty()) return std::nullopt;
  std::string out(AsText(*bytes));
  // This test keeps ordinary words that happen to fit the alphabet: "abcd" decodes to the bytes 69
  // B7 1D, which are not valid UTF-8, so it is not taken as Base64, while "Zm9v" gives "foo".
  if (!unicode::valid_utf8(out)) return std::nullopt;
  return out;
}

// The length is counted in characters, not bytes, so accented text is not pushed into "long_text"
// by its encoding. The kind is chosen before the text is moved away.
PreviewCell TextCell(std::string text, std::string_view sourceType) {
  std::string_view kind = PreviewCharCount(text) <= kPreviewShortTextChars ? "short_text" : "long_text";
  return scalarPreviewCell(kind, std::move(text), sourceType);
}

// ---- the unknown-type rules of MIME sniffing ----

bool IsWhitespaceByte(unsigned char b) { return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20; }

// pattern and mask of equal length; positions where the mask is 0 match any byte.
bool MatchesPattern(std::string_view in, std::string_view pattern, std::string_view mask = {}) {
  if (in.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    unsigned char m = mask.empty() ? 0xFF : static_cast<unsigned char>(mask[i]);
    // The mask is applied to the input alone, so a pattern must hold a zero byte wherever its mask
    // is zero, or it could not match.
    if ((static_cast<unsigned char>(in[i]) & m) != static_cast<unsigned char>(pattern[i])) return false;
  }
  return true;
}

bool StartsWith(std::string_view in, std::string_view prefix) { return in.substr(0, prefix.size()) == prefix; }

// An HTML tag or comment opening, letters in any case, then a blank or ">".
bool MatchesHTMLTag(std::string_view in, std::string_view tag) {
  // One byte more than the tag is required, because the terminator is read after it. That
  // terminator also keeps "<body>" from matching "<B": the byte after "<b" is "o".
  if (in.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char end = in[tag.size()];
  return end == ' ' || end == '>';
}

// Reads an ISO media "ftyp" box: a big-endian size, the word "ftyp", the major brand at offset 8
// and the compatible brands from offset 16. With a size of 00 00 00 18, which is 24, the brands at
// 16 and 20 are tried; bytes 12 to 15 hold the minor version and are skipped.
bool MatchesMP4(std::string_view in) {
  if (in.size() < 12) return false;
  // The cast through unsigned char stops bytes of 0x80 and above from being sign-extended, which
  // would spoil the size.
  auto byte = [&](size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
  std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the input, which also keeps the brand loop inside it.
  if (in.size() < boxSize || boxSize % 4 != 0) return false;
  if (in.substr(4, 4) != "ftyp") return false;
  if (in.substr(8, 3) == "mp4") return true;
  for (size_t read = 16; read < boxSize; read += 4) {
    if (in.substr(read, 3) == "mp4") return true;
  }
  return false;
}

// After the EBML signature, looks for the DocType element (42 82) starting within the first 38
// bytes and compares its content with "webm". A different content does not end the search; the
// scan goes on from there.
bool MatchesWebM(std::string_view in) {
  if (in.size() < 4 || !StartsWith(in, "\x1A\x45\xDF\xA3")) return false;
  size_t iter = 4;
  while (iter < in.size() && iter < 38) {
    if (in.substr(iter, 2) == "\x42\x82") {
      iter += 2;
      if (iter >= in.size()) return false;
      // The length of the element's size (a variable-length integer).
      size_t numberSize = 1;
      // The position of the first set bit gives the width of the size field: 0x84 has its top bit
      // set, so the field is one byte, while 0x40 makes it two bytes.
      unsigned mask = 0x80;
      while (numberSize < 8 && numberSize < in.size() && (static_cast<unsigned char>(in[iter]) & mask) == 0) {
        mask >>= 1;
        ++numberSize;
      }
      iter += numberSize;
      if (iter + 4 >= in.size()) return false;
      // Zero bytes before the content are skipped, so a padded "webm" is still recognised.
      size_t at = iter;
      while (at < in.size() && in[at] == '\0') ++at;
      if (in.substr(at, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

bool HasBinaryDataByte(std::string_view in) {
  for (unsigned char b : in) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) are left out on purpose, as
    // text may hold them. Bytes from 0x80 up do not count either, so text in a single-byte
    // encoding still passes as text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

// The type of a resource of unknown type, by its leading bytes.
std::string_view SniffUnknownType(std::string_view in) {
  size_t ws = 0;
  while (ws < in.size() && IsWhitespaceByte(static_cast<unsigned char>(in[ws]))) ++ws;
  // Leading blanks are skipped for the markup tests alone; the signatures after them are matched
  // against the input from its first byte.
  std::string_view body = in.substr(ws);
  for (std::string_view tag : {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT",
                               "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (MatchesHTMLTag(body, tag)) return "text/html";
  }
  if (StartsWith(body, "<?xml")) return "text/xml";
  if (StartsWith(in, "%PDF-")) return "application/pdf";
  if (StartsWith(in, "%!PS-Adobe-")) return "application/postscript";
  using namespace std::string_view_literals;
  // The fourth byte is masked out but must exist, so a byte order mark counts here when the input
  // has at least four bytes.
  if (MatchesPattern(in, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv) ||
      MatchesPattern(in, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv) ||
      MatchesPattern(in, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv)) {
    return "text/plain";
  }
  // The zero bytes of the mask cover offsets 4 to 7, the chunk length, which differs from file to
  // file.
  const std::string_view riffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  struct Signature {
    std::string_view pattern, mask, type;
  };
  // The sv suffix keeps the embedded zero bytes, at which a plain literal would be cut when turned
  // into a view. "AIFF" and "AVI " are separate literals because "A" is a hexadecimal digit and
  // would otherwise be read as part of the preceding \x00 escape.
  const Signature signatures[] = {
      {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
      {"BM"sv, {}, "image/bmp"},
      {"GIF87a"sv, {}, "image/gif"},
      {"GIF89a"sv, {}, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
      {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       riffMask, "audio/aiff"},
      {"ID3"sv, {}, "audio/mpeg"},
      {"OggS\x00"sv, {}, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       riffMask, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, riffMask, "audio/wave"},
  };
  for (const Signature& s : signatures) {
    if (MatchesPattern(in, s.pattern, s.mask)) return s.type;
  }
  if (MatchesMP4(in)) return "video/mp4";
  if (MatchesWebM(in)) return "video/webm";
  if (StartsWith(in, "\x1F\x8B\x08")) return "application/x-gzip";
  if (StartsWith(in, "PK\x03\x04")) return "application/zip";
  if (StartsWith(in, "Rar \x1A\x07\x00"sv)) return "application/x-rar-compressed";
  // This comes last because it knows no format: whatever matched no signature is text unless it
  // holds a binary control byte.
  if (!HasBinaryDataByte(in)) return "text/plain";
  return "application/octet-stream";
}

// Matches whole type names, so types outside these lists, such as image/bmp, audio/midi or
// video/mp4, fall to "binary".
std::string_view KindForMIME(std::string_view mime) {
  if (OneOf(mime, {"image/jpeg", "image/png", "image/gif", "image/webp"})) return "image";
  if (OneOf(mime, {"audio/mpeg", "audio/wav", "audio/wave", "audio/x-wav", "audio/ogg", "audio/mp4", "audio/flac"})) {
    return "audio";
  }
  if (mime == "application/pdf") return "pdf";
  return "binary";
}

std::string FormatFixedFloat(double v, bool single) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // 400 bytes hold any finite double in fixed form: the largest has 309 digits before the point,
  // and 5e-324 takes 326 characters.
  std::array<char, 400> buf;
  // A single-precision value is formatted as a float to get the shortest digits that identify it:
  // 0.1f gives "0.1", where its double form would give 0.10000000149011612.
  auto r = single ? std::to_chars(buf.data(), buf.data() + buf.size(), static_cast<float>(v), std::chars_format::fixed)
                  : std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

std::string FormatOffset(std::int32_t offset) {
  std::int32_t a = offset < 0 ? -offset : offset;
  char buf[16];
  // The sign is written apart, so the divisions work on the absolute value: -12600 gives 12600 /
  // 3600 = 3 and 210 % 60 = 30, hence "-0330". Seconds within the offset are dropped.
  std::snprintf(buf, sizeof buf, "%c%02d%02d", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return buf;
}

// Date, time (fraction without trailing zeros), numeric offset and zone abbreviation; a value without an
// offset is in UTC, and an offset without a zone name stands for its own abbreviation.
std::string FormatPreviewTime(const WallTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  std::string out = buf;
  if (t.nanosecond != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its scale: 5000000 ns
    // becomes "005000000", then ".005".
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(t.nanosecond));
    std::string frac = buf;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  std::int32_t offset = t.offset_seconds.value_or(0);
  // An explicit zero offset is treated like an absent one. An offset of 3600 instead ends the text
  // with " +0100 +0100".
  if (offset == 0) return out + " +0000 UTC";
  std::string zone = FormatOffset(offset);
  return out + " " + zone + " " + zone;
}

// The time is taken by value, so filling in the missing offset changes this copy and not the row's
// value.
std::string RFC3339Time(WallTime t) {
  if (!t.offset_seconds) t.offset_seconds = 0;
  return sql::format_wall_time(t, 'T', true);
}

// Integers, finite floats and booleans keep their JSON type, while decimals go out as text so that
// no digit is lost to floating point.
Json LegacyValue(const sql::Value& v) {
  switch (v.kind()) {
    case sql::Kind::Null: return nullptr;
    case sql::Kind::Int64: return std::get<std::int64_t>(v);
    case sql::Kind::Uint64: return std::get<std::uint64_t>(v);
    case sql::Kind::Float32:
    case sql::Kind::Float64: {
      bool single = v.kind() == sql::Kind::Float32;
      double d = single ? static_cast<double>(std::get<float>(v)) : std::get<double>(v);
      // JSON has no form for these: they are written as text rather than leaving the answer unreadable.
      if (!std::isfinite(d)) return FormatFixedFloat(d, single);
      if (!single) return d;
      // A float widened to double would show digits it never had, so its number text is made for
      // 32 bits; if that yields nothing, the double itself is used.
      auto text = json::number_text(json::format_float(d, 32));
      return text ? *text : Json(d);
    }
    case sql::Kind::Bool: return std::get<bool>(v);
    case sql::Kind::Text: return std::get<std::string>(v);
    case sql::Kind::Bytes: return legacyPreviewBinary(AsText(std::get<Bytes>(v)));
    case sql::Kind::Time: return RFC3339Time(std::get<WallTime>(v));
    case sql::Kind::Decimal: return std::get<sql::Decimal>(v).text;
  }
  return nullptr;
}

}  // namespace

// ---- JSON forms ----

Json PreviewForeignKey::to_json() const {
  Json j = Json::object();
  json::put(j, "name", name);
  json::put(j, "columns", columns);
  json::put(j, "referenced_table", referenced_table);
  json::put(j, "referenced_columns", referenced_columns);
  json::put_omitempty(j, "on_update", on_update);
  json::put_omitempty(j, "on_delete", on_delete);
  json::put(j, "origin", origin);
  json::put_omitempty(j, "confidence", confidence);
  return j;
}

Json PreviewColumn::to_json() const {
  Json j = Json::object();
  json::put(j, "name", name);
  json::put(j, "data_type", data_type);
  json::put(j, "go_type", go_type);
  json::put(j, "nullable", nullable);
  json::put(j, "max_length", max_length);
  json::put(j, "precision", precision);
  json::put(j, "scale", scale);
  json::put(j, "roles", roles);
  json::put(j, "foreign_keys", foreign_keys);
  return j;
}

Json PreviewCellError::to_json() const {
  Json j = Json::object();
  json::put(j, "code", code);
  json::put_omitempty(j, "message", message);
  return j;
}

Json PreviewMedia::to_json() const {
  Json j = Json::object();
  json::put_omitempty(j, "mime_type", MIMEType);
  json::put(j, "size_bytes", SizeBytes);
  // The flag, not the content, decides whether the field is written, so an empty value (base64 "")
  // can be told from one whose data was withheld for its size.
  if (includeBase64) json::put(j, "base64", Base64);
  return j;
}

Json PreviewCell::to_json() const {
  Json j = Json::object();
  json::put(j, "kind", kind);
  json::put(j, "state", state);
  // Null, password and media cells have no raw value, so the field is absent for them rather than
  // empty.
  if (raw) json::put(j, "raw", *raw);
  json::put(j, "source_type", source_type);
  if (media) json::put(j, "media", *media);
  if (error) json::put(j, "error", *error);
  return j;
}

Json TypedPreviewRow::to_json() const {
  Json j = Json::object();
  json::put_omitempty(j, "cells", cells);
  if (error) json::put(j, "error", *error);
  return j;
}

Json TypedTablePreviewResponse::to_json() const {
  Json j = Json::object();
  json::put(j, "format", "typed-v1");
  json::put(j, "media_limit_bytes", kPreviewMediaLimitBytes);
  json::put(j, "columns", columns);
  json::put(j, "rows", rows);
  // Failed rows are counted too, since they keep their place in the list.
  json::put(j, "count", static_cast<std::int64_t>(rows.size()));
  return j;
}

// ---- building the answers ----

std::pair<std::vector<PreviewColumn>, PreviewColumnLookup> minimalPreviewColumns(const std::vector<std::string>& names,
                                                                                 const driver::TableSchema* schema) {
  PreviewColumnLookup lookup;
  // Without a schema the lookup stays empty, and the columns are still listed, with default
  // descriptions. Names are matched exactly, letter case included.
  if (schema && schema->Columns) {
    for (const auto& c : *schema->Columns) lookup[c.Name] = c;
  }
  std::vector<PreviewColumn> columns;
  columns.reserve(names.size());
  for (const std::string& name : names) {
    driver::ColumnInfo info;
    if (auto it = lookup.find(name); it != lookup.end()) info = it->second;
    PreviewColumn col{name, info.DataType, info.GoType, info.IsNullable, info.MaxLength, info.Precision, info.Scale, {},
                      {}};
    if (schema && schema->ForeignKeys) {
      for (const auto& fk : *schema->ForeignKeys) {
        const auto& cols = fk.Columns.value_or(std::vector<std::string>{});
        // A composite key is attached to each of its columns: a key over (a, b) is listed under
        // both a and b, with its full column list.
        if (std::find(cols.begin(), cols.end(), name) == cols.end()) continue;
        col.foreign_keys.push_back({fk.Name, cols, fk.ReferencedTable,
                                    fk.ReferencedColumns.value_or(std::vector<std::string>{}), fk.OnUpdate, fk.OnDelete,
                                    fk.Origin, fk.Confidence});
      }
    }
    if (info.IsPrimaryKey) col.roles.push_back("primary_key");
    // The role is added once, however many foreign keys the column takes part in.
    if (!col.foreign_keys.empty()) col.roles.push_back("foreign_key");
    if (info.IsAutoIncr) col.roles.push_back("auto_increment");
    columns.push_back(std::move(col));
  }
  return {std::move(columns), std::move(lookup)};
}

std::vector<TypedPreviewRow> toTypedPreviewRows(const std::vector<rawPreviewRow>& rows,
                                                const std::vector<std::string>& names,
                                                const PreviewColumnLookup& lookup) {
  std::vector<TypedPreviewRow> out;
  out.reserve(rows.size());
  // These static defaults let both branches of the conditionals below be references to existing
  // objects, so no value or description is copied for each cell.
  static const driver::ColumnInfo undescribed;
  static const sql::Value missing;
  for (const rawPreviewRow& row : rows) {
    TypedPreviewRow typed;
    if (row.failed) {
      // The error replaces the whole row: its cells stay empty, and the loop goes on with the next
      // row.
      typed.error = PreviewCellError{"row_scan_failed", ""};
    } else {
      for (const std::string& name : names) {
        auto col = lookup.find(name);
        auto value = row.values.find(name);
        typed.cells[name] = classifyPreviewCell(value == row.values.end() ? missing : value->second,
                                                col == lookup.end() ? undescribed : col->second);
      }
    }
    out.push_back(std::move(typed));
  }
  return out;
}

Json toLegacyPreviewRows(const std::vector<rawPreviewRow>& rows, const std::vector<std::string>& names) {
  Json out = Json::array();
  for (const rawPreviewRow& row : rows) {
    Json o = Json::object();
    if (row.failed) {
      o["_preview_error"] = "row_scan_failed";
    } else {
      // The map puts the names in byte order, whatever order the query gave, and a column name
      // that occurs twice yields one entry.
      std::map<std::string, Json> sorted;
      for (const std::string& name : names) {
        auto value = row.values.find(name);
        sorted[name] = value == row.values.end() ? Json(nullptr) : LegacyValue(value->second);
      }
      for (auto& [k, v] : sorted) o[k] = std::move(v);
    }
    out.push_back(std::move(o));
  }
  return out;
}

// ---- one cell ----

PreviewCell classifyPreviewCell(const sql::Value& value, const driver::ColumnInfo& column) {
  const std::string& sourceType = column.DataType;
  // Null is tested before the password rule, so an unset password shows as null and not as a
  // hidden value.
  if (value.is_null()) return PreviewCell{"null", "available", std::nullopt, sourceType, std::nullopt, std::nullopt};
  // This must stay ahead of every step that copies the value into the cell: a password cell
  // carries its source type but no raw value or media.
  if (isPasswordColumn(column)) {
    return PreviewCell{"password", "available", std::nullopt, sourceType, std::nullopt, std::nullopt};
  }
  // A declared type that names a category settles the matter, so the content of such a column is
  // not inspected.
  if (auto kind = categoryFromMetadata(column)) return scalarPreviewCell(*kind, lexicalPreviewRaw(value), sourceType);

  const auto* text = std::get_if<std::string>(&value);
  const auto* bytes = std::get_if<Bytes>(&value);
  // Drivers may hand over a large binary column as text, so text values take this path too and are
  // tried as Base64. If they do not decode to readable text, the original characters are examined
  // as they are.
  if (bytes || driver::ColumnMayCarryLargeBinary(column)) {
    if (!text && !bytes) return scalarPreviewCell("unknown", lexicalPreviewRaw(value), sourceType);
    std::string_view data;
    // Declared outside the branch because data may point into it until the cell is built.
    std::optional<std::string> decoded;
    if (bytes) {
      data = AsText(*bytes);
    } else {
      decoded = DecodedBase64Text(*text);
      data = decoded ? std::string_view(*decoded) : std::string_view(*text);
    }
    if (isTextualDataType(sourceType)) return TextCell(decodePreviewTextBytes(data), sourceType);
    return classifyPreviewMedia(data, sourceType);
  }

  if (!text) return scalarPreviewCell("unknown", lexicalPreviewRaw(value), sourceType);
  std::string shown = *text;
  if (isTextualDataType(sourceType)) {
    // In a text column, Base64 that holds readable text is shown decoded, and the heuristics below
    // then judge the decoded form.
    if (auto decoded = DecodedBase64Text(shown)) shown = std::move(*decoded);
  }
  if (auto kind = categoryFromTextHeuristic(shown)) return scalarPreviewCell(*kind, std::move(shown), sourceType);
  return TextCell(std::move(shown), sourceType);
}

bool isPasswordColumn(const driver::ColumnInfo& column) {
  std::string name = LowerTrim(column.Name);
  std::string type = normalizePreviewTypeToken(column.DataType);
  // The listed words must be the whole name, while "password" may stand anywhere in the name or in
  // the type, as in "user_password_hash".
  if (OneOf(name, {"pwd", "passwd", "secret", "password", "motdepasse", "mot_de_passe"})) return true;
  return Contains(name, "password") || Contains(type, "password");
}

std::string normalizePreviewTypeToken(std::string_view type) {
  std::string t = LowerTrim(type);
  // Everything from the first parenthesis on is dropped: "VARCHAR(255)" becomes "varchar", and
  // "timestamp(6) with time zone" becomes "timestamp".
  if (auto paren = t.find('('); paren != std::string::npos) t = std::string(unicode::trim_space(t.substr(0, paren)));
  return t;
}

// The order of the tests is part of the result, since a column can fit several. Nothing is
// returned when neither type names a category, and the caller then looks at the value.
std::optional<std::string_view> categoryFromMetadata(const driver::ColumnInfo& column) {
  const std::string t = normalizePreviewTypeToken(column.DataType);
  const std::string g = LowerTrim(column.GoType);
  const bool durationType = OneOf(t, {"duration", "durée", "duree", "interval"});
  const bool intClass = OneOf(g, {"int", "int64", "int32", "int16", "int8"});

  if (g == "bool" || OneOf(t, {"boolean", "bool", "booléen", "booleen"})) return "boolean";
  // A "duration" column delivered as an integer is kept out here so that it reaches the duration
  // test below. The database type names count only when the Go type is not an integer.
  if ((intClass && !OneOf(t, {"durée", "duree", "duration"})) ||
      (!intClass && OneOf(t, {"int", "integer", "bigint", "smallint", "tinyint", "entier", "serial", "bigserial",
                              "entier sur 8 octets"}))) {
    return "integer";
  }
  // Tested before the decimals, since money may arrive as a float64 or decimal and would be
  // classed there.
  if (OneOf(t, {"money", "monétaire", "monetaire", "currency"}) || Contains(t, "money")) return "money";
  if (OneOf(g, {"decimal", "float64", "float32"}) ||
      OneOf(t, {"real", "reel", "réel", "float", "double", "number", "decimal", "numeric", "numerique", "numérique"})) {
    return "decimal";
  }
  if (t == "date") return "date";
  if (OneOf(t, {"time", "heure", "timetz"})) return "time";
  if (OneOf(t, {"datetime", "timestamp", "timestamptz", "dateheure", "date_heure"})) return "datetime";
  // The named types come first because a "date" or "time" column can also have the Go type
  // time.Time; here it stands for the types not named above.
  if (g == "time.time" && !durationType) return "datetime";
  if (durationType) return "duration";
  if (OneOf(t, {"uuid", "uniqueidentifier"})) return "uuid";
  if (OneOf(t, {"json", "jsonb"})) return "json";
  if (OneOf(t, {"url", "uri"})) return "url";
  if (t == "email") return "email";
  if (t == "spatial" || t.starts_with("geometry") || t.starts_with("geography")) return "spatial";
  return std::nullopt;
}

bool isTextualDataType(std::string_view dataType) {
  const std::string t = normalizePreviewTypeToken(dataType);
  for (std::string_view p : {"varchar", "nvarchar", "char", "nchar"}) {
    if (t.starts_with(p)) return true;
  }
  if (OneOf(t, {"text", "ntext", "mediumtext", "longtext", "tinytext", "enum", "set", "json", "jsonb", "xml", "uuid",
                "citext", "clob", "nclob"})) {
    return true;
  }
  // Catches names in which the word is not at the start, such as "national character varying".
  return Contains(t, "character") || Contains(t, "blob sub_type text");
}

std::string decodePreviewTextBytes(std::string_view bytes) {
  // Valid UTF-8 is kept unchanged; otherwise the bytes are read as Windows-1252, so 63 61 66 E9
  // becomes "café".
  if (bytes.empty() || unicode::valid_utf8(bytes)) return std::string(bytes);
  return unicode::cp1252_to_utf8(bytes);
}

std::optional<std::string_view> categoryFromTextHeuristic(std::string_view text) {
  // Trimming serves the tests alone; the caller shows the text with its blanks.
  std::string_view t = unicode::trim_space(text);
  if (t.empty()) return std::nullopt;
  std::string lower = unicode::to_lower(t);
  if (lower.starts_with("http://") || lower.starts_with("https://")) return "url";
  if (Contains(t, "@") && Contains(t, ".") && !Contains(t, " ")) return "email";
  if ((t.front() == '{' && t.back() == '}') || (t.front() == '[' && t.back() == ']')) {
    // The brackets are a cheap filter before parsing. "{draft}" passes them but does not parse, so
    // it stays plain text, while "[1]" becomes "json".
    auto parsed = json::parse(t);
    if (parsed && (parsed->is_object() || parsed->is_array())) return "json";
  }
  return std::nullopt;
}

PreviewCell scalarPreviewCell(std::string_view kind, std::string raw, std::string_view sourceType) {
  // The raw value is set even when it is an empty string, which sets such a cell apart from a null
  // one.
  return PreviewCell{std::string(kind),       "available",  std::move(raw),
                     std::string(sourceType), std::nullopt, std::nullopt};
}

std::string lexicalPreviewRaw(const sql::Value& value) {
  switch (value.kind()) {
    case sql::Kind::Null: return "<nil>";
    case sql::Kind::Int64: return std::to_string(std::get<std::int64_t>(value));
    case sql::Kind::Uint64: return std::to_string(std::get<std::uint64_t>(value));
    case sql::Kind::Float32: return FormatFixedFloat(std::get<float>(value), true);
    case sql::Kind::Float64: return FormatFixedFloat(std::get<double>(value), false);
    case sql::Kind::Bool: return std::get<bool>(value) ? "true" : "false";
    case sql::Kind::Text: return std::get<std::string>(value);
    case sql::Kind::Bytes: return std::string(AsText(std::get<Bytes>(value)));
    case sql::Kind::Time: return FormatPreviewTime(std::get<WallTime>(value));
    case sql::Kind::Decimal: return std::get<sql::Decimal>(value).text;
  }
  return {};
}

PreviewCell classifyPreviewMedia(std::string_view bytes, std::string_view dataType) {
  std::string mime = detectPreviewMIME(bytes);
  std::string_view kind = KindForMIME(mime);
  // A blocked type loses its name, but the cell keeps its size and, within the limit, its data.
  // The kind stays valid because it refers to a literal and not to the cleared string.
  if (kind == "binary" && isBlockedPreviewMIME(mime)) mime.clear();
  PreviewMedia media{std::move(mime), static_cast<std::int64_t>(bytes.size()), {}, false};
  std::string state = "available";
  // The limit is inclusive and applies to the raw bytes, before Base64 enlarges them. Above it no
  // data is sent at all: "truncated" marks a missing payload, not a shortened one.
  if (media.SizeBytes <= kPreviewMediaLimitBytes) {
    media.Base64 = base64_encode(bytes);
    media.includeBase64 = true;
  } else {
    state = "truncated";
  }
  return PreviewCell{std::string(kind),     std::move(state), std::nullopt,
                     std::string(dataType), std::move(media), std::nullopt};
}

std::string detectPreviewMIME(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The signature, markup and sniffing tests all look at this leading part alone, so the cost does
  // not grow with the value.
  std::string_view in = bytes.substr(0, kPreviewSniffBytes);
  if (in.empty()) return "application/octet-stream";
  if (StartsWith(in, "\xFF\xD8\xFF")) return "image/jpeg";
  if (StartsWith(in, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (StartsWith(in, "GIF87a") || StartsWith(in, "GIF89a")) return "image/gif";
  // RIFF is a container, so the format is read at offset 8; requiring 12 bytes makes both
  // four-byte comparisons below complete.
  const bool riff = in.size() >= 12 && StartsWith(in, "RIFF");
  if (riff && in.substr(8, 4) == "WEBP") return "image/webp";
  if (StartsWith(in, "%PDF")) return "application/pdf";
  if (riff && in.substr(8, 4) == "WAVE") return "audio/wav";
  if (StartsWith(in, "OggS")) return "audio/ogg";
  if (StartsWith(in, "fLaC")) return "audio/flac";
  if (StartsWith(in, "ID3") ||
      (in.size() >= 2 && static_cast<unsigned char>(in[0]) == 0xFF && static_cast<unsigned char>(in[1]) >= 0xE0)) {
    return "audio/mpeg";
  }
  std::string markup = unicode::to_lower(unicode::trim_space(in));
  if (markup.starts_with("<!doctype html") || markup.starts_with("<html")) return "text/html";
  // An SVG may open with an XML declaration, so it is searched for anywhere in the leading part
  // and before the "<?xml" test, which would report it as plain XML.
  if (Contains(markup, "<svg")) return "image/svg+xml";
  if (markup.starts_with("<?xml") || markup.starts_with("<root")) return "application/xml";
  std::string_view sniffed = SniffUnknownType(in);
  return std::string(unicode::trim_space(sniffed.substr(0, sniffed.find(';'))));
}

bool isBlockedPreviewMIME(std::string_view type) {
  std::string t = unicode::to_lower(type);
  if (t == "image/svg+xml") return true;
  for (std::string_view p : {"text/html", "text/xml", "application/xml", "application/javascript", "text/javascript"}) {
    // A prefix is enough, so a type with parameters such as "text/html; charset=utf-8" is blocked
    // as well.
    if (t.starts_with(p)) return true;
  }
  return false;
}

Json legacyPreviewBinary(std::string_view bytes) {
  // Text is tried first and is not subject to the media limit; other data above the limit becomes
  // null, and the rest is sent as Base64.
  if (looksLikePreviewText(bytes)) return decodePreviewTextBytes(bytes);
  if (static_cast<std::int64_t>(bytes.size()) > kPreviewMediaLimitBytes) return nullptr;
  return base64_encode(bytes);
}

bool looksLikePreviewText(std::string_view bytes) {
  if (bytes.empty()) return false;
  size_t printable = 0;
  bool allSame = true;
  for (unsigned char b : bytes) {
    // A single zero byte is enough to rule text out, whatever the other bytes are.
    if (b == 0) return false;
    // Bytes from 0xA0 up count as printable, which admits accented letters in single-byte
    // encodings; 0x80 to 0x9F do not.
    if (b == '\t' || b == '\n' || b == '\r' || (b >= 0x20 && b <= 0x7E) || b >= 0xA0) ++printable;
    if (b != static_cast<unsigned char>(bytes[0])) allSame = false;
  }
  // The share must exceed 70 percent: 7 of 10 bytes fail and 8 of 10 pass. A run of one repeated
  // byte is refused as filler, and so is any single byte.
  return static_cast<double>(printable) / static_cast<double>(bytes.size()) > 0.7 && !allSame;
}

std::size_t PreviewCharCount(std::string_view text) {
  std::size_t n = 0;
  // Each step advances by the byte length of the decoded character and adds one to the count, so
  // "é" in UTF-8 moves two bytes but counts once.
  for (size_t i = 0; i < text.size(); ++n) i += unicode::decode_rune(text, i).second;
  return n;
}

}  // namespace cvx::api
