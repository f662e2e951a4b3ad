/*
 * Sends error reports and usage events as JSON POSTs from background threads, with limits on how
 * many run at once. A report passes through deliver, which takes a slot and asks gate_ for
 * admission, then through spawn, sendEvent and doSend, whose outcome goes back to the gate. Usage
 * events take a shorter path through sendAnalytics, with their own slots and no gate. The
 * background work shares closing_, which the destructor sets first so that running transfers abort
 * and no new task starts. A terminate handler reports an uncaught exception on the failing thread
 * before the process ends.
 */
#include "telemetry/client.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <charconv>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>

#include "base/encoding.hpp"
#include "base/exception.hpp"
#include "base/format.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "telemetry/filter.hpp"

#ifndef CVX_SERVICE_ORIGIN
// Used only when the build does not define the origin itself.
#define CVX_SERVICE_ORIGIN ""
#endif

namespace cvx::telemetry {

using namespace std::chrono;

namespace {

constexpr int kReportSlots = 4;
constexpr int kAnalyticsSlots = 4;
constexpr auto kSendTimeout = seconds(5);

// Takes one of a fixed number of slots without a lock. A failed exchange reloads n, so the limit
// is tested again before each new try and the counter cannot pass it here. Whoever gets true must
// decrement the counter exactly once.
bool takeSlot(std::atomic<int>& used, int slots) {
  int n = used.load();
  while (n < slots)
    if (used.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return dots == 3;
}

// The service origin must be https://, or http:// on a loopback host.
Result<void> checkOrigin(std::string_view origin) {
  std::string_view rest;
  bool https = false;
  if (origin.starts_with("https://")) {
    https = true;
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return fail(errorf("telemetry: service origin %q is not an https address", origin));
  }
  while (rest.ends_with('/')) rest.remove_suffix(1);
  // With the scheme and trailing slashes gone, only host and optional port may remain. A path,
  // query, fragment or user part is refused, because the endpoint paths are appended directly to
  // the origin.
  if (rest.empty() || rest.find_first_of("/?#@ \\") != std::string_view::npos)
    return fail(errorf("telemetry: service origin %q is not an origin", origin));
  if (!https) {
    std::string_view host = rest;
    if (host.starts_with('[')) host = host.substr(0, host.find(']') + 1);
    else host = host.substr(0, host.find(':'));
    if (!isLoopbackHost(host)) return fail(errorf("telemetry: service origin %q is not an https address", origin));
  }
  return {};
}

// Several task threads may send their first request together, so the global set-up of libcurl runs
// under call_once.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct PostAnswer {
  long status = 0;
  std::string retryAfter;
};

// Claims the whole chunk as consumed; a smaller count would make libcurl fail the transfer.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

// libcurl calls this once per header line, and the data is not null-terminated, hence the view
// with an explicit length. The name is matched in any case, so "Retry-After: 120" stores "120".
size_t readHeader(char* data, size_t size, size_t count, void* out) {
  std::string_view line(data, size * count);
  auto* answer = static_cast<PostAnswer*>(out);
  if (line.starts_with("HTTP/")) answer->retryAfter.clear();  // a new answer (after an interim one)
  constexpr std::string_view name = "retry-after:";
  if (line.size() >= name.size() && ascii_iequals(line.substr(0, name.size()), name))
    answer->retryAfter = std::string(unicode::trim_space(line.substr(name.size())));
  return size * count;
}

// A non-zero result makes libcurl abort the transfer, so shutdown need not wait for the full send
// timeout.
int checkClosing(void* closing, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(closing)->load() ? 1 : 0;
}

// One POST of a JSON body; the answer's body is discarded.
Result<PostAnswer> post(const std::string& url, const std::string& body, const std::string& userAgent,
                        std::atomic<bool>& closing) {
  initCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("telemetry: cannot create an HTTP request");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("User-Agent: " + userAgent).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  PostAnswer answer;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed, so the body goes only to the URL given here. The 3xx status comes
  // back to the caller, and doSend counts it as a rejection.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would be unsound with several threads
  // sending.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(milliseconds(kSendTimeout).count()));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer and does not copy the body, so body must stay alive and
  // unchanged until the transfer ends. The explicit size means no terminator is looked for.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, readHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  // The progress callback runs only while NOPROGRESS is 0; without this line checkClosing would
  // never be called.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, checkClosing);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &closing);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(h);
  // Only transport failures end here. An HTTP error status still counts as CURLE_OK and is
  // returned in the answer for the caller to judge.
  if (rc != CURLE_OK) return fail(errorf("telemetry: %s", *errbuf ? errbuf : curl_easy_strerror(rc)));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Guards panicClient and previousHandler. The client is held weakly so that the handler does not
// prolong its life.
std::mutex panicMu;
std::weak_ptr<Client> panicClient;
std::terminate_handler previousHandler = nullptr;

// Copies both globals under the lock and releases it before reporting, so the mutex is not held
// during a network send. The shared_ptr keeps the client alive for that send.
void panicHandler() {
  std::shared_ptr<Client> client;
  std::terminate_handler previous;
  {
    std::lock_guard lock(panicMu);
    client = panicClient.lock();
    previous = previousHandler;
  }
  if (client) client->ReportPanic();
  if (previous) previous();
  // A terminate handler must not return, so this covers a missing previous handler as well as one
  // that returns.
  std::abort();
}

// The English day and month names HTTP dates are written with.
constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A reader over one date text, each step consuming an exact form.
struct DateReader {
  std::string_view s;
  // Once false it stays false, and later steps consume nothing. The parsers can therefore run all
  // their steps and test it once at the end.
  bool ok = true;

  void lit(std::string_view t) {
    if (ok && s.starts_with(t)) s.remove_prefix(t.size());
    else ok = false;
  }
  // Reads exactly n digits, so "08" with n = 2 gives 8. On failure nothing is consumed and the
  // value may be partial, so it counts only while ok is true.
  int digits(size_t n) {
    int v = 0;
    for (size_t i = 0; i < n && ok; ++i) {
      if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) ok = false;
      else v = v * 10 + (s[i] - '0');
    }
    if (ok) s.remove_prefix(n);
    return v;
  }
  // Checks only that a known day name stands here; whether it fits the date is not compared.
  void shortDay() {
    for (std::string_view d : kDays)
      if (ok && s.starts_with(d.substr(0, 3))) return s.remove_prefix(3);
    ok = false;
  }
  void longDay() {
    for (std::string_view d : kDays)
      if (ok && s.starts_with(d)) return s.remove_prefix(d.size());
    ok = false;
  }
  // "hh:mm:ss"
  void clock(int& h, int& mi, int& sec) {
    h = digits(2);
    lit(":");
    mi = digits(2);
    lit(":");
    sec = digits(2);
  }
  int month() {
    for (int i = 0; i < 12; ++i)
      if (ok && s.starts_with(kMonths[i])) {
        s.remove_prefix(3);
        return i + 1;
      }
    ok = false;
    return 0;
  }
};

// Gives nullopt when the fields form no valid date or the instant cannot be represented, so the
// caller goes on as for text that did not parse.
std::optional<Instant> makeDate(int y, int mo, int d, int h, int mi, int sec) {
  WallTime w{y, mo, d, h, mi, sec, 0, std::nullopt};
  if (!w.valid()) return std::nullopt;
  auto t = w.checked_instant();
  if (!t) return std::nullopt;
  return *t;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Instant> parseIMFFixdate(std::string_view s) {
  DateReader r{s};
  r.shortDay();
  r.lit(", ");
  int d = r.digits(2);
  r.lit(" ");
  int mo = r.month();
  r.lit(" ");
  int y = r.digits(4);
  r.lit(" ");
  int h = 0, mi = 0, sec = 0;
  r.clock(h, mi, sec);
  r.lit(" GMT");
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return makeDate(y, mo, d, h, mi, sec);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year 69-99 is 19xx, 00-68 is 20xx.
std::optional<Instant> parseRFC850(std::string_view s) {
  DateReader r{s};
  r.longDay();
  r.lit(", ");
  int d = r.digits(2);
  r.lit("-");
  int mo = r.month();
  r.lit("-");
  int y = r.digits(2);
  r.lit(" ");
  int h = 0, mi = 0, sec = 0;
  r.clock(h, mi, sec);
  r.lit(" GMT");
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return makeDate(y >= 69 ? 1900 + y : 2000 + y, mo, d, h, mi, sec);
}

// "Sun Nov  6 08:49:37 1994": the day of month padded with a space.
std::optional<Instant> parseAsctime(std::string_view s) {
  DateReader r{s};
  r.shortDay();
  r.lit(" ");
  int mo = r.month();
  r.lit(" ");
  int d = 0;
  // One space after the month is already consumed. In "Nov  6" a second one follows, so one digit
  // is read; in "Nov 16" two digits are read.
  if (r.ok && r.s.starts_with(' ')) {
    r.lit(" ");
    d = r.digits(1);
  } else {
    d = r.digits(2);
  }
  r.lit(" ");
  int h = 0, mi = 0, sec = 0;
  r.clock(h, mi, sec);
  r.lit(" ");
  int y = r.digits(4);
  if (!r.ok || !r.s.empty()) return std::nullopt;
  return makeDate(y, mo, d, h, mi, sec);
}

}  // namespace

std::string_view DefaultServiceOrigin() { return CVX_SERVICE_ORIGIN; }

std::string_view buildOS() { return "linux"; }

// Decided at compile time, so it names the architecture the program was built for: a 32-bit x86
// build reports 386 even on a 64-bit machine.
std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// Computes HMAC-SHA256 of the seed under the key and keeps the first 16 of its 32 bytes, which
// gives 32 hex characters. An empty seed or key, or a failed HMAC, gives an empty text, and the
// events then omit machine_id.
std::string hashMachineID(std::string_view seed, std::string_view key) {
  if (seed.empty() || key.empty()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(seed.data()),
            seed.size(), digest, &len) ||
      len < 16)
    return "";
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), 16));
}

