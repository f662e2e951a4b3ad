// Unicode helpers over utf8proc: decoding, classes, NFD, simple case mapping and folding, trimming,
// and the Windows-1252 table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cvx::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// The code point at s[i] and its byte length; {-1, 1} for an invalid byte.
std::pair<std::int32_t, size_t> decode_rune(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);

bool valid_utf8(std::string_view s);
// s with every invalid byte sequence replaced by U+FFFD, one per invalid byte.
std::string to_valid_utf8(std::string_view s);

bool is_letter(char32_t cp);   // categories L*
bool is_digit(char32_t cp);    // Nd
bool is_number(char32_t cp);   // N*
bool is_control(char32_t cp);  // Cc
bool is_format(char32_t cp);   // Cf
bool is_mark(char32_t cp);     // M*
bool is_space(char32_t cp);    // \t \n \v \f \r, space, U+0085, U+00A0; above Latin-1, categories Zs Zl Zp
bool is_print(char32_t cp);    // letters, marks, numbers, punctuation, symbols and the ASCII space
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);

// Simple one-to-one mappings: a letter whose upper case takes several letters (ß, ﬀ) is unchanged.
char32_t to_upper(char32_t cp);
char32_t to_lower(char32_t cp);
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
// The next code point in cp's orbit under simple case folding (the smallest greater one, wrapping round).
char32_t simple_fold(char32_t cp);
// Equal under simple case folding, code point by code point.
bool equal_fold(std::string_view a, std::string_view b);

// Canonical decomposition (NFD); invalid bytes are replaced first.
std::string nfd(std::string_view s);

// s without leading and trailing white space (is_space).
std::string_view trim_space(std::string_view s);

// Windows-1252 bytes as UTF-8 (undefined bytes 0x81 0x8D 0x8F 0x90 0x9D map to the C1 controls).
std::string cp1252_to_utf8(std::string_view s);

}  // namespace cvx::unicode
