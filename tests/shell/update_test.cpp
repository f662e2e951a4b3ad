// The self-update's checks: versions, the feed, packages signed with minisign by a test key, and the
// installation into a temporary root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.hpp"
#include "shell/update.hpp"
#include "shell/updater.hpp"

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;

// These tests cover the update path in stages: version order and feed parsing, package signatures,
// unpacking into a version folder, the whole Updater over scripted callbacks, and last the curl
// fetch against a loopback server. Signed makes the keys for its suite, and UpdaterFlow builds on
// it with a fresh installation for each test. A flow test sets the feed and the served package
// first, then calls Check and DownloadAndInstall on the same Updater. The work is done in
// temporary folders named after the process id, with minisign, tar and python3 run as commands.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line signs, packs or serves it. The parent folder must exist, because a stream creates
// only the file.
void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The result is the raw status of std::system, so callers compare it with 0 only: an exit code of
// 1 arrives as 256 on Linux. The redirection is appended to the text and so covers just the last
// command of a pipeline.
int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

TEST(Versions, Order) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts compare as numbers, so 1.2.10 is above 1.2.9 although it sorts lower as text. A missing
  // part counts as 0, a pre-release comes before its release, and a numeric pre-release part comes
  // before a word.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.10", "1.2.9", 1},
      {"2.0.0", "10.0.0", -1},
      {"1.2", "1.2.0", 0},
      {"1.3.0-beta.1", "1.3.0", -1},
      {"1.3.0-beta.2", "1.3.0-beta.10", -1},
      {"1.3.0-alpha", "1.3.0-beta", -1},
      {"1.3.0-1", "1.3.0-alpha", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
    // The swapped pair must give the negated result, which also pins the return value to exactly
    // -1, 0 or 1 instead of just a sign.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.order) << c.b << " " << c.a;
  }
  // The version becomes a folder name under the installation root, so forms holding a path, such
  // as ../1 and 1/2, must fail along with malformed numbers.
  for (const char* bad : {"", "1..2", "1.x", "../1", "1.2-", "1/2"}) EXPECT_FALSE(IsVersion(bad)) << bad;
}

TEST(Feed, OffersOnlyANewerVersion) {
  const std::string feed = R"({"version":"1.3.0","notes":"Nouveautés","pub_date":"2026-12-01T10:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://example.com/corvane-1.3.0.tar.gz","signature":"c2ln"}}})";
  // The result has two layers: the outer one fails when the feed itself is unacceptable, the inner
  // one is empty when a good feed has nothing to offer. Both are tested before the offer is read.
  auto offer = ParseFeed(feed, "1.2.0");
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ(
      json::dump((*offer)->Info()),
      R"({"available":true,"version":"1.3.0","current_version":"1.2.0","date":"2026-12-01T10:00:00Z","notes":"Nouveautés"})");
  EXPECT_EQ((*offer)->url, "https://example.com/corvane-1.3.0.tar.gz");
  // An equal version (1.3.0 against 1.3.0) and an older one (1.3.0 against 1.4.0) are a normal
  // answer with an empty offer, not an error.
  for (const char* current : {"1.3.0", "1.4.0"}) {
    auto none = ParseFeed(feed, current);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << current;
  }
  // 9.0.0 is newer than 1.0.0, but the feed has no linux-x86_64 entry, so the offer is empty and
  // the call still succeeds.
  auto other = ParseFeed(R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})", "1.0.0");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
  EXPECT_FALSE(ParseFeed("[]", "1.0.0"));
  EXPECT_FALSE(ParseFeed(R"({"version":"../../x"})", "1.0.0"));
}

// Two minisign keys and a package, made by Debian's minisign in a private folder.
class Signed : public ::testing::Test {
 protected:
  // gtest runs this once for Signed and again for UpdaterFlow, which inherits it, so each suite
  // gets its own new keys. The -W option leaves the secret key without a password, so that signing
  // needs nobody at the keyboard.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("cvx-update-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"good", "other"}) {
      std::string base = (dir_ / name).string();
      ASSERT_EQ(Shell("minisign -G -W -f -p " + base + ".pub -s " + base + ".key"), 0);
    }
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The key is handed over as base64 of the whole .pub file, its comment line included. The error
  // text is streamed only when the check fails, so error() is not asked of a good result.
  static UpdateKey Key(const char* name) {
    auto key = ParseUpdateKey(base64_encode(Read(dir_ / (std::string(name) + ".pub"))));
    EXPECT_TRUE(key) << key.error().text();
    return *key;
  }
  // Base64 of the signature file of `data` by `key`, with `comment` trusted; `legacy` for the unhashed form.
  static std::string Sign(const std::string& data, const char* key, const std::string& comment, bool legacy = false) {
    // Each call reuses the same package and signature file names, so a test that wants the
    // signature file itself must read it before the next Sign.
    fs::path file = dir_ / "package";
    Write(file, data);
    // The old signature goes first; otherwise a failed signing would leave the previous one to be
    // read as if it were new.
    fs::remove(dir_ / "package.minisig");
    std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " + (dir_ / key).string() +
                          ".key -m " + file.string() + " -t '" + comment + "'";
    // The echo gives standard input one empty line and then its end, so a prompt could not hold
    // the test up.
    EXPECT_EQ(Shell("echo | " + command), 0) << command;
    return base64_encode(Read(dir_ / "package.minisig"));
  }

  static inline fs::path dir_;
};

