#include "tunnel/tunnel.h"

#include "config/config.h"
#include "devserver/server.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tunnel {
namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

// Set by the "block" action once it runs.
struct Started {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, seconds(10), [&] { return started; });
  }
};
Started gBlockStarted;

// A tool with three actions: "echo" returns its input, "fail" fails, "block"
// waits until it is cancelled.
class FakeTool final : public tools::Tool {
 public:
  std::vector<tools::Action> actions() const override {
    return {{"echo", "Echo the input", R"({"type": "object"})", tools::ToolAnnotations{true, false, true, false}},
            {"fail", "", "", std::nullopt},
            {"block", "Wait for cancellation", "", std::nullopt}};
  }
  std::string description() const override { return "A tool for tests <&>"; }
  std::string name() const override { return "fake"; }
  base::Result<json> execute(std::string_view action, std::string_view input, std::stop_token stop,
                             base::Deadline) const override {
    if (action == "echo") return json::parse(input);
    if (action == "fail") return base::fail(base::Errc::io, "it broke");
    if (action == "block") {
      {
        std::lock_guard lock(gBlockStarted.mu);
        gBlockStarted.started = true;
        gBlockStarted.cv.notify_all();
      }
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, seconds(20), [] { return false; });
      return base::fail(base::Errc::cancelled, "context canceled");
    }
    return base::fail(base::Errc::invalidInput, fmt::format("unknown action: {}", action));
  }
};

struct Seen {
  std::string path, auth, contentType, body;
  steady_clock::time_point at;
};

// The CLI service as a script: poll answers come from a queue (then "nothing
// pending"), other calls answer with the configured status, and every request
// is recorded.
class FakeService {
 public:
  enum class Fault { none, hang, drop };

  FakeService()
      : server_([this](support::Connection& conn) {
          while (auto req = conn.readRequest(seconds(30))) {
            Seen s{req->target, req->header("Authorization"), req->header("Content-Type"), req->body,
                   steady_clock::now()};
            int status = 200;
            std::string body;
            Fault fault = Fault::none;
            {
              std::lock_guard lock(mu_);
              seen_.push_back(s);
              cv_.notify_all();
              if (s.path.ends_with("/tunnel/poll")) {
                fault = pollFault_;
                status = pollStatus_;
                if (!polls_.empty()) {
                  body = polls_.front();
                  polls_.pop_front();
                } else if (endless_) {
                  body = requestBody(fmt::format("e{}", ++endlessCount_), "fake", "echo", "{}", false);
                } else {
                  body = R"({"status":"success","data":null})";
                }
              } else if (s.path.ends_with("/claim")) {
                status = claimStatus_;
              } else if (s.path.ends_with("/result")) {
                status = resultStatus_;
              } else if (s.path.ends_with("/tools")) {
                status = toolsStatus_;
              } else if (s.path.ends_with("/auth/refresh")) {
                body = refreshBodies_.empty() ? std::string() : refreshBodies_.front();
                if (refreshBodies_.size() > 1) refreshBodies_.pop_front();
              }
            }
            if (fault == Fault::hang) {
              conn.pause(seconds(60));
              return;
            }
            if (fault == Fault::drop) return;
            if (!conn.respond(status, body, {{"Content-Type", "application/json"}})) return;
          }
        }) {}

  std::string endpoint() const { return server_.url(); }

