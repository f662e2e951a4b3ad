/*
 * Checks how JSON-RPC text becomes typed values: first the object decoder through a small local
 * record, then whole requests whose id and params are kept for the answer. Table cases each decode
 * into a fresh record, so nothing carries over from one text to the next. The last test bounds
 * nesting twice, in the decoder alone and through a router run over string streams.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mcp/jsonrpc/decode.hpp"
#include "mcp/jsonrpc/jsonrpc.hpp"
#include "support/matchers.hpp"

namespace cvx::mcp::jsonrpc {
namespace {

// Defaults double as the expected values of an absent key. The marker in raw sets an untouched
// field apart from a JSON null, which is kept as the text null.
struct Record {
  std::string name;
  std::int64_t port = 0;
  std::optional<std::string> base;
  std::string raw = "<absent>";

  Result<void> decode(std::string_view text) {
    const Field fields[] = {TextField("name", name), IntField("port", port), OptionalTextField("basePath", base),
                            RawField("arguments", raw)};
    return DecodeObject(text, fields);
  }
};

TEST(DecodeObject, MatchesKeysByNameThenIgnoringCaseAndTheLastWins) {
  struct Case {
    std::string text;
    std::string name;
    std::int64_t port;
    std::optional<std::string> base;
    std::string raw;
  };
  // A later null leaves a text as it was but clears an optional: name "a" then null stays "a",
  // while basePath "/x" then null ends without a value.
  const Case cases[] = {
      {R"({"name":"a","port":4900})", "a", 4900, std::nullopt, "<absent>"},
      {R"({"NAME":"a","Port":-1,"BASEPATH":"/x"})", "a", -1, "/x", "<absent>"},
      {R"({"name":"a","NAME":"b","name":"c"})", "c", 0, std::nullopt, "<absent>"},
      {R"({"name":"a","name":null})", "a", 0, std::nullopt, "<absent>"},
      {R"({"basePath":"/x","basepath":null})", "", 0, std::nullopt, "<absent>"},
      {R"({"basePath":""})", "", 0, "", "<absent>"},
      {R"({"other":[1,{"name":"x"}],"name":"a"})", "a", 0, std::nullopt, "<absent>"},
      {R"({"arguments": {"a" : [1, "}"]} })", "", 0, std::nullopt, R"({"a" : [1, "}"]})"},
      {R"({"arguments":null})", "", 0, std::nullopt, "null"},
      {"null", "", 0, std::nullopt, "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    CVX_ASSERT_OK(r.decode(c.text));
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.base, c.base);
    EXPECT_EQ(r.raw, c.raw);
  }
}

TEST(DecodeObject, WrongKindsAndNonObjectsAreFaults) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Whole values still have to be written as integers, so 4900.0 and 1e3 are refused. The error
  // quotes the key as the input spells it: Name, not name.
  const Case cases[] = {
      {R"({"port":"4900"})", R"(field "port")"},
      {R"({"port":4900.0})", R"(field "port")"},
      {R"({"port":1e3})", R"(field "port")"},
      {R"({"Name":5})", R"(field "Name")"},
      {R"({"basePath":true})", R"(field "basePath")"},
      {"", "unexpected end of input"},
      {"[]", "expected an object"},
      {"\"x\"", "expected an object"},
      {R"({"name":"a",})", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Record r;
    auto res = r.decode(c.text);
    ASSERT_THAT(res, HasErrorText(c.error_part));
  }
}

TEST(Request, KeepsParamsRawAndIdsAsDecoded) {
  // 1.0 comes back as 1 and 1e3 as 1000 because the id is decoded and written anew; params keep
  // their source text, down to 1.50 and the inner blanks.
  auto r = Request::Decode(R"({"Jsonrpc":"2.0","id":{"n":1.0,"m":[1e3]},"method":"m","params": {"x" : 1.50} })");
  CVX_ASSERT_OK(r);
  EXPECT_EQ(r->JSONRPC, "2.0");
  EXPECT_EQ(r->Params, R"({"x" : 1.50})");
  Response resp;
  resp.ID = r->ID;
  resp.Result = Json(nullptr);
  EXPECT_EQ(resp.Encode(), R"({"jsonrpc":"2.0","id":{"n":1,"m":[1000]},"result":null})");
  // Invalid UTF-8 inside a text reads as U+FFFD; the writer keeps it valid.
  auto bad = Request::Decode("{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"m\"}");
  CVX_ASSERT_OK(bad);
  EXPECT_EQ(bad->ID, Json("a\xef\xbf\xbd"));
  // DecodeObject takes a bare null as an object without fields; a request does not.
  EXPECT_FALSE(Request::Decode("null").has_value());
}

// An id nested far deeper than any request needs is refused as a parse error instead of exhausting the stack
// when it is copied or written back.
TEST(Request, DeepNestingIsRefused) {
  const size_t depth = 200'000;
  std::string line = R"({"jsonrpc":"2.0","method":"m","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto r = Request::Decode(line);
  ASSERT_THAT(r, HasErrorText("nesting deeper than 1000"));

  // A line within the transport's length limit reaches the decoder and is answered as a parse error.
  const size_t within = 32'700;
  line = R"({"jsonrpc":"2.0","method":"m","id":)" + std::string(within, '[') + std::string(within, ']') + "}";
  Router router(std::chrono::seconds(1));
  std::istringstream in(line + "\n");
  std::ostringstream out;
  CVX_ASSERT_OK(router.Run(Context::background(), in, out));
  EXPECT_EQ(out.str(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Invalid JSON: json: nesting )"
                       R"(deeper than 1000 levels"}})"
                       "\n");

  // The request object is itself one level, so 999 arrays inside it reach exactly the 1000
  // allowed.
  std::string ok = R"({"jsonrpc":"2.0","method":"m","id":)" + std::string(999, '[') + std::string(999, ']') + "}";
  CVX_EXPECT_OK(Request::Decode(ok));
}

}  // namespace
}  // namespace cvx::mcp::jsonrpc
