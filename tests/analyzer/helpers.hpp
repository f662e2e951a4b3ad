// Small helpers shared by the analyzer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "analyzer/parser/parser.hpp"
#include "base/json.hpp"
#include "support/matchers.hpp"

namespace cvx::analyzer::testing {

// The ParseError of a failed read; a default one (and a test failure) when the read succeeded.
inline parser::ParseError parse_error_of(const Result<schema::HfsqlSchema>& r) {
  if (r) {
    ADD_FAILURE() << "read succeeded: " << json::dump(r->to_json());
    return {};
  }
  const auto* pe = as<parser::ParseError>(r.error());
  if (!pe) {
    ADD_FAILURE() << "not a ParseError: " << r.error().text();
    return {};
  }
  EXPECT_THAT(r, ErrorText(pe->Message));
  EXPECT_EQ(r.error().code(), pe->Code);
  return *pe;
}

inline std::string schema_json(const Result<schema::HfsqlSchema>& r) {
  if (!r) return "error: " + r.error().text();
  return json::dump(r->to_json());
}

}  // namespace cvx::analyzer::testing
