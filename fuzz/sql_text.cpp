// The SQL literal and identifier writers: whatever the text, the result is one token of its kind.
#include "convert/text.hpp"
#include "target.hpp"

namespace {

// open, then a body where the closing character (and the backslash when escaped) only comes doubled, then close.
bool oneToken(std::string_view s, char open, char close, bool backslashes) {
  if (s.size() < 2 || s.front() != open || s.back() != close) return false;
  std::string_view body = s.substr(1, s.size() - 2);
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == close || (backslashes && body[i] == '\\')) {
      if (i + 1 >= body.size() || body[i + 1] != body[i]) return false;
      ++i;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx;
  std::string_view input = fuzz::text(data, size);
  fuzz::require(oneToken(convert::StringToSQL(input), '\'', '\'', false));
  fuzz::require(oneToken(convert::StringToSQLMySQL(input), '\'', '\'', true));
  fuzz::require(oneToken(convert::QuoteIdentifier(input, "postgresql"), '"', '"', false));
  fuzz::require(oneToken(convert::QuoteIdentifier(input, "mysql"), '`', '`', false));
  fuzz::require(oneToken(convert::QuoteIdentifier(input, "sqlserver"), '[', ']', false));
  (void)convert::decodeTextBytes(input);
  (void)convert::StripRTF(input);
  return 0;
}