  void queuePoll(std::string body) {
    std::lock_guard lock(mu_);
    polls_.push_back(std::move(body));
  }
  void queueRequest(const std::string& id, const std::string& tool, const std::string& action, const std::string& input,
                    bool sendTools = false) {
    queuePoll(requestBody(id, tool, action, input, sendTools));
  }
  static std::string requestBody(const std::string& id, const std::string& tool, const std::string& action,
                                 const std::string& input, bool sendTools) {
    json data = {{"request",
                  {{"id", id},
                   {"tool", tool},
                   {"action", action},
                   {"input", json::parse(input)},
                   {"created_at", "2025-01-01T00:00:00Z"},
                   {"expires_at", "2025-01-01T00:05:00Z"}}}};
    if (sendTools) data["send_tools"] = true;
    return json{{"status", "success"}, {"data", data}}.dump();
  }
  // Once the queue is empty, every poll brings a new request.
  void setEndless(bool on) {
    std::lock_guard lock(mu_);
    endless_ = on;
  }
  void set(int* field, int value) {
    std::lock_guard lock(mu_);
    *field = value;
  }
  void setPollFault(Fault f) {
    std::lock_guard lock(mu_);
    pollFault_ = f;
  }
  void addRefreshBody(std::string body) {
    std::lock_guard lock(mu_);
    refreshBodies_.push_back(std::move(body));
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<Seen> seenEndingWith(std::string_view suffix) {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path.ends_with(suffix)) out.push_back(s);
    return out;
  }
  // Waits until `n` requests whose path ends with `suffix` arrived.
  bool waitFor(std::string_view suffix, std::size_t n, milliseconds timeout = seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (auto& s : seen_) c += s.path.ends_with(suffix) ? 1 : 0;
      return c >= n;
    });
  }

  int pollStatus_ = 200, claimStatus_ = 200, resultStatus_ = 200, toolsStatus_ = 200;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> polls_;
  std::deque<std::string> refreshBodies_;
  Fault pollFault_ = Fault::none;
  bool endless_ = false;
  int endlessCount_ = 0;
  std::vector<Seen> seen_;
  support::LoopbackServer server_;  // last: stops before the state above goes away
};

// Every record of these tests carries the instance, as tunnel connect's do.
struct LogCapture : support::LogCapture {
  LogCapture() : support::LogCapture(std::vector<base::LogAttr>{{"instance", "test"}}) {}
};

std::shared_ptr<const tools::Registry> fakeRegistry() {
  auto r = std::make_shared<tools::Registry>();
  r->registerTool(std::make_shared<FakeTool>());
  return r;
}

TunnelTimings fastTimings() {
  TunnelTimings t;
  t.idlePeriod = milliseconds(50);
  t.activePeriod = milliseconds(20);
  return t;
}

// Runs a tunnel on its own thread until stopped; run() must return within a
// bound once stopped.
class Running {
 public:
  explicit Running(Tunnel& t) : tunnel_(t) {
    thread_ = std::jthread([this](std::stop_token st) { done_.set_value(tunnel_.run(st)); });
  }
  ~Running() { stop(); }
  // Stops the loop; false when it did not end within 5 seconds.
  bool stop() {
    if (stopped_) return true;
    stopped_ = true;
    auto fut = done_.get_future();
    thread_.request_stop();
    bool ended = fut.wait_for(seconds(5)) == std::future_status::ready;
    if (ended) {
      auto st = fut.get();
      EXPECT_FALSE(st.has_value());
      if (!st) {
        EXPECT_EQ(st.error().code, base::Errc::cancelled);
      }
    }
    return ended;
  }

 private:
  Tunnel& tunnel_;
  std::promise<base::Status> done_;
  std::jthread thread_;
  bool stopped_ = false;
};

