// The self-update's checks and installation: versions, the feed, minisign signatures against the build's
// key, and a package unpacked into a per-user installation <root>/<version>/ with its <root>/current link.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace cvx::shell {

// The feed's key for this platform's package.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

// Below zero when a is older than b, zero when equal, above zero when newer. Versions are dotted numbers
// with an optional "-" pre-release part, which comes before the release itself.
int CompareVersions(std::string_view a, std::string_view b);
bool IsVersion(std::string_view text);

struct UpdateKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
};

// The build's key: Base64 of a minisign public key file (a comment line, then the key line).
Result<UpdateKey> ParseUpdateKey(std::string_view base64);

// Checks `data` against a signature given as Base64 of a minisign signature file: made by `key` (over the
// BLAKE2b-512 hash of the data, or over the data in the legacy form), with a trusted comment that is signed
// too and names `version`.
Result<void> VerifyPackage(const UpdateKey& key, std::string_view signature_base64, std::string_view data,
                           std::string_view version);

struct OfferedUpdate {
  std::string version;
  std::string current_version;
  std::string date;
  std::string notes;
  std::string url;
  std::string signature;
  // The page's view: {available, version, current_version, date, notes}.
  json::Json Info() const;
};

// The feed's offer for this platform when its version is newer than `current`, else none.
Result<std::optional<OfferedUpdate>> ParseFeed(std::string_view feed, std::string_view current);

// The root of the per-user installation that holds `executable` as <root>/<version>/<name> under a
// <root>/current link to that version; none for any other layout.
std::optional<std::string> InstallationRoot(const std::string& executable);

// Unpacks the archive (regular files with plain names only; anything else refuses the whole package) into
// <root>/<version>/, then switches <root>/current to it by rename.
Result<void> InstallPackage(const std::string& root, const std::string& version, std::string_view archive);

}  // namespace cvx::shell
