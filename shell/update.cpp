/*
 * Decides whether a feed offers a newer package, checks the package's signature and installs it
 * beside the running version. The steps build on each other: ParseFeed yields version, url and
 * signature, VerifyPackage checks the package bytes against that signature and version, and
 * InstallPackage unpacks them; it checks no signature itself, so it has to come after.
 * InstallationRoot finds the directory to install into, where each version has its own directory
 * and the symlink "current" names the one in use. No state is kept between calls.
 */
#include "shell/update.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace cvx::shell {

namespace fs = std::filesystem;

namespace {

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece, which
// is how IsVersion comes to refuse both. The pieces are views into s and must not outlive its
// text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1)
    out.push_back(s.substr(start, at - start));
  out.push_back(s.substr(start));
  return out;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares digit strings without converting them, so no length overflows. With leading zeros gone
// the longer one is larger ("10" over "9"), and at equal length text order is number order. "007"
// equals "7".
int CompareNumbers(std::string_view a, std::string_view b) {
  while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
  while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

// Trailing empty lines are dropped, so a final newline does not upset the exact line counts the
// callers require; a carriage return before the newline goes too.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : Split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

Result<std::string> Decode(std::string_view base64) {
  auto bytes = base64_decode(base64);
  if (!bytes) return fail("not Base64");
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Whether `text` holds `version` as a whole, not as part of a longer version.
bool NamesVersion(std::string_view text, std::string_view version) {
  auto versionish = [](char c) { return (c >= '0' && c <= '9') || c == '.'; };
  for (size_t at = text.find(version); at != std::string_view::npos; at = text.find(version, at + 1)) {
    size_t end = at + version.size();
    bool before = at == 0 || !versionish(text[at - 1]);
    bool after = end == text.size() ||
                 !((text[end] >= '0' && text[end] <= '9') ||
                   (text[end] == '.' && end + 1 < text.size() && text[end + 1] >= '0' && text[end + 1] <= '9'));
    if (before && after) return true;
  }
  return false;
}

std::string Field(const json::Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

// Accepts digit parts joined by dots, with an optional pre-release after the first dash: "1.4" and
// "1.4.0-rc.1" pass; "", "1..2", "1.4-" and "v1.4" do not. No slash or ".." can pass, which
// matters because InstallPackage makes directory names from the version.
bool IsVersion(std::string_view text) {
  auto dash = text.find('-');
  std::string_view release = text.substr(0, dash);
  for (auto part : Split(release, '.')) {
    if (!AllDigits(part)) return false;
  }
  if (dash != std::string_view::npos) {
    for (auto part : Split(text.substr(dash + 1), '.')) {
      if (part.empty()) return false;
      for (char c : part) {
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
      }
    }
  }
  return true;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    auto dash = v.find('-');
    return std::pair{v.substr(0, dash), dash == std::string_view::npos ? std::string_view{} : v.substr(dash + 1)};
  };
  auto [ra, pa] = split(a);
  auto [rb, pb] = split(b);
  auto xa = Split(ra, '.');
  auto xb = Split(rb, '.');
  for (size_t i = 0; i < std::max(xa.size(), xb.size()); ++i) {
    // A missing part counts as 0, so "1.2" equals "1.2.0", while "1.10" is above "1.9".
    int c = CompareNumbers(i < xa.size() ? xa[i] : "0", i < xb.size() ? xb[i] : "0");
    if (c != 0) return c;
  }
  // With equal release numbers a pre-release is older than the release itself: "1.4.0-rc.1" is
  // below "1.4.0".
  if (pa.empty() || pb.empty()) return pa.empty() && pb.empty() ? 0 : pa.empty() ? 1 : -1;
  auto ya = Split(pa, '.');
  auto yb = Split(pb, '.');
  for (size_t i = 0; i < std::min(ya.size(), yb.size()); ++i) {
    bool na = AllDigits(ya[i]);
    bool nb = AllDigits(yb[i]);
    // Two numbers compare by value ("rc.2" below "rc.10"), a number is below a word, and two words
    // compare as text. When all shared parts are equal, the shorter list is lower.
    int c = na && nb ? CompareNumbers(ya[i], yb[i]) : na != nb ? (na ? -1 : 1) : ya[i].compare(yb[i]);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return ya.size() == yb.size() ? 0 : ya.size() < yb.size() ? -1 : 1;
}

Result<UpdateKey> ParseUpdateKey(std::string_view base64) {
  auto file = Decode(base64);
  if (!file) return fail("update key: not Base64");
  auto lines = Lines(*file);
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return fail("update key: not a minisign public key");
  auto raw = Decode(lines[1]);
  // The 42 bytes are two letters, an 8-byte key id and a 32-byte public key; the copies below rely
  // on this length.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail("update key: not a minisign public key");
  UpdateKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<void> VerifyPackage(const UpdateKey& key, std::string_view signature_base64, std::string_view data,
                           std::string_view version) {
  if (sodium_init() < 0) return fail("signature: no cryptography");
  auto file = Decode(signature_base64);
  if (!file) return fail("signature: not Base64");
  auto lines = Lines(*file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return fail("signature: not a minisign signature");
  }
  auto sig = Decode(lines[1]);
  auto global = Decode(lines[3]);
  // The 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature, so the
  // offsets 2 and 10 below depend on this check.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return fail("signature: not a minisign signature");
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return fail("signature: unknown algorithm");
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return fail("signature: made with another key");
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int checked;
  if (algorithm == "ED") {
    // "ED" signs a 64-byte BLAKE2b hash of the package, "Ed" the package itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature, hash, sizeof hash, key.key.data());
  } else {
    checked = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                          key.key.data());
  }
  if (checked != 0) return fail("signature: the package does not match its signature");
  std::string comment = lines[2].substr(kTrusted.size());
  // The second signature covers the 64 signature bytes followed by the comment, which ties the
  // comment to this package. Only once it holds is the version in the comment relied on.
  std::string signed_comment = sig->substr(10, 64) + comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail("signature: the trusted comment does not match its signature");
  }
  if (!NamesVersion(comment, version)) return fail(cvx::sprintf("signature: the package is not version %s", version));
  return {};
}

json::Json OfferedUpdate::Info() const {
  json::Json info = {{"available", true}, {"version", version}, {"current_version", current_version}};
  if (!date.empty()) info["date"] = date;
  if (!notes.empty()) info["notes"] = notes;
  return info;
}

Result<std::optional<OfferedUpdate>> ParseFeed(std::string_view feed, std::string_view current) {
  auto doc = json::parse(feed);
  if (!doc || !doc->is_object()) return fail("update feed: not a JSON object");
  OfferedUpdate offer;
  offer.version = Field(*doc, "version");
  if (!offer.version.empty() && offer.version.front() == 'v') offer.version.erase(0, 1);
  if (!IsVersion(offer.version)) return fail("update feed: no valid version");
  offer.current_version = std::string(current);
  offer.date = Field(*doc, "pub_date");
  offer.notes = Field(*doc, "notes");
  // A version that is not newer ends here as no offer, before the platform entry is looked at, so
  // missing package data matters only for a newer version.
  if (CompareVersions(offer.version, current) <= 0) return std::optional<OfferedUpdate>{};
  const json::Json* platforms = doc->contains("platforms") ? &(*doc)["platforms"] : nullptr;
  // A newer version without an entry for this platform is no error, just no offer; an entry
  // lacking url or signature is an error.
  if (platforms == nullptr || !platforms->is_object() || !platforms->contains(kUpdatePlatform)) {
    return std::optional<OfferedUpdate>{};
  }
  const json::Json& entry = (*platforms)[std::string(kUpdatePlatform)];
  offer.url = Field(entry, "url");
  offer.signature = Field(entry, "signature");
  if (offer.url.empty() || offer.signature.empty()) return fail("update feed: the package has no url or signature");
  return std::optional<OfferedUpdate>{std::move(offer)};
}

std::optional<std::string> InstallationRoot(const std::string& executable) {
  std::error_code ec;
  // Links are resolved first, so a program started through "current" is still seen in its version
  // directory: /opt/app/current/app becomes /opt/app/1.4.0/app, and the root is /opt/app.
  fs::path exe = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  fs::path version_dir = exe.parent_path();
  fs::path root = version_dir.parent_path();
  if (!IsVersion(version_dir.filename().string())) return std::nullopt;
  fs::path current = root / "current";
  if (!fs::is_symlink(fs::symlink_status(current, ec))) return std::nullopt;
  if (fs::canonical(current, ec) != version_dir || ec) return std::nullopt;
  return root.string();
}

Result<void> InstallPackage(const std::string& root, const std::string& version, std::string_view archive) {
  if (!IsVersion(version)) return fail("install: not a version");
  fs::path target = fs::path(root) / version;
  // Unpacking happens in a hidden sibling of the target, so the later rename stays within root and
  // the target appears complete or not at all. What an interrupted run left there is removed
  // first.
  fs::path staging = fs::path(root) / ("." + version + ".partial");
  std::error_code ec;
  if (fs::exists(target, ec)) return fail(cvx::sprintf("install: version %s is already installed", version));
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec)) return fail(cvx::sprintf("install: %s", ec.message()));

  struct archive* reader = archive_read_new();
  archive_read_support_filter_all(reader);
  archive_read_support_format_all(reader);
  auto refuse = [&](const std::string& why) -> Result<void> {
    archive_read_free(reader);
    fs::remove_all(staging, ec);
    return fail("install: " + why);
  };
  if (archive_read_open_memory(reader, archive.data(), archive.size()) != ARCHIVE_OK) {
    return refuse(archive_error_string(reader) ? archive_error_string(reader) : "not an archive");
  }
  struct archive_entry* entry = nullptr;
  int files = 0;
  for (;;) {
    int r = archive_read_next_header(reader, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return refuse(archive_error_string(reader) ? archive_error_string(reader) : "broken archive");
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (name.starts_with("./")) name.erase(0, 2);
    // A name with a slash, "." or ".." is refused, so each file lands directly in staging. One
    // leading "./" is tolerated, but an entry for "./" itself is refused because its name becomes
    // empty.
    bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
                 name.find('\0') == std::string::npos;
    if (!plain || archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      return refuse(cvx::sprintf("the package holds %q, which is not a plain file", name));
    }
    fs::path out = staging / name;
    if (fs::exists(out, ec)) return refuse(cvx::sprintf("the package holds %q twice", name));
    std::ofstream file(out, std::ios::binary);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
      file.seekp(offset);
      file.write(static_cast<const char*>(block), static_cast<std::streamsize>(size));
    }
    file.close();
    // Stream errors stick, so one test after closing covers opening, writing and flushing.
    if (r != ARCHIVE_EOF || !file) return refuse(cvx::sprintf("cannot unpack %q", name));
    // Only the executable bits count: 0700 becomes 0755 and 0640 becomes 0644; other mode bits are
    // dropped.
    fs::permissions(out, (archive_entry_perm(entry) & 0111) != 0 ? fs::perms(0755) : fs::perms(0644), ec);
    ++files;
  }
  archive_read_free(reader);
  if (files == 0) {
    fs::remove_all(staging, ec);
    return fail("install: the package is empty");
  }
  fs::rename(staging, target, ec);
  if (ec) return fail(cvx::sprintf("install: %s", ec.message()));
  fs::path link = fs::path(root) / ".current.new";
  fs::remove(link, ec);
  // The link names the version relative to root, so root may be moved. It is made under a
  // temporary name and renamed over "current", which replaces the old link in one step, so
  // "current" does not go missing in between.
  fs::create_symlink(version, link, ec);
  if (ec) return fail(cvx::sprintf("install: %s", ec.message()));
  fs::rename(link, fs::path(root) / "current", ec);
  if (ec) return fail(cvx::sprintf("install: %s", ec.message()));
  return {};
}

}  // namespace cvx::shell
