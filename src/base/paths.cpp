#include "base/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/format.hpp"

namespace cvx {

namespace {

Result<std::filesystem::path> config_base() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return std::filesystem::path(xdg);
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config";
  return fail("data folder: neither XDG_CONFIG_HOME nor HOME is set");
}

}  // namespace

Result<std::string> data_folder_path() {
  auto base = CVX_TRY(config_base());
  return (base / "Corvane").string();
}

Result<std::string> data_folder() {
  auto base = CVX_TRY(config_base());
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail(cvx::sprintf("data folder: create %s: %s", base.string(), ec.message()));
  auto dir = base / "Corvane";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(cvx::sprintf("data folder: create %s: %s", dir.string(), std::strerror(errno)));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(cvx::sprintf("data folder: %s is not a folder", dir.string()));
  return dir.string();
}

}  // namespace cvx
