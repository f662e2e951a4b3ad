// Message formatting with the verbs %s %d %v %q %w %T (and %x, %f, %%), used for every message text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"

namespace cvx {

// One formatting argument, captured by value.
struct FmtArg {
  enum class Kind { Text, Int, Uint, Float, Bool, Err, Duration, Nil };
  Kind kind = Kind::Nil;
  std::string text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  bool b = false;
  int float_bits = 64;
  std::optional<Error> err;
  const char* type_name = "<nil>";

  FmtArg() = default;
  FmtArg(std::string_view s) : kind(Kind::Text), text(s), type_name("string") {}
  FmtArg(const std::string& s) : kind(Kind::Text), text(s), type_name("string") {}
  FmtArg(const char* s) : kind(Kind::Text), text(s ? s : ""), type_name("string") {}
  FmtArg(bool v) : kind(Kind::Bool), b(v), type_name("bool") {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : kind(Kind::Int),
        i(v),
        type_name(sizeof(T) == 8   ? "int64"
                  : sizeof(T) == 4 ? "int"
                                   : "int16") {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v)
      : kind(Kind::Uint),
        u(v),
        type_name(sizeof(T) == 8   ? "uint64"
                  : sizeof(T) == 1 ? "uint8"
                                   : "uint32") {}
  FmtArg(double v) : kind(Kind::Float), f(v), type_name("float64") {}
  FmtArg(float v) : kind(Kind::Float), f(v), float_bits(32), type_name("float32") {}
  FmtArg(const Error& e) : kind(Kind::Err), text(e.text()), err(e), type_name("*errors.errorString") {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind(Kind::Duration),
        i(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
        type_name("time.Duration") {}
  FmtArg(std::nullptr_t) {}
};

std::string vsprintf(std::string_view format, const std::vector<FmtArg>& args);

namespace detail {
// The number of arguments a format consumes: one per verb; "%%" and a lone '%' at the end take none,
// and the '+' and '#' flags belong to the verb that follows them.
constexpr std::size_t count_verbs(std::string_view format) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) continue;
    char verb = format[++i];
    while ((verb == '+' || verb == '#') && i + 1 < format.size()) verb = format[++i];
    if (verb != '%') ++n;
  }
  return n;
}
// Called only when a format's verbs and arguments disagree; being non-constexpr, it stops the build.
void format_verbs_do_not_match_arguments();
}  // namespace detail

// A format text built at run time, checked only when it is used: `runtime_format(text)`.
struct RuntimeFormat {
  std::string_view text;
};
inline RuntimeFormat runtime_format(std::string_view text) { return {text}; }

// A format checked at compile time against the arguments that follow it: a literal whose verbs do not
// match their number is a build error. A text built at run time passes through runtime_format().
template <class... Args>
class FormatString {
 public:
  template <class S>
  requires std::convertible_to<const S&, std::string_view>
  consteval FormatString(const S& format) : text_(format) {
    if (detail::count_verbs(text_) != sizeof...(Args)) detail::format_verbs_do_not_match_arguments();
  }
  FormatString(RuntimeFormat format) : text_(format.text) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};
template <class... Args>
using FormatFor = FormatString<std::type_identity_t<Args>...>;

// The format with each verb replaced by the next argument: %s and %v its default form, %d an integer, %q a
// quoted text, %T its type name, %x hexadecimal, %f a fixed-point number; %% is a percent sign.
template <class... Args>
std::string sprintf(FormatFor<Args...> format, const Args&... args) {
  return vsprintf(format.text(), std::vector<FmtArg>{FmtArg(args)...});
}

// An error whose text is sprintf's; each %w argument (printed as its text) becomes a cause of the error.
Error errorf_args(std::string_view format, const std::vector<FmtArg>& args);
template <class... Args>
Error errorf(FormatFor<Args...> format, const Args&... args) {
  return errorf_args(format.text(), std::vector<FmtArg>{FmtArg(args)...});
}

// A double-quoted text with backslash escapes (\" \\ \n \t, \xNN for invalid bytes, \u/\U for non-printables).
std::string quote(std::string_view s);

// The parts with `sep` between each two.
template <std::ranges::input_range R>
requires std::convertible_to<std::ranges::range_reference_t<R>, std::string_view> std::string join(
    R&& parts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (auto&& p : parts) {
    if (!first) out += sep;
    first = false;
    out += p;
  }
  return out;
}
// The same for a braced list of texts.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// s with A-Z lowered and every other byte kept (keywords, header names, hosts).
std::string ascii_lower(std::string_view s);
// c lowered when it is A-Z, else c.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// a and b equal once A-Z are lowered in both.
bool ascii_iequals(std::string_view a, std::string_view b);

// Shortest decimal form that reads back as the same value (exponent form below 1e-4 or from 1e21).
std::string format_float(double v, int bits = 64);

}  // namespace cvx
