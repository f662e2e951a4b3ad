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

}  // namespace cvx
