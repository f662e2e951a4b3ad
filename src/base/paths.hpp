// Where the program keeps its files on this platform.
#pragma once

#include <string>

#include "base/error.hpp"

namespace cvx {

// The data folder: $XDG_CONFIG_HOME/Corvane, else ~/.config/Corvane; created (with its parents) when
// absent, the folder itself readable by the owner only (0700).
Result<std::string> data_folder();

// Where data_folder() is, without looking at or creating anything: for programs that only read.
Result<std::string> data_folder_path();

// The backend's port file, which holds its port and its API token for the desktop program:
// $XDG_RUNTIME_DIR/corvane.port, else corvane.port in the user's own folder "corvane-<uid>" under $TMPDIR (or
// /tmp), created 0700 when absent. That folder is refused when it is not a real folder, belongs to another
// user or is open to others, so that nobody else can plant or read the file.
Result<std::string> port_file_path();

}  // namespace cvx