TEST_F(Signed, OnlyTheBuildsKeyOverTheExactBytesAndTheOfferedVersion) {
  const std::string data = "package bytes\n";
  const UpdateKey key = Key("good");
  const std::string comment = "file:corvane-1.3.0-linux-x86_64.tar.gz";
  EXPECT_TRUE(VerifyPackage(key, Sign(data, "good", comment), data, "1.3.0"));
  EXPECT_TRUE(VerifyPackage(key, Sign(data, "good", comment, true), data, "1.3.0"));

  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string version;
  };
  std::string changed = data;
  // Flipping the lowest bit turns the first letter p (0x70) into q (0x71): the length stays the
  // same and a single bit differs from what was signed.
  changed[0] ^= 1;
  const std::string sig = Sign(data, "good", comment);
  // The signature file with its trusted comment edited.
  std::string file = Read(dir_ / "package.minisig");
  // The file was read right after its Sign call, since the Sign calls in the table below overwrite
  // it. The version occurs only in the trusted comment, so the first match is the one to edit.
  size_t at = file.find("1.3.0");
  std::string edited = file;
  edited.replace(at, 5, "1.4.0");
  // The two version cases have a good key and unchanged bytes, so only the name can refuse them:
  // 1.3 must not match inside 1.3.0, nor 1.3.0 inside 1.3.01. The edited comment is checked
  // against 1.4.0, the version it now names, which leaves the signature over the comment to refuse
  // it.
  const Case refused[] = {
      {"a changed byte", sig, changed, "1.3.0"},
      {"another key", Sign(data, "other", comment), data, "1.3.0"},
      {"another version named", Sign(data, "good", "file:corvane-1.3.0-linux-x86_64.tar.gz"), data, "1.3"},
      {"a longer version named", Sign(data, "good", "file:corvane-1.3.01.tar.gz"), data, "1.3.0"},
      {"an edited trusted comment", base64_encode(edited), data, "1.4.0"},
      {"no signature", "", data, "1.3.0"},
  };
  for (const auto& c : refused) EXPECT_FALSE(VerifyPackage(key, c.signature, c.data, c.version)) << c.what;
}

// A tar archive made by tar from the listed files of `from`.
std::string Tar(const fs::path& from, const std::string& members) {
  // The archive is put beside the folder, not in it, so it cannot pack itself. The member list
  // goes into the command unquoted, which lets one string name several files; a later call for the
  // same folder overwrites the archive.
  fs::path out = from.parent_path() / (from.filename().string() + ".tar.gz");
  EXPECT_EQ(Shell("tar -czf " + out.string() + " -C " + from.string() + " " + members), 0);
  return Read(out);
}

