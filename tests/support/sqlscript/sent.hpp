// What the scripted driver received, in a form tests compare: each Exec and Query call as its text and the
// printed values of its arguments. Every argument must have become positional on its way to the driver.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/sqlscript/sqlscript.hpp"

namespace cvx::sqlscript {

inline Response rows(std::vector<std::string> columns, std::vector<std::vector<sql::Value>> values) {
  return Response::rows_of(std::move(columns), std::move(values));
}

// The printed values of a call's arguments ("<null>" for NULL); a named one fails the test.
inline std::vector<std::string> argTexts(const Call& c) {
  std::vector<std::string> out;
  for (const auto& a : c.args) {
    EXPECT_TRUE(a.name.empty()) << "named argument " << a.name << " reached the driver";
    out.push_back(a.value.is_null() ? "<null>" : sql::to_string(a.value));
  }
  return out;
}

// One Exec or Query call, as text and arguments.
struct sent {
  std::string text;
  std::vector<std::string> args;
  friend bool operator==(const sent&, const sent&) = default;
  friend std::ostream& operator<<(std::ostream& os, const sent& s) {
    os << s.text << " [";
    for (const auto& a : s.args) os << a << ";";
    return os << "]";
  }
};

// The Exec and Query calls in order.
inline std::vector<sent> statementsOf(const Script& s) {
  std::vector<sent> out;
  for (const auto& c : s.calls())
    if (c.kind == Call::Kind::Exec || c.kind == Call::Kind::Query) out.push_back(sent{c.text, argTexts(c)});
  return out;
}

}  // namespace cvx::sqlscript
