// Text conversions of the stand-in driver: UTF-8, UTF-16 and Windows-1252.
#include "standin.hpp"

#include <cstring>

namespace standin {
namespace {

// Windows-1252 bytes 0x80..0x9F; the five unassigned positions map to the code point of the same value.
constexpr char32_t cp1252_high[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp) {
  // The cast matters because plain char may be signed: a byte such as 0xE2 would otherwise turn
  // negative and fail the range tests. The caller must pass an i below s.size(), since this read
  // is unchecked.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t n;
  // Smallest code point that needs n bytes. It exposes overlong forms: C0 80 decodes to 0, which
  // is below 0x80, so it is refused.
  char32_t min;
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    cp = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    cp = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    cp = b & 0x07;
    min = 0x10000;
  } else return 0;
  // A sequence cut off by the end of the input is refused here, before the loop reads its
  // continuation bytes.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Does no checking of its own, so callers must keep surrogates and values above 0x10FFFF out.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

char32_t cp1252_to_cp(unsigned char b) { return (b >= 0x80 && b <= 0x9F) ? cp1252_high[b - 0x80] : b; }

}  // namespace

bool valid_utf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      // An invalid byte becomes one U+FFFD and the scan moves on by a single byte, so decoding
      // picks up again at the next good sequence.
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600 here; its top ten bits (0x3D) and low ten (0x200) give the pair D83D
      // DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // Joins a high surrogate with the low one after it; a surrogate without its partner falls to
    // the next branch and becomes U+FFFD.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = 0xFFFD;
    }
    append_utf8(out, u);
  }
  return out;
}

// The choice is made for the whole value: one invalid byte makes every byte count as Windows-1252.
// A lone E9 comes out as C3 A9.
std::string cell_text_to_utf8(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) append_utf8(out, cp1252_to_cp(b));
  return out;
}

std::string utf8_to_cp1252(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decode_utf8(s, i, cp);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }  // already a single byte of some 8-bit text
    i += n;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      out += static_cast<char>(cp);
      continue;
    }
    // Code points missing from the table become '?', while U+20AC is found at k = 0 and gives
    // 0x80.
    char mapped = '?';
    for (int k = 0; k < 32; ++k) {
      if (cp1252_high[k] == cp) {
        mapped = static_cast<char>(0x80 + k);
        break;
      }
    }
    out += mapped;
  }
  return out;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  // strchr also matches the string's terminator, so zero bytes at either end are trimmed along
  // with the white space.
  size_t b = 0, e = s.size();
  while (b < e && std::strchr(" \t\r\n\f\v", s[b])) ++b;
  while (e > b && std::strchr(" \t\r\n\f\v", s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Case is ignored for ASCII letters only, and an empty needle is found in every string.
bool icontains(std::string_view hay, std::string_view needle) {
  return lower_ascii(hay).find(lower_ascii(needle)) != std::string::npos;
}

// len counts UTF-16 units, not bytes. A null pointer, a zero length or a negative length other
// than SQL_NTS gives an empty string.
std::string wide_arg(const SQLWCHAR* s, SQLINTEGER len) {
  if (!s) return {};
  size_t n = 0;
  if (len == SQL_NTS) {
    while (s[n]) ++n;
  } else if (len > 0) {
    n = static_cast<size_t>(len);
  }
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

// Follows the same length rules as wide_arg, but copies the bytes without converting them.
std::string narrow_arg(const SQLCHAR* s, SQLINTEGER len) {
  if (!s) return {};
  if (len == SQL_NTS) return std::string(reinterpret_cast<const char*>(s));
  if (len <= 0) return {};
  return std::string(reinterpret_cast<const char*>(s), static_cast<size_t>(len));
}

}  // namespace standin
