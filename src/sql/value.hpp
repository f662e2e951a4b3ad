// Values crossing the SQL layer: one variant for every kind an engine returns or takes as a parameter.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding.hpp"
#include "base/time.hpp"

namespace cvx::sql {

// An exact decimal number in its decimal text form ("-12.3400").
struct Decimal {
  std::string text;
  friend bool operator==(const Decimal&, const Decimal&) = default;
};

using Null = std::monostate;

using ValueVariant =
    std::variant<Null, std::int64_t, std::uint64_t, float, double, bool, std::string, Bytes, WallTime, Decimal>;

// Kinds in the order of the variant's alternatives.
enum class Kind { Null, Int64, Uint64, Float32, Float64, Bool, Text, Bytes, Time, Decimal };

struct Value : ValueVariant {
  using ValueVariant::ValueVariant;
  using ValueVariant::operator=;
  Value() = default;
  Value(int v) : ValueVariant(std::int64_t{v}) {}
  Value(long long v) : ValueVariant(std::int64_t(v)) {}
  Value(unsigned v) : ValueVariant(std::uint64_t{v}) {}
  Value(unsigned long long v) : ValueVariant(std::uint64_t(v)) {}
  Value(std::nullptr_t) : ValueVariant(Null{}) {}
  Value(const char* s) : ValueVariant(std::string(s ? s : "")) {}
  Value(std::string_view s) : ValueVariant(std::string(s)) {}

  Kind kind() const { return static_cast<Kind>(index()); }
  bool is_null() const { return index() == 0; }

  // Sets the text, reusing this value's buffer when it already holds text.
  void set_text(std::string_view s) {
    if (auto* p = std::get_if<std::string>(this)) p->assign(s.data(), s.size());
    else emplace<std::string>(s);
  }
  // Sets the bytes, reusing this value's buffer when it already holds bytes.
  void set_bytes(const void* data, size_t n) {
    auto* b = static_cast<const std::uint8_t*>(data);
    if (auto* p = std::get_if<Bytes>(this)) p->assign(b, b + n);
    else emplace<Bytes>(b, b + n);
  }
  void set_null() {
    if (index() != 0) emplace<Null>();
  }
};

// The name of a value's kind as messages print it: "<nil>", "int64", "uint64", "float32", "float64", "bool",
// "string", "[]uint8", "time.Time", "decimal".
const char* kind_name(const Value& v);
// A value's default printed form (texts unquoted, bytes as their text, times in RFC 3339).
std::string to_string(const Value& v);
// Wall-clock fields as text: date, separator, time, fraction digits as needed, and the offset only when
// present (a zero offset as "Z", or as "+00:00" when zulu is false). The defaults give RFC 3339.
std::string format_wall_time(const WallTime& t, char separator = 'T', bool zulu = true);

// One bind parameter: positional when name is empty, otherwise named (without its prefix character).
struct Arg {
  std::string name;
  Value value;

  Arg() = default;
  template <class T>
  requires std::constructible_from<Value, T&&> Arg(T&& v) : value(std::forward<T>(v)) {}
  Arg(std::string n, Value v) : name(std::move(n)), value(std::move(v)) {}
};

inline Arg named(std::string name, Value v) { return Arg(std::move(name), std::move(v)); }

// Parameters of one call; made from a braced list, a vector or a span (the caller keeps them alive).
class Args {
 public:
  Args() = default;
  Args(std::initializer_list<Arg> l) : span_(l.begin(), l.size()) {}
  Args(const std::vector<Arg>& v) : span_(v) {}
  Args(std::span<const Arg> s) : span_(s) {}
  std::span<const Arg> span() const { return span_; }
  size_t size() const { return span_.size(); }
  bool empty() const { return span_.empty(); }
  const Arg& operator[](size_t i) const { return span_[i]; }
  auto begin() const { return span_.begin(); }
  auto end() const { return span_.end(); }

 private:
  std::span<const Arg> span_;
};

// A destination of Rows::scan: a pointer to one of the supported types.
//
// Conversions follow the usual database rules: any value into Value (a copy); text, bytes, numbers,
// booleans, decimals and times into std::string (numbers in their shortest decimal form, times in RFC 3339);
// numeric texts into numbers; integers into narrower integers when they fit; 0/1 and boolean texts into
// bool. NULL goes only into Value, Bytes (emptied) and std::optional<T> (reset); into anything else it is
// the error "converting NULL to <type> is unsupported".
class Dest {
 public:
  enum class Type : std::uint8_t {
    Skip,
    Value,
    Text,
    Bytes,
    Int64,
    Int32,
    Int16,
    Uint64,
    Uint32,
    Float64,
    Float32,
    Bool,
    Time,
    Decimal,
    OptText,
    OptBytes,
    OptInt64,
    OptInt32,
    OptUint64,
    OptFloat64,
    OptFloat32,
    OptBool,
    OptTime,
    OptDecimal
  };

  Dest(std::nullptr_t) : type_(Type::Skip), p_(nullptr) {}  // ignores the column
  Dest(Value* p) : type_(Type::Value), p_(p) {}
  Dest(std::string* p) : type_(Type::Text), p_(p) {}
  Dest(Bytes* p) : type_(Type::Bytes), p_(p) {}
  Dest(std::int64_t* p) : type_(Type::Int64), p_(p) {}
  Dest(std::int32_t* p) : type_(Type::Int32), p_(p) {}
  Dest(std::int16_t* p) : type_(Type::Int16), p_(p) {}
  Dest(std::uint64_t* p) : type_(Type::Uint64), p_(p) {}
  Dest(std::uint32_t* p) : type_(Type::Uint32), p_(p) {}
  Dest(double* p) : type_(Type::Float64), p_(p) {}
  Dest(float* p) : type_(Type::Float32), p_(p) {}
  Dest(bool* p) : type_(Type::Bool), p_(p) {}
  Dest(WallTime* p) : type_(Type::Time), p_(p) {}
  Dest(Decimal* p) : type_(Type::Decimal), p_(p) {}
  Dest(std::optional<std::string>* p) : type_(Type::OptText), p_(p) {}
  Dest(std::optional<Bytes>* p) : type_(Type::OptBytes), p_(p) {}
  Dest(std::optional<std::int64_t>* p) : type_(Type::OptInt64), p_(p) {}
  Dest(std::optional<std::int32_t>* p) : type_(Type::OptInt32), p_(p) {}
  Dest(std::optional<std::uint64_t>* p) : type_(Type::OptUint64), p_(p) {}
  Dest(std::optional<double>* p) : type_(Type::OptFloat64), p_(p) {}
  Dest(std::optional<float>* p) : type_(Type::OptFloat32), p_(p) {}
  Dest(std::optional<bool>* p) : type_(Type::OptBool), p_(p) {}
  Dest(std::optional<WallTime>* p) : type_(Type::OptTime), p_(p) {}
  Dest(std::optional<Decimal>* p) : type_(Type::OptDecimal), p_(p) {}

  Type type() const { return type_; }
  void* ptr() const { return p_; }
  // "string", "int64", ... as conversion errors name the destination.
  const char* type_name() const;

 private:
  Type type_;
  void* p_;
};

// Converts one value into a destination; the error text is the bare reason ("converting NULL to string
// is unsupported").
Result<void> convert_assign(const Dest& dest, const Value& src);

}  // namespace cvx::sql
