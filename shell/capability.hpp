// Which module commands the page of window `main` may call. The bridge checks every call of the page here
// before it runs anything; what is not listed is refused.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cvx::shell {

using json::Json;

// Refusal texts: the rejection the page receives.
inline constexpr std::string_view kCommandNotAllowed = "command not allowed";
inline constexpr std::string_view kAddressNotAllowed = "address not allowed: only http, https and mailto addresses";
inline constexpr std::string_view kWriteNotGranted = "write not allowed: the path was not chosen in the save dialog";

struct Capability {
  std::string window;
  std::map<std::string, std::set<std::string>, std::less<>> commands;  // module -> commands
};

// The capability of window `main`; the developer-tools toggle only in a development build.
Capability MainCapability(bool development);

// Whether the page may call `module`.`command` with `args`. `write_grant` is the path that the last save
// dialog returned while no write has used it yet; the holder clears it after a write. Only
// "shell"."open" (an http, https or mailto address in "url") and "fs"."write_file" (to exactly the granted
// "path") look at their arguments. The error's text is the refusal.
Result<void> CheckCommand(const Capability& capability, std::string_view module, std::string_view command,
                          const Json& args, std::optional<std::string_view> write_grant);

}  // namespace cvx::shell
