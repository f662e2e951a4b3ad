// Shape checks for source-catalogue text that reaches a statement: a type must read as one type and a
// default as one expression, so that neither can end its clause and start another.
#include <cctype>

#include "ddl/ddl.hpp"
#include "ddl/detail/internal.hpp"

namespace cvx::ddl {

namespace {

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.'; }

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the quoted literal that opens at s[i] (just past its closing quote; a doubled quote stays
// inside), or npos when it never closes or holds a backslash, which MySQL would read as an escape.
size_t literalEnd(std::string_view s, size_t i) {
  const char q = s[i];
  for (size_t j = i + 1; j < s.size(); j++) {
    if (s[j] == '\\') return std::string_view::npos;
    if (s[j] != q) continue;
    if (j + 1 < s.size() && s[j + 1] == q) {
      j++;
      continue;
    }
    return j + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool IsSingleTypeText(std::string_view type) {
  std::string_view s = trimSpace(type);
  if (s.empty()) return false;
  size_t i = 0;
  std::string lastWord;  // upper case, the word just before a list
  bool sawWord = false, sawArray = false;
  while (i < s.size()) {
    char c = s[i];
    if (isBlank(c)) {
      i++;
      continue;
    }
    if (sawArray) return false;  // "[]" ends the type
    if (isWordChar(c)) {
      size_t j = i;
      while (j < s.size() && isWordChar(s[j])) j++;
      lastWord = upperTrim(s.substr(i, j - i));
      sawWord = true;
      i = j;
      continue;
    }
    if (c == '"') {  // a quoted identifier, such as PostgreSQL's "char"
      size_t end = literalEnd(s, i);
      if (end == std::string_view::npos) return false;
      lastWord.clear();
      sawWord = true;
      i = end;
      continue;
    }
    if (c == '[') {
      if (!sawWord || i + 1 >= s.size() || s[i + 1] != ']') return false;
      sawArray = true;
      i += 2;
      continue;
    }
    if (c != '(' || !sawWord) return false;
    // One parenthesised list, not nested: numbers, words or "*", separated by commas; quoted literals
    // only in the value list of ENUM or SET.
    const bool literals = lastWord == "ENUM" || lastWord == "SET";
    lastWord.clear();
    i++;
    bool expectItem = true;
    while (true) {
      while (i < s.size() && isBlank(s[i])) i++;
      if (i >= s.size()) return false;
      char d = s[i];
      if (expectItem) {
        if (d == '\'' && literals) {
          size_t end = literalEnd(s, i);
          if (end == std::string_view::npos) return false;
          i = end;
        } else if (d == '*') {
          i++;
        } else if (d == '+' || d == '-' || isWordChar(d)) {
          size_t j = i + 1;
          while (j < s.size() && isWordChar(s[j])) j++;
          if ((d == '+' || d == '-') && j == i + 1) return false;
          i = j;
        } else {
          return false;
        }
        expectItem = false;
        continue;
      }
      if (d == ',') {
        expectItem = true;
        i++;
        continue;
      }
      if (d == ')') {
        i++;
        break;
      }
      return false;
    }
  }
  return true;
}

bool IsSingleDefaultExpression(std::string_view text) {
  std::string_view s = text;
  std::string open;  // the unclosed "(" and "[" in order
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    switch (c) {
      case '\'':
      case '"':
      case '`': {
        size_t end = literalEnd(s, i);
        if (end == std::string_view::npos) return false;
        i = end - 1;
        break;
      }
      case '\\':
      case ';':
      case '#': return false;
      case '-':
        if (i + 1 < s.size() && s[i + 1] == '-') return false;
        break;
      case '/':
        if (i + 1 < s.size() && s[i + 1] == '*') return false;
        break;
      case '(':
      case '[': open += c; break;
      case ')':
      case ']':
        if (open.empty() || open.back() != (c == ')' ? '(' : '[')) return false;
        open.pop_back();
        break;
      case ',':
        if (open.empty()) return false;
        break;
      default: break;
    }
  }
  return open.empty();
}

}  // namespace cvx::ddl