TEST(Tunnel, RegistersClaimsExecutesAndPosts) {
  FakeService svc;
  svc.queueRequest("r1", "fake", "echo", R"({"a": "<b>"})", /*sendTools=*/true);
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = fastTimings()});
  auto catalogue = fakeRegistry()->toMCPTools();
  ASSERT_EQ(catalogue.size(), 3u);
  EXPECT_EQ(catalogue[1].description, "A tool for tests <&>");  // empty action description: the tool's
  EXPECT_EQ(tunnel.toolsHash(), *cliservice::computeToolsHash(catalogue));
  {
    Running run(tunnel);
    ASSERT_TRUE(svc.waitFor("/result", 1));
    ASSERT_TRUE(run.stop());
  }
  auto seen = svc.seen();
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/api/cli/v1/tunnel/poll");
  EXPECT_EQ(seen[0].body, R"({"tools_hash":")" + tunnel.toolsHash() + R"("})");
  EXPECT_EQ(seen[0].auth, "Bearer tok");
  EXPECT_EQ(seen[1].path, "/api/cli/v1/tunnel/tools");
  EXPECT_EQ(seen[1].body,
            R"({"tools":)" + *cliservice::encodeTools(catalogue) + R"(,"tools_hash":")" + tunnel.toolsHash() + R"("})");
  EXPECT_EQ(seen[2].path, "/api/cli/v1/tunnel/requests/r1/claim");
  EXPECT_EQ(seen[3].path, "/api/cli/v1/tunnel/requests/r1/result");
  EXPECT_EQ(seen[3].body, R"({"result":{"a":"\u003cb\u003e"}})");
  EXPECT_EQ(svc.seenEndingWith("/result").size(), 1u);
  EXPECT_EQ(tunnel.stats().requestsHandled, 1);
  EXPECT_EQ(tunnel.stats().errors, 0);

  EXPECT_EQ(logs.find("msg=\"tunnel started, polling for requests\" instance=test\n").size(), 1u);
  EXPECT_EQ(
      logs.find(fmt::format("level=INFO msg=\"tools registered\" instance=test count=3 hash={}\n", tunnel.toolsHash()))
          .size(),
      1u);
  EXPECT_EQ(logs.find("level=INFO msg=\"received request\" instance=test id=r1 tool=fake action=echo\n").size(), 1u);
  EXPECT_EQ(logs.find("level=INFO msg=\"request completed\" instance=test id=r1 tool=fake action=echo\n").size(), 1u);
  EXPECT_EQ(logs.find("level=INFO msg=\"tunnel stopping\" instance=test requests_handled=1 errors=0\n").size(), 1u);
}

TEST(Tunnel, FailuresArePostedOrCountedOnce) {
  FakeService svc;
  svc.queueRequest("u1", "terminal", "execute", "{}");
  svc.queueRequest("u2", "fake", "nope", "{}");
  svc.queueRequest("u3", "fake", "fail", "{}");
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = fastTimings()});
  {
    Running run(tunnel);
    ASSERT_TRUE(svc.waitFor("/result", 3));
    ASSERT_TRUE(run.stop());
  }
  auto results = svc.seenEndingWith("/result");
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].body, R"({"error":"unknown tool: terminal"})");
  EXPECT_EQ(results[1].body, R"({"error":"unknown action: nope"})");
  EXPECT_EQ(results[2].body, R"({"error":"it broke"})");
  EXPECT_EQ(tunnel.stats().requestsHandled, 0);
  EXPECT_EQ(tunnel.stats().errors, 3);
  EXPECT_EQ(logs.find("level=WARN msg=\"tool execution failed\" instance=test id=u3 tool=fake action=fail "
                      "error=\"it broke\"\n")
                .size(),
            1u);
}

TEST(Tunnel, RefusedClaimIsCountedAndNothingIsPosted) {
  struct Case {
    int status;
    const char* error;
  };
  for (const Case& c : {Case{409, "request already claimed"}, Case{404, "request not found or expired"}}) {
    SCOPED_TRACE(c.status);
    FakeService svc;
    svc.set(&svc.claimStatus_, c.status);
    svc.queueRequest("c1", "fake", "echo", "{}");
    LogCapture logs;
    Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                  TunnelOptions{.timings = fastTimings()});
    {
      Running run(tunnel);
      ASSERT_TRUE(svc.waitFor("/claim", 1));
      ASSERT_TRUE(svc.waitFor("/poll", 3));  // the loop goes on
      ASSERT_TRUE(run.stop());
    }
    EXPECT_TRUE(svc.seenEndingWith("/result").empty());
    EXPECT_EQ(tunnel.stats().errors, 1);
    EXPECT_EQ(
        logs.find(fmt::format("level=WARN msg=\"failed to claim request\" instance=test id=c1 error=\"{}\"\n", c.error))
            .size(),
        1u);
  }
}

