// Builds as it stands; with CVX_BREAK defined it drops a Result, which must stop the build.
#include "base/error.hpp"

namespace {
cvx::Result<int> answer() { return 42; }
cvx::Result<void> done() { return {}; }
}  // namespace

int main() {
  auto kept = answer();
  (void)done();  // deliberately dropped: nothing to report here
#ifdef CVX_BREAK
  done();
#endif
  return kept ? 0 : 1;
}
