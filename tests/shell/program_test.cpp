// The built program on the fixture asset table, on its own X display and session bus, watched from outside:
// its window on a screenshot, the page's reports to a sink on 127.0.0.1, a close request, a restart, WebDriver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/remove_tree.hpp"

// Last: Xlib defines short macros that other headers use as names.
#include <X11/Xlib.h>

// Handed to posix_spawn so that the variables the tests set with setenv reach the started program.
extern char** environ;

namespace cvx::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One POST received from the page. The body is a null value when it was not valid JSON.
struct Report {
  std::string origin;
  json::Json body;
};

// Accepts the page's reports: one request a connection, answered 200.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port is left at 0, so the system picks a free one and getsockname below reads it back.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
    port_ = ntohs(addr.sin_port);
    // Started last, when all members exist and the socket listens, because Serve uses them at
    // once.
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // Shutting the socket down wakes the thread from accept, which then fails and ends Serve. The
  // join must come before the members go away, as the thread uses the lock and the list.
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

  // The first report of `event` after the first `skip` of them.
  std::optional<Report> Wait(const std::string& event, size_t skip = 0, std::chrono::seconds limit = 40s) {
    std::unique_lock lock(mu_);
    std::optional<Report> found;
    // Counts from the start of the list at each wake-up, so a report that came before the call is
    // found too. With skip at 1 the first match is passed over and the second is returned.
    cv_.wait_for(lock, limit, [&] {
      size_t seen = 0;
      for (const auto& r : reports_) {
        if (r.body.is_object() && r.body.value("event", "") == event && seen++ == skip) {
          // Copied while the lock is held, since a later report may move the list's elements.
          found = r;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  void Serve() {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string data;
      char buf[4096];
      size_t length = std::string::npos;
      // A request can arrive in several pieces, so reading goes on until the head and the
      // announced body are in. With the blank line at offset 120 and a content-length of 30, that
      // is 154 bytes.
      for (;;) {
        auto head = data.find("\r\n\r\n");
        if (head != std::string::npos) {
          if (length == std::string::npos) {
            // A request without the header counts as having no body.
            length = 0;
            auto at = Header(data.substr(0, head), "content-length");
            if (!at.empty()) length = std::stoul(at);
          }
          if (data.size() >= head + 4 + length) break;
        }
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        // The sender closed the connection or reading failed; what has arrived so far is used.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      // The page has another origin than the sink, so the browser engine wants the allow-origin
      // header. The size sent leaves out the terminating zero of the literal.
      const char answer[] =
          "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
      ::close(client);
      auto head = data.find("\r\n\r\n");
      // Other methods, such as a browser's preflight request, get the same answer but are not
      // recorded.
      if (head == std::string::npos || !data.starts_with("POST")) continue;
      auto body = json::parse(data.substr(head + 4));
      std::lock_guard lock(mu_);
      reports_.push_back(Report{Header(data.substr(0, head), "origin"), body ? *body : json::Json()});
      cv_.notify_all();
    }
  }

  // Finds a header by name, ignoring the case used in the request; name itself must be given in
  // lower case. The search starts after the first line break, which skips the request line. A
  // missing header gives an empty string.
  static std::string Header(const std::string& head, const std::string& name) {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      size_t colon = head.find(':', at);
      size_t end = head.find("\r\n", at);
      // The next colon lies beyond this line, so the line has none of its own.
      if (colon == std::string::npos || colon > end) continue;
      std::string key = head.substr(at, colon - at);
      for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == name) {
        // The head was cut before the blank line, so its last header has no line break after it
        // and end is npos.
        std::string value = head.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(value.begin());
        return value;
      }
    }
    return "";
  }

  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

// Starts a program without waiting for it and gives -1 on failure. The first argument must be a
// path, because posix_spawn does not search PATH. The pointers lead into argv, which outlives the
// call.
pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array has to end with a null pointer.
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// Sends a termination signal and gives the exit status (-1 when it ended otherwise).
int Stop(pid_t pid) {
  // Needed for a failed Spawn: kill with -1 would signal every process this user may signal.
  if (pid <= 0) return -1;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by the signal has no exit status. A result of 0 therefore shows that it
  // handled the signal and ended in order.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives what the command wrote to standard output, and drops its exit status. Bytes are appended
// by count, so output with zero bytes in it, such as raw pixels, comes through whole.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// The top-level window named `name`.
Window FindWindow(Display* display, const char* name) {
  Window root = DefaultRootWindow(display);
  Window parent;
  Window* children = nullptr;
  unsigned count = 0;
  Window found = 0;
  // Lists the direct children of the root window alone. A title that sits deeper in the tree is
  // not found, and the result is then 0.
  if (XQueryTree(display, root, &root, &parent, &children, &count) == 0) return 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* title = nullptr;
    // Xlib allocates the title and the list of children, so both are given back with XFree.
    if (XFetchName(display, children[i], &title) != 0 && title != nullptr) {
      if (std::string(title) == name) found = children[i];
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

bool Viewable(Display* display, Window window) {
  // Zeroed first, which reads as unmapped, so a failed query counts as not viewable.
  XWindowAttributes attributes{};
  XGetWindowAttributes(display, window, &attributes);
  return attributes.map_state == IsViewable;
}

// What a window manager sends when the user closes a window.
void RequestClose(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  // Format 32 selects the data.l fields, which are of type long even where a long has 64 bits.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  // Xlib buffers requests; without the flush the message could stay in this process.
  XFlush(display);
}

// The edges are inclusive: left 0 and right 1279 make a width of 1280. An untouched box has a
// width and height of 1, so it is never mistaken for the page.
struct Box {
  int left = -1, top = -1, right = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

// Where the page's background colour lies on a screenshot, and whether white text is drawn inside it.
Box PageOnScreenshot(const std::string& png, bool* text) {
  std::string size = Shell("identify -format '%w %h' '" + png + "'");
  int width = 0, height = 0;
  std::sscanf(size.c_str(), "%d %d", &width, &height);
  std::string rgb = Shell("convert '" + png + "' -depth 8 rgb:-");
  Box box;
  *text = false;
  // The pixels are three bytes each, row after row. An image of 1280 × 800 must give 3072000
  // bytes; with any other length the offsets below would be wrong, so the box stays empty.
  if (width <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3) return box;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<size_t>(y) * width + x) * 3;
      // Rows are read from top to bottom, so the first match sets the top and the latest one the
      // bottom. Left and right can move outwards on any row and need a comparison.
      if (p[0] == 0x1f && p[1] == 0x6f && p[2] == 0x4a) {
        if (box.left < 0 || x < box.left) box.left = x;
        if (box.top < 0) box.top = y;
        box.right = std::max(box.right, x);
        box.bottom = y;
      } else if (p[0] > 0xf0 && p[1] > 0xf0 && p[2] > 0xf0) {
        *text = true;
      }
    }
  }
  return box;
}

class ProgramTest : public ::testing::Test {
 protected:
  // Points the configuration and runtime folders at a private tree before a program is started, so
  // the tests neither see nor change the user's own. The process id in the name keeps parallel
  // runs apart.
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
    root_ = fs::temp_directory_path() / ("cvx-program-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "run");
    // A runtime folder is meant to be open to its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  }
  void TearDown() override {
    // The path is still empty when SetUp skipped the test, and there is nothing to remove.
    if (!root_.empty()) cvx::testing::RemoveTreeWhenFree(root_);
  }
  fs::path root_;
};

TEST_F(ProgramTest, WindowPageCloseAndRestart) {
  Sink sink;
  ASSERT_TRUE(sink.ok());
  ::setenv("CVX_TEST_SINK_PORT", std::to_string(sink.port()).c_str(), 1);
  const fs::path port_file = root_ / "run" / "corvane.port";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // program starts. The check after the first report shows that starting removes it.
  std::ofstream(port_file) << "8731\n";  // left by an earlier run

  pid_t program = Spawn({CVX_TEST_PROGRAM});
  ASSERT_GT(program, 0);
  auto loaded = sink.Wait("loaded");
  ASSERT_TRUE(loaded.has_value()) << "the page never reported";
  EXPECT_EQ(loaded->origin, "corvane://localhost");
  EXPECT_EQ(loaded->body["visits"], 1);
  EXPECT_EQ(loaded->body["bridge"], true);
  EXPECT_FALSE(fs::exists(port_file));

  // The window on the screen: 1280 × 800 of the page, with its heading drawn.
  const std::string shot = std::string(CVX_TEST_ARTIFACTS) + "/corvane-window.png";
  bool text = false;
  Box page;
  // At most 20 rounds, with half a second of sleep in each. The loop ends early once the page has
  // its full width and white pixels are drawn; the checks after it judge the last screenshot.
  for (int attempt = 0; attempt < 20 && (page.width() != 1280 || !text); ++attempt) {
    std::this_thread::sleep_for(500ms);  // until the page is painted
    Shell("import -window root '" + shot + "'");
    page = PageOnScreenshot(shot, &text);
  }
  EXPECT_EQ(page.width(), 1280) << shot;
  EXPECT_EQ(page.height(), 800) << shot;
  EXPECT_TRUE(text) << shot;

  // A close request hides the window and tells the page, each time.
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  Window window = FindWindow(display, "Corvane");
  ASSERT_NE(window, 0u);
  EXPECT_TRUE(Viewable(display, window));
  RequestClose(display, window);
  // The request is handled in the other process, so the page's report is awaited before the window
  // is looked at.
  auto backgrounded = sink.Wait("app-backgrounded");
  ASSERT_TRUE(backgrounded.has_value());
  EXPECT_EQ(json::dump(backgrounded->body["payload"]), R"({"reason":"close"})");
  EXPECT_FALSE(Viewable(display, window));
  XCloseDisplay(display);
  // With WNOHANG the result is 0 while the child still runs; the child's id would mean that it had
  // ended.
  EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), 0) << "closing the window ended the program";

  // Local storage outlives the program, which a termination signal ends as "Quitter" does: status 0 and
  // no port file left.
  std::ofstream(port_file) << "8731\n";
  // Starting had already removed the first port file. The new one written above makes removal at
  // the end visible.
  EXPECT_EQ(Stop(program), 0);
  EXPECT_FALSE(fs::exists(port_file));
  program = Spawn({CVX_TEST_PROGRAM});
  // The sink still holds the report of the first run, so one is skipped to reach that of the
  // second.
  auto again = sink.Wait("loaded", 1);
  ASSERT_TRUE(again.has_value());
  // The count went from 1 to 2, so the second run found what the first had stored.
  EXPECT_EQ(again->body["visits"], 2);
  Stop(program);
}

// A release build is never driven: asked for automation it stops at once, the port file left as it was.
TEST_F(ProgramTest, AReleaseBuildRefusesTheAutomationOption) {
  const fs::path port_file = root_ / "run" / "corvane.port";
  std::ofstream(port_file) << "8731\n";
  // The message may go to standard error, so that is joined to the output. The shell prints the
  // status as text because Shell does not return it.
  const std::string out = Shell(std::string(CVX_TEST_PROGRAM) + " --automation 2>&1; echo \"status=$?\"");
  EXPECT_NE(out.find("--automation: only a development build accepts WebDriver"), std::string::npos) << out;
  EXPECT_NE(out.find("status=1"), std::string::npos) << out;
  // An ordinary start removes this file, so its presence shows that the refusal came before that
  // step.
  EXPECT_TRUE(fs::exists(port_file));
}

// Stops the driver and the programs it started (found by their parent's id).
void StopWithChildren(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes have no such line, and a process may end during the scan;
    // both are passed over.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may contain spaces or a parenthesis itself, so
    // the fields are read after the last one. In "42 (a) b) S 17" the state is S and the parent
    // 17.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) {
      children.push_back(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    }
  }
  // The children were collected while the parent was alive, because orphans get another parent and
  // could no longer be found. They are not this process's children, so only the parent is waited
  // for.
  for (pid_t child : children) ::kill(child, SIGTERM);
  Stop(parent);
}

// Binds to port 0 and reads back the number the system chose. The socket is closed again so that
// the driver can take the port; nothing reserves it in between.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Asks WebKit's WebDriver for a session on the program; the answer, or "" when none came in time.
std::string NewSession(int port, const std::vector<std::string>& args) {
  json::Json options = {{"binary", CVX_TEST_PROGRAM}, {"args", args}};
  json::Json body = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  std::string text = json::dump(body);
  // The JSON stands in single quotes on the command line, so an argument must not contain one.
  // curl gives up after 15 seconds, which bounds the wait when no session comes about.
  return Shell("curl -s -m 15 -X POST -H 'Content-Type: application/json' --data-binary '" + text +
               "' http://127.0.0.1:" + std::to_string(port) + "/session");
}

TEST_F(ProgramTest, WebDriverDrivesOnlyADevelopmentBuild) {
  // echo adds the line break, so it is part of the comparison.
  if (Shell("test -x /usr/bin/WebKitWebDriver && command -v curl >/dev/null && echo yes") != "yes\n") {
    GTEST_SKIP() << "WebKitWebDriver or curl missing";
  }
  int port = FreePort();
  pid_t driver = Spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)});
  ASSERT_GT(driver, 0);
  // Gives the driver time to open its port before the first request.
  std::this_thread::sleep_for(1s);
  std::string release = NewSession(port, {});
  // An error answer and no answer at all both pass, since the point is that no session was
  // created.
  EXPECT_EQ(release.find("sessionId"), std::string::npos) << release;
  StopWithChildren(driver);

  // The same request reaches window `main` of a development build.
  port = FreePort();
  driver = Spawn({"/usr/bin/WebKitWebDriver", "--port=" + std::to_string(port)});
  std::this_thread::sleep_for(1s);
  std::string development = NewSession(port, {"--development"});
  EXPECT_NE(development.find("\"browserName\":\"Corvane\""), std::string::npos) << development;
  StopWithChildren(driver);
}

}  // namespace
}  // namespace cvx::shell