TEST(Install, NewVersionFolderThenTheLinkSwitched) {
  fs::path root = fs::temp_directory_path() / ("cvx-install-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "1.2.0");
  Write(root / "1.2.0" / "corvane", "old");
  // The link target is relative, so read_symlink returns the bare folder name that the checks
  // below compare with.
  fs::create_directory_symlink("1.2.0", root / "current");
  // The program may be started from its version folder or through the link, and both paths must
  // lead to the same root.
  EXPECT_EQ(InstallationRoot((root / "1.2.0" / "corvane").string()), root.string());
  EXPECT_EQ(InstallationRoot((root / "current" / "corvane").string()), root.string());
  // A build tree or a package manager's folder is not an installation of ours.
  EXPECT_FALSE(InstallationRoot(fs::absolute("/usr/bin/env").string()));

  fs::path pkg = root.parent_path() / ("cvx-pkg-" + std::to_string(getpid()));
  fs::remove_all(pkg);
  fs::create_directories(pkg / "sub");
  Write(pkg / "corvane", "new shell");
  Write(pkg / "corvane-backend", "new backend");
  Write(pkg / "sub" / "x", "nested");
  // tar stores the link itself and not the file it points to, so the archive gets a true link
  // entry.
  fs::create_symlink("/etc/passwd", pkg / "link");

  struct Case {
    const char* what;
    std::string members;
  };
  // Each archive starts with an acceptable corvane file, so a refusal because of the second member
  // must also leave no 1.3.0 folder behind and the link where it was.
  for (const Case& c :
       {Case{"a path", "corvane sub/x"}, Case{"a folder", "corvane sub"}, Case{"a link", "corvane link"},
        Case{"a parent", "corvane ../" + pkg.filename().string() + "/corvane"}}) {
    EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", Tar(pkg, c.members))) << c.what;
    EXPECT_FALSE(fs::exists(root / "1.3.0")) << c.what;
    EXPECT_EQ(fs::read_symlink(root / "current"), "1.2.0") << c.what;
  }
  EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", "not an archive"));

  ASSERT_TRUE(InstallPackage(root.string(), "1.3.0", Tar(pkg, "corvane corvane-backend")));
  EXPECT_EQ(Read(root / "1.3.0" / "corvane"), "new shell");
  EXPECT_EQ(Read(root / "1.3.0" / "corvane-backend"), "new backend");
  // The link now names the new folder, while the old version keeps its own file untouched.
  EXPECT_EQ(fs::read_symlink(root / "current"), "1.3.0");
  EXPECT_EQ(Read(root / "1.2.0" / "corvane"), "old");
  // The same version twice is refused.
  EXPECT_FALSE(InstallPackage(root.string(), "1.3.0", Tar(pkg, "corvane")));
  fs::remove_all(root);
  fs::remove_all(pkg);
}

// The module over a scripted feed and package, in a temporary installation.
class UpdaterFlow : public Signed {
 protected:
  // gtest builds a new fixture object for each test, so counters, events and flags start at their
  // defaults, but dir_ is shared and the installation must be rebuilt here. The served package and
  // the feed stay empty until the test sets them.
  void SetUp() override {
    root_ = dir_ / "install";
    fs::remove_all(root_);
    fs::create_directories(root_ / "1.2.0");
    Write(root_ / "1.2.0" / "corvane", "old");
    fs::create_directory_symlink("1.2.0", root_ / "current");
    fs::create_directories(dir_ / "data");
    fs::path pkg = dir_ / "pkg";
    fs::remove_all(pkg);
    fs::create_directories(pkg);
    Write(pkg / "corvane", "new shell");
    Write(pkg / "corvane-backend", "new backend");
    package_ = Tar(pkg, "corvane corvane-backend");
  }

  // Only the version and the signature vary. The package address is never contacted, because the
  // fetch callback in Config answers in its place.
  std::string Feed(const std::string& version, const std::string& signature) {
    return json::dump(
        json::Json{{"version", version},
                   {"notes", "n"},
                   {"pub_date", "2026-12-01T10:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", "https://updates.test/pkg"}, {"signature", signature}}}}}});
  }

  // The callbacks capture the fixture, so an Updater made from this must not outlive the test.
  // They read the feed and package fields when called, which lets a test change those after making
  // the config.
  UpdaterConfig Config() {
    UpdaterConfig c;
    c.feed_url = "https://updates.test/update.json";
    c.public_key = base64_encode(Read(dir_ / "good.pub"));
    c.current_version = "1.2.0";
    // The path goes through the link, so the same path leads to the new program once the link is
    // switched.
    c.executable = (root_ / "current" / "corvane").string();
    c.download_folder = (dir_ / "data").string();
    c.fetch = [this](const std::string& url, const DownloadSink& sink) -> Result<std::string> {
      std::string body = url.ends_with("update.json") ? feed_ : served_package_;
      if (sink.started) sink.started(known_length_ ? body.size() : 0);
      // The body is reported in steps of 1000 bytes with the rest last: 2500 bytes give 1000, 1000
      // and 500.
      for (size_t at = 0; at < body.size(); at += 1000) {
        if (sink.chunk) sink.chunk(std::min<size_t>(1000, body.size() - at));
      }
      return body;
    };
    c.busy_poll = std::chrono::milliseconds(5);
    // The counter drops on every question: starting at 3 it answers busy three times, then idle at
    // 0, and ends at -1.
    c.backend_busy = [this] { return busy_answers_-- > 0; };
    c.restart = [this](const std::string& program) { restarted_.push_back(program); };
    c.emit = [this](const std::string& channel, const json::Json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(channel + " " + json::dump(e));
    };
    return c;
  }

  // Nothing beside the running version.
  void ExpectUntouched() {
    std::vector<std::string> entries;
    // The order of a directory listing is unspecified, hence the sort. Comparing the complete list
    // also catches a half-written version folder or a leftover temporary entry.
    for (const auto& e : fs::directory_iterator(root_)) entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"1.2.0", "current"}));
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "1.2.0");
    EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  }

  fs::path root_;
  std::string package_;
  std::string served_package_;
  std::string feed_;
  bool known_length_ = true;
  int busy_answers_ = 0;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> restarted_;
};