json::Json Event::to_json() const {
  json::Json j = json::Json::object();
  j["event_type"] = event_type;
  j["severity"] = severity;
  j["message"] = message;
  if (!stack_trace.empty()) j["stack_trace"] = stack_trace;
  j["app_version"] = app_version;
  j["os"] = os;
  j["arch"] = arch;
  if (!machine_id.empty()) j["machine_id"] = machine_id;
  if (!context.empty()) {
    json::Json c = json::Json::object();
    // Each value is assigned in the type the variant holds, so the conversion to JSON happens per
    // type and not through text.
    for (const auto& [k, v] : context) std::visit([&](const auto& x) { c[k] = x; }, v);
    j["context"] = std::move(c);
  }
  return j;
}

json::Json AnalyticsEvent::to_json() const {
  json::Json j = json::Json::object();
  j["event_type"] = event_type;
  j["app_version"] = app_version;
  if (!os.empty()) j["os"] = os;
  if (!arch.empty()) j["arch"] = arch;
  if (!machine_id.empty()) j["machine_id"] = machine_id;
  return j;
}

std::string statusError::text() const { return sprintf("telemetry: server rejected event with status %d", Status); }

// Turns a Retry-After value into a wait from now. Empty or unreadable text, negative seconds and
// past dates all give zero.
Duration parseRetryAfter(std::string_view header, Instant now) {
  std::string_view s = unicode::trim_space(header);
  if (s.empty()) return Duration::zero();
  std::string_view digits = s;
  if (digits.starts_with('+') || digits.starts_with('-')) digits.remove_prefix(1);
  bool all_digits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (all_digits) {
    std::int64_t n = 0;
    // from_chars accepts a minus sign but no plus, so the plus is removed first. "+120" gives 120
    // seconds, "-5" gives zero and "7200" is cut to one hour.
    std::string_view num = s.starts_with('+') ? s.substr(1) : s;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc()) {
      if (n < 0) return Duration::zero();
      return n > 3600 ? Duration(hours(1)) : Duration(seconds(n));
    }
    // Digits alone that do not fit: as long as allowed.
    if (digits.size() == s.size()) return hours(1);
  }
  // Tries the three HTTP date forms in turn; each parser must consume the whole text, so a partial
  // match falls through to the next.
  for (auto parse : {parseIMFFixdate, parseRFC850, parseAsctime}) {
    if (auto t = parse(s)) return *t > now ? *t - now : Duration::zero();
  }
  return Duration::zero();
}

