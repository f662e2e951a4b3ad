/*
 * Decides which parts of a log record, a panic message or a stack text may go into a report.
 * shouldSkip rules out whole records; for the others buildTelemetryMessage reduces the message and
 * recordContext keeps the attributes whose key is listed and whose value passes that key's own
 * check. The text checks share one set of compiled patterns, and a single hit blanks the whole
 * text instead of masking the matching part. fingerprint reads the raw message and error values
 * but yields only a shortened hash, so records whose messages were blanked alike can still be told
 * apart.
 */
#include "telemetry/filter.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"

namespace cvx::telemetry {

namespace {

using logging::Attr;
using logging::Value;
using Kind = logging::Value::Kind;

// Every pattern is compiled once, on first use.
struct Patterns {
  RE2 email{R"([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})"};
  RE2 url{R"((?i)[a-z][a-z0-9+.-]*://[^\s]+)"};
  // A statement verb counts only with a second SQL word at most 80 characters later, line breaks
  // included. "update failed" stays, while "select item from list" is caught even when it is
  // prose.
  RE2 sql{R"((?i)\b((select|insert|update|delete|merge)\b[\s\S]{0,80}\b(from|into|set|where|values|table)\b|)"
          R"((drop|alter|create|truncate)\b[\s\S]{0,80}\b(table|index|view|schema|database|procedure)\b|)"
          R"(\binsert\s+into\b|\bdelete\s+from\b))"};
  // The "=" or ":" is required: "token expired" passes, "token: abc" does not.
  RE2 credential{R"((?i)\b(password|passwd|pwd|secret|token|api[_-]?key|authorization)\s*[=:])"};
  RE2 bearer{R"((?i)\bbearer\s+[A-Za-z0-9\-._~+/]+=*)"};
  RE2 vendorKey{R"((?i)\bsk-[A-Za-z0-9_-]{8,}\b)"};
  RE2 homeFolder{R"((?i)(/Users/|/home/|/var/folders/))"};
  RE2 drivePath{R"([A-Za-z]:\\)"};
  // At least two segments are needed, after the start of the text, white space, a quote or "=", so
  // "and/or" is no path. Group 1 is the path without that leading character;
  // hasSensitiveFilesystemPath depends on it.
  RE2 absolutePath{R"((?:^|[\s"'=])(/[A-Za-z0-9._-]+(?:/[A-Za-z0-9._-]+)+))"};
  RE2 routeChars{R"(^[A-Za-z0-9_:./-]+$)"};
  RE2 idLike{R"(^(\d+|[0-9A-Fa-f-]{8,})$)"};
  RE2 opaqueToken{R"(^[A-Za-z0-9][A-Za-z0-9_.-]{0,63}$)"};

  // What a message or a token may not hold besides the rules above.
  RE2 quoted{R"(("[^"]*"|`[^`]*`|«[^»]*»|(^|[^\pL\pN])'[^']*'($|[^\pL\pN])|=\())"};
  RE2 ipv4{R"((^|[^0-9.])\d{1,3}(\.\d{1,3}){3}($|[^0-9]))"};
  // Either eight full groups or a form with "::". The characters around it may not be word
  // characters or colons, so "std::sort" is not taken for an address, though "a::b" is.
  RE2 ipv6{
      R"((?i)(^|[^\w:])(([0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|([0-9a-f]{1,4}(:[0-9a-f]{1,4})*)?::([0-9a-f]{1,4}(:[0-9a-f]{1,4})*)?)($|[^\w:]))"};
  // Any dotted name ending in two or more letters counts, which includes file names such as
  // "orders.csv"; "1.2.3" does not, since its last part is a digit.
  RE2 hostName{R"((?i)\b[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)*\.[a-z]{2,}\b)"};
  RE2 hostPort{R"(\b[A-Za-z][A-Za-z0-9.-]*:\d{1,5}\b)"};
  RE2 longNumber{R"(\d{4,})"};
  // hostName needs a dot, so the bare word has its own rule, anchored to the entire text.
  RE2 singleHost{R"((?i)^localhost$)"};
};

// Initialisation of a function-local static is thread-safe, and const RE2 objects may be matched
// from several threads at once, so callers need no lock.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The pattern may match anywhere in the text unless it carries its own anchors.
bool found(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

// A value's plain text form.
std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Text: return v.text();
    case Kind::Int: return std::to_string(v.int_value());
    case Kind::Uint: return std::to_string(v.uint_value());
    case Kind::Float: return format_float(v.float_value());
    case Kind::Bool: return v.bool_value() ? "true" : "false";
    case Kind::Duration: return format_duration(v.duration());
    case Kind::Time: return format_rfc3339(v.time());
    case Kind::Error: return v.error().text();
    // A JSON string is taken without its quotes, so it gives the same text, and thus the same
    // fingerprint, as a plain text value.
    case Kind::Any: return v.any().is_string() ? v.any().get<std::string>() : json::dump(v.any());
  }
  return "";
}

// Searches depth first through objects and arrays. The marker must be the boolean true: false or
// the text "true" does not count, and the search goes on.
bool jsonHasSkipMarker(const json::Json& j) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) {
      if ((k == "local_only" || k == "skip_telemetry") && v.is_boolean() && v.get<bool>()) return true;
      if (jsonHasSkipMarker(v)) return true;
    }
  } else if (j.is_array()) {
    for (const auto& v : j)
      if (jsonHasSkipMarker(v)) return true;
  }
  return false;
}

// A decimal integer with an optional sign, fitting in 64 bits.
std::optional<std::int64_t> readInt(std::string_view s) {
  std::string_view digits = s.starts_with('+') || s.starts_with('-') ? s.substr(1) : s;
  // Checking the digits separately refuses "+-5", which from_chars would accept as -5 once the
  // plus sign is gone.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t v = 0;
  // from_chars takes a leading minus but no plus, hence the plus is removed first. A number beyond
  // 64 bits sets ec and is refused.
  std::string_view num = s.starts_with('+') ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

bool readsAsHostOrAddress(std::string_view text) {
  const Patterns& p = patterns();
  return found(p.ipv4, text) || found(p.ipv6, text) || found(p.hostName, text) || found(p.hostPort, text) ||
         found(p.singleHost, text);
}

}  // namespace

bool isTelemetrySkipMarker(const Attr& attr) {
  return (attr.key == "local_only" || attr.key == "skip_telemetry") && attr.value.kind() == Kind::Bool &&
         attr.value.bool_value();
}

bool containsTelemetrySkipMarker(const std::vector<Attr>& attrs) {
  for (const Attr& a : attrs) {
    if (isTelemetrySkipMarker(a)) return true;
    if (a.value.kind() == Kind::Any && jsonHasSkipMarker(a.value.any())) return true;
  }
  return false;
}

// A marker among the handler's attributes silences each record passed with them, whatever the
// record itself holds.
bool shouldSkip(const logging::Record& record, const std::vector<Attr>& handler_attrs) {
  if (record.message == "panic recovered" || record.message.starts_with("telemetry:")) return true;
  return containsTelemetrySkipMarker(handler_attrs) || containsTelemetrySkipMarker(record.attrs);
}

// The record's attributes come second so that, for a key present in both, the record's accepted
// value replaces the handler's.
EventContext recordContext(const std::vector<Attr>& handler_attrs, const logging::Record& record) {
  EventContext context;
  for (const Attr& a : handler_attrs) addTelemetryContextAttr(context, a);
  for (const Attr& a : record.attrs) addTelemetryContextAttr(context, a);
  return context;
}

// Keys are compared exactly, and an unlisted key is dropped without notice. The stored type
// depends on the key, not on the input: job_id given as the integer 42 is stored as the text "42",
// http_status given as the text "404" as the integer 404.
void addTelemetryContextAttr(EventContext& context, const Attr& attr) {
  static constexpr std::array<std::string_view, 5> tokenKeys = {"op", "stage", "job_id", "component", "error_code"};
  static constexpr std::array<std::string_view, 7> enumKeys = {"code",   "kind",   "mode",  "policy",
                                                               "result", "engine", "method"};
  const std::string& key = attr.key;
  const Value& v = attr.value;
  // A rejected value leaves an earlier accepted one in place. Members of a JSON object value are never
  // sent; an error value never leaves the machine either (its text shapes the fingerprint instead).
  if (std::find(tokenKeys.begin(), tokenKeys.end(), key) != tokenKeys.end()) {
    if (auto token = attrAsSafeOpaqueToken(v)) context[key] = *token;
  } else if (std::find(enumKeys.begin(), enumKeys.end(), key) != enumKeys.end()) {
    if (v.kind() == Kind::Text && isTelemetryEnumValue(key, v.text())) context[key] = v.text();
  } else if (key == "route") {
    if (v.kind() == Kind::Text && isSafeRoute(v.text())) context[key] = v.text();
  } else if (key == "http_status") {
    if (auto status = attrAsHTTPStatus(v)) context[key] = *status;
  }
}

std::string collapseSpace(std::string_view text) {
  std::string out;
  bool pending = false;
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = unicode::decode_rune(text, i);
    if (cp >= 0 && unicode::is_space(static_cast<char32_t>(cp))) {
      pending = true;
    } else {
      // A space is written only once another visible character follows and something precedes it,
      // which trims both ends: "  a \n b " becomes "a b".
      if (pending && !out.empty()) out += ' ';
      pending = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// An empty result means that nothing may be sent; buildTelemetryMessage and sanitizePanicMessage
// then fall back to their fixed labels.
std::string sanitizeTelemetryMessage(std::string_view message) {
  // The checks run on the text exactly as it leaves: collapsed and cut first.
  std::string t = cut(collapseSpace(message), 160);
  if (t.empty() || containsSensitiveTelemetryText(t) || containsIdentifyingText(t)) return "";
  return t;
}

// A blanked message still gives a usable report: at Error level "disk slow" becomes
// "application_error: disk slow", while a text holding an e-mail address leaves just
// "application_error".
std::string buildTelemetryMessage(logging::Level level, std::string_view message) {
  std::string out = level < logging::Level::Error ? "application_warning" : "application_error";
  if (std::string text = sanitizeTelemetryMessage(message); !text.empty()) out += ": " + text;
  return out;
}

std::string sanitizePanicMessage(std::string_view message) {
  // The prefix is taken off before filtering and put back after, so it is neither doubled nor
  // counted in the 160 bytes.
  std::string_view rest = message.starts_with("panic: ") ? message.substr(7) : message;
  std::string text = sanitizeTelemetryMessage(rest);
  return text.empty() ? "panic" : "panic: " + text;
}

std::string sanitizeStack(std::string_view stack) {
  std::string out;
  while (!stack.empty()) {
    size_t nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view{} : stack.substr(nl + 1);
    // A leading tab marks a location line: "\t/srv/app/main.cpp:12" becomes "\tmain.cpp:12". Other
    // lines are copied unchanged.
    if (line.starts_with('\t')) {
      size_t sep = line.find_last_of("/\\");
      if (sep != std::string_view::npos) line = line.substr(sep + 1);
      out += '\t';
      // Without a folder separator the line still has its own tab, which must go because one was
      // just written.
      out += line.starts_with('\t') ? line.substr(1) : line;
    } else {
      out += line;
    }
    if (nl != std::string_view::npos) out += '\n';
  }
  return out;
}

// Other kinds, such as numbers and booleans, give an empty text. The sensitive patterns apply here
// but not containsIdentifyingText, so a quoted name or a long number may remain.
std::string scrubErrorValue(const Value& v) {
  std::string text;
  switch (v.kind()) {
    case Kind::Text: text = v.text(); break;
    case Kind::Error: text = v.error().text(); break;
    case Kind::Any: text = valueText(v); break;
    default: return "";
  }
  std::string t = cut(collapseSpace(text), 120);
  if (t.empty() || containsSensitiveTelemetryText(t)) return "";
  return t;
}

bool containsSensitiveTelemetryText(std::string_view text) {
  if (text.empty()) return false;
  const Patterns& p = patterns();
  return found(p.email, text) || found(p.url, text) || found(p.credential, text) || found(p.bearer, text) ||
         found(p.vendorKey, text) || found(p.homeFolder, text) || found(p.drivePath, text) ||
         text.find("\\\\") != std::string_view::npos || found(p.sql, text) || hasSensitiveFilesystemPath(text);
}

bool containsIdentifyingText(std::string_view text) {
  const Patterns& p = patterns();
  // Any "@" is enough here, which also covers "user@host", where the e-mail pattern wants a dotted
  // domain.
  return text.find('@') != std::string_view::npos || found(p.quoted, text) || found(p.longNumber, text) ||
         readsAsHostOrAddress(text);
}

bool hasSensitiveFilesystemPath(std::string_view text) {
  // These needles are looked for in a lower-case copy and anywhere in the text, so they also count
  // inside a path under /api/.
  const std::string lower = ascii_lower(text);
  for (std::string_view needle : {".fic", ".fcm", "/tmp/", "/etc/"})
    if (lower.find(needle) != std::string::npos) return true;
  const RE2& re = patterns().absolutePath;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  // The search resumes in the full text at pos, not in a substring, so "^" cannot match in the
  // middle. In "GET /api/jobs read /srv/data" the first path is exempt and the second makes the
  // result true.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    std::string_view path(groups[1].data(), groups[1].size());
    if (!path.starts_with("/api/") && path != "/api") return true;
    size_t end = static_cast<size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
  return false;
}

// The trimmed text is what gets returned. "load-42" passes; "job.load" has the right form but
// reads as a host name. Negative integers fail because the first character must be a letter or
// digit. Long digit runs are accepted, unlike in messages, so numeric job ids survive.
std::optional<std::string> attrAsSafeOpaqueToken(const Value& v) {
  std::string text;
  switch (v.kind()) {
    case Kind::Text: text = v.text(); break;
    case Kind::Int: text = std::to_string(v.int_value()); break;
    case Kind::Uint: text = std::to_string(v.uint_value()); break;
    default: return std::nullopt;
  }
  std::string_view t = unicode::trim_space(text);
  const Patterns& p = patterns();
  if (t.empty() || t.size() > 64 || !RE2::FullMatch(t, p.opaqueToken)) return std::nullopt;
  if (found(p.email, t) || found(p.url, t) || found(p.homeFolder, t) || found(p.drivePath, t)) return std::nullopt;
  if (readsAsHostOrAddress(t)) return std::nullopt;
  return std::string(t);
}

// Accepts route templates rather than concrete paths: "/api/jobs/:id" passes, "/api/jobs/42" and
// "/api/jobs/deadbeef" do not, since a segment of digits, or of eight or more hex characters or
// hyphens, looks like an identifier. A query string fails on its "?".
bool isSafeRoute(std::string_view route) {
  if (route == "unmatched") return true;
  const Patterns& p = patterns();
  if (route.size() > 120 || !route.starts_with("/api/") || !RE2::FullMatch(route, p.routeChars)) return false;
  std::string_view rest = route.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!segment.empty() && segment != ":id" && RE2::FullMatch(segment, p.idLike)) return false;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return true;
}

std::optional<std::int64_t> attrAsHTTPStatus(const Value& v) {
  std::optional<std::int64_t> n;
  switch (v.kind()) {
    case Kind::Int: n = v.int_value(); break;
    case Kind::Uint:
      // Comparing before the cast keeps a huge unsigned value from wrapping into a negative one;
      // it leaves n unset instead.
      if (v.uint_value() <= 599) n = static_cast<std::int64_t>(v.uint_value());
      break;
    case Kind::Text: n = readInt(unicode::trim_space(v.text())); break;
    default: break;
  }
  if (!n || *n < 100 || *n > 599) return std::nullopt;
  return n;
}

// Matching is exact and case-sensitive, and an unknown key gives false. A key added to enumKeys in
// addTelemetryContextAttr therefore needs an entry here too, or its values are all dropped.
bool isTelemetryEnumValue(std::string_view key, std::string_view value) {
  struct Enum {
    std::string_view key;
    std::vector<std::string_view> values;
  };
  static const Enum enums[] = {
      {"engine", {"hfsql", "mysql", "mariadb", "postgresql", "sqlserver", "oracle", "firebird", "sqlite"}},
      {"kind", {"schema", "owner", "catalog", "none"}},
      {"method", {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"}},
      {"mode", {"default", "explicit"}},
      {"policy", {"require_existing", "create_if_missing"}},
      {"result", {"ready", "allowed", "denied", "unknown", "success", "failed", "blocked", "interrupted", "warning"}},
      {"code",
       {"EXECUTION_RECONCILIATION_REQUIRED",
        "MIGRATION_MODEL_REQUIRED",
        "NAMESPACE_AMBIGUOUS_DEFAULT",
        "NAMESPACE_AMBIGUOUS_LEGACY_DEFAULT",
        "NAMESPACE_RESOLUTION_CANCELED",
        "NAMESPACE_RESOLUTION_TIMEOUT",
        "NAMESPACE_INVALID_IDENTIFIER",
        "NAMESPACE_NOT_FOUND",
        "NAMESPACE_PERMISSION_DENIED",
        "PREFLIGHT_ALREADY_CONSUMED",
        "PREFLIGHT_EXPIRED",
        "PREFLIGHT_PERMISSION_UNKNOWN",
        "PREFLIGHT_PLAN_STALE",
        "PREFLIGHT_TOKEN_INVALID",
        "RESUME_DESTINATION_DRIFT",
        "RESUME_SNAPSHOT_INCOMPLETE",
        "RETRY_RECONCILIATION_REQUIRED",
        "TARGET_DESTINATION_INVALID",
        "TARGET_OBJECT_INVALID",
        "TARGET_SGBD_UNSUPPORTED"}},
  };
  for (const Enum& e : enums)
    if (e.key == key) return std::find(e.values.begin(), e.values.end(), value) != e.values.end();
  return false;
}

void addFingerprintAttr(std::string& text, const Attr& attr) {
  if (attr.key != "err" && attr.key != "error" && attr.key != "api_error") return;
  text += '|';
  text += attr.key;
  text += '=';
  // The cut bounds how much of a long error text is hashed; errors that differ only after 512
  // bytes add the same text.
  text += cut(valueText(attr.value), 512);
}

// The text hashed looks like "save failed|err=disk full". Attribute order matters, so the same
// values in another order give another fingerprint.
std::string fingerprint(const std::vector<Attr>& handler_attrs, const logging::Record& record) {
  std::string text = record.message;
  for (const Attr& a : handler_attrs) addFingerprintAttr(text, a);
  for (const Attr& a : record.attrs) addFingerprintAttr(text, a);
  return sha256_hex(text).substr(0, 16);
}

}  // namespace cvx::telemetry