TEST_F(UpdaterFlow, ANewerSignedPackageIsInstalledAndTheRestartWaitsForIdle) {
  served_package_ = package_;
  feed_ = Feed("1.3.0", Sign(package_, "good", "file:corvane-1.3.0-linux-x86_64.tar.gz"));
  busy_answers_ = 3;
  Updater updater(Config());
  auto offer = updater.Check();
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(
      json::dump(*offer),
      R"({"available":true,"version":"1.3.0","current_version":"1.2.0","date":"2026-12-01T10:00:00Z","notes":"n"})");
  auto done = updater.DownloadAndInstall("update-download:1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(fs::read_symlink(root_ / "current"), "1.3.0");
  EXPECT_EQ(Read(root_ / "1.3.0" / "corvane"), "new shell");
  EXPECT_TRUE(fs::is_empty(dir_ / "data"));
  {
    std::lock_guard lock(mu_);
    // Started, at least one Progress and Finished make three; a package above 1000 bytes gives
    // more Progress events, so only the first two and the last are compared.
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_.front(), "update-download:1 {\"event\":\"Started\",\"data\":{\"contentLength\":" +
                                   std::to_string(package_.size()) + "}}");
    EXPECT_EQ(events_[1], "update-download:1 {\"event\":\"Progress\",\"data\":{\"chunkLength\":" +
                              std::to_string(std::min<size_t>(1000, package_.size())) + "}}");
    EXPECT_EQ(events_.back(), "update-download:1 {\"event\":\"Finished\"}");
  }
  EXPECT_EQ(*done, (root_ / "current" / "corvane").string());
  // Held while the backend runs a job, then done.
  updater.RestartWhenIdle(*done);
  // The restart is already recorded when the call returns, so RestartWhenIdle blocks until the
  // backend is idle.
  EXPECT_EQ(restarted_, std::vector<std::string>{*done});
  // A value below zero shows that the idle answer was reached, not just the three busy ones.
  EXPECT_LT(busy_answers_, 0);
}

TEST_F(UpdaterFlow, RefusedPackagesLeaveNothingBesideTheRunningVersion) {
  std::string changed = package_;
  // One bit in the middle changes, so the size still matches and only the signature can tell.
  changed[changed.size() / 2] ^= 1;
  struct Case {
    const char* what;
    std::string served;
    std::string signature;
  };
  const Case cases[] = {
      {"a changed byte", changed, Sign(package_, "good", "file:corvane-1.3.0.tar.gz")},
      {"another key", package_, Sign(package_, "other", "file:corvane-1.3.0.tar.gz")},
      {"another version named", package_, Sign(package_, "good", "file:corvane-1.4.0.tar.gz")},
  };
  for (const auto& c : cases) {
    served_package_ = c.served;
    feed_ = Feed("1.3.0", c.signature);
    Updater updater(Config());
    // Check succeeds even for these feeds, since it does not judge the signature; the refusal
    // comes from DownloadAndInstall.
    ASSERT_TRUE(updater.Check()) << c.what;
    EXPECT_FALSE(updater.DownloadAndInstall("ch")) << c.what;
    ExpectUntouched();
  }
  // These packages are properly signed for the version they name, so the version alone stops them:
  // Check answers null, and DownloadAndInstall fails without an offer.
  for (const char* version : {"1.2.0", "1.1.9"}) {
    served_package_ = package_;
    feed_ = Feed(version, Sign(package_, "good", std::string("file:corvane-") + version + ".tar.gz"));
    Updater updater(Config());
    auto offer = updater.Check();
    ASSERT_TRUE(offer);
    EXPECT_TRUE(offer->is_null()) << version;
    EXPECT_FALSE(updater.DownloadAndInstall("ch")) << version;
    ExpectUntouched();
  }
  EXPECT_TRUE(restarted_.empty());
}

