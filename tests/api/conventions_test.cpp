/*
 * Pins the JSON bytes and error sentences that the handlers share, and the rules for reading
 * request bodies and query integers. Response tests compare whole bodies, so key order, escaping
 * and the final line feed all count. Decoder tests wrap a text in a request, decode it into a
 * record that declares its keys, then check the filled fields or the error text. The decoders
 * differ in what they accept after the first value, in how they treat unknown keys and in how they
 * keep numbers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/handlers/respond.hpp"
#include "domain/errors.hpp"
#include "support/matchers.hpp"

namespace cvx::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

http::Request withBody(std::string body) {
  http::Request r;
  r.method = "POST";
  r.body = std::move(body);
  return r;
}

http::Request withQuery(std::string query) {
  http::Request r;
  r.method = "GET";
  r.query = std::move(query);
  return r;
}

// Declares its keys from outside, through the RequestKeys specialization below, while Outer does
// it with a JSONKeys member; the decoders must find both.
struct Inner {
  std::string mode;
};
}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses its template.
template <>
struct RequestKeys<Inner> {
  static constexpr auto Get() { return std::tuple{Key("mode", &Inner::mode)}; }
};

namespace {

// One field for each shape the decoders must fill: boolean, text, integer, optional record, list
// of records and free map. Keys inside "values" belong to the caller, so they are not checked
// against a key list.
struct Outer {
  bool confirm = false;
  std::string hash;
  int count = 0;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::optional<std::map<std::string, json::Json>> values;
  static constexpr auto JSONKeys() {
    return std::tuple{Key("confirm", &Outer::confirm), Key("hash", &Outer::hash), Key("count", &Outer::count),
                      Key("inner", &Outer::inner),     Key("list", &Outer::list), Key("values", &Outer::values)};
  }
};

TEST(WriteJSON, EscapesMarkupAndEndsWithOneLineFeed) {
  http::Response r = writeJSON(200, Fields{{"message", "<b>gras</b> & co"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"message\":\"\\u003cb\\u003egras\\u003c/b\\u003e \\u0026 co\"}\n");
}

struct Answer {
  std::string name;
  Instant at{};
  json::Json to_json() const {
    json::Json o = json::Json::object();
    json::put(o, "name", name);
    // The fraction loses its trailing zeros: 10:20:30.500 comes out as 10:20:30.5.
    json::put(o, "at", at);
    return o;
  }
};

TEST(WriteJSON, WritesAdHocObjectsInByteOrderAndRecordsInTheirOrder) {
  auto at = parse_rfc3339("2024-05-01T10:20:30.500Z");
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(writeJSON(200, std::vector<Answer>{{"b", *at}}).body,
            "[{\"name\":\"b\",\"at\":\"2024-05-01T10:20:30.5Z\"}]\n");
  // Fields are sorted by byte, so "Z" (0x5A) comes before "deleted" (0x64), although it was given
  // last.
  EXPECT_EQ(writeJSON(200, Fields{{"status", "cleared"}, {"deleted", 2}, {"Z", true}}).body,
            "{\"Z\":true,\"deleted\":2,\"status\":\"cleared\"}\n");
  // A json object keeps its insertion order instead, so "z" stays ahead of "a".
  json::Json record = json::Json::object();
  record["z"] = 1;
  record["a"] = 2;
  EXPECT_EQ(writeJSON(201, record).body, "{\"z\":1,\"a\":2}\n");
}

// JSON has no literal for these values, so they become strings, also inside an array; positive
// infinity carries its sign and the finite 1.5 stays a number.
TEST(WriteJSON, WritesNonFiniteFloatsAsTexts) {
  json::Json v = json::Json::object();
  v["nan"] = std::numeric_limits<double>::quiet_NaN();
  v["pos"] = std::numeric_limits<double>::infinity();
  v["list"] = json::Json::array({-std::numeric_limits<double>::infinity(), 1.5});
  EXPECT_EQ(writeJSON(200, v).body, "{\"nan\":\"NaN\",\"pos\":\"+Inf\",\"list\":[\"-Inf\",1.5]}\n");
}

TEST(ErrorShapes, KeepTheirKeyOrders) {
  struct Case {
    http::Response response;
    std::string body;
  };
  // writeError puts "code" before "error" and writeStableError does the reverse. Accented letters
  // pass as plain UTF-8.
  Case cases[] = {
      {writeError(400, "invalid JSON body"), "{\"error\":\"invalid JSON body\"}\n"},
      {writeError(422, "catalogue absent", "HFSQL_REMOTE_CATALOG_UNAVAILABLE"),
       "{\"code\":\"HFSQL_REMOTE_CATALOG_UNAVAILABLE\",\"error\":\"catalogue absent\"}\n"},
      {writeStableError(409, "Déjà pris.", "X_Y"), "{\"error\":\"Déjà pris.\",\"code\":\"X_Y\"}\n"},
      {writePreviewError(404, "table_not_found", "table not found"),
       "{\"code\":\"table_not_found\",\"error\":\"table not found\"}\n"},
      {writeCodeMessage(500, "ANALYSIS_FAILED", "analysis failed"),
       "{\"code\":\"ANALYSIS_FAILED\",\"message\":\"analysis failed\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.response.body, c.body);
    EXPECT_EQ(c.response.headers.Get("Content-Type"), "application/json");
  }
}

TEST(WriteNameTaken, AnswersTheSentenceForANameTakenErrorOnly) {
  // The three parts surround fixed words: subject, then « name » and "existe déjà", then the
  // suffix, which brings its own leading space. The text added by wrap stays out of the answer.
  Error taken = Error::typed(domain::NameTakenError{"Un schéma nommé", "Base", " pour ce modèle"})
                    .wrap("transfer_schemas: create");
  auto r = writeNameTaken(taken);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(r->body,
            "{\"error\":\"Un schéma nommé « Base » existe déjà pour ce modèle : choisissez un autre nom.\","
            "\"code\":\"NAME_ALREADY_USED\"}\n");
  // An empty result tells the caller to answer otherwise. Even the plain name-already-used error
  // gives one, as it carries no parts for the sentence.
  EXPECT_FALSE(writeNameTaken(Error("models: insert: disk full")).has_value());
  EXPECT_FALSE(writeNameTaken(domain::ErrNameAlreadyUsed()).has_value());
}

TEST(WriteConnectionPairError, ChoosesByWrappedError) {
  struct Case {
    Error err;
    int status;
    std::string body;
  };
  // The first case hides its wrapping text behind a fixed message, the second shows it
  // ("destination sqlite: ..."), and an error that is neither becomes a 400 with its own text.
  Case cases[] = {
      {ErrConnectionValidationUnavailable().wrap("models: check pair"), 500,
       "{\"code\":\"TARGET_VALIDATION_UNAVAILABLE\",\"message\":\"target validation is unavailable\"}\n"},
      {domain::ErrTargetSGBDUnsupported().wrap("destination sqlite"), 422,
       "{\"code\":\"TARGET_SGBD_UNSUPPORTED\",\"message\":\"destination sqlite: target SGBD unsupported\"}\n"},
      {Error("source connection not found"), 400, "{\"error\":\"source connection not found\"}\n"},
  };
  for (const Case& c : cases) {
    http::Response r = writeConnectionPairError(c.err);
    EXPECT_EQ(r.status, c.status) << c.err.text();
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(SmallHelpers, NotFoundRequiredAndQueryInt) {
  // A plain error is recognised by its text, and the case of the letters counts.
  EXPECT_TRUE(isNotFound(Error("connections: not found: 42")));
  EXPECT_FALSE(isNotFound(Error("Not Found")));
  EXPECT_EQ(errRequired("source_connection_id").text(), "source_connection_id is required");

  struct Case {
    std::string query;
    int want;
  };
  // The default of 20 replaces a missing, empty, zero, negative or non-numeric value, a number
  // with trailing letters, and one too large for a 32-bit int.
  Case cases[] = {{"limit=7", 7}, {"limit=0", 20},  {"limit=-3", 20},          {"limit=abc", 20}, {"", 20},
                  {"limit=", 20}, {"limit=7x", 20}, {"limit=99999999999", 20}, {"other=7", 20}};
  for (const Case& c : cases) EXPECT_EQ(queryParamInt(withQuery(c.query), "limit", 20), c.want) << c.query;
}

TEST(UserMessage, FoundThroughWrappingsElseTheDefault) {
  Error refused = Error::typed(domain::UserMessageError{Error("alignment: stale plan"), "Relisez l'aperçu."});
  // Each wrap adds its prefix at the front of the technical text, while the user's sentence stays
  // apart from it.
  Error twice = refused.wrap("apply").wrap("findings");
  EXPECT_EQ(domain::userMessage(twice, "défaut"), "Relisez l'aperçu.");
  EXPECT_EQ(twice.text(), "findings: apply: alignment: stale plan");
  EXPECT_EQ(domain::userMessage(Error("plain"), "défaut"), "défaut");
}

// Attaching a sentence for the user must not hide the cause from callers that test for it with
// is().
TEST(UserMessage, KeepsTheWrappedErrorTestable) {
  Error cause("destination unreachable");
  Error e = Error::typed(domain::UserMessageError{cause, "La destination est injoignable."});
  EXPECT_TRUE(is(e.wrap("preview"), cause));
}

TEST(DecodeExactJSON, BodiesAroundTheFirstValue) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
  };
  // Blanks may follow the value, but other text counts as a second value, even "x", which is not
  // JSON. Braces inside a string do not end the object. Error paths join keys and list positions
  // with dots: the second list item gives "list.1.other".
  Case cases[] = {
      {"", "invalid JSON"},
      {"   ", "invalid JSON"},
      {"{}  \n\t", ""},
      {"{}{}", "multiple JSON values"},
      {"{} x", "multiple JSON values"},
      {"{\"hash\":\"a}\\\"{\"} ", ""},
      {"{\"confirm\":true,\"extra\":1}", "json: unknown field \"extra\""},
      {"{\"inner\":{\"mode\":\"x\",\"name\":\"y\"}}", "json: unknown field \"inner.name\""},
      {"{\"list\":[{\"mode\":\"x\"},{\"other\":1}]}", "json: unknown field \"list.1.other\""},
      {"{\"values\":{\"any\":1,\"key\":{\"deep\":[1]}}}", ""},
      {"{\"confirm\":\"yes\"}", "json: field \"confirm\": expected a boolean"},
      {"{\"count\":1.5}", "json: field \"count\": expected an integer"},
      {"{\"count\":99999999999}", "json: field \"count\": integer out of range"},
      {"[1]", "json: expected an object"},
      {"{\"confirm\":true", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Outer out;
    auto r = decodeExactJSON(withBody(c.body), out);
    // The streamed message is evaluated only when the check fails, so error() is not read on a
    // successful result.
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    else EXPECT_THAT(r, ErrorText(StartsWith(c.error))) << c.body;
  }
}

TEST(DecodeExactJSON, FillsTheRecord) {
  Outer out;
  // A null is accepted for the list, which is not an optional field.
  CVX_ASSERT_OK(decodeExactJSON(
      withBody(R"({"confirm":true,"hash":"h1","count":3,"inner":{"mode":"explicit"},"list":null,"values":{"a":0.10}})"),
      out));
  EXPECT_TRUE(out.confirm);
  EXPECT_EQ(out.hash, "h1");
  EXPECT_EQ(out.count, 3);
  ASSERT_TRUE(out.inner.has_value());
  EXPECT_EQ(out.inner->mode, "explicit");
  ASSERT_TRUE(out.values.has_value());
  // This decoder turns 0.10 into a double, so its written digits are lost; decodeExactJSONNumbers
  // below keeps them.
  EXPECT_TRUE(out.values->at("a").is_number_float());
  EXPECT_DOUBLE_EQ(out.values->at("a").get<double>(), 0.1);
}

TEST(DecodeExactJSONNumbers, KeepsNumbersDigitForDigit) {
  Outer out;
  CVX_ASSERT_OK(decodeExactJSONNumbers(
      withBody(R"({"values":{"big":12345678901234567890,"tenth":0.10,"huge":123456789012345678901234,"n":-4}})"), out));
  ASSERT_TRUE(out.values.has_value());
  EXPECT_EQ(json::dump(out.values->at("big")), "12345678901234567890");
  EXPECT_EQ(json::dump(out.values->at("tenth")), "0.10");
  EXPECT_EQ(json::number_text_of(out.values->at("tenth")), "0.10");
  EXPECT_EQ(json::dump(out.values->at("huge")), "123456789012345678901234");
  EXPECT_EQ(json::dump(out.values->at("n")), "-4");
  EXPECT_THAT(decodeExactJSONNumbers(withBody("{}{}"), out), ErrorText("multiple JSON values"));
}

// The lenient decoder: text after the first value and unknown keys at both levels are ignored, but
// an empty body still fails.
TEST(DecodeJSON, ReadsTheFirstValueAndIgnoresUnknownKeys) {
  Outer out;
  CVX_ASSERT_OK(decodeJSON(withBody(R"({"hash":"h","unknown":{"x":1},"inner":{"mode":"m","y":2}} trailing)"), out));
  EXPECT_EQ(out.hash, "h");
  EXPECT_EQ(out.inner->mode, "m");
  EXPECT_THAT(decodeJSON(withBody(""), out), ErrorText(StartsWith("invalid JSON")));
}

TEST(ReadBoundedConfiguration, LimitsSizeAndEncoding) {
  // 33554432 is 32 * 1024 * 1024, the largest size accepted. Blanks pad the "{}" so that the same
  // text also parses in decodeStrictJSON below.
  std::string exact(33554432, ' ');
  exact[0] = '{';
  exact[1] = '}';
  auto ok = readBoundedConfiguration(exact);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 33554432u);
  EXPECT_THAT(readBoundedConfiguration(exact + " "), ErrorText("configuration payload is too large"));
  // The byte 0xFF cannot occur in UTF-8.
  EXPECT_THAT(readBoundedConfiguration("{\"a\":\"\xff\"}"), ErrorText("configuration payload contains invalid UTF-8"));

  Outer out;
  CVX_ASSERT_OK(decodeStrictJSON(exact, out));
  EXPECT_THAT(decodeStrictJSON(exact + " ", out), ErrorText("configuration payload is too large"));
}

TEST(DecodeStrictJSON, RefusesWhatFollowsTheValue) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A second valid value and trailing text that is not JSON get different errors here, unlike in
  // decodeExactJSON. The lone 0xFF byte shows that the encoding is checked before parsing.
  Case cases[] = {
      {"{\"hash\":\"h\"}\n", ""},
      {"{}{}", "multiple JSON values are not supported"},
      {"{} []", "multiple JSON values are not supported"},
      {"{} x", "invalid JSON: [json.exception.parse_error"},
      {"{\"hash\":\"h\",\"nope\":1}", "json: unknown field \"nope\""},
      {"\xff", "configuration payload contains invalid UTF-8"},
      {"", "invalid JSON"},
  };
  for (const Case& c : cases) {
    Outer out;
    auto r = decodeStrictJSON(c.body, out);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    else EXPECT_THAT(r, ErrorText(StartsWith(c.error))) << c.body;
  }
}

}  // namespace
}  // namespace cvx::api