std::shared_ptr<Client> Client::New(std::string version, std::string_view machine_seed, bool enabled,
                                    ClientOptions options) {
  std::string key;
  // The file is read only when there is a seed to hash. If it cannot be read the key stays empty,
  // and the client works without a machine id.
  if (!machine_seed.empty()) {
    std::ifstream in(options.machine_id_path);
    std::stringstream buf;
    buf << in.rdbuf();
    key = std::string(unicode::trim_space(buf.str()));
  }
  std::string id = hashMachineID(machine_seed, key);
  return std::shared_ptr<Client>(new Client(std::move(version), std::move(id), enabled, std::move(options)));
}

namespace {
Clock defaultClock(Clock c) {
  return c ? std::move(c) : Clock([] { return cvx::now(); });
}
// Copies of the returned function share one engine and one mutex, so concurrent draws are
// serialised. Values lie in [0, 1).
RandomSource defaultRandom(RandomSource r) {
  if (r) return r;
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [engine, mu] {
    std::lock_guard lock(*mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(*engine);
  };
}
}  // namespace

// gate_ is built from now_, so now_ must be declared before gate_ in the class: members are
// initialised in declaration order, whatever the order written here.
Client::Client(std::string version, std::string machine_id, bool enabled, ClientOptions options)
    : appVersion_(std::move(version)),
      machineID_(std::move(machine_id)),
      origin_(std::move(options.service_origin)),
      enabled_(enabled),
      now_(defaultClock(std::move(options.now))),
      gate_(defaultGateConfig(), now_, defaultRandom(std::move(options.rnd))),
      heartbeatPeriod_(options.heartbeat_period),
      closing_(std::make_shared<std::atomic<bool>>(false)) {
  std::string base = origin_;
  while (base.ends_with('/')) base.pop_back();
  endpoint_ = base + "/api/telemetry";
  analyticsEndpoint_ = base + "/api/analytics/app";
}

// Sets closing_ before taking tasksMu_. As spawn tests the flag under that mutex, a task is either
// in the list swapped out here or refused.
Client::~Client() {
  closing_->store(true);
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    if (heartbeatCancel_) (*heartbeatCancel_)();
    tasks.swap(tasks_);
  }
  // Joined outside the lock because a running heartbeat may be waiting for tasksMu_ inside spawn;
  // joining under the lock would deadlock. Tasks use this, so the join must finish before the
  // members go.
  tasks.clear();  // joins; no task can start once closing is set
}

