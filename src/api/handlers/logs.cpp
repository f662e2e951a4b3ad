/*
 * Serves the in-memory log entries as JSON, clears them, and exports the configured log file as a
 * text download. List and Clear work on the store alone, while Export reads the file afresh on
 * each request, so clearing the entries does not change what is exported.
 */
#include "api/handlers/logs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "api/handlers/respond.hpp"
#include "base/format.hpp"
#include "logging/display.hpp"

namespace cvx::api {

namespace {

struct fileCloser {
  // unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
  // fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

class StoreLogHandler final : public LogHandler {
 public:
  StoreLogHandler(std::shared_ptr<store::LogStore> store, std::string filePath)
      : store_(std::move(store)), filePath_(std::move(filePath)) {}

  Response List(Request& r) override { return writeJSON(200, store_->List(r.ctx)); }

  Response Clear(Request& r) override {
    if (auto d = store_->DeleteAll(r.ctx); !d) return writeError(500, d.error().text());
    return writeJSON(200, Fields{{"status", "cleared"}});
  }

  // Only the current file, not the rotated ones.
  Response Export(Request&) override {
    if (filePath_.empty()) return writeError(404, "log file not configured");
    std::unique_ptr<std::FILE, fileCloser> file(std::fopen(filePath_.c_str(), "rb"));
    if (!file) {
      // Copied at once, since later library calls may overwrite errno.
      int code = errno;
      if (code == ENOENT) return writeError(404, "log file not found");
      return writeError(500, cvx::sprintf("open %s: %s", filePath_, std::strerror(code)));
    }
    std::string content;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, file.get())) > 0;) content.append(buf, n);
    // fread returns 0 both at the end of the file and on an error; only ferror tells them apart,
    // so a partial read is not sent as a complete log.
    if (std::ferror(file.get())) return writeError(500, cvx::sprintf("read %s: %s", filePath_, std::strerror(errno)));

    Response out;
    out.status = 200;
    out.headers.Set("Content-Type", "text/plain; charset=utf-8");
    // Only the last path component is offered, so the directory stays out of the header.
    out.headers.Set("Content-Disposition",
                    "attachment; filename=\"" + std::filesystem::path(filePath_).filename().string() + "\"");
    out.body = logging::FormatLogFileExport(content);
    return out;
  }

 private:
  std::shared_ptr<store::LogStore> store_;
  std::string filePath_;
};

}  // namespace

std::shared_ptr<LogHandler> NewLogHandler(std::shared_ptr<store::LogStore> store, std::string filePath) {
  return std::make_shared<StoreLogHandler>(std::move(store), std::move(filePath));
}

}  // namespace cvx::api
