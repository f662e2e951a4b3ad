/*
 * Walks UTF-8 text one code point at a time on top of utf8proc's decoder and tables. decode_rune
 * is the base step: validation, case mapping, fold comparison and trimming loop over it and
 * advance by the length it returns, which is at least 1 even for a bad byte, so their loops end.
 * Rebuilt text goes through append_utf8 unless its bytes are known to be good already. Nothing is
 * kept between calls, and the tables are constant.
 */
#include "base/unicode.hpp"

#include <utf8proc.h>

#include <cstdlib>

namespace cvx::unicode {

// i may equal s.size(), which gives {-1, 1}, but must not exceed it, since the size subtraction
// below would wrap round.
std::pair<std::int32_t, size_t> decode_rune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  // Surrogates are not scalar values, though some utf8proc versions decode them.
  if (cp >= 0xD800 && cp <= 0xDFFF) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

void append_utf8(std::string& out, char32_t cp) {
  // Substituting before encoding keeps the result within the four bytes of buf.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    auto [cp, n] = decode_rune(s, i);
    if (cp < 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    auto [cp, n] = decode_rune(s, i);
    // A sequence cut short counts byte by byte: E2 82 at the end of s gives two U+FFFD, six bytes
    // for two, so out can outgrow its reservation.
    if (cp < 0) append_utf8(out, kReplacement);
    else out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

namespace {
utf8proc_category_t cat(char32_t cp) { return utf8proc_category(static_cast<utf8proc_int32_t>(cp)); }
}  // namespace

bool is_letter(char32_t cp) {
  auto c = cat(cp);
  // The range tests here and in is_number, is_mark and is_print rely on utf8proc numbering the
  // subcategories of a class consecutively, LU to LO for letters.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}
bool is_digit(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_ND; }
bool is_number(char32_t cp) {
  auto c = cat(cp);
  return c >= UTF8PROC_CATEGORY_ND && c <= UTF8PROC_CATEGORY_NO;
}
bool is_control(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_CC; }
bool is_format(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_CF; }
bool is_mark(char32_t cp) {
  auto c = cat(cp);
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}
bool is_space(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0: return true;
    default:
      // Below U+0100 the list above is the whole answer. U+0085 has to be listed because its
      // category is Cc, which the test below would not accept.
      if (cp < 0x100) return false;
      auto c = cat(cp);
      return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
  }
}
bool is_print(char32_t cp) {
  if (cp == ' ') return true;
  auto c = cat(cp);
  // Letters, marks, numbers, punctuation, symbols and the ASCII space.
  return (c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_SO);
}
bool is_upper(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_LU; }
bool is_lower(char32_t cp) { return cat(cp) == UTF8PROC_CATEGORY_LL; }

char32_t to_upper(char32_t cp) {
  // utf8proc maps ß to ẞ; ß has no one-to-one upper-case form, so it stays as it is.
  if (cp == 0x00DF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}
char32_t to_lower(char32_t cp) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))); }

namespace {
// Applies f to each code point. f must map ASCII to ASCII, because that branch narrows the result
// to one byte. An invalid byte becomes U+FFFD without passing through f. The length may change:
// the three-byte U+212A lowers to the one-byte k.
template <class F>
std::string map_runes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(f(c));
      ++i;
      continue;
    }
    auto [cp, n] = decode_rune(s, i);
    append_utf8(out, cp < 0 ? kReplacement : f(static_cast<char32_t>(cp)));
    i += n;
  }
  return out;
}
}  // namespace

std::string to_upper(std::string_view s) {
  return map_runes(s, [](char32_t c) { return to_upper(c); });
}
std::string to_lower(std::string_view s) {
  return map_runes(s, [](char32_t c) { return to_lower(c); });
}

