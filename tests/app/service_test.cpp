// The service in this process (its shutdown limit), the browser origins of both builds, the token and the
// port file writer.
#include "app/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "app/portfile.hpp"
#include "backend_fixture.hpp"
#include "http/origins.hpp"
#include "support/matchers.hpp"
#include "support/wsclient/ws_client.hpp"

namespace cvx::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::BackendHome;

// The router below holds one request open for longer than the shutdown limit, so the time Run
// takes to return is the limit itself. The handler is let go only after that time has been
// measured.
TEST(ServiceTest, ShutdownWaitsFiveSecondsForARequestInProgressThenEndsNormally) {
  BackendHome home;
  home.Apply();
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // A shared_future can be copied, so the router lambda can hold it by value and stay copyable; a
  // plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();

  ServiceOptions options;
  // Kept by the test because Run blocks on another thread: Signal and ServeFailed called through
  // it are how these tests make Run return.
  auto stops = options.Stops;
  options.Compose = [&](const Foundation& f) {
    Composition c = Compose(f);
    c.HeadCheck = nullptr;  // the stand-in router takes every request, without the token
    c.Router = [&, released](http::Request&) {
      entered = true;
      // The wait has its own end so that an assertion failing before set_value does not leave the
      // handler blocked for good.
      released.wait_for(10s);
      return http::Response{};
    };
    return c;
  };
  Service service(options);
  auto run = std::async(std::launch::async, [&] { return service.Run(); });
  auto pf = home.WaitForPortFile(30s);
  ASSERT_TRUE(pf);

  // The future has to be kept in a variable: the destructor of a future from std::async waits for
  // its task, so a discarded one would block here until the request ended.
  auto request =
      std::async(std::launch::async, [port = pf->port] { return testing::HttpRequest(port, "GET", "/slow"); });
  while (!entered) std::this_thread::sleep_for(10ms);
  // Timing starts once the handler is known to be running. A signal sent earlier might find no
  // request in progress, and Run could return at once.
  auto start = std::chrono::steady_clock::now();
  stops->Signal("terminated");
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  release.set_value();

  CVX_EXPECT_OK(run.get());
  // Five seconds less 100 ms of tolerance. The upper bound of 7 s lies below the handler's own 10
  // s wait, so passing both shows that Run gave up on the request.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7s);
  // The overrun is logged as an error although Run itself returned success.
  EXPECT_NE(home.ReadLog().find("\"level\":\"ERROR\",\"msg\":\"server shutdown error\""), std::string::npos)
      << home.ReadLog();
  EXPECT_FALSE(fs::exists(home.portFile()));
  (void)request.get();
}

// Counterpart of the test above: when serving fails, Run returns the cause behind "server error: "
// and the port file stays, whereas a stop by signal removes it.
TEST(ServiceTest, AServeFailureLeavesThePortFile) {
  BackendHome home;
  home.Apply();
  ServiceOptions options;
  auto stops = options.Stops;
  Service service(options);
  auto run = std::async(std::launch::async, [&] { return service.Run(); });
  ASSERT_TRUE(home.WaitForPortFile(30s));
  stops->ServeFailed(Error("accept tcp: too many open files"));
  ASSERT_EQ(run.wait_for(20s), std::future_status::ready);
  EXPECT_THAT(run.get(), ErrorText("server error: accept tcp: too many open files"));
  EXPECT_TRUE(fs::exists(home.portFile()));
}

TEST(CORSOriginsTest, DevelopmentServerOnlyInDevelopmentBuilds) {
  EXPECT_EQ(CORSOrigins(false), std::vector<std::string>{"corvane://localhost"});
  // The star stands for the port, which is why port 5173 is admitted further down.
  EXPECT_EQ(CORSOrigins(true), (std::vector<std::string>{"http://localhost:*", "corvane://localhost"}));
  EXPECT_EQ(DevelopmentBuild(), static_cast<bool>(CVX_DEVELOPMENT_BUILD));

  // The release list admits the desktop window and nothing else (an empty list would admit localhost).
  http::AllowedOrigins release(CORSOrigins(false));
  EXPECT_TRUE(release.Allows("corvane://localhost"));
  EXPECT_FALSE(release.Allows("http://localhost:5173"));
  http::AllowedOrigins development(CORSOrigins(true));
  EXPECT_TRUE(development.Allows("http://localhost:5173"));
  EXPECT_TRUE(development.Allows("corvane://localhost"));
}

TEST(TokenTest, SixtyFourLowerCaseHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string t = NewAPIToken();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

// A file that cannot be opened yields an empty string, which the reader thread below would count
// as a bad read. The file is therefore written once before that thread starts.
std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PortFileTest, AReaderNeverSeesAPartialFile) {
  BackendHome home;
  const fs::path path = home.portFile();
  const std::string token(64, 'a');
  // The contents differ in length, 70 and 68 bytes, so a file emptied or overwritten in place
  // could be caught in a state equal to neither.
  const std::string a = "8731\n" + token + "\n", b = "45\n" + token + "\n";
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  // Once the file exists, every read finds one whole content: never an empty or a cut one.
  CVX_ASSERT_OK(WritePortFile(path.string(), 45, token));
  std::thread reader([&] {
    while (!done) {
      std::string text = readAll(path);
      if (text != a && text != b) ++bad;
    }
  });
  // The last round is i = 1999, an odd number, so port 8731 is written last and the file must end
  // up equal to a.
  for (int i = 0; i < 2000; ++i) CVX_ASSERT_OK(WritePortFile(path.string(), i % 2 ? 8731 : 45, token));
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file carries the token, so only its owner may read or
  // write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(path), a);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  CVX_EXPECT_OK(RemovePortFile(path.string()));
  CVX_EXPECT_OK(RemovePortFile(path.string()));  // already gone
  EXPECT_THAT(WritePortFile((home.root / "missing" / "corvane.port").string(), 1, token),
              ErrorText(::testing::StartsWith("open ")));
}

}  // namespace
}  // namespace cvx::app
