/*
 * Pins the exact text that the JSON, encoding and Unicode helpers produce, and the input they
 * refuse. The JSON cases build or parse a value and compare the whole dumped string, so key order,
 * escapes and number forms are all part of the contract. Fallible calls return a result that is
 * either compared through the matchers or asserted to be good before it is dereferenced. Non-ASCII
 * input is often spelled as raw bytes, because several cases depend on malformed or look-alike
 * UTF-8. The tests share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "support/matchers.hpp"

namespace cvx {
namespace {

using json::Json;

TEST(Json, WriterForms) {
  Json j = Json::object();
  j["s"] = std::string("<a&b>\"\\\n\x01") + "\xe2\x80\xa8" + "\xff";
  j["f"] = 3.0;
  // Decimal notation lasts down to 0.000001; the next value, 1e-7, switches to an exponent, and so
  // does 1e21 at the upper end, written as 1e+21.
  j["g"] = 0.000001;
  j["h"] = 1e-7;
  j["big"] = 1e21;
  j["i"] = -7;
  j["l"] = Json::array();
  j["n"] = nullptr;
  EXPECT_EQ(
      json::dump(j),
      R"({"s":"\u003ca\u0026b\u003e\"\\\n\u0001\u2028\ufffd","f":3,"g":0.000001,"h":1e-7,"big":1e+21,"i":-7,"l":[],"n":null})");
  EXPECT_EQ(json::dump(Json{{"a", "<"}}, {.indent = 2, .escape_html = false}), "{\n  \"a\": \"<\"\n}");
}

TEST(Json, CanonicalFormIsCompactHtmlSafeAndIntegerOnly) {
  Json j = Json::object();
  j["b"] = std::string("<&>\x1f\xe2\x80\xa9\xc3");
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would change the
  // last digit. The unsigned value below is 2^64 - 1, beyond the signed range.
  j["a"] = std::int64_t{9007199254740993};
  j["u"] = std::uint64_t{18446744073709551615ull};
  j["l"] = Json::array({nullptr, true});
  auto out = json::canonical_dump(j);
  ASSERT_THAT(
      out,
      IsOkAndHolds(
          R"({"b":"\u003c\u0026\u003e\u001f\u2029\ufffd","a":9007199254740993,"u":18446744073709551615,"l":[null,true]})"));
  // The fraction sits in an array inside an object, so the integer-only rule has to reach nested
  // values.
  EXPECT_FALSE(json::canonical_dump(Json{{"x", Json::array({1.5})}}));
}

TEST(Json, StrictReaderTakesOneValueWithoutDuplicateKeys) {
  struct Case {
    std::string text;
    bool ok;
    // Tells whether a refusal must be ErrTrailingJSON; it is read only when parsing fails.
    bool trailing;
  };
  // Key uniqueness is per object: "k" may occur in two sibling objects but not twice in one, even
  // inside an array. A second complete value counts as trailing data, while cut-off or empty text
  // is a failure of another kind.
  for (const Case& c : std::vector<Case>{
           {" {\"a\":{\"b\":[1,{\"c\":2}]}} \n\t", true, false},
           {"7", true, false},
           {"{\"a\":1}{\"a\":1}", false, true},
           {"{\"a\":1} x", false, true},
           {"[1] 2", false, true},
           {"{\"a\":1,\"a\":1}", false, false},
           {"{\"a\":[{\"k\":1,\"k\":2}]}", false, false},
           {"{\"a\":{\"k\":1},\"b\":{\"k\":1}}", true, false},
           {"{\"a\":", false, false},
           {"", false, false},
       }) {
    auto r = json::parse_strict(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(is(r.error(), json::ErrTrailingJSON()), c.trailing) << c.text << ": " << r.error().text();
    }
  }
}

TEST(Json, FieldHelpers) {
  Json o = Json::object();
  // put writes the key even for an empty string, whereas the put_omitempty calls below drop an
  // empty string, 0, false and an empty optional.
  json::put(o, "always", std::string());
  json::put_omitempty(o, "text", std::string());
  json::put_omitempty(o, "zero", 0);
  json::put_omitempty(o, "flag", false);
  json::put_omitempty(o, "opt", std::optional<int>());
  // put_list keeps two states apart: no list becomes null, and a list without elements becomes [].
  json::put_list(o, "absent", std::optional<std::vector<int>>());
  json::put_list(o, "empty", std::optional<std::vector<int>>(std::vector<int>{}));
  json::put(o, "map", std::map<std::string, int>{{"b", 2}, {"a", 1}});
  // Bytes are written as padded base64: de ad splits into 55, 42 and 52, which gives "3q0" and one
  // "=".
  json::put(o, "bytes", Bytes{0xde, 0xad});
  EXPECT_EQ(json::dump(o), R"({"always":"","absent":null,"empty":[],"map":{"a":1,"b":2},"bytes":"3q0="})");

  auto parsed = json::parse(R"({"n": 5, "s": "x", "l": null, "bad": "y"})");
  CVX_ASSERT_OK(parsed);
  int n = 0;
  std::string s;
  // Starts with an element, so the null in the document has to clear it for the check below to
  // hold.
  std::optional<std::vector<int>> l = std::vector<int>{1};
  CVX_EXPECT_OK(json::get(*parsed, "n", n));
  CVX_EXPECT_OK(json::get(*parsed, "s", s));
  CVX_EXPECT_OK(json::get_list(*parsed, "l", l));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(l.has_value());
  int bad = 0;
  auto r = json::get(*parsed, "bad", bad);
  ASSERT_THAT(r, HasErrorText("\"bad\""));
  EXPECT_FALSE(json::parse("{oops").has_value());
}

TEST(Encoding, IdsAndCodecs) {
  EXPECT_TRUE(std::regex_match(new_id(), std::regex("[0-9a-f]{32}")));
  // The 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(
      std::regex_match(new_uuid(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(new_id(), new_id());
  // The bits of fb ff give 62, 63 and 60, so both characters that differ from plain base64 appear,
  // and no padding is written.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  auto d = base64url_decode("-_8");
  ASSERT_THAT(d, IsOkAndHolds((Bytes{0xfb, 0xff})));
  // Three characters without padding are refused here, although base64url_decode accepts such a
  // length.
  EXPECT_FALSE(base64_decode("abc").has_value());
  EXPECT_EQ(hex_encode(*hex_decode("00fF")), "00ff");
  EXPECT_FALSE(hex_decode("0g").has_value());
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Unicode, Helpers) {
  using namespace unicode;
  EXPECT_EQ(nfd("\xc3\xa9"), "e\xcc\x81");
  EXPECT_EQ(trim_space("\xc2\xa0 a b\t\n"), "a b");
  EXPECT_EQ(trim_space("\xe3\x80\x80x\xe3\x80\x80"), "x");
  // The sharp s matches only itself here; it is not expanded to "SS".
  EXPECT_TRUE(equal_fold("Straße", "STRAßE"));
  EXPECT_TRUE(equal_fold("kelvin",
                         "\xe2\x84\xaa"
                         "ELVIN"));  // Kelvin sign folds to k
  EXPECT_FALSE(equal_fold("a", "ab"));
  EXPECT_EQ(cp1252_to_utf8("caf\xe9 \x80"), "café €");
  EXPECT_EQ(to_valid_utf8("a\xff"), "a\xef\xbf\xbd");
  EXPECT_FALSE(valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_TRUE(is_letter(U'é'));
  EXPECT_TRUE(is_digit(U'٣'));
  EXPECT_TRUE(is_format(0x200B));
  EXPECT_EQ(simple_fold(U'K'), U'k');
}

TEST(Unicode, UpperCaseIsOneToOne) {
  // Letters without a one-to-one upper-case form stay as they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"éa", "ÉA"},         {"straße ﬀ", "STRAßE ﬀ"},
      {"Straße", "STRAßE"}, {"ŉ ǰ ΐ", "ŉ ǰ ΐ"},
      {"ᾳ", "ᾼ"},  // the simple mapping, not the two-letter full one
      {"ẞ", "ẞ"},           {"ǆ", "Ǆ"},
      {"ı i", "I I"},       {"a\xff", "A\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicode::to_upper(in), want) << in;
  // Lowering the capital sharp s is one-way, since to_upper leaves "ß" alone in the cases above.
  // Folding still treats the two as equal.
  EXPECT_EQ(unicode::to_lower("ẞ"), "ß");
  EXPECT_TRUE(unicode::equal_fold("ß", "ẞ"));
}

}  // namespace
}  // namespace cvx

namespace cvx {
namespace {
TEST(Json, OptionalListThroughGet) {
  auto parsed = json::parse(R"({"a": [1, 2], "b": null})");
  CVX_ASSERT_OK(parsed);
  // The two start in the opposite state to the one expected: a has no value and must gain one, b
  // holds an empty list and must lose it.
  std::optional<std::vector<int>> a, b = std::vector<int>{};
  CVX_ASSERT_OK(json::get(*parsed, "a", a));
  CVX_ASSERT_OK(json::get(*parsed, "b", b));
  EXPECT_EQ(a, (std::vector<int>{1, 2}));
  EXPECT_FALSE(b.has_value());
}
}  // namespace
}  // namespace cvx