TEST(Tunnel, ServerFaultsNeverStopTheLoop) {
  FakeService svc;
  svc.set(&svc.pollStatus_, 500);
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = fastTimings()});
  Running run(tunnel);
  ASSERT_TRUE(svc.waitFor("/poll", 3));
  svc.setPollFault(FakeService::Fault::drop);
  ASSERT_TRUE(svc.waitFor("/poll", 6));
  svc.set(&svc.pollStatus_, 401);
  svc.setPollFault(FakeService::Fault::none);
  ASSERT_TRUE(svc.waitFor("/poll", 9));
  svc.set(&svc.pollStatus_, 200);
  svc.set(&svc.toolsStatus_, 500);
  svc.set(&svc.resultStatus_, 503);
  svc.queueRequest("f1", "fake", "echo", "{}", true);
  ASSERT_TRUE(svc.waitFor("/result", 1));
  ASSERT_TRUE(svc.waitFor("/poll", 12));
  ASSERT_TRUE(run.stop());

  EXPECT_FALSE(logs.find("level=WARN msg=\"failed to poll\" instance=test error=\"unexpected status 500: ").empty());
  EXPECT_FALSE(logs.find("level=WARN msg=\"failed to poll\" instance=test error=\"request failed: ").empty());
  EXPECT_FALSE(logs.find("level=WARN msg=\"failed to poll\" instance=test error=\"authentication failed: invalid "
                         "or expired token\"\n")
                   .empty());
  EXPECT_EQ(
      logs.find("level=WARN msg=\"failed to register tools\" instance=test error=\"unexpected status 500: \"\n").size(),
      1u);
  EXPECT_EQ(logs.find("level=ERROR msg=\"failed to submit result\" instance=test id=f1 error=\"unexpected status "
                      "503: \"\n")
                .size(),
            1u);
  EXPECT_EQ(svc.seenEndingWith("/result").size(), 1u);  // the request has expired: no retry
  EXPECT_EQ(tunnel.stats().requestsHandled, 0);
  EXPECT_EQ(tunnel.stats().errors, static_cast<int>(logs.find("msg=\"failed to").size()));
}

TEST(Tunnel, StopEndsAHangingPollQuietly) {
  FakeService svc;
  svc.setPollFault(FakeService::Fault::hang);
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = fastTimings()});
  Running run(tunnel);
  ASSERT_TRUE(svc.waitFor("/poll", 1));
  ASSERT_TRUE(run.stop());
  EXPECT_TRUE(logs.find("failed to poll").empty());
  EXPECT_EQ(tunnel.stats().errors, 0);
}

TEST(Tunnel, RequestRunningAtStopStillGetsItsAnswer) {
  FakeService svc;
  svc.queueRequest("b1", "fake", "block", "{}");
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = fastTimings()});
  {
    Running run(tunnel);
    ASSERT_TRUE(gBlockStarted.wait());
    ASSERT_TRUE(run.stop());
  }
  auto results = svc.seenEndingWith("/result");
  ASSERT_EQ(results.size(), 1u) << ::testing::PrintToString(logs.find(""));
  EXPECT_EQ(results[0].body, R"({"error":"context canceled"})");
}

