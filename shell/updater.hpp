// The self-update module: `updater.check` and `updater.download_and_install` over the feed and the package,
// then a restart into the new version once the backend runs no job.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "shell/bridge.hpp"
#include "shell/update.hpp"

namespace cvx::shell {

// One download's progress: the length when known (0 otherwise), then each chunk.
struct DownloadSink {
  std::function<void(std::uint64_t content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
};

// Fetches a whole address's body: https, or http to a loopback host only; certificates checked; no redirects.
using Fetcher = std::function<Result<std::string>(const std::string& url, const DownloadSink& sink)>;
Result<std::string> FetchOverCurl(const std::string& url, const DownloadSink& sink,
                                  const std::string& bearer_token = {});
// Whether the address may be fetched at all.
bool FetchAllowed(const std::string& url);

struct UpdaterConfig {
  std::string feed_url;    // empty when the build has no service origin
  std::string public_key;  // the build's key (Base64 of a minisign public key)
  std::string current_version;
  std::string executable;       // this program's own file
  std::string download_folder;  // where the package is kept while it is checked
  Fetcher fetch = [](const std::string& url, const DownloadSink& sink) { return FetchOverCurl(url, sink); };
  // Whether the backend still runs a job (a backend that does not answer runs none).
  std::function<bool()> backend_busy;
  std::chrono::milliseconds busy_poll{10'000};
  // Ends the backend, removes the port file and executes the given program.
  std::function<void(const std::string& program)> restart;
  // Sends a download event to the page.
  std::function<void(const std::string& channel, const json::Json& event)> emit;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}

  // The offer, or null: without a feed, outside a per-user installation, or when nothing newer is offered.
  Result<json::Json> Check();
  // Downloads, checks and installs the offered version; gives the new program to restart into.
  Result<std::string> DownloadAndInstall(const std::string& channel);
  // Waits until the backend runs no job, then restarts into `program`.
  void RestartWhenIdle(const std::string& program);

 private:
  UpdaterConfig config_;
  std::mutex mu_;
  std::optional<OfferedUpdate> offer_;
};

// Registers updater.check and updater.download_and_install; each runs off the main thread.
void RegisterUpdater(Bridge& bridge, std::shared_ptr<Updater> updater);

// Whether the backend's job list holds a pending or running job; false when it does not answer.
bool BackendRunsAJob(const std::string& base_url, const std::string& token);

}  // namespace cvx::shell
