/*
 * Expands printf-like formats over captured arguments, and holds the float, quoting and ASCII
 * helpers that go with them. vsprintf and errorf_args both run format_impl, which scans the format
 * once and hands each verb with its argument to append_arg; only errorf_args passes a list in
 * which the %w errors are collected. A format that does not fit its arguments still yields text,
 * with the mismatch spelled out as a %! marker. Both float formatters share format_g, which lays
 * out the digits found by shortest and takes the exponent limits and the JSON spelling as
 * parameters.
 */
#include "base/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <cstdio>

#include "base/time.hpp"
#include "base/unicode.hpp"

namespace cvx {
namespace {

// Splits a shortest to_chars output into its digits and decimal exponent (value = 0.d1d2... * 10^exp).
struct Decimal {
  bool negative = false;
  std::string digits;
  int point = 0;  // position of the decimal point relative to the start of digits
};

// Needs a finite v, since the text of an infinity or NaN has no exponent to split at; format_g
// filters those out first. 1234.5 prints as "1.2345e+03", which gives digits "12345" and point 4.
Decimal shortest(double v, int bits) {
  char buf[64];
  // With 32 bits the value is narrowed first, so 0.1f gives "0.1" and not the longer digits of its
  // double.
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Decimal d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  return d;
}

std::string format_g(double v, int bits, int exp_low, int exp_high, bool json) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) && !json ? "-0" : "0";
  Decimal d = shortest(v, bits);
  int exp = d.point - 1;
  std::string out = d.negative ? "-" : "";
  // The limits apply to the scientific exponent: with exp_high 21, 1e20 is written out in full and
  // 1e21 becomes "1e+21".
  if (exp < exp_low || exp >= exp_high) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Plain text pads the exponent to two digits, JSON does not: 1e-7 is "1e-07" in one and "1e-7"
    // in the other.
    if (a < 10 && !json) out += '0';
    out += std::to_string(a);
    return out;
  }
  // 0.00015 has digits "15" and point -3, so three zeros go between "0." and the digits.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= static_cast<int>(d.digits.size())) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

void append_arg(std::string& out, char verb, const FmtArg& a) {
  using K = FmtArg::Kind;
  switch (verb) {
    case 'T': out += a.type_name; return;
    case 'q':
      if (a.kind == K::Int) {
        out += '\'';
        out += static_cast<char>(a.i);
        out += '\'';
      } else {
        out += quote(a.kind == K::Duration ? format_duration(std::chrono::nanoseconds(a.i)) : a.text);
      }
      return;
    case 'd':
      if (a.kind == K::Int || a.kind == K::Duration) out += std::to_string(a.i);
      else if (a.kind == K::Uint) out += std::to_string(a.u);
      else {
        // A %d given the text abc prints %!d(string=abc); the inner call uses 'v', so it cannot
        // come back to this case.
        out += "%!d(";
        out += a.type_name;
        out += '=';
        append_arg(out, 'v', a);
        out += ')';
      }
      return;
    case 'x':
      if (a.kind == K::Int || a.kind == K::Uint) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(a.kind == K::Int ? a.i : a.u));
        out += buf;
      } else {
        static const char* hex = "0123456789abcdef";
        for (unsigned char c : a.text) {
          out += hex[c >> 4];
          out += hex[c & 15];
        }
      }
      return;
    case 'f':
      if (a.kind == K::Float) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%f", a.f);
        out += buf;
        return;
      }
      break;
    default: break;
  }
  // %s, %v, %w and anything else: the value's default form.
  switch (a.kind) {
    case K::Text:
    case K::Err: out += a.text; break;
    case K::Int: out += std::to_string(a.i); break;
    case K::Uint: out += std::to_string(a.u); break;
    case K::Float: out += format_float(a.f, a.float_bits); break;
    case K::Bool: out += a.b ? "true" : "false"; break;
    case K::Duration: out += format_duration(std::chrono::nanoseconds(a.i)); break;
    // Only %v prints a bare <nil>; %s gives %!s(<nil>), so that the misuse shows in the message.
    case K::Nil: out += verb == 'v' ? "<nil>" : "%!" + std::string(1, verb) + "(<nil>)"; break;
  }
}

std::string format_impl(std::string_view format, const std::vector<FmtArg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone '%' at the very end is copied as it stands and takes no argument.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    // detail::count_verbs repeats this scan for the compile-time check, so the two must change
    // together or valid formats stop building.
    char verb = format[++i];
    // Flags and widths are not used by the system's messages; skip a '+' or '#' flag if present.
    while ((verb == '+' || verb == '#') && i + 1 < format.size()) verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Arguments are taken strictly in order, and a %w error is collected as well as printed;
    // wrapped is null when the caller wants text only.
    const FmtArg& a = args[next++];
    if (verb == 'w' && wrapped && a.err) wrapped->push_back(*a.err);
    append_arg(out, verb, a);
  }
  // Leftover arguments are listed at the end: "a" with the int 5 gives a%!(EXTRA int=5).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].type_name;
      out += '=';
      append_arg(out, 'v', args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace

std::string vsprintf(std::string_view format, const std::vector<FmtArg>& args) {
  return format_impl(format, args, nullptr);
}

Error errorf_args(std::string_view format, const std::vector<FmtArg>& args) {
  std::vector<Error> wrapped;
  std::string text = format_impl(format, args, &wrapped);
  // Without a %w argument the result is a plain error with no cause; one cause and several go to
  // different overloads.
  if (wrapped.empty()) return Error(std::move(text));
  if (wrapped.size() == 1) return wrap_with_text(std::move(text), wrapped.front());
  return wrap_with_text(std::move(text), std::move(wrapped));
}

std::string format_float(double v, int bits) { return format_g(v, bits, -4, 21, false); }

// Not declared in format.hpp: json.cpp declares it for itself, so a changed signature must be
// changed there too.
std::string format_json_float(double v, int bits) { return format_g(v, bits, -6, 21, true); }

std::string quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = unicode::decode_rune(s, i);
    // An invalid byte is escaped alone and the scan resumes at the next byte, so one bad byte does
    // not swallow the valid text after it.
    if (cp < 0) {
      out += "\\x";
      out += hex[static_cast<unsigned char>(s[i]) >> 4];
      out += hex[static_cast<unsigned char>(s[i]) & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (unicode::is_print(cp)) {
          out.append(s.substr(i, len));
        } else if (cp < 0x80) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if (cp < 0x10000) {
          // Holds the backslash, the u, four hex digits and the terminator, 7 bytes; the larger
          // buffer below needs 11.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
          out += buf;
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters of
  // b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  // The span selects the template overload; passing the vector itself would pick this function
  // again and recurse without end.
  return join(std::span<const std::string>(parts), sep);
}

}  // namespace cvx
