// Text decoding, cleaning and quoting for SQL literals and generated SQL.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding.hpp"

namespace cvx::convert {

inline std::string_view bytes_view(const Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Valid UTF-8 unchanged; anything else read as Windows-1252 (its five undefined bytes become U+FFFD).
std::string decodeTextBytes(std::string_view bytes);
// Valid UTF-8 unchanged; otherwise decodeTextBytes.
std::string decodeStringText(std::string_view text);

// The bytes start with a JPEG, PNG, GIF or PDF signature.
bool hasBinaryMagic(std::string_view bytes);
// Empty, or no NUL and either valid UTF-8 or holding at least one ASCII letter or blank.
bool looksLikeTextOrWindows1252(std::string_view bytes);

// Invalid UTF-8 runs replaced by one U+FFFD each; C0 (but tab, LF, CR), DEL and C1 controls removed.
std::string sanitizeSQLText(std::string_view text);
// RTF reduced to plain text (when the text is an RTF document), then sanitizeSQLText.
std::string cleanSQLText(std::string_view text);
std::string escapeSingleQuotesStr(std::string_view text);
std::string escapeBackslashes(std::string_view text);

// 'text' with RTF reduced to plain text, control characters removed and quotes doubled.
std::string StringToSQL(std::string_view text);
// The same, with backslashes doubled as well (MySQL and MariaDB with backslash escapes on).
std::string StringToSQLMySQL(std::string_view text);

// Plain text of an RTF document; a text that is not RTF comes back unchanged.
std::string StripRTF(std::string_view text);

// The name between the engine's identifier delimiters, the closing delimiter doubled inside.
std::string QuoteIdentifier(std::string_view name, std::string_view engine_type);

}  // namespace cvx::convert
