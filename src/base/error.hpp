// Errors as values: a message, an optional API code, a chain of causes and, for typed errors, a payload.
#pragma once

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace cvx {

class Error;

namespace detail {
struct ErrorNode {
  std::string text;
  std::string code;
  std::vector<std::shared_ptr<const ErrorNode>> causes;
  std::shared_ptr<const void> payload;
  std::type_index type = typeid(void);
  std::function<bool(const Error&)> matches;  // typed errors that declare themselves equal to a sentinel
};
}  // namespace detail

// A typed error payload provides `std::string text() const`; it may also provide
// `bool is(const Error&) const` (equal to a sentinel) and `std::vector<Error> unwrap() const` or
// `const Error* unwrap() const` (its causes).
template <class T>
concept ErrorPayload = requires(const T& v) {
  { v.text() } -> std::convertible_to<std::string>;
};

class Error {
 public:
  Error() : Error(std::string{}) {}
  explicit Error(std::string text);
  Error(std::string code, std::string text);

  // A typed error carrying `value`; `as<T>()` finds it through any wrapping.
  template <ErrorPayload T>
  static Error typed(T value);

  // Joins several errors into one whose text is their texts on separate lines.
  static Error join(const std::vector<Error>& errors);

  const std::string& text() const { return node_->text; }
  const std::string& what() const { return node_->text; }
  // The API code of this error or of the nearest cause that has one; empty if none.
  const std::string& code() const;

  // Direct causes (one for a wrapped error, several for a joined one).
  std::vector<Error> causes() const;

  // Identity: copies of one error are equal; two errors made apart are not.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Builds an error whose text is "prefix: <this text>" and whose cause is this error.
  Error wrap(std::string_view prefix) const;

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const detail::ErrorNode> node_;

  friend Error wrap_with_text(std::string text, const Error& cause);
  friend Error wrap_with_text(std::string text, std::vector<Error> causes);
  friend bool is(const Error& err, const Error& target);
  template <class T>
  friend const T* as(const Error& err);
};

// A value or the error that prevented it. It cannot be dropped unseen: ignoring a returned Result is a
// build error (-Werror=unused-result); a deliberate drop casts to void and says why in a comment.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// An error with the given text whose causes are the given errors (the text already says what they say).
Error wrap_with_text(std::string text, const Error& cause);
Error wrap_with_text(std::string text, std::vector<Error> causes);

// "prefix: cause text", keeping the cause.
inline Error wrap(const Error& cause, std::string_view prefix) { return cause.wrap(prefix); }

// True when err or any error in its cause chain is target, or declares itself equal to it.
bool is(const Error& err, const Error& target);

// The nearest typed error of type T in err's chain, or nullptr.
template <class T>
const T* as(const Error& err) {
  std::vector<const detail::ErrorNode*> stack{err.node_.get()};
  while (!stack.empty()) {
    const detail::ErrorNode* n = stack.back();
    stack.pop_back();
    if (n->type == typeid(T)) return static_cast<const T*>(n->payload.get());
    for (auto it = n->causes.rbegin(); it != n->causes.rend(); ++it) stack.push_back(it->get());
  }
  return nullptr;
}

template <ErrorPayload T>
Error Error::typed(T value) {
  auto node = std::make_shared<detail::ErrorNode>();
  node->text = value.text();
  if constexpr (requires {
                  { value.code() } -> std::convertible_to<std::string>;
                })
    node->code = value.code();
  if constexpr (requires {
                  { value.unwrap() } -> std::convertible_to<const Error*>;
                }) {
    if (const Error* c = value.unwrap()) node->causes.push_back(c->node_);
  } else if constexpr (requires {
                         { value.unwrap() } -> std::convertible_to<std::vector<Error>>;
                       }) {
    for (const Error& c : value.unwrap()) node->causes.push_back(c.node_);
  }
  auto payload = std::make_shared<const T>(std::move(value));
  if constexpr (requires(const T& v, const Error& e) {
                  { v.is(e) } -> std::convertible_to<bool>;
                }) {
    node->matches = [p = payload.get()](const Error& target) { return p->is(target); };
  }
  node->payload = std::move(payload);
  node->type = typeid(T);
  return Error(std::move(node));
}

}  // namespace cvx

// Propagates the error of a Result-returning expression, else yields its value.
#define CVX_TRY(expr)                                                                 \
  ({                                                                                  \
    auto&& cvx_try_result_ = (expr);                                                  \
    if (!cvx_try_result_) return std::unexpected(std::move(cvx_try_result_).error()); \
    std::move(cvx_try_result_).value();                                               \
  })
