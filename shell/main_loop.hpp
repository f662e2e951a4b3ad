// Work handed to the thread that runs the program's main loop.
#pragma once

#include <functional>

namespace cvx::shell {

// Runs `work` on the default main context's loop: at once when called from inside it, else queued for its
// next iteration. Never on another thread, even one that could take the context while the loop is between
// iterations.
void OnMainLoop(std::function<void()> work);

}  // namespace cvx::shell
