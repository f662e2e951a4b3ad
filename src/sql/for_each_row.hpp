// The row loop in one place: scan each row into the parameters of a function, call it, check the end of
// the iteration and close the row set.
//
//   CVX_TRY(sql::for_each_row(*rows, [&](std::string name, std::optional<std::int64_t> size) {
//     out.push_back({std::move(name), size.value_or(0)});
//   }, {.scan = "mysql: scan table", .iterate = "mysql: iterate tables"}));
#pragma once

#include <concepts>
#include <functional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "sql/sql.hpp"

namespace cvx::sql {

// How for_each_row words a failed scan and an iteration that ended on an error (err() or close()): the
// error becomes "<prefix>: <cause>", keeping the cause; an empty prefix leaves it as it is. An error
// returned by the function passes unchanged.
struct RowLoopTexts {
  std::string_view scan;
  std::string_view iterate;
};

namespace detail {
template <class F>
struct RowFunction : RowFunction<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct RowFunction<R (C::*)(A...) const> {
  using Values = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class R, class... A>
struct RowFunction<R (C::*)(A...)> : RowFunction<R (C::*)(A...) const> {};

inline Error prefixed(std::string_view prefix, const Error& cause) {
  return prefix.empty() ? cause : cause.wrap(prefix);
}

template <class Tuple, std::size_t... I>
Result<void> scan_into(Rows& rows, Tuple& values, std::index_sequence<I...>) {
  return rows.scan(&std::get<I>(values)...);
}
}  // namespace detail

// For each row: scans it into values of fn's parameter types (taken by value or const reference; one per
// column, in order) and calls fn with them. fn returns void, or a Result<void> whose error stops the loop.
// Then checks err() and closes the row set; the row set is closed on every path. Returns the first error.
template <class Fn>
Result<void> for_each_row(Rows& rows, Fn&& fn, const RowLoopTexts& texts = {}) {
  using Values = typename detail::RowFunction<Fn>::Values;
  constexpr auto indexes = std::make_index_sequence<std::tuple_size_v<Values>>();
  auto stop = [&](Error e) -> Result<void> {
    (void)rows.close();  // the error that stopped the loop is the one to report
    return fail(std::move(e));
  };
  while (rows.next()) {
    Values values;
    if (auto r = detail::scan_into(rows, values, indexes); !r) return stop(detail::prefixed(texts.scan, r.error()));
    using R = decltype(std::apply(fn, std::move(values)));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::move(values));
    } else {
      static_assert(std::convertible_to<R, Result<void>>, "the row function returns void or Result<void>");
      if (Result<void> r = std::apply(fn, std::move(values)); !r) return stop(std::move(r).error());
    }
  }
  if (auto e = rows.err(); !e) return stop(detail::prefixed(texts.iterate, e.error()));
  if (auto c = rows.close(); !c) return fail(detail::prefixed(texts.iterate, c.error()));
  return {};
}

}  // namespace cvx::sql