TEST(Tunnel, PeriodSwitchesAfterARequestAndBack) {
  FakeService svc;
  TunnelTimings t;
  t.idlePeriod = milliseconds(1500);
  t.activePeriod = milliseconds(20);
  t.activityWindow = milliseconds(400);
  svc.queueRequest("p1", "fake", "echo", "{}");  // answered by the first poll
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(), TunnelOptions{.timings = t});
  Running run(tunnel);
  ASSERT_TRUE(svc.waitFor("/result", 1));
  // Active: polls follow each other quickly.
  ASSERT_TRUE(svc.waitFor("/poll", 6, seconds(10)));
  // After the window: back to the idle period.
  ASSERT_TRUE(svc.waitFor("/poll", 3 + svc.seenEndingWith("/poll").size(), seconds(20)));
  ASSERT_TRUE(run.stop());
  auto polls = svc.seenEndingWith("/poll");
  auto result = svc.seenEndingWith("/result")[0].at;
  int fast = 0;
  for (std::size_t i = 1; i < polls.size(); ++i) {
    auto gap = polls[i].at - polls[i - 1].at;
    if (gap < milliseconds(1000)) ++fast;
    if (polls[i - 1].at > result + t.activityWindow + milliseconds(100)) {
      EXPECT_GE(gap, milliseconds(1400)) << "poll " << i;  // idle again
    }
  }
  EXPECT_GE(fast, 3);
}

// Periods so long that no tick comes during a test: every poll after the
// first is one that follows a poll which brought a request.
TunnelTimings burstOnlyTimings() {
  TunnelTimings t;
  t.idlePeriod = hours(1);
  t.activePeriod = hours(1);
  return t;
}

TEST(Tunnel, QueuedRequestsAreTakenOneAfterAnotherUntilAPollBringsNone) {
  FakeService svc;
  for (int i = 1; i <= 5; ++i) svc.queueRequest(fmt::format("q{}", i), "fake", "echo", fmt::format("{{\"n\":{}}}", i));
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = burstOnlyTimings()});
  Running run(tunnel);
  ASSERT_TRUE(svc.waitFor("/result", 5, seconds(30)));
  ASSERT_TRUE(svc.waitFor("/poll", 6, seconds(30)));  // the one that finds the queue empty
  // That poll ends the burst: the next one is a period (an hour) away.
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(run.stop());

  std::vector<std::string> paths;
  for (const Seen& s : svc.seen()) paths.push_back(s.path);
  std::vector<std::string> want;
  for (int i = 1; i <= 5; ++i) {
    want.push_back("/api/cli/v1/tunnel/poll");
    want.push_back(fmt::format("/api/cli/v1/tunnel/requests/q{}/claim", i));
    want.push_back(fmt::format("/api/cli/v1/tunnel/requests/q{}/result", i));
  }
  want.push_back("/api/cli/v1/tunnel/poll");
  EXPECT_EQ(paths, want);
  EXPECT_EQ(tunnel.stats().requestsHandled, 5);
}

TEST(Tunnel, ServerThatAlwaysHasARequestGetsAtMostTwentyPollsASecond) {
  FakeService svc;
  svc.setEndless(true);
  LogCapture logs;
  TunnelTimings timings = burstOnlyTimings();
  ASSERT_EQ(timings.burstInterval, milliseconds(50));  // the product's bound
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.timings = timings});
  auto started = steady_clock::now();
  {
    Running run(tunnel);
    ASSERT_TRUE(svc.waitFor("/result", 3, seconds(30)));  // a burst, not one request per hour
    std::this_thread::sleep_for(milliseconds(700));
    ASSERT_TRUE(run.stop());
  }
  auto window = steady_clock::now() - started;
  // Poll starts lie at least 50 ms apart, so a window of W holds at most W/50ms + 1
  // of them; a loaded machine can only make it fewer.
  auto polls = static_cast<long>(svc.seenEndingWith("/poll").size());
  EXPECT_LE(polls, duration_cast<milliseconds>(window).count() / 50 + 1)
      << "window " << duration_cast<milliseconds>(window).count() << " ms";
  EXPECT_GE(polls, 3);
}

