// Builds as it stands; with CVX_BREAK defined a format's verbs disagree with its arguments, which must
// stop the build.
#include <string>

#include "base/format.hpp"

int main() {
  std::string built = "%s and %s";
  std::string a = cvx::sprintf("%s=%d, 100%%", "a", 1);
  std::string b = cvx::sprintf(cvx::runtime_format(built), "x");
  cvx::Error e = cvx::errorf("open %q: %w", "f", cvx::Error("boom"));
#ifdef CVX_BREAK
  std::string c = cvx::sprintf("%s: %d", "only one");
#endif
  return a.empty() + b.empty() + e.text().empty();
}
