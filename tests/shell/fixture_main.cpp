// The desktop program on the fixture asset table, with the settings of a release build, or of a development
// build (serving the same embedded table) when started with --development; --automation as the program takes
// it. CVX_TEST_SINK_PORT stands for a published backend port: the fixture page reports to it. The backend
// beside it is a stand-in that waits.
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "shell/desktop.hpp"

int main(int argc, char** argv) {
  cvx::shell::BuildSettings settings;
  for (int i = 1; i < argc; ++i) settings.development |= std::string_view(argv[i]) == "--development";
  auto started = [](cvx::shell::AppHandle& app) {
    if (const char* port = std::getenv("CVX_TEST_SINK_PORT")) {
      std::lock_guard lock(app.State().api_port_mu);
      app.State().api_port = cvx::shell::BackendPort{static_cast<std::uint16_t>(std::atoi(port)), std::string(64, '0')};
    }
  };
  return cvx::shell::RunProgram(settings, started, cvx::shell::ReadStartOptions(argc, argv));
}