std::string rfc3339(system_clock::time_point tp) {
  std::time_t s = system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string refreshBody(const std::string& token, const std::string& expires, const std::string& refresh) {
  return json{{"status", "success"},
              {"data",
               {{"token", token},
                {"refresh_token", refresh},
                {"tenant", "t"},
                {"email", "e@x"},
                {"expires_at", expires},
                {"refresh_expires_at", "2099-01-01T00:00:00Z"}}}}
      .dump();
}

struct Persisted {
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  OnTokenRefreshed callback() {
    return [this](const cliservice::RefreshTokenResponse& t) {
      std::lock_guard lock(mu);
      calls.push_back({t.token, t.expiresAt, t.refreshToken, t.refreshExpiresAt});
      return base::Status{};
    };
  }
};

TEST(Tunnel, RefreshesBeforeExpiryAndUsesTheNewToken) {
  FakeService svc;
  std::string later = rfc3339(system_clock::now() + hours(1));
  svc.addRefreshBody(refreshBody("new-token", later, "r2"));
  Persisted persisted;
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "old-token"), fakeRegistry(),
                TunnelOptions{.tokenExpiresAt = system_clock::now() + minutes(4),
                              .refreshToken = "r1",
                              .onTokenRefreshed = persisted.callback(),
                              .timings = fastTimings()});
  {
    Running run(tunnel);
    ASSERT_TRUE(svc.waitFor("/poll", 3));
    ASSERT_TRUE(run.stop());
  }
  auto refreshes = svc.seenEndingWith("/auth/refresh");
  ASSERT_EQ(refreshes.size(), 1u);  // the new expiry is an hour away
  EXPECT_EQ(refreshes[0].body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(refreshes[0].auth, "");
  for (auto& p : svc.seenEndingWith("/poll")) EXPECT_EQ(p.auth, "Bearer new-token");
  ASSERT_EQ(persisted.calls.size(), 1u);
  EXPECT_EQ(persisted.calls[0], (std::vector<std::string>{"new-token", later, "r2", "2099-01-01T00:00:00Z"}));
  auto expiring = logs.find("level=INFO msg=\"token expiring soon, refreshing\" instance=test expires_at=");
  ASSERT_EQ(expiring.size(), 1u);
  EXPECT_NE(expiring[0].find(" remaining=4m0s\n"), std::string::npos) << expiring[0];
  EXPECT_EQ(logs.find("msg=\"token refreshed successfully\" instance=test new_expires_at=" + later + "\n").size(), 1u);
}

TEST(Tunnel, RefreshEdgeCases) {
  struct Case {
    const char* name;
    bool callback;
    std::vector<std::string> bodies;
    std::size_t wantRefreshes;  // after several ticks
    std::vector<std::string> wantRefreshTokens;
  };
  const Case cases[] = {
      {"no callback, never refreshed", false, {}, 0, {}},
      // an unparsable expiry keeps the old one: refreshed again with the new refresh token
      {"unparsable expiry",
       true,
       {refreshBody("t2", "soon", "r2"), refreshBody("t3", "soon", "r3")},
       3,
       {"r1", "r2", "r3"}},
      // an empty refresh token ends refreshing
      {"empty refresh token", true, {refreshBody("t2", "soon", "")}, 1, {"r1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    for (auto& b : c.bodies) svc.addRefreshBody(b);
    Persisted persisted;
    LogCapture logs;
    Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                  TunnelOptions{.tokenExpiresAt = system_clock::now() + minutes(1),
                                .refreshToken = "r1",
                                .onTokenRefreshed = c.callback ? persisted.callback() : OnTokenRefreshed{},
                                .timings = fastTimings()});
    {
      Running run(tunnel);
      ASSERT_TRUE(svc.waitFor("/poll", 3));
      if (c.wantRefreshes > 0) {
        ASSERT_TRUE(svc.waitFor("/auth/refresh", c.wantRefreshes));
      }
      ASSERT_TRUE(svc.waitFor("/poll", 6));
      ASSERT_TRUE(run.stop());
    }
    auto refreshes = svc.seenEndingWith("/auth/refresh");
    if (c.wantRefreshTokens.empty()) {
      EXPECT_TRUE(refreshes.empty());
    } else if (std::string(c.name) == "empty refresh token") {
      EXPECT_EQ(refreshes.size(), 1u);
    }
    for (std::size_t i = 0; i < c.wantRefreshTokens.size() && i < refreshes.size(); ++i)
      EXPECT_EQ(refreshes[i].body, R"({"refresh_token":")" + c.wantRefreshTokens[i] + R"("})");
  }
}

TEST(Tunnel, RefreshFailureKeepsTheCurrentToken) {
  FakeService svc;
  svc.addRefreshBody(R"({"status":"error","error":"nope"})");
  Persisted persisted;
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(svc.endpoint(), "tok"), fakeRegistry(),
                TunnelOptions{.tokenExpiresAt = system_clock::now() - minutes(1),
                              .refreshToken = "r1",
                              .onTokenRefreshed = persisted.callback(),
                              .timings = fastTimings()});
  {
    Running run(tunnel);
    ASSERT_TRUE(svc.waitFor("/auth/refresh", 2));  // tried again at the next tick
    ASSERT_TRUE(run.stop());
  }
  EXPECT_TRUE(persisted.calls.empty());
  for (auto& p : svc.seenEndingWith("/poll")) EXPECT_EQ(p.auth, "Bearer tok");
  EXPECT_FALSE(logs.find("level=WARN msg=\"token refresh failed, continuing with current token\" instance=test "
                         "error=\"API error: nope\"\n")
                   .empty());
}

