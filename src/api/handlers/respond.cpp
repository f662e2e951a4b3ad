/*
 * Turns values and errors into HTTP answers and does the scanning that the body decoders rely on.
 * The error builders end in writeJSON, which replaces non-finite floats when it finds some and
 * leaves the header and line feed to jsonAnswer. For reading, ValueEnd marks where a value stops
 * so that the decoder templates can parse that slice alone; in the stricter modes OnlyBlanks or
 * StrictRest then judges what follows.
 */
#include "api/handlers/respond.hpp"

#include <charconv>
#include <cmath>

#include "base/format.hpp"
#include "base/unicode.hpp"
#include "domain/errors.hpp"

namespace cvx::api {
namespace {

// Stops at the first hit, so writeJSON makes its deep copy only when a float really has to be
// replaced.
bool holdsNonFinite(const json::Json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured()) {
    for (const auto& e : j) {
      if (holdsNonFinite(e)) return true;
    }
  }
  return false;
}

// JSON has no NaN or infinity: such a float becomes the text of its kind.
void replaceNonFinite(json::Json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::isnan(d)) j = "NaN";
    else if (std::isinf(d)) j = d > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (j.is_structured()) {
    for (auto& e : j) replaceNonFinite(e);
  }
}

http::Response jsonAnswer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
  r.body += '\n';
  return r;
}

}  // namespace

http::Response writeJSON(int status, const json::Json& value) {
  if (!holdsNonFinite(value)) return jsonAnswer(status, json::dump(value));
  json::Json copy = value;
  replaceNonFinite(copy);
  return jsonAnswer(status, json::dump(copy));
}

http::Response writeError(int status, std::string_view error, std::string_view code) {
  json::Json body = json::Json::object();
  if (!code.empty()) body["code"] = code;
  body["error"] = error;
  return writeJSON(status, body);
}

// With the lead "invalid JSON body", the error text json: field "hash": expected a list becomes
// invalid JSON body: field "hash": expected a list. Repeated "json: " prefixes all go.
std::string withDecodeDetail(std::string_view lead, const Error& decodeError) {
  std::string what = decodeError.text();
  while (what.starts_with("json: ")) what.erase(0, 6);
  // The JSON reader's own exception tag says nothing to the caller.
  if (auto tag = what.find("[json.exception."); tag != std::string::npos) {
    // The + 2 takes the closing bracket and its space: "[json.exception.parse_error.101] parse
    // error" leaves "parse error". An unclosed tag stays.
    if (auto end = what.find("] ", tag); end != std::string::npos) what.erase(tag, end + 2 - tag);
  }
  if (what.empty()) return std::string(lead);
  return std::string(lead) + ": " + what;
}

http::Response writeInvalidBody(const Error& decodeError, std::string_view lead) {
  return writeError(400, withDecodeDetail(lead, decodeError));
}

http::Response writeStableError(int status, std::string_view error, std::string_view code) {
  json::Json body = json::Json::object();
  body["error"] = error;
  body["code"] = code;
  return writeJSON(status, body);
}

// Takes code before error, the reverse of writeStableError. All are string views, so swapping one
// function for the other without swapping the arguments still compiles and exchanges the two
// texts.
http::Response writePreviewError(int status, std::string_view code, std::string_view error) {
  json::Json body = json::Json::object();
  body["code"] = code;
  body["error"] = error;
  return writeJSON(status, body);
}

http::Response writeCodeMessage(int status, std::string_view code, std::string_view message) {
  json::Json body = json::Json::object();
  body["code"] = code;
  body["message"] = message;
  return writeJSON(status, body);
}

const Error& ErrConnectionValidationUnavailable() {
  static const Error e("connection validation repository unavailable");
  return e;
}

std::optional<http::Response> writeNameTaken(const Error& err) {
  const auto* taken = as<domain::NameTakenError>(err);
  if (taken == nullptr) return std::nullopt;
  return writeStableError(409, taken->UserMessage(), "NAME_ALREADY_USED");
}

