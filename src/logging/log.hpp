// The levelled, structured logger: records with a level, a message and key-value attributes, handed to
// a chain of handlers.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace cvx::logging {

// Signed levels; a higher number is more severe.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between or above read like "WARN+2" or "ERROR+4".
std::string LevelText(Level level);

// Trims and upper-cases: "DEBUG", "WARN"/"WARNING", "ERROR"; anything else is INFO.
Level parseLevel(std::string_view text);

// An attribute value: text, integer, unsigned, float, boolean, duration, instant, error or any JSON value.
class Value {
 public:
  enum class Kind { Null, Text, Int, Uint, Float, Bool, Duration, Time, Error, Any };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v ? v : "")) {}
  Value(bool v) : v_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(Instant t) : v_(t) {}
  Value(const cvx::Error& e) : v_(e) {}
  Value(json::Json j) : v_(std::move(j)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int64_t int_value() const { return std::get<std::int64_t>(v_); }
  std::uint64_t uint_value() const { return std::get<std::uint64_t>(v_); }
  double float_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  Duration duration() const { return std::get<Duration>(v_); }
  Instant time() const { return std::get<Instant>(v_); }
  const cvx::Error& error() const { return std::get<cvx::Error>(v_); }
  const json::Json& any() const { return std::get<json::Json>(v_); }

  // The plain JSON form: numbers, texts and booleans as they are, a duration as integer nanoseconds,
  // an instant as RFC 3339, an error as its message text.
  json::Json ToJSON() const;

 private:
  std::variant<std::monostate, std::string, std::int64_t, std::uint64_t, double, bool, Duration, Instant, cvx::Error,
               json::Json>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Marks a record that must never leave the machine (telemetry skips it).
inline Attr LocalOnly() { return Attr{"local_only", Value(true)}; }
// Marks a record that stays in the log: it is not sent to the interface nor kept among the recent problems.
inline Attr NotBroadcast() { return Attr{"not_broadcast", Value(true)}; }

struct Record {
  Instant time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

// One stage of the handler chain. Handlers are immutable once built; WithAttrs makes a new one.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual Result<void> Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
};

class RotatingWriter;

namespace detail {
inline void collect(std::vector<Attr>&) {}
template <class... Rest>
void collect(std::vector<Attr>& out, Attr a, Rest&&... rest);
template <class K, class V, class... Rest>
requires std::convertible_to<const K&, std::string_view>
void collect(std::vector<Attr>& out, const K& key, V&& value, Rest&&... rest);

template <class... Rest>
void collect(std::vector<Attr>& out, Attr a, Rest&&... rest) {
  out.push_back(std::move(a));
  collect(out, std::forward<Rest>(rest)...);
}
template <class K, class V, class... Rest>
requires std::convertible_to<const K&, std::string_view>
void collect(std::vector<Attr>& out, const K& key, V&& value, Rest&&... rest) {
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<V>(value))});
  collect(out, std::forward<Rest>(rest)...);
}
}  // namespace detail

// The program's logger: a cheap value (shared handler) that any task may use at once. The arguments after
// the message are alternating keys and values, or prepared `Attr`s. A disabled level costs one check.
class Logger {
 public:
  // A logger that discards everything.
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler, std::shared_ptr<RotatingWriter> rotator = nullptr)
      : handler_(std::move(handler)), rotator_(std::move(rotator)) {}

  bool Enabled(Level level) const { return handler_ && handler_->Enabled(level); }

  template <class... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(Args));
    detail::collect(attrs, std::forward<Args>(args)...);
    emit(level, msg, std::move(attrs));
  }
  template <class... Args>
  void Debug(std::string_view msg, Args&&... args) const {
    Log(Level::Debug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(std::string_view msg, Args&&... args) const {
    Log(Level::Info, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(std::string_view msg, Args&&... args) const {
    Log(Level::Warn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(std::string_view msg, Args&&... args) const {
    Log(Level::Error, msg, std::forward<Args>(args)...);
  }
  void LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
    if (Enabled(level)) emit(level, msg, std::move(attrs));
  }

  // A logger that adds these attributes to every record.
  template <class... Args>
  Logger With(Args&&... args) const {
    std::vector<Attr> attrs;
    detail::collect(attrs, std::forward<Args>(args)...);
    return WithAttrs(std::move(attrs));
  }
  Logger WithAttrs(std::vector<Attr> attrs) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }
  const std::shared_ptr<RotatingWriter>& rotator() const { return rotator_; }

  // Closes the log file (nothing without one).
  Result<void> Close() const;

 private:
  void emit(Level level, std::string_view msg, std::vector<Attr> attrs) const;
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<RotatingWriter> rotator_;
};

// The backend's logger: JSON lines of WARN and ERROR into the rotating file at `path`; in developer mode
// also JSON lines on standard output at the configured level.
Logger Init(std::string_view level, const std::string& path, bool developer_mode);

// The process-wide default logger (a discarding one until set).
void SetDefault(Logger logger);
Logger Default();

// Context of the transfer pipeline.
Logger WithTransferContext(const Logger& logger, std::string_view job_id, std::string_view table);
Logger WithBatchContext(const Logger& logger, std::int64_t batch, std::int64_t row_start, std::int64_t row_end);
Logger WithSGBDContext(const Logger& logger, std::string_view sgbd, std::string_view host, std::string_view database);

// SQL longer than this is cut in log lines.
inline constexpr size_t kMaxLoggedSQL = 1000;
// The first 1000 bytes followed by "... [truncated]" when longer.
std::string TruncateSQL(std::string_view sql);

// One ERROR "transfer error" with "error" and the cut "sql". The statement may hold row values, so the
// record is marked local-only.
void LogTransferError(const Logger& logger, const cvx::Error& err, std::string_view sql);

}  // namespace cvx::logging