// An answer that does not reach the server (refused with 5xx, cut off, or
// taken while only the reply was lost) is posted again until the server has
// it; the request counts as handled once and its result is the tool's.
TEST(TunnelAnswerDelivery, AnswerIsPostedAgainUntilTheServerHasIt) {
  struct Case {
    const char* fault;
    int postsReachingServer;  // result posts the server's handler saw
  };
  const Case cases[] = {
      {"http-500", 1},
      {"http-503", 1},
      {"drop", 1},
      {"drop-after", 2},  // taken, reply lost: the second post is answered 409, which means done
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    devserver::Server server(devserver::Options{});
    ASSERT_TRUE(server.start());
    server.setTunnelFault("result", c.fault);
    std::string id = server.addToolRequest("fake", "echo", R"({"n":1})");
    LogCapture logs;
    TunnelTimings t = fastTimings();
    t.postRetryFirst = milliseconds(50);
    Tunnel tunnel(logs.logger(), cliservice::Client(server.url(), "tok"), fakeRegistry(), TunnelOptions{.timings = t});
    Running run(tunnel);
    ASSERT_TRUE(server.waitForRequests("/result", 2, seconds(10)));
    server.setTunnelFault("result", "");
    auto outcome = server.waitForToolOutcome(id, seconds(10));
    ASSERT_TRUE(outcome.has_value());
    // The loop has moved on once it polls again after the answer.
    std::size_t polls = 0;
    for (const auto& r : server.requests()) polls += r.path.ends_with("/poll") ? 1 : 0;
    ASSERT_TRUE(server.waitForRequests("/poll", polls + 2, seconds(10)));
    ASSERT_TRUE(run.stop());
    EXPECT_EQ(outcome->result, R"({"n":1})");
    EXPECT_EQ(server.toolOutcome(id)->posts, c.postsReachingServer);
    EXPECT_EQ(tunnel.stats().requestsHandled, 1);
    EXPECT_EQ(tunnel.stats().errors, 0);
    EXPECT_FALSE(logs.find("msg=\"answer not delivered, retrying\" instance=test id=" + id).empty());
    EXPECT_TRUE(logs.find("failed to submit").empty());
  }
}

