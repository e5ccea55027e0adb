/*
 * Tests Flow::run end to end by running it on a jthread against the devserver. A shell script
 * named xdg-open sits first on PATH and records its arguments in a file. The test reads the
 * sign-in URL from that file and plays the browser by fetching it. PortHolder occupies ports to
 * steer findAvailablePort, and the captured standard output is compared with the progress run()
 * prints. Cancellation goes through the jthread's stop request. The last tests call
 * findAvailablePort and authorizationURL directly.
 */
#include "auth/flow.h"

#include "net/url.h"
#include "support/scoped.h"
#include "support/sign_in.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Holds a TCP port on 127.0.0.1 while it lives.
class PortHolder {
 public:
  // Binds and listens with the same SO_REUSEADDR option that canListen uses; held() is false when
  // either step fails, for example when another program has the port.
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

std::string readAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the still-escaped value of the first name= that follows a ? or an &, or an empty string
// when there is none. For example, "...auth?callback_port=54321&state=ab" gives "54321" for
// callback_port. The name is used as a regex pattern.
std::string param(const std::string& url, const std::string& name) {
  std::smatch m;
  if (std::regex_search(url, m, std::regex("[?&]" + name + "=([^&]*)"))) return m[1];
  return {};
}

// A run of the flow against the substitute server, with an "xdg-open" first
// on PATH that only writes down the URL it was given; the test then plays
// the browser.
class FlowRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(devserver_.start());
    fs::create_directories(bin_);
    // The script writes the argument count and the first argument to a temporary file and then
    // moves it into place within the same directory. This way openedURL never reads a half-written
    // file.
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \""
                                     << (dir_.path() / "opened.tmp").string() << "\"\nmv \""
                                     << (dir_.path() / "opened.tmp").string() << "\" \"" << opened_.string() << "\"\n";
    // owner_all includes execute permission, which the script needs to run as a command.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }

