// Cron expressions and time texts. The first line is an expression, the rest a time: a time read is written
// and read back as the same instant, and the next run of an expression is strictly after the time.
#include "base/time.hpp"
#include "scheduler/cron.hpp"
#include "target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvx;
  std::string_view input = fuzz::text(data, size);
  std::size_t nl = input.find('\n');
  std::string_view expr = input.substr(0, nl);
  std::string_view time = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);

  auto t = parse_rfc3339(time);
  if (t) {
    auto back = parse_rfc3339(format_rfc3339(*t));
    fuzz::require(back.has_value() && *back == *t);
  }
  if (auto s = parse_store(time)) {
    // The store's form keeps whole seconds: only the range's first second has no whole second to read back.
    auto back = parse_store(format_store(*s));
    if (back) fuzz::require(*back == std::chrono::floor<std::chrono::seconds>(*s));
    else fuzz::require(*s - Instant::min() < std::chrono::seconds(1));
  }
  (void)scheduler::ExplainInvalid(expr);
  auto cron = scheduler::ParseCron(expr);
  if (cron && t) {
    auto next = cron->NextRunIn(*t, nullptr);
    if (next) fuzz::require(*next > *t);
  }
  return 0;
}
