// Writes the bundle's icon files, drawn from the program's mark, into the folder given as the argument.
#include <cstdio>
#include <filesystem>

#include "shell/icon.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(argv[1], ec);
  if (auto written = cvx::shell::WriteBundleIcons(argv[1]); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  return 0;
}