// Repeated calls go round a closed ring: K (004B) gives k (006B), then U+212A, then K again.
// U+0130 and U+0131 map to themselves; otherwise the fallback below would lead them to i and I,
// whose own ring does not lead back.
char32_t simple_fold(char32_t cp) {
  // Orbits of more than two members, then the simple upper/lower pair.
  static const std::pair<char32_t, char32_t> orbit[] = {
      {0x004B, 0x006B}, {0x0053, 0x0073}, {0x006B, 0x212A}, {0x0073, 0x017F}, {0x00B5, 0x039C}, {0x00C5, 0x00E5},
      {0x00DF, 0x1E9E}, {0x00E5, 0x212B}, {0x0130, 0x0130}, {0x0131, 0x0131}, {0x017F, 0x0053}, {0x01C4, 0x01C5},
      {0x01C5, 0x01C6}, {0x01C6, 0x01C4}, {0x01C7, 0x01C8}, {0x01C8, 0x01C9}, {0x01C9, 0x01C7}, {0x01CA, 0x01CB},
      {0x01CB, 0x01CC}, {0x01CC, 0x01CA}, {0x01F1, 0x01F2}, {0x01F2, 0x01F3}, {0x01F3, 0x01F1}, {0x0345, 0x0399},
      {0x0392, 0x03B2}, {0x0395, 0x03B5}, {0x0398, 0x03B8}, {0x0399, 0x03B9}, {0x039A, 0x03BA}, {0x039C, 0x03BC},
      {0x03A0, 0x03C0}, {0x03A1, 0x03C1}, {0x03A3, 0x03C2}, {0x03A6, 0x03C6}, {0x03A9, 0x03C9}, {0x03B2, 0x03D0},
      {0x03B5, 0x03F5}, {0x03B8, 0x03D1}, {0x03B9, 0x1FBE}, {0x03BA, 0x03F0}, {0x03BC, 0x00B5}, {0x03C0, 0x03D6},
      {0x03C1, 0x03F1}, {0x03C2, 0x03C3}, {0x03C3, 0x03A3}, {0x03C6, 0x03D5}, {0x03C9, 0x2126}, {0x03D0, 0x0392},
      {0x03D1, 0x03F4}, {0x03D5, 0x03A6}, {0x03D6, 0x03A0}, {0x03F0, 0x039A}, {0x03F1, 0x03A1}, {0x03F4, 0x0398},
      {0x03F5, 0x0395}, {0x1E60, 0x1E61}, {0x1E61, 0x1E9B}, {0x1E9B, 0x1E60}, {0x1E9E, 0x00DF}, {0x1FBE, 0x0345},
      {0x2126, 0x03A9}, {0x212A, 0x004B}, {0x212B, 0x00C5},
  };
  for (const auto& [from, to] : orbit)
    if (from == cp) return to;
  // For a plain pair one of the two mappings moves: A goes to a, and a, already lower case, goes
  // back to A. A caseless code point returns itself.
  char32_t l = to_lower(cp);
  if (l != cp) return l;
  return to_upper(cp);
}

bool equal_fold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = decode_rune(a, i);
    auto [rb, nb] = decode_rune(b, j);
    i += na;
    j += nb;
    // Invalid bytes compare as U+FFFD, so they equal one another and a real U+FFFD.
    char32_t x = ra < 0 ? kReplacement : static_cast<char32_t>(ra);
    char32_t y = rb < 0 ? kReplacement : static_cast<char32_t>(rb);
    if (x == y) continue;
    // With x the smaller, the walk climbs x's ring until it reaches or passes y, or wraps back to
    // x. For K and U+212A it steps to 006B, still below y, then to 212A, a match.
    if (y < x) std::swap(x, y);
    char32_t r = simple_fold(x);
    while (r != x && r < y) r = simple_fold(r);
    if (r == y) continue;
    return false;
  }
  // Both must be used up, but their byte lengths may differ, as k and U+212A do.
  return i == a.size() && j == b.size();
}

std::string nfd(std::string_view s) {
  // utf8proc_map fails on malformed input, so the bytes are repaired first.
  std::string valid = to_valid_utf8(s);
  utf8proc_uint8_t* out = nullptr;
  auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()), static_cast<utf8proc_ssize_t>(valid.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
  // On failure the repaired text comes back undecomposed.
  if (n < 0 || !out) return valid;
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  // utf8proc_map allocates its result with malloc and leaves it to the caller to free.
  std::free(out);
  return result;
}

std::string_view trim_space(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decode_rune(s, start);
    if (cp < 0 || !is_space(static_cast<char32_t>(cp))) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    auto [cp, n] = decode_rune(s, k);
    // The decoded rune must end exactly at end. For a space followed by a stray 0x80, the step
    // back lands on the space, whose length 1 stops short of end; without this test both bytes
    // would be trimmed.
    if (cp < 0 || k + n != end || !is_space(static_cast<char32_t>(cp))) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string cp1252_to_utf8(std::string_view s) {
  static const char16_t high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (unsigned char c : s) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0xA0) append_utf8(out, high[c - 0x80]);
    else append_utf8(out, c);
  }
  return out;
}

}  // namespace cvx::unicode
