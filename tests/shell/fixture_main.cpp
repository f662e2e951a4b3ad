// The desktop program on the fixture asset table, with the settings of a release build, or of a development
// build (serving the same embedded table) when started with --development.
#include <string_view>

#include "shell/desktop.hpp"

int main(int argc, char** argv) {
  cvx::shell::BuildSettings settings;
  settings.development = argc > 1 && std::string_view(argv[1]) == "--development";
  return cvx::shell::RunProgram(settings);
}
