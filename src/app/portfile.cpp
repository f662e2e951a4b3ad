/*
 * Passes a port and a token to another process through a file that is replaced in one step. A
 * failure after the temporary file is opened unlinks it before the error is returned.
 */
#include "app/portfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace cvx::app {

namespace {

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error(cvx::sprintf("%s %s: %s", op, path, std::strerror(err)));
}

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  // write may accept less than it is given: if 40 of 70 bytes go through, the next round sends the
  // other 30.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errnoError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string NewAPIToken() { return hex_encode(random_bytes(32)); }

Result<void> WritePortFile(const std::string& path, int port, std::string_view token) {
  std::string content = cvx::sprintf("%d\n%s\n", port, token);
  std::string temp = path + ".tmp-" + new_id();
  // O_EXCL refuses a name that already exists, and mode 0600 applies before the token is written.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(errnoError("open", temp, errno));
  auto written = writeAll(fd, content, temp);
  // The descriptor is closed even after a failed write, whose error is then kept over close's.
  if (::close(fd) != 0 && written) written = fail(errnoError("close", temp, errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(errnoError("rename", temp, errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  return {};
}

Result<void> RemovePortFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errnoError("remove", path, errno));
  return {};
}

}  // namespace cvx::app
