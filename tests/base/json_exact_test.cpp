// The reader that keeps number texts: what it keeps, what it refuses, and that writing gives the text back.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/matchers.hpp"

namespace cvx {
namespace {

using json::Json;
using ::testing::HasSubstr;

TEST(JsonExact, WritingAgainGivesTheSameText) {
  struct Case {
    std::string text;
    std::string kept;  // the text kept for the first number met, "" when it is an exact integer
  };
  for (const Case& c : std::vector<Case>{
           {"42.0", "42.0"},
           {"-0.0", "-0.0"},
           {"1E+2", "1E+2"},
           {"0.10000000000000000000001", "0.10000000000000000000001"},
           {"9007199254740993", ""},
           {"9223372036854775807", ""},
           {"-9223372036854775808", ""},
           {"18446744073709551615", ""},
           {"18446744073709551616", "18446744073709551616"},
           {"-9223372036854775809", "-9223372036854775809"},
           {"123456789012345678901234567890", "123456789012345678901234567890"},
           {R"({"z":[1.50,{"c":2.0e3}],"a":null,"m":"x","t":true})", "1.50"},
           {R"([{"k":12.50}])", "12.50"},
       }) {
    SCOPED_TRACE(c.text);
    auto j = json::parse_exact(c.text);
    CVX_ASSERT_OK(j);
    EXPECT_EQ(json::dump(*j), c.text);
    const Json* first = &*j;
    while (first->is_structured()) first = &first->front();
    EXPECT_EQ(json::number_text_of(*first), c.kept);
    if (c.kept.empty()) {
      EXPECT_TRUE(first->is_number_integer());
    } else {
      EXPECT_TRUE(json::is_number_text(*first));
      EXPECT_FALSE(first->is_number());
    }
  }
}

TEST(JsonExact, RefusesWhatIsNotOneJsonValue) {
  for (std::string text : {"", "1 2", "{\"a\":}", "[1,]", "1e400", "-1e400", "NaN", "01"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(json::parse_exact(text), ErrorText(HasSubstr("invalid JSON: ")));
  }
  // White space around the value is fine; of duplicate keys the last wins.
  auto last = json::parse_exact(" {\"a\":1.0,\"a\":2.5} \n");
  CVX_ASSERT_OK(last);
  EXPECT_EQ(json::dump(*last), R"({"a":2.5})");
}

TEST(JsonExact, NumberTextsAreMadeOnlyFromNumbers) {
  for (std::string good : {"0", "-1", "12.50", "1e5", "1E-5", "-0.0e+00"}) {
    SCOPED_TRACE(good);
    auto j = json::number_text(good);
    CVX_ASSERT_OK(j);
    EXPECT_EQ(json::dump(*j), good);
  }
  for (std::string bad : {"", "-", "01", "1.", ".5", "1e", "1e+", "+1", " 1", "1 ", "NaN", "0x10", "1,5", "1}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(json::number_text(bad), ErrorText(HasSubstr("json: not a number: ")));
  }
  // Neither a text nor other bytes pass for a number text.
  EXPECT_FALSE(json::is_number_text(Json("42.0")));
  EXPECT_FALSE(json::is_number_text(Json::binary({'4', '2'})));
  EXPECT_EQ(json::number_text_of(Json(42)), "");
}

TEST(JsonExact, CanonicalFormTakesIntegerTextsOnly) {
  EXPECT_THAT(json::canonical_dump(json::parse_exact(R"({"n":18446744073709551616})").value()),
              IsOkAndHolds(std::string(R"({"n":18446744073709551616})")));
  EXPECT_FALSE(json::canonical_dump(json::parse_exact(R"({"n":[42.0]})").value()));
  EXPECT_FALSE(json::canonical_dump(json::parse_exact(R"({"n":1e3})").value()));
}

// The writers keep no recursion for the depth of a value; the readers refuse text nested beyond the bound.
TEST(JsonDepth, WritersTakeAnyDepthAndReadersRefuseBeyondTheBound) {
  const size_t deep = 200'000;
  Json j = Json::array();
  for (size_t i = 1; i < deep; ++i) {
    Json outer = Json::object();
    outer["a"] = std::move(j);
    j = std::move(outer);
  }
  std::string text;
  for (size_t i = 1; i < deep; ++i) text += R"({"a":)";
  text += "[]" + std::string(deep - 1, '}');
  EXPECT_EQ(json::dump(j), text);
  EXPECT_THAT(json::canonical_dump(j), IsOkAndHolds(text));
  EXPECT_EQ(json::dump(j, {.indent = 0}).size(), text.size() + 2 * (deep - 1) + (deep - 1));

  const std::string over = std::string(json::max_depth + 1, '[') + std::string(json::max_depth + 1, ']');
  const std::string at = std::string(json::max_depth, '[') + std::string(json::max_depth, ']');
  for (auto read : {json::parse, json::parse_exact, json::parse_strict}) {
    auto refused = read(over);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().text(), HasSubstr("nesting deeper than 1000 levels"));
    EXPECT_TRUE(read(at));
    EXPECT_TRUE(read(R"(["[[[[[[\"[[[[{{{"])"));  // brackets inside texts are not nesting
  }
  EXPECT_TRUE(json::check_depth(R"({"k":"\\"})" + std::string(5, '[') + std::string(5, ']'), 5));
}

}  // namespace
}  // namespace cvx