bool Client::enabled() const {
  std::shared_lock lock(mu_);
  return enabled_ && !origin_.empty();
}

// Affects later calls only; a report already past the check in deliver is still sent.
void Client::SetEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  enabled_ = enabled;
}

// Runs the task on its own thread. False means it will never run, so the caller must give back any
// slot it took for it.
bool Client::spawn(std::function<void()> task) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  if (closing_->load()) return false;
  // Erasing a task joins its thread, which is brief because the flag is set as its last step. A
  // task that calls spawn itself is not yet finished and so cannot join itself.
  std::erase_if(tasks_, [](const Task& t) { return t.finished->load(); });
  tasks_.push_back(Task{std::jthread([task = std::move(task), finished] {
                          task();
                          finished->store(true);
                        }),
                        finished});
  return true;
}

void Client::deliver(std::string_view type, std::string_view severity, std::string_view message,
                     std::string_view fingerprint, std::string_view stack, const EventContext& context, sending how) {
  if (!enabled()) return;
  const bool async = how == sending::background;
  // Only background reports need a slot; a report sent on the caller goes ahead even when all are
  // taken. A report without a slot is counted in the gate.
  if (async && !takeSlot(inflight_, kReportSlots)) {
    gate_.noteDropped(1);
    return;
  }
  // Identifies equal reports for the gate. The NUL separators keep the parts apart, so "ab" with
  // "c" does not give the same key as "a" with "bc".
  std::string key;
  key.append(type)
      .append(1, '\0')
      .append(message)
      .append(1, '\0')
      .append(stackHead(stack))
      .append(1, '\0')
      .append(fingerprint);
  auto [admitted, dropped] = gate_.admit(key, type == "panic");
  if (!admitted) {
    if (async) --inflight_;
    return;
  }
  // Owns copies of all texts, since the caller's views may be gone by the time a background task
  // sends them.
  Event event{
      .event_type = std::string(type),
      .severity = std::string(severity),
      .message = std::string(message),
      .stack_trace = std::string(stack),
      .app_version = appVersion_,
      .os = std::string(buildOS()),
      .arch = std::string(buildArch()),
      .machine_id = machineID_,
      .context = context,
  };
  // Replaces any entry the caller put under the same key.
  if (!fingerprint.empty()) event.context["fingerprint"] = std::string(fingerprint);
  if (dropped > 0) event.context["telemetry_dropped"] = dropped;
  if (!async) {
    sendEvent(event);
    return;
  }
  // The slot is returned exactly once: by the task after sending, or below when spawn refuses it.
  if (!spawn([this, event = std::move(event)] {
        sendEvent(event);
        --inflight_;
      }))
    --inflight_;
}