http::Response writeConnectionPairError(const Error& err) {
  if (is(err, ErrConnectionValidationUnavailable()))
    return writeCodeMessage(500, "TARGET_VALIDATION_UNAVAILABLE", "target validation is unavailable");
  if (is(err, domain::ErrTargetSGBDUnsupported())) return writeCodeMessage(422, "TARGET_SGBD_UNSUPPORTED", err.text());
  return writeError(400, err.text());
}

// The test rests on wording: ReplayJob and DryRunTransfer choose between 404 and 500 by it, so
// rewording a lookup error can change the status.
bool isNotFound(const Error& err) { return err.text().find("not found") != std::string::npos; }

Error errRequired(std::string_view field) { return Error(sprintf("%s is required", field)); }

int queryParamInt(const http::Request& r, std::string_view name, int def) {
  std::string v = r.QueryValue(name);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return def;
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be a number in int's range: with def 50, "20" and "+20" give 20, while
  // "12x", "0", "-3" and "99999999999" give 50.
  if (ec != std::errc{} || end != digits.data() + digits.size() || n <= 0) return def;
  return n;
}

std::pair<Context, CancelFunc> DetachedContext(Duration limit) { return with_timeout(Context::background(), limit); }

Result<std::string_view> readBoundedConfiguration(std::string_view body) {
  constexpr std::size_t kLimit = 33554432;  // 32 MiB
  if (body.size() > kLimit) return fail("configuration payload is too large");
  if (!unicode::valid_utf8(body)) return fail("configuration payload contains invalid UTF-8");
  return body;
}

namespace detail {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The index just after the string whose opening quote is at i, or text's size when it is not closed.
std::size_t stringEnd(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    // Skips the escaped byte, so the middle quote of "a\"b" does not close the string. A backslash
    // at the very end pushes i past the size and the loop ends.
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return text.size();
}

}  // namespace

bool OnlyBlanks(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i) {
    if (!isBlank(text[i])) return false;
  }
  return true;
}

// In ` {"a":"}"} 7` a scan from 0 returns 10, as the brace inside the string is jumped over; a
// scan from 10 returns 12.
std::size_t ValueEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && isBlank(text[i])) ++i;
  if (i == text.size()) return std::string_view::npos;
  char c = text[i];
  if (c == '"') return stringEnd(text, i);
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, so a mismatched pair such as {] also ends the slice;
    // the parser that gets the slice rejects it.
    int depth = 0;
    while (i < text.size()) {
      char d = text[i];
      if (d == '"') {
        i = stringEnd(text, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  auto partOf = [&](char d) {
    if (c == '-' || (c >= '0' && c <= '9'))
      return (d >= '0' && d <= '9') || d == '-' || d == '+' || d == '.' || d == 'e' || d == 'E';
    return (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z');
  };
  // A byte that starts no value, such as a comma, becomes a slice of its own for the parser to
  // refuse.
  if (!partOf(c)) return i + 1;
  while (i < text.size() && partOf(text[i])) ++i;
  return i;
}

void NumbersToFloat(json::Json& j) {
  if (json::is_number_text(j)) {
    // A text that does not fit a double, such as 1e999, makes FloatOf fail and is left as text.
    auto v = FloatOf(j);
    if (v) j = *v;
    return;
  }
  if (j.is_structured()) {
    for (auto& e : j) NumbersToFloat(e);
  }
}

Result<double> FloatOf(const json::Json& j) {
  if (j.is_number()) return j.get<double>();
  std::string_view text = json::number_text_of(j);
  if (text.empty()) return fail("not a number");
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return fail("not a number");
  return v;
}

// After the first value of `{} 7`, end is 2 and the slice " 7" parses, which means a second value;
// in `{} x` the parser's error is returned instead. The record is already filled by then, so a
// caller must check the result before using it.
Result<void> StrictRest(std::string_view body, std::size_t end) {
  std::size_t next = ValueEnd(body, end);
  if (next == std::string_view::npos) return {};
  auto second = json::parse_exact(body.substr(end, next - end));
  if (!second) return fail(second.error());
  return fail("multiple JSON values are not supported");
}

}  // namespace detail

}  // namespace cvx::api
