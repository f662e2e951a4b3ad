// The API's request decoders on a record shaped like the endpoints' own: a nested declared record, a free map
// of corrections, an optional list and numbers. The exact decoder never accepts what the plain one refuses,
// and a body that the exact decoder read is read the same way again from its own written form.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/handlers/respond.hpp"
#include "target.hpp"

namespace {

using namespace cvx;

struct Inner {
  std::string mode;
  std::optional<std::string> schema;
  static constexpr auto JSONKeys() {
    return std::tuple{api::Key("mode", &Inner::mode), api::Key("schema", &Inner::schema)};
  }
};

struct Body {
  std::string model_id;
  std::int64_t model_version = 0;
  bool confirm = false;
  double ratio = 0;
  Inner destination;
  std::optional<std::vector<std::string>> ids;
  std::map<std::string, json::Json> corrections;
  static constexpr auto JSONKeys() {
    return std::tuple{api::Key("model_id", &Body::model_id),       api::Key("model_version", &Body::model_version),
                      api::Key("confirm", &Body::confirm),         api::Key("ratio", &Body::ratio),
                      api::Key("destination", &Body::destination), api::Key("ids", &Body::ids),
                      api::Key("corrections", &Body::corrections)};
  }
};

http::Request request(std::string_view body) {
  http::Request r;
  r.method = "POST";
  r.body = std::string(body);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::text(data, size);
  http::Request r = request(input);

  Body plain;
  bool plainRead = api::decodeJSON(r, plain).has_value();
  Body exact;
  bool exactRead = api::decodeExactJSON(r, exact).has_value();
  fuzz::require(!exactRead || plainRead);

  Body numbers;
  if (api::decodeExactJSONNumbers(r, numbers).has_value()) {
    // The corrections, written and read again, keep their exact texts.
    json::Json map = json::Json::object();
    for (const auto& [k, v] : numbers.corrections) map[k] = v;
    std::string written = json::dump(json::Json{{"corrections", map}});
    Body again;
    fuzz::require(api::decodeExactJSONNumbers(request(written), again).has_value());
    json::Json back = json::Json::object();
    for (const auto& [k, v] : again.corrections) back[k] = v;
    fuzz::require(json::dump(back) == json::dump(map));
  }

  Body strict;
  (void)api::decodeStrictJSON(input, strict);  // only its safety is under test here
  return 0;
}
