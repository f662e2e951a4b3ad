/*
 * Looks up the offered update, downloads, verifies and installs it, then restarts into it. Check
 * leaves its offer in offer_ under mu_ and DownloadAndInstall works on a copy, so a check that
 * found something has to come first. The bridge handlers run both on detached threads, because
 * transfers block, and answer through the main loop. After a successful install the same thread
 * waits for the backend's jobs before it restarts.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.hpp"
#include "shell/log.hpp"
#include "shell/main_loop.hpp"

namespace cvx::shell {

namespace fs = std::filesystem;

namespace {

// Shared by FetchOverCurl and its write callback for one transfer. Sink and handle are borrowed;
// both outlive the blocking perform call.
struct Transfer {
  const DownloadSink* sink;
  std::string body;
  bool started = false;
  CURL* handle;
};

size_t OnBody(char* data, size_t size, size_t count, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t n = size * count;
  // The headers are in by the first body chunk, so the length can be asked for here. curl gives -1
  // when the server named none, which is passed on as 0.
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (t->sink->started) t->sink->started(length > 0 ? static_cast<std::uint64_t>(length) : 0);
  }
  t->body.append(data, n);
  if (t->sink->chunk) t->sink->chunk(n);
  return n;
}

void ReplyOnMain(Reply reply, Result<json::Json> answer) {
  OnMainLoop([reply = std::move(reply), answer = std::move(answer)]() mutable { reply(std::move(answer)); });
}

}  // namespace

bool FetchAllowed(const std::string& url) {
  CURLU* u = curl_url();
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    std::string s = scheme ? scheme : "";
    std::string h = host ? host : "";
    // Whole host names are compared: "localhost" passes over http on whatever port,
    // "localhost.example" does not. curl keeps the brackets of an IPv6 host, hence "[::1]".
    ok = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

Result<std::string> FetchOverCurl(const std::string& url, const DownloadSink& sink, const std::string& bearer_token) {
  if (!FetchAllowed(url)) return fail(cvx::sprintf("update: %q is neither https nor a loopback address", url));
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail("update: no transfer handle");
  Transfer t{&sink, {}, false, h};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  if (!bearer_token.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + bearer_token).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect could lead to an address FetchAllowed has not seen, so a 3xx answer is not followed
  // and fails the status test below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Transfers run on worker threads, where curl must not use signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  // The total time has no limit, so a large package may take long; less than 1 byte per second for
  // 60 seconds ends the transfer.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The status must be read before the handle goes. The header list is freed after it, because the
  // handle refers to the list.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return fail(cvx::sprintf("update: %s", errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (status != 200) return fail(cvx::sprintf("update: %s answered %d", url, static_cast<int>(status)));
  if (!t.started && sink.started) sink.started(0);
  return std::move(t.body);
}

Result<json::Json> Updater::Check() {
  if (config_.feed_url.empty() || config_.public_key.empty()) return json::Json(nullptr);
  if (!InstallationRoot(config_.executable)) return json::Json(nullptr);
  // Fetched without the lock, so a slow feed does not block DownloadAndInstall. A failed fetch or
  // parse returns before offer_ is touched and leaves an earlier offer in place.
  auto feed = config_.fetch(config_.feed_url, DownloadSink{});
  if (!feed) return fail(feed.error());
  auto offer = ParseFeed(*feed, config_.current_version);
  if (!offer) return fail(offer.error());
  std::lock_guard lock(mu_);
  // Also clears an earlier offer when the feed has nothing newer; an install is then refused.
  offer_ = *offer;
  if (!offer_) return json::Json(nullptr);
  return offer_->Info();
}

Result<std::string> Updater::DownloadAndInstall(const std::string& channel) {
  std::optional<OfferedUpdate> offer;
  {
    std::lock_guard lock(mu_);
    offer = offer_;
  }
  if (!offer) return fail("update: no update offered");
  auto root = InstallationRoot(config_.executable);
  if (!root) return fail("update: this installation cannot update itself");
  if (CompareVersions(offer->version, config_.current_version) <= 0) {
    return fail(cvx::sprintf("update: %s is not newer than %s", offer->version, config_.current_version));
  }
  // Parsed ahead of the transfer, so an unusable key fails before anything is downloaded.
  auto key = ParseUpdateKey(config_.public_key);
  if (!key) return fail(key.error());
  DownloadSink sink;
  sink.started = [&](std::uint64_t length) {
    config_.emit(channel, {{"event", "Started"}, {"data", {{"contentLength", length}}}});
  };
  sink.chunk = [&](std::size_t n) { config_.emit(channel, {{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); };
  auto package = config_.fetch(offer->url, sink);
  if (!package) return fail(package.error());
  // Marks the end of the download, not of the installation: the checks below can still fail.
  config_.emit(channel, {{"event", "Finished"}});
  // Kept in the data folder while it is checked; nothing of it is unpacked before the checks pass.
  fs::path kept = fs::path(config_.download_folder) / ("corvane-" + offer->version + ".package");
  {
    std::ofstream out(kept, std::ios::binary | std::ios::trunc);
    out.write(package->data(), static_cast<std::streamsize>(package->size()));
  }
  std::error_code ec;
  if (auto checked = VerifyPackage(*key, offer->signature, *package, offer->version); !checked) {
    fs::remove(kept, ec);
    return fail(checked.error());
  }
  // Unpacks the same bytes in memory that were just verified, not the kept file, which is removed
  // whether or not this succeeds.
  auto installed = InstallPackage(*root, offer->version, *package);
  fs::remove(kept, ec);
  if (!installed) return fail(installed.error());
  // Goes through the link: root/1.2.0/app running now gives root/current/app, which is the new
  // version.
  return (fs::path(*root) / "current" / fs::path(config_.executable).filename()).string();
}

// Blocks its thread, sleeping busy_poll between questions, so it must not run on the main loop.
// Without backend_busy there is no wait; restart is called untested and must be set.
void Updater::RestartWhenIdle(const std::string& program) {
  // Quitting meanwhile starts the new version next time: the link already points at it.
  while (config_.backend_busy && config_.backend_busy()) std::this_thread::sleep_for(config_.busy_poll);
  config_.restart(program);
}

// Whatever cannot be read counts as idle: a failed fetch, a status other than 200, bad JSON, or a
// job without a text status. Such answers do not hold up the restart.
bool BackendRunsAJob(const std::string& base_url, const std::string& token) {
  auto body = FetchOverCurl(base_url + "/api/jobs", DownloadSink{}, token);
  if (!body) return false;
  auto doc = json::parse(*body);
  if (!doc) return false;
  const json::Json* jobs = &*doc;
  if (doc->is_object() && doc->contains("jobs")) jobs = &(*doc)["jobs"];
  if (!jobs->is_array()) return false;
  for (const auto& job : *jobs) {
    if (!job.is_object() || !job.contains("status") || !job["status"].is_string()) continue;
    const auto& status = job["status"].get_ref<const std::string&>();
    if (status == "pending" || status == "running") return true;
  }
  return false;
}

void RegisterUpdater(Bridge& bridge, std::shared_ptr<Updater> updater) {
  bridge.Register("updater.check", [updater](const json::Json&, Reply reply) {
    std::thread([updater, reply = std::move(reply)] { ReplyOnMain(reply, updater->Check()); }).detach();
  });
  bridge.Register("updater.download_and_install", [updater](const json::Json& args, Reply reply) {
    std::string channel = args.is_object() && args.contains("channel") && args["channel"].is_string()
                              ? args["channel"].get<std::string>()
                              : "";
    if (channel.empty()) {
      reply(fail("update: a channel is required"));
      return;
    }
    std::thread([updater, channel, reply = std::move(reply)] {
      auto done = updater->DownloadAndInstall(channel);
      ReplyOnMain(reply, done ? Result<json::Json>(json::Json(nullptr)) : Result<json::Json>(fail(done.error())));
      // The call has answered; the restart waits for the backend's jobs.
      if (done) updater->RestartWhenIdle(*done);
    }).detach();
  });
}

}  // namespace cvx::shell