  // Starts the flow on a thread; returns once it has finished.
  void start(Options opts) {
    // flow_ is a member so that it outlives the thread that runs it.
    flow_ = std::make_unique<Flow>(devserver_.url(), std::move(opts));
    // run() receives the jthread's own stop_token, so thread_.request_stop() is how a test cancels
    // it.
    thread_ = std::jthread([this](std::stop_token stop) {
      ::testing::internal::CaptureStdout();
      result_ = flow_->run(stop);
      out_ = ::testing::internal::GetCapturedStdout();
    });
  }
  // Joining first ensures result_ and out_ have been written before they are read.
  base::Result<Result> finish() {
    thread_.join();
    return result_;
  }
  // The URL the flow opened (first line: the argument count).
  std::string openedURL() {
    // Polls for up to 1000 × 10 ms = 10 s for the file to appear.
    for (int i = 0; i < 1000 && !fs::exists(opened_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::istringstream lines(readAll(opened_));
    std::string count, url;
    std::getline(lines, count);
    std::getline(lines, url);
    // "1" means run() passed the URL as a single argument.
    EXPECT_EQ(count, "1");
    return url;
  }

  support::TempDir dir_{"ta-flow"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path opened_ = dir_.path() / "opened";
  // bin_ comes before the system directories, so the flow's "xdg-open" resolves to the script.
  support::ScopedEnv path_{"PATH", (dir_.path() / "bin").string() + ":/usr/bin:/bin"};
  devserver::Server devserver_{devserver::Options{}};
  std::unique_ptr<Flow> flow_;
  std::jthread thread_;
  // Starts as an error, so a finish() without a run shows "not run".
  base::Result<Result> result_ = base::fail(base::Errc::internal, "not run");
  std::string out_;
};

TEST_F(FlowRun, SignsInThroughTheBrowser) {
  start(Options{.scopes = {"assistant:chat", "assistant:a2a", "tunnel:connect"}});
  const std::string url = openedURL();
  ASSERT_THAT(url, ::testing::StartsWith(devserver_.url() + "/a/tesmiro-assistant-app/cli/auth?callback_port="));
  const int port = std::stoi(param(url, "callback_port"));
  EXPECT_GE(port, kFirstPort);
  EXPECT_LE(port, kLastPort);
  // The state is 64 hex characters, and the S256 challenge is a SHA-256 digest in base64url
  // without padding: 32 bytes make 43 characters.
  EXPECT_TRUE(std::regex_match(param(url, "state"), std::regex("[0-9a-f]{64}"))) << url;
  EXPECT_TRUE(std::regex_match(param(url, "code_challenge"), std::regex("[A-Za-z0-9_-]{43}"))) << url;
  EXPECT_EQ(param(url, "code_challenge_method"), "S256");
  // The scopes are comma-joined and then escaped: ':' becomes %3A and ',' becomes %2C.
  EXPECT_EQ(param(url, "scopes"), "assistant%3Achat%2Cassistant%3Aa2a%2Ctunnel%3Aconnect");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(param(url, "device_name"), net::queryEscape(host));

  auto page = support::browse(url);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  // This wording depends on IsCLIAuth, which is set because assistant:chat is among the scopes.
  EXPECT_THAT(page->body, HasSubstr("Your CLI is now authenticated and ready to use."));

  auto result = finish();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_FALSE(result->token.empty());
  EXPECT_EQ(result->apiEndpoint, devserver_.url());
  EXPECT_EQ(result->deviceName, host);
  EXPECT_EQ(out_, fmt::format("Opening browser to authenticate...\nIf browser doesn't open, visit:\n  {}\n\n"
                              "Waiting for authentication...\n",
                              url));
  // The callback server is gone.
  EXPECT_FALSE(support::browse(fmt::format("http://127.0.0.1:{}/callback", port)));
}

// The range lies inside the system's ephemeral port range, so outgoing
// connections of other programs may hold some of its ports for a while: the
// tests ask which port is free rather than assume one.
TEST_F(FlowRun, SkipsThePortsThatAreTaken) {
  // Taken by us, or by someone else already.
  PortHolder first(kFirstPort), second(kFirstPort + 1);
  // Looked up while both holders live. Other programs may hold further ports, so the test asserts
  // only a lower bound.
  const int free = findAvailablePort("127.0.0.1").value_or(0);
  EXPECT_GE(free, kFirstPort + 2);
  // With port 0, run() searches the range itself and should find the same port while the holders
  // still live.
  start(Options{});
  const std::string url = openedURL();
  EXPECT_EQ(param(url, "callback_port"), std::to_string(free));
  // With no scopes, the scopes parameter is left out.
  EXPECT_EQ(param(url, "scopes"), "");
  // A forged callback ends the flow.
  auto page = support::browse(fmt::format("http://127.0.0.1:{}/callback?state=forged&code=c", free));
  ASSERT_TRUE(page);
  // A wrong state gets a 400 error page and also ends run() with an error.
  EXPECT_EQ(page->status, 400);
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "invalid state - possible CSRF attack");
}

TEST_F(FlowRun, CancellingTheWaitEndsTheFlow) {
  // With the script removed and PATH limited to bin_, openBrowser fails, so run() prints the
  // fallback line.
  fs::remove(bin_ / "xdg-open");  // no browser opener at all
  support::ScopedEnv onlyBin("PATH", bin_.string());
  // The port the flow will take; the wait loop below ends once findAvailablePort returns a
  // different one, which means the callback server is listening.
  const int free = findAvailablePort("127.0.0.1").value_or(0);
  start(Options{});
  // Wait until the flow listens on that port.
  for (int i = 0; i < 1000 && findAvailablePort("127.0.0.1").value_or(0) == free; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  thread_.request_stop();
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, base::Errc::cancelled);
  EXPECT_EQ(result.error().message, "context canceled");
  // The printed URL shows that the flow used the expected port.
  EXPECT_THAT(out_, HasSubstr(fmt::format("callback_port={}&", free)));
  EXPECT_THAT(out_, HasSubstr("\n(Could not open browser automatically)\nWaiting for authentication...\n"));
  // The port is free again.
  EXPECT_EQ(findAvailablePort("127.0.0.1").value_or(0), free);
}

TEST(FindAvailablePort, FailsWhenTheWholeRangeIsTaken) {
  std::vector<std::unique_ptr<PortHolder>> held;
  // Covers all 79 ports from 54321 to 54399. A holder that fails still leaves its port taken by
  // someone else.
  for (int p = kFirstPort; p <= kLastPort; ++p) held.push_back(std::make_unique<PortHolder>(p));
  auto port = findAvailablePort("127.0.0.1");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message, "no available port in range 54321-54399");
}

TEST(AuthorizationURL, EscapesEveryValue) {
  // queryEscape writes a space as '+' and '+' as %2B. The scopes are joined before escaping, so
  // the comma becomes %2C.
  EXPECT_EQ(authorizationURL("https://t.example", 54330, "s t", "c+d", "my box", {"a b", "c"}),
            "https://t.example/a/tesmiro-assistant-app/cli/auth?callback_port=54330&state=s+t&code_challenge=c%2Bd"
            "&code_challenge_method=S256&device_name=my+box&scopes=a+b%2Cc");
  // An empty host name and no scopes leave out both device_name and scopes.
  EXPECT_EQ(authorizationURL("https://t.example", 1, "s", "c", "", {}),
            "https://t.example/a/tesmiro-assistant-app/cli/auth?callback_port=1&state=s&code_challenge=c"
            "&code_challenge_method=S256");
}

}  // namespace
}  // namespace auth