TEST_F(UpdaterFlow, AnUnknownLengthStartsAtZero) {
  served_package_ = package_;
  feed_ = Feed("1.3.0", Sign(package_, "good", "file:corvane-1.3.0.tar.gz"));
  known_length_ = false;
  Updater updater(Config());
  ASSERT_TRUE(updater.Check());
  ASSERT_TRUE(updater.DownloadAndInstall("c"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_.front(), "c {\"event\":\"Started\",\"data\":{\"contentLength\":0}}");
}

TEST_F(UpdaterFlow, NoFeedOrAnotherLayoutOffersNothing) {
  // 9.0.0 is well above the running 1.2.0, so a null answer can only come from the cleared feed
  // address or from the folder layout.
  feed_ = Feed("9.0.0", "c2ln");
  UpdaterConfig none = Config();
  none.feed_url.clear();
  auto a = Updater(none).Check();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->is_null());
  fs::create_directories(dir_ / "build" / "shell");
  Write(dir_ / "build" / "shell" / "corvane", "built");
  UpdaterConfig tree = Config();
  tree.executable = (dir_ / "build" / "shell" / "corvane").string();
  auto b = Updater(tree).Check();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_null());
}

TEST(Fetching, OnlyHttpsOrLoopbackAndNoRedirect) {
  for (const char* ok : {"https://updates.example.com/update.json", "http://127.0.0.1:8080/x", "http://localhost/x"}) {
    EXPECT_TRUE(FetchAllowed(ok)) << ok;
  }
  // Plain http is accepted for loopback hosts only, and the ftp address shows that loopback does
  // not excuse another scheme.
  for (const char* no : {"http://updates.example.com/x", "file:///etc/passwd", "ftp://127.0.0.1/x", "nonsense"}) {
    EXPECT_FALSE(FetchAllowed(no)) << no;
  }
  // A loopback server whose folder address answers with a redirect.
  fs::path served = fs::temp_directory_path() / ("cvx-fetch-" + std::to_string(getpid()));
  fs::create_directories(served / "folder");
  Write(served / "update.json", "{}");
  // The port follows the process id and lies between 20000 and 39999, so parallel runs seldom
  // meet: process 45123 uses 25123.
  const int port = 20000 + getpid() % 20000;
  // With exec, python replaces the shell and keeps its process id, so the signal sent at the end
  // reaches the server itself.
  std::string command = "cd " + served.string() + " && exec python3 -m http.server --bind 127.0.0.1 " +
                        std::to_string(port) + " >/dev/null 2>&1";
  pid_t server = fork();
  if (server == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    // Reached only if execl fails. _exit ends the child without running the exit handlers it
    // copied from the test process.
    _exit(127);
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // It starts as a failure so that the loop runs. The server needs a moment to listen, and up to
  // 100 tries with 50 ms pauses give it about five seconds.
  Result<std::string> got = fail("not yet");
  for (int i = 0; i < 100 && !got; ++i) {
    got = FetchOverCurl(base + "/update.json", DownloadSink{});
    if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(got.value_or(""), "{}");
  // Python's server redirects a folder address without its final slash. That must fail, while the
  // address with the slash is answered directly and succeeds.
  EXPECT_FALSE(FetchOverCurl(base + "/folder", DownloadSink{}));
  EXPECT_TRUE(FetchOverCurl(base + "/folder/", DownloadSink{}));
  // The backend's job list as a file: a running job holds the restart, finished ones do not.
  fs::create_directories(served / "api");
  Write(served / "api" / "jobs", R"({"jobs":[{"id":"a","status":"completed"},{"id":"b","status":"running"}]})");
  EXPECT_TRUE(BackendRunsAJob(base, "t"));
  // The list may also be a bare array without the jobs wrapper, and a pending job counts like a
  // running one.
  Write(served / "api" / "jobs", R"([{"id":"c","status":"pending"}])");
  EXPECT_TRUE(BackendRunsAJob(base, "t"));
  Write(served / "api" / "jobs", R"({"jobs":[{"id":"a","status":"completed"},{"id":"b","status":"failed"}]})");
  EXPECT_FALSE(BackendRunsAJob(base, "t"));
  // A backend that answers nothing runs no job.
  EXPECT_FALSE(BackendRunsAJob(base + "/missing", "t"));
  kill(server, SIGTERM);
  // Waiting for the child makes sure the server is gone, so the last question meets a closed port,
  // which also counts as no job.
  waitpid(server, nullptr, 0);
  EXPECT_FALSE(BackendRunsAJob(base, "t"));
  fs::remove_all(served);
}

}  // namespace
}  // namespace cvx::shell