// Answers the server refuses for good are not posted again: a request it no
// longer knows (404) or one it refuses as malformed (400).
TEST(TunnelAnswerDelivery, RefusedAnswerIsNotPostedAgain) {
  for (const char* fault : {"http-404", "http-400", "http-401"}) {
    SCOPED_TRACE(fault);
    devserver::Server server(devserver::Options{});
    ASSERT_TRUE(server.start());
    server.setTunnelFault("result", fault);
    server.addToolRequest("fake", "fail", "{}");
    LogCapture logs;
    TunnelTimings t = fastTimings();
    t.postRetryFirst = milliseconds(20);
    Tunnel tunnel(logs.logger(), cliservice::Client(server.url(), "tok"), fakeRegistry(), TunnelOptions{.timings = t});
    Running run(tunnel);
    ASSERT_TRUE(server.waitForRequests("/result", 1, seconds(10)));
    std::size_t polls = 0;
    for (const auto& r : server.requests()) polls += r.path.ends_with("/poll") ? 1 : 0;
    ASSERT_TRUE(server.waitForRequests("/poll", polls + 3, seconds(10)));
    ASSERT_TRUE(run.stop());
    std::size_t posts = 0;
    for (const auto& r : server.requests()) posts += r.path.ends_with("/result") ? 1 : 0;
    EXPECT_EQ(posts, 1u);
    EXPECT_EQ(logs.find("level=ERROR msg=\"failed to submit error\"").size(), 1u);
  }
}

// A call refused for its token (401) has the token renewed at once through
// the coordinator, which is told which token was refused; the answer refused
// that way is posted again with the new token instead of being given up.
TEST(TunnelAnswerDelivery, RefusedTokenIsRenewedAndTheAnswerPostedAgain) {
  devserver::Server server(devserver::Options{});
  ASSERT_TRUE(server.start());
  server.setTunnelFault("result", "http-401");
  std::string id = server.addToolRequest("fake", "echo", R"({"n":2})");
  std::mutex mu;
  std::vector<std::string> rejected;
  TunnelOptions opts;
  opts.timings = fastTimings();
  opts.timings.postRetryFirst = milliseconds(50);
  opts.tokenExpiresAt = system_clock::now() + hours(1);  // not due
  opts.refreshToken = "r1";
  opts.coordinateRefresh = [&](const std::string& rejectedToken, const std::string& held,
                               const cliservice::RefreshCall&) {
    std::lock_guard lock(mu);
    rejected.push_back(rejectedToken + "/" + held);
    cliservice::RefreshTokenResponse t{"tok2", "r2", "", "", "2099-01-01T00:00:00Z", ""};
    return base::Result<cliservice::RefreshOutcome>(cliservice::RefreshOutcome{t, false});
  };
  LogCapture logs;
  Tunnel tunnel(logs.logger(), cliservice::Client(server.url(), "tok1"), fakeRegistry(), std::move(opts));
  Running run(tunnel);
  ASSERT_TRUE(server.waitForRequests("/result", 2, seconds(10)));
  server.setTunnelFault("result", "");
  auto outcome = server.waitForToolOutcome(id, seconds(10));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(run.stop());
  EXPECT_EQ(outcome->result, R"({"n":2})");
  EXPECT_EQ(tunnel.stats().requestsHandled, 1);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(rejected.empty());
    EXPECT_EQ(rejected.front(), "tok1/r1");
  }
  std::string lastAuth;
  for (const auto& r : server.requests())
    if (r.path.ends_with("/result")) lastAuth = r.header("Authorization");
  EXPECT_EQ(lastAuth, "Bearer tok2");
  EXPECT_FALSE(logs.find("msg=\"token refused, refreshing\"").empty());
}

TEST(MarshalResult, ServerEscapingAndInvalidUtf8) {
  json v = {{"content", std::string("a<b>&\xff")}, {"n", 3}};
  EXPECT_EQ(*marshalResult(v), R"({"content":"a\u003cb\u003e\u0026)"
                               "\xef\xbf\xbd"
                               R"(","n":3})");
}

}  // namespace
}  // namespace tunnel