// The origin is checked on each send, before any connection is made. A status outside 200 to 299
// becomes a statusError carrying the wait the server asked for, which sendEvent passes on.
Result<void> Client::doSend(const Event& event) {
  CVX_TRY(checkOrigin(origin_));
  auto answer = CVX_TRY(post(endpoint_, json::dump(event.to_json()), "Corvane/" + appVersion_, *closing_));
  if (answer.status >= 200 && answer.status <= 299) return {};
  logging::Default().Warn("telemetry: server rejected event", "event_type", event.event_type, "status", answer.status);
  return fail(Error::typed(statusError{static_cast<int>(answer.status), parseRetryAfter(answer.retryAfter, now_())}));
}

void Client::sendEvent(const Event& event) {
  auto sent = doSend(event);
  if (sent) {
    gate_.recordSuccess();
    return;
  }
  const statusError* refused = as<statusError>(sent.error());
  // A rejection was already logged by doSend, so only other failures are logged here. For those
  // the gate gets a zero wait.
  if (!refused)
    logging::Default().Warn("telemetry: send failed", "event_type", event.event_type, "error", sent.error());
  gate_.recordFailure(refused ? refused->RetryAfter : Duration{});
}

void Client::sendAnalytics(std::string_view name) {
  if (!enabled()) return;
  // With no free slot the event is dropped without being counted, unlike in deliver.
  if (!takeSlot(analyticsInflight_, kAnalyticsSlots)) return;
  AnalyticsEvent event{
      .event_type = std::string(name),
      .app_version = appVersion_,
      .os = std::string(buildOS()),
      .arch = std::string(buildArch()),
      .machine_id = machineID_,
  };
  if (!spawn([this, event = std::move(event)] {
        if (checkOrigin(origin_)) {
          // The answer and any failure are ignored: usage events are never retried.
          (void)post(analyticsEndpoint_, json::dump(event.to_json()), "Corvane/" + appVersion_, *closing_);
        }
        --analyticsInflight_;
      }))
    --analyticsInflight_;
}

void Client::ReportAnalytics(std::string_view event) {
  if (!event.empty()) sendAnalytics(event);
}

void Client::ReportLaunch() { sendAnalytics("app_launch"); }

// Does nothing while reporting is disabled, so enabling it later needs another call. Once started,
// the loop keeps running through a disabled spell, and sendAnalytics skips those beats.
void Client::StartHeartbeat(const Context& ctx) {
  if (!enabled()) return;
  auto [hctx, cancel] = with_cancel(ctx);
  {
    std::lock_guard lock(tasksMu_);
    // Stops an earlier heartbeat so that repeated calls do not leave several loops beating.
    if (heartbeatCancel_) (*heartbeatCancel_)();
    heartbeatCancel_ = cancel;
  }
  if (!spawn([this, hctx] {
        while (!hctx.wait_for(heartbeatPeriod_)) sendAnalytics("app_heartbeat");
      }))
    cancel();
}

void Client::ReportError(std::string_view message, const EventContext& context) {
  deliver("error", "error", message, "", "", context, sending::background);
}

void Client::ReportErrorWithFingerprint(std::string_view message, std::string_view fingerprint,
                                        const EventContext& context) {
  deliver("error", "error", message, fingerprint, "", context, sending::background);
}

void Client::ReportWarning(std::string_view message, const EventContext& context) {
  deliver("warning", "warning", message, "", "", context, sending::background);
}

void Client::ReportWarningWithFingerprint(std::string_view message, std::string_view fingerprint,
                                          const EventContext& context) {
  deliver("warning", "warning", message, fingerprint, "", context, sending::background);
}

void Client::ReportFatal(std::string_view message, std::string_view stack, const EventContext& context) {
  // Message and stack are sanitised before deliver, so the gate key and the sent event are both
  // built from the sanitised text.
  deliver("crash", "fatal", sanitizePanicMessage(message), "", sanitizeStack(stack), context, sending::background);
}

// Meant to run while an exception is being handled, as in panicHandler; without one there is no
// text and nothing is sent. It sends on the calling thread because the process ends soon
// afterwards and a background task might not finish.
void Client::ReportPanic() {
  auto text = current_exception_text();
  if (!text) return;
  deliver("panic", "fatal", sanitizePanicMessage("panic: " + *text), "", CaptureStack(4096), {}, sending::onCaller);
}

// May be called again to switch to another client.
void InstallPanicHandler(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(panicMu);
  panicClient = client;
  std::terminate_handler previous = std::set_terminate(panicHandler);
  // On a second call set_terminate returns panicHandler itself. Storing that would make the
  // handler call itself without end, so the earlier one is kept.
  if (previous != panicHandler) previousHandler = previous;
}

}  // namespace cvx::telemetry
