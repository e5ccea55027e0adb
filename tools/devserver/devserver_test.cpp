// The devserver, driven over real HTTP: by the assistant client for the A2A
// scenarios, and by plain requests for the CLI service and sign-in calls.
#include "devserver/server.h"

#include "assistant/chats.h"
#include "assistant/client.h"
#include "assistant/stream.h"
#include "net/http.h"
#include "support/scoped.h"
#include "support/tls.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;

// A fresh 20-second deadline for each client call, so no single call in a test can block longer
// than that.
base::Deadline soon() { return base::Deadline::after(20s); }

class DevServer : public testing::Test {
 protected:
  void SetUp() override {
    devserver::Options opts;
    // No pause between scripted chunks, which keeps the streaming tests fast; start must succeed
    // before any test body runs.
    opts.chunkDelay = 0ms;
    server_ = std::make_unique<devserver::Server>(opts);
    ASSERT_TRUE(server_->start());
  }

  std::string url() const { return server_->url(); }

  // Sends with "Bearer tok" unless token is "", which sends no Authorization header, as the /_dev
  // and auth calls do; Content-Type is set only with a body, and a transport failure is recorded
  // and returns an empty Response.
  net::Response call(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& token = "tok") {
    net::Request req{.method = method, .url = url() + path};
    if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
    if (!body.empty()) {
      req.body = body;
      req.headers.set("Content-Type", "application/json");
    }
    auto resp = net::HttpClient().send(req, {}, soon());
    EXPECT_TRUE(resp) << resp.error().message;
    return resp ? *resp : net::Response{};
  }

  assistant::StreamResult chat(const std::string& message, const std::string& scenario, int timeout = 20,
                               assistant::ApprovalHandler* handler = nullptr, std::stop_token stop = {}) {
    // An empty scenario leaves the server's current one in place, so "" keeps whatever the
    // previous call set.
    if (!scenario.empty()) server_->setScenario(scenario);
    // Both URLs end in "/"; the recording test relies on this to show the client does not produce
    // a double slash.
    assistant::Client client(url() + "/", "tok", url() + "/");
    return client.chatWithApproval(message, {.timeout = timeout}, handler, stop, {});
  }

  std::unique_ptr<devserver::Server> server_;
};

TEST_F(DevServer, DefaultReplyIsStoredAsAConversation) {
  std::vector<std::string> types;
  // Unlike chat(), this client's base URL has no trailing slash.
  assistant::Client client(url(), "tok", url() + "/");
  auto result = client.chat(
      "How busy is web-1?",
      {.timeout = 20, .contextID = "", .onEvent = [&](const assistant::StreamEvent& e) { types.push_back(e.type); }},
      {}, {});
  EXPECT_TRUE(result.completed);
  EXPECT_FALSE(result.failed);
  EXPECT_THAT(result.response, HasSubstr("**Tesmiro Assistant**"));
  EXPECT_THAT(result.response, HasSubstr("> How busy is web-1?"));
  EXPECT_FALSE(result.contextID.empty());
  // The stream must open and close with a status event.
  EXPECT_EQ(types.front(), "status");
  EXPECT_EQ(types.back(), "status");

  auto chat = client.getChat(result.contextID, {}, soon());
  ASSERT_TRUE(chat) << chat.error().message;
  EXPECT_EQ(chat->name, "How busy is web-1?");
  auto messages = assistant::fetchChatMessages(client.getBaseURL(), "tok", result.contextID, {}, soon());
  ASSERT_TRUE(messages);
  // The stored conversation holds exactly the user's message and the assistant's reply.
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[0].extractText(), "How busy is web-1?");
  EXPECT_EQ((*messages)[1].extractText(), result.response);

  auto missing = client.validateContext("no-such-chat", {}, soon());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to validate context: chat not found: no-such-chat");
}

TEST_F(DevServer, RecordsRequestsWithHeadersAndNoDoubleSlash) {
  chat("hi", "");
  auto recorded = server_->requests();
  // Only the single stream request is recorded, and its target has no double slash despite the
  // base URL ending in "/".
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, "/api/cli/v1/a2a/agents/tesmiro_assistant_cli");
  EXPECT_EQ(recorded[0].header("X-App-Source"), "cli");
  EXPECT_EQ(recorded[0].header("Accept"), "text/event-stream");
  auto body = json::parse(recorded[0].body);
  EXPECT_EQ(body["method"], "message/stream");

  // The control interface serves the same record.
  auto listed = json::parse(call("GET", "/_dev/requests?path=/api/cli/v1/a2a").body);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["headers"]["Authorization"], "Bearer tok");
}

TEST_F(DevServer, ScriptedOutcomes) {
  struct Case {
    const char* scenario;
    bool completed, failed, canceled;
    const char* error;
  };
  // Each case names a scenario and the outcome flags and exact error the client must report for
  // it.
  const Case cases[] = {
      {"rpc-error", false, true, false, "internal agent error (scripted)"},
      {"json-error", false, true, false, "The requested A2A protocol version is not supported (scripted)"},
      {"failed", false, true, false, "The assistant could not finish: scripted failure"},
      {"canceled", false, false, true, ""},
      {"no-final", true, false, false, ""},
      {"http-401", false, true, false, R"(HTTP 401: {"status":"error","error":"scripted status 401"})"},
      {"http-500", false, true, false, R"(HTTP 500: {"status":"error","error":"scripted status 500"})"},
  };
  // All cases run on one server; chat() switches the scenario before each.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto r = chat("hello", c.scenario);
    EXPECT_EQ(r.completed, c.completed);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(r.canceled, c.canceled);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.errorMessage, c.error);
  }
}

TEST_F(DevServer, SplitWritesGiveTheSameReply) {
  auto whole = chat("same text", "default");
  // The split scenario delivers the same stream in fragments, and the reassembled reply must equal
  // the one sent whole.
  auto split = chat("same text", "split");
  EXPECT_TRUE(split.completed);
  EXPECT_EQ(split.response, whole.response);
}

TEST_F(DevServer, LongStream) {
  server_->setScenario("long");
  assistant::Client client(url(), "tok", url());
  int messages = 0;
  auto r = client.chat("go",
                       {.timeout = 20,
                        .contextID = "",
                        .onEvent =
                            [&](const assistant::StreamEvent& e) {
                              if (e.type == "message") ++messages;
                            }},
                       {}, {});
  EXPECT_TRUE(r.completed);
  // The long scenario sends exactly 2000 message events and still completes.
  EXPECT_EQ(messages, 2000);
}

TEST_F(DevServer, HangingStreamTimesOutOnly) {
  // A one-second timeout against a stream that never ends must be reported as a timeout, not as a
  // failure.
  auto r = chat("hello", "hang", 1);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.failed);
  EXPECT_FALSE(r.completed);
}

TEST_F(DevServer, CancelFromAnotherThreadEndsTheExchange) {
  // "slow" leaves a second of silence after the first status: the stop,
  // requested from another thread, lands while the reader waits.
  server_->setScenario("slow");
  std::stop_source stop;
  std::jthread canceller;
  assistant::Client client(url(), "tok", url());
  auto r = client.chat("hello",
                       {.timeout = 60,
                        .contextID = "",
                        .onEvent =
                            [&](const assistant::StreamEvent&) {
                              // The joinable check starts the cancelling thread on the first event
                              // only; the jthread joins when the test body ends.
                              if (!canceller.joinable()) canceller = std::jthread([&] { stop.request_stop(); });
                            }},
                       stop.get_token(), {});
  // A stop requested through the token counts as a failure with "context canceled", distinct from
  // a timeout.
  EXPECT_TRUE(r.failed);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.completed);
  EXPECT_THAT(r.errorMessage, HasSubstr("context canceled"));
}

TEST_F(DevServer, HugeLineIsAFailure) {
  auto r = chat("hello", "huge-line");
  EXPECT_TRUE(r.failed);
  EXPECT_THAT(r.errorMessage, HasSubstr("line too long"));
}

// Records the request it was asked about and returns the fixed answer it was built with.
class Decide final : public assistant::ApprovalHandler {
 public:
  explicit Decide(bool yes) : yes_(yes) {}
  bool handleApproval(const assistant::ApprovalRequest& r) override {
    asked = r;
    return yes_;
  }
  assistant::ApprovalRequest asked;

 private:
  bool yes_;
};

TEST_F(DevServer, ApprovalDecisionResumesTheStream) {
  for (bool yes : {true, false}) {
    SCOPED_TRACE(yes);
    // Clearing first means the two recorded requests are this round's stream request and approval
    // post.
    server_->clearRequests();
    Decide handler(yes);
    auto r = chat("please run it", "approval", 20, &handler);
    EXPECT_TRUE(r.completed);
    EXPECT_THAT(r.response, HasSubstr(yes ? "Approved." : "Denied."));
    EXPECT_EQ(handler.asked.toolName, "terminal_execute");
    auto posted = server_->requests();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1].path, "/api/cli/v1/a2a/approval/" + handler.asked.id);
    // The approval body must match byte for byte, with approved as an unquoted JSON boolean.
    EXPECT_EQ(posted[1].body,
              fmt::format(R"({{"id":"{}","chatId":"{}","tenantId":"dev-tenant","userId":"dev-user","approved":{}}})",
                          handler.asked.id, r.contextID, yes ? "true" : "false"));
  }
  // A decision for an unknown approval is refused.
  auto st = assistant::submitApproval(url() + "/api/cli/v1", "tok", "nope", "c", true, "t", "u", {}, soon());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("HTTP 404"));
}

TEST_F(DevServer, ChartArtifactIsStreamed) {
  auto body = assistant::createMessageStreamRequest("cpu please", "");
  ASSERT_TRUE(body);
  // The scenario is picked by query parameter here instead of through setScenario.
  auto resp = call("POST", "/api/cli/v1/a2a/agents/tesmiro_assistant_cli?scenario=chart", *body);
  ASSERT_EQ(resp.status, 200);
  net::StringLineSource lines(resp.body);
  std::string line;
  json chart;
  // Reads at most 1000 lines; value_or(false) stops at end of input or on a read error.
  for (int i = 0; i < 1000 && lines.readLine(line).value_or(false);) {
    ++i;
    if (!line.starts_with("data: ")) continue;
    // substr(6) strips the "data: " prefix of an event line.
    auto result = json::parse(line.substr(6))["result"];
    if (result["kind"] == "artifact-update" && result["artifact"]["name"] == "chart.data") {
      // The last chart.data artifact seen is the one checked.
      chart = result["artifact"]["parts"][0]["data"];
    }
  }
  ASSERT_TRUE(chart.is_object());
  EXPECT_EQ(chart["series"].size(), 2u);
  EXPECT_EQ(chart["series"][0]["points"].size(), 30u);
  EXPECT_TRUE(chart["series"][0]["points"][0]["ts"].is_number_integer());
  EXPECT_TRUE(chart["timeRange"]["start"].is_number_integer());
}

TEST_F(DevServer, MalformedRequestsAreRefusedWith400) {
  const char* agent = "/api/cli/v1/a2a/agents/tesmiro_assistant_cli";
  // Each body is malformed differently: not JSON, an array, a numeric jsonrpc, a numeric contextId
  // with string parts, and a numeric text part.
  for (const char* body :
       {"not json", "[]", R"({"jsonrpc":2,"method":"message/stream"})",
        R"({"jsonrpc":"2.0","method":"message/stream","params":{"contextId":5,"message":{"parts":"x"}}})",
        R"({"jsonrpc":"2.0","method":"message/stream","params":{"message":{"parts":[{"kind":"text","text":7}]}}})"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(call("POST", agent, body).status, 400);
  }
  // approved must be a boolean, and an agent other than the CLI agent is 404.
  EXPECT_EQ(call("POST", "/api/cli/v1/a2a/approval/x", R"({"approved":"yes"})").status, 400);
  EXPECT_EQ(call("POST", "/api/cli/v1/a2a/agents/other_agent", "{}").status, 404);
}

TEST_F(DevServer, TunnelPollClaimAndResult) {
  // With no tools registered yet, the poll carries no request and asks for the tools.
  auto poll = json::parse(call("POST", "/api/cli/v1/tunnel/poll", "{}").body);
  EXPECT_EQ(poll["status"], "success");
  EXPECT_TRUE(poll["data"]["request"].is_null());
  EXPECT_TRUE(poll["data"]["send_tools"].get<bool>());

  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/tools", R"({"tools":[{"name":"filesystem_read_file"}],"tools_hash":"h1"})")
                .status,
            200);
  // Once the posted hash h1 is sent back, the server stops asking for the tools.
  poll = json::parse(call("POST", "/api/cli/v1/tunnel/poll", R"({"tools_hash":"h1"})").body);
  EXPECT_FALSE(poll["data"]["send_tools"].get<bool>());

  std::string id = server_->addToolRequest("filesystem", "read_file", R"({"path":"README.md"})");
  poll = json::parse(call("POST", "/api/cli/v1/tunnel/poll", R"({"tools_hash":"h1"})").body);
  ASSERT_TRUE(poll["data"]["request"].is_object());
  EXPECT_EQ(poll["data"]["request"]["id"], id);
  EXPECT_EQ(poll["data"]["request"]["action"], "read_file");
  EXPECT_EQ(poll["data"]["request"]["input"]["path"], "README.md");

  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/" + id + "/claim").status, 200);
  // The second claim of the same request gets 409 and an unknown id gets 404.
  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/" + id + "/claim").status, 409);
  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/unknown/claim").status, 404);
  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/" + id + "/result", R"({"result":{"content":"hi"}})").status,
            200);
  auto listed = json::parse(call("GET", "/_dev/tool-requests").body);
  // The only queued request is listed first, done, with its posted result.
  EXPECT_EQ(listed[0]["state"], "done");
  EXPECT_EQ(listed[0]["result"]["content"], "hi");
  // A claimed request is no longer offered.
  poll = json::parse(call("POST", "/api/cli/v1/tunnel/poll", R"({"tools_hash":"h1"})").body);
  EXPECT_TRUE(poll["data"]["request"].is_null());
}

TEST_F(DevServer, TunnelFaults) {
  std::string id = server_->addToolRequest("filesystem", "list_projects", "{}");
  server_->setTunnelFault("claim", "http-409");
  // The fault answers in place of the handler, so the request stays pending and the later real
  // claim succeeds.
  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/" + id + "/claim").status, 409);
  EXPECT_EQ(server_->toolOutcome(id)->state, "pending");  // the fault answered, not the request
  // Token "" sends no Authorization header; the empty fault clears the claim fault.
  EXPECT_EQ(call("POST", "/_dev/tunnel-fault?call=claim&fault=", "", "").status, 200);
  EXPECT_EQ(call("POST", "/api/cli/v1/tunnel/requests/" + id + "/claim").status, 200);
  EXPECT_EQ(call("POST", "/_dev/tunnel-fault?call=nope&fault=drop", "", "").status, 400);

  // A dropped connection and a hung answer are errors for the client; the
  // hang ends when the client gives up.
  net::HttpClient http;
  // One poll request is reused for the three poll faults below.
  net::Request poll{.method = "POST", .url = url() + "/api/cli/v1/tunnel/poll", .body = "{}"};
  poll.headers.set("Authorization", "Bearer tok");
  server_->setTunnelFault("poll", "drop");
  EXPECT_FALSE(http.send(poll, {}, soon()).has_value());
  server_->setTunnelFault("poll", "hang");
  // A 300 ms deadline ends the hang on the client side, reported as timedOut.
  auto hung = http.send(poll, {}, base::Deadline::after(300ms));
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().code, base::Errc::timedOut);
  server_->setTunnelFault("poll", "slow-200");
  auto slow = http.send(poll, {}, soon());
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->status, 200);

  // Outcomes can be awaited.
  std::jthread answer(
      [&] { call("POST", "/api/cli/v1/tunnel/requests/" + id + "/result", R"({"error":"no such project"})"); });
  auto outcome = server_->waitForToolOutcome(id, 10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->state, "done");
  EXPECT_EQ(outcome->error, "no such project");
  // The three faulted polls above are expected to have been recorded.
  EXPECT_TRUE(server_->waitForRequests("/tunnel/poll", 3, 1s));
}

TEST_F(DevServer, ToolCallRunsThroughAConnectedTunnel) {
  // A minimal tunnel: poll, claim, answer. It has polled once before the
  // message is sent, so the server counts it as connected.
  call("POST", "/api/cli/v1/tunnel/poll", "{}");
  std::jthread tunnel([&](std::stop_token stop) {
    // Polls every 10 ms for at most 2000 rounds, about 20 s, and ends after answering one request
    // or when the jthread's stop is requested at scope end.
    for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
      auto poll = json::parse(call("POST", "/api/cli/v1/tunnel/poll", "{}").body);
      if (poll["data"]["request"].is_object()) {
        std::string id = poll["data"]["request"]["id"];
        call("POST", "/api/cli/v1/tunnel/requests/" + id + "/claim");
        call("POST", "/api/cli/v1/tunnel/requests/" + id + "/result", R"({"result":{"projects":["my-app"]}})");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = chat("use a tool please", "default");
  EXPECT_TRUE(r.completed);
  // The reply must carry the result the tunnel posted.
  EXPECT_THAT(r.response, HasSubstr("\"my-app\""));
}

TEST_F(DevServer, UnauthorizedWhenATokenIsRequired) {
  devserver::Options opts;
  // A separate server that requires "secret", so both a missing and a wrong bearer token get 401.
  opts.token = "secret";
  devserver::Server strict(opts);
  ASSERT_TRUE(strict.start());
  auto wrong = net::HttpClient().send(
      {.method = "POST", .url = strict.url() + "/api/cli/v1/tunnel/poll", .headers = {}, .body = "{}"}, {}, soon());
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  assistant::Client client(strict.url(), "wrong", "");
  auto r = client.chat("hi", {.timeout = 10}, {}, {});
  EXPECT_TRUE(r.failed);
  EXPECT_EQ(r.errorMessage, R"(HTTP 401: {"error":"invalid or expired token"})");
}

// The S256 challenge: SHA-256 of the verifier in unpadded base64url. The 32 digest bytes are 256
// bits, giving 42 full 6-bit characters (252 bits) and 4 bits left over.
std::string challengeOf(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  int bits = 0, acc = 0;
  for (unsigned char c : d) {
    acc = (acc << 8) | c;
    bits += 8;
    // Emits one character for each complete 6-bit group at the top of the bits still held; the &
    // 63 mask ignores older bits in acc.
    while (bits >= 6) {
      out += a[(acc >> (bits - 6)) & 63];
      bits -= 6;
    }
  }
  // The 4 leftover bits are shifted up by 2 and padded with zeros, giving the 43rd character.
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  return out;
}

// Opens the sign-in page and returns where it sends the browser.
std::string signInRedirect(const std::string& base, const std::string& query) {
  // checkRedirect stores the target and refuses to follow, so the send itself fails and the
  // captured location is returned; without a redirect the result is empty.
  std::string location;
  net::HttpClient noFollow({.checkRedirect = [&](const std::string& target) -> base::Status {
    location = target;
    return base::fail(base::Errc::permission, "not following");
  }});
  auto r = noFollow.send({.url = base + "/a/tesmiro-assistant-app/cli/auth?" + query}, {}, soon());
  EXPECT_FALSE(r);
  return location;
}

// Takes the value after the first "name=" up to the next '&' or the end, e.g.
// "?state=abc&code=XYZ&device=box" with "code" gives "XYZ"; absent names give "".
std::string param(const std::string& url, const std::string& name) {
  auto pos = url.find(name + "=");
  if (pos == std::string::npos) return {};
  auto end = url.find('&', pos);
  return url.substr(pos + name.size() + 1, end == std::string::npos ? std::string::npos : end - pos - name.size() - 1);
}

TEST_F(DevServer, SignInExchangeAndRefresh) {
  std::string verifier = "verifier-0123456789-0123456789-0123456789";
  std::string location = signInRedirect(url(), "callback_port=54321&state=abc&code_challenge=" + challengeOf(verifier) +
                                                   "&code_challenge_method=S256&device_name=box");
  EXPECT_THAT(location, testing::StartsWith("http://127.0.0.1:54321/callback?state=abc&code="));
  // device_name from the sign-in request comes back in the redirect as device.
  EXPECT_EQ(param(location, "device"), "box");
  std::string code = param(location, "code");
  ASSERT_FALSE(code.empty());

  // A wrong verifier is refused, and the next exchange with the right verifier still succeeds, so
  // a failed attempt does not use up the code.
  EXPECT_EQ(
      call("POST", "/api/cli/v1/auth/exchange", json{{"code", code}, {"code_verifier", "wrong"}}.dump(), "").status,
      400);
  auto exchanged =
      call("POST", "/api/cli/v1/auth/exchange", json{{"code", code}, {"code_verifier", verifier}}.dump(), "");
  ASSERT_EQ(exchanged.status, 200) << exchanged.body;
  auto data = json::parse(exchanged.body)["data"];
  EXPECT_EQ(data["api_endpoint"], url());
  EXPECT_FALSE(data["token"].get<std::string>().empty());
  // A code works once.
  EXPECT_EQ(
      call("POST", "/api/cli/v1/auth/exchange", json{{"code", code}, {"code_verifier", verifier}}.dump(), "").status,
      400);

  std::string refresh = data["refresh_token"];
  auto refreshed = call("POST", "/api/cli/v1/auth/refresh", json{{"refresh_token", refresh}}.dump(), "");
  ASSERT_EQ(refreshed.status, 200);
  auto envelope = json::parse(refreshed.body);
  EXPECT_EQ(envelope["status"], "success");
  // Refreshing issues a new access token, and the same refresh token used again gets 401.
  EXPECT_NE(envelope["data"]["token"], data["token"]);
  EXPECT_EQ(call("POST", "/api/cli/v1/auth/refresh", json{{"refresh_token", refresh}}.dump(), "").status, 401);

  server_->setScenario("auth-deny");
  // Under auth-deny the redirect carries error=access_denied and no code.
  location = signInRedirect(url(), "callback_port=54321&state=s&code_challenge=x&code_challenge_method=S256");
  EXPECT_EQ(param(location, "error"), "access_denied");
  EXPECT_EQ(param(location, "code"), "");
}

TEST(DevServerTls, ServesHttpsAndCountsConnectionsAndHandshakes) {
  support::TempDir dir{"ta-devtls"};
  auto cert = support::makeSelfSignedCertificate(dir.path());
  devserver::Options opts;
  opts.tlsCert = cert.certFile;
  opts.tlsKey = cert.keyFile;
  opts.keepAliveSeconds = 60;  // a stop that waited for the kept connection would take a minute
  // The client outlives the server: its kept connection must not hold up the stop.
  net::HttpClient client({.caFile = cert.certFile});
  devserver::Server server(opts);
  ASSERT_TRUE(server.start());
  EXPECT_THAT(server.url(), testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));

  // All three probes and the counts request share one kept connection, hence one connection and
  // one handshake.
  for (int i = 0; i < 3; ++i) {
    auto health = client.send({.url = server.url() + "/_dev/health"}, {}, soon());
    ASSERT_TRUE(health) << health.error().message;
    EXPECT_EQ(health->body, "ok\n");
  }
  auto counts = client.send({.url = server.url() + "/_dev/connections"}, {}, soon());
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(json::parse(counts->body), json::parse(R"({"connections": 1, "tls_handshakes": 1})"));

  // A client that does not trust the certificate is refused, after its handshake began.
  auto untrusted = net::HttpClient().send({.url = server.url() + "/_dev/health"}, {}, soon());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().code, base::Errc::network);
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.handshakes(), 2);

  auto stopped = std::async(std::launch::async, [&] { server.stop(); });
  // The stop, run on another thread, must finish within 10 s even though the client still holds
  // its connection open.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
}

TEST(DevServerTls, AKeyThatDoesNotMatchTheCertificateIsRefusedAtStart) {
  support::TempDir a{"ta-devtls"}, b{"ta-devtls"};
  auto one = support::makeSelfSignedCertificate(a.path());
  auto other = support::makeSelfSignedCertificate(b.path());
  devserver::Options opts;
  opts.tlsCert = one.certFile;
  opts.tlsKey = other.keyFile;
  devserver::Server server(opts);
  // A key that does not belong to the certificate makes start fail with "cannot use certificate".
  auto started = server.start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message, HasSubstr("cannot use certificate"));
}

// The executable: prints its address first, answers, and stops on SIGTERM.
TEST(DevServerBinary, PrintsItsAddressAndStopsOnSignal) {
  int out[2];
  // The child's stdout goes to the pipe; port 0 lets the system pick a free port, --exit-after 60
  // bounds the child's life, and a failed exec exits with 127.
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(TA_DEVSERVER_BIN, TA_DEVSERVER_BIN, "--port", "0", "--exit-after", "60", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::FILE* f = ::fdopen(out[0], "r");
  char line[256] = {};
  // The first line of output is the address the binary listens on.
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  std::string address(line);
  // Strips the trailing newline before the address is matched and used.
  address.erase(address.find_last_not_of("\n") + 1);
  EXPECT_THAT(address, testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  auto health = net::HttpClient().send({.url = address + "/_dev/health"}, {}, soon());
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->body, "ok\n");

  ::kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  // Polls every 10 ms, up to about 10 s, for the child to exit; if it has not, SIGKILL and a
  // blocking wait reap it before the assertions.
  for (int i = 0; i < 1000 && done == 0; ++i) {  // up to 10 s
    done = ::waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(10ms);
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // Closed before the assertions so an early return does not leave the stream open.
  std::fclose(f);
  ASSERT_EQ(done, pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(DevServerBinary, RejectsUnknownArguments) {
  std::string cmd = std::string(TA_DEVSERVER_BIN) + " --bogus 2>/dev/null";
  int status = std::system(cmd.c_str());
  // An unknown argument makes the binary exit with 2; stderr is discarded.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // A certificate without a key, a key without a certificate and a keep-alive of 0 are each
  // refused with 2, while --help exits with 0.
  for (const char* args : {" --tls-cert cert.pem", " --tls-key key.pem", " --keep-alive 0"}) {
    cmd = std::string(TA_DEVSERVER_BIN) + args + " 2>/dev/null";
    EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 2) << args;
  }
  cmd = std::string(TA_DEVSERVER_BIN) + " --help >/dev/null";
  EXPECT_EQ(WEXITSTATUS(std::system(cmd.c_str())), 0);
}

}  // namespace

namespace {

// Signs in on `base` and returns the exchange's data (token, refresh_token, ...).
json signIn(const std::string& base) {
  // Runs the whole sign-in: redirect, then exchange of the code with the matching verifier.
  std::string verifier = "verifier-for-state-0123456789-0123456789";
  std::string location = signInRedirect(
      base, "callback_port=54321&state=s&code_challenge=" + challengeOf(verifier) + "&code_challenge_method=S256");
  net::Request req{.method = "POST",
                   .url = base + "/api/cli/v1/auth/exchange",
                   .body = json{{"code", param(location, "code")}, {"code_verifier", verifier}}.dump()};
  auto resp = net::HttpClient().send(req, {}, soon());
  EXPECT_TRUE(resp && resp->status == 200);
  // On any failure the result is a null json, so later lookups in it yield nulls rather than
  // throwing.
  return resp ? json::parse(resp->body)["data"] : json();
}

net::Response send(const std::string& base, const std::string& method, const std::string& path,
                   const std::string& token, const std::string& body = "{}") {
  // Default body "{}", sent without a Content-Type header, unlike call().
  net::Request req{.method = method, .url = base + path, .body = body};
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + token);
  auto resp = net::HttpClient().send(req, {}, soon());
  EXPECT_TRUE(resp) << resp.error().message;
  return resp ? *resp : net::Response{};
}

}  // namespace

// A server started again on the same state file carries on where the last
// one stopped, also after being killed: the tokens it issued, its tool
// requests in every state and its conversations.
TEST(DevServerState, RestartOnTheSameFileCarriesOn) {
  support::TempDir dir{"ta-devstate"};
  devserver::Options opts;
  opts.token = "fixed";  // only issued tokens count
  opts.chunkDelay = 0ms;
  // The journal file that each server below reads at start and writes to.
  opts.stateFile = (dir.path() / "state.jsonl").string();

  std::string pendingID, claimedID, doneID, contextID;
  json tokens, spent;
  {
    devserver::Server first(opts);
    ASSERT_TRUE(first.start());
    // The sign-in's refresh token is spent at once by the rotation, leaving the rotated pair as
    // the live tokens.
    spent = signIn(first.url());
    auto rotated = send(first.url(), "POST", "/api/cli/v1/auth/refresh", "",
                        json{{"refresh_token", spent["refresh_token"]}}.dump());
    ASSERT_EQ(rotated.status, 200);
    tokens = json::parse(rotated.body)["data"];
    std::string token = tokens["token"];
    // Three requests left in three states: one untouched, one claimed, one claimed and answered.
    pendingID = first.addToolRequest("filesystem", "list_projects", "{}");
    claimedID = first.addToolRequest("filesystem", "read_file", R"({"path":"a"})");
    doneID = first.addToolRequest("filesystem", "grep", R"({"regex":"x"})");
    EXPECT_EQ(send(first.url(), "POST", "/api/cli/v1/tunnel/requests/" + claimedID + "/claim", token).status, 200);
    EXPECT_EQ(send(first.url(), "POST", "/api/cli/v1/tunnel/requests/" + doneID + "/claim", token).status, 200);
    EXPECT_EQ(send(first.url(), "POST", "/api/cli/v1/tunnel/requests/" + doneID + "/result", token,
                   R"({"result":{"matches":[]}})")
                  .status,
              200);
    assistant::Client client(first.url() + "/", token, first.url() + "/");
    // A completed exchange gives the conversation to look up after the restart.
    auto r = client.chat("remember me", {.timeout = 20}, {}, {});
    ASSERT_TRUE(r.completed);
    contextID = r.contextID;
  }
  // A journal line cut short by a kill is skipped.
  {
    std::FILE* f = std::fopen(opts.stateFile.c_str(), "a");
    // Appends a partial record without a newline, the state a kill during a write would leave.
    std::fputs(R"({"e":"request","id":"req-cut)", f);
    std::fclose(f);
  }

  devserver::Server second(opts);
  ASSERT_TRUE(second.start());
  const std::string base = second.url();
  std::string token = tokens["token"];
  // The tokens: the rotated access token works, the spent refresh token stays spent.
  EXPECT_EQ(send(base, "POST", "/api/cli/v1/tunnel/poll", token).status, 200);
  EXPECT_EQ(
      send(base, "POST", "/api/cli/v1/auth/refresh", "", json{{"refresh_token", spent["refresh_token"]}}.dump()).status,
      401);
  // The requests: the pending one is offered, the claimed one can be answered
  // once, the answered one refuses a second answer.
  auto poll = json::parse(send(base, "POST", "/api/cli/v1/tunnel/poll", token).body);
  EXPECT_EQ(poll["data"]["request"]["id"], pendingID);
  // The claimed request stays claimed, so a new claim is refused while its first answer is
  // accepted.
  EXPECT_EQ(send(base, "POST", "/api/cli/v1/tunnel/requests/" + claimedID + "/claim", token).status, 409);
  EXPECT_EQ(
      send(base, "POST", "/api/cli/v1/tunnel/requests/" + claimedID + "/result", token, R"({"result":{}})").status,
      200);
  EXPECT_EQ(send(base, "POST", "/api/cli/v1/tunnel/requests/" + doneID + "/result", token, R"({"result":{}})").status,
            409);
  EXPECT_EQ(second.toolOutcome(doneID)->result, R"({"matches":[]})");
  // Two posts are counted for the answered request, the one before the restart and the refused one
  // after it, while its stored result is unchanged.
  EXPECT_EQ(second.toolOutcome(doneID)->posts, 2);
  // The conversation, with both sides of the exchange.
  auto messages = send(base, "GET", "/api/cli/v1/chats/" + contextID + "/all-messages", token, "");
  ASSERT_EQ(messages.status, 200);
  auto list = json::parse(messages.body)["data"]["messages"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["role"], "assistant");
  // And the refresh token it holds still renews, once.
  EXPECT_EQ(send(base, "POST", "/api/cli/v1/auth/refresh", "", json{{"refresh_token", tokens["refresh_token"]}}.dump())
                .status,
            200);
  second.stop();
  devserver::Server third(opts);
  ASSERT_TRUE(third.start());
  EXPECT_EQ(
      send(third.url(), "POST", "/api/cli/v1/auth/refresh", "", json{{"refresh_token", tokens["refresh_token"]}}.dump())
          .status,
      401);
}

// Faults of the assistant endpoint come one exchange at a time, and a cut
// stream is an error for the client, not a reply.
TEST_F(DevServer, A2AFaultsTakeTheNextExchanges) {
  // A cut stream for exactly one exchange, which the client must report as a failure.
  server_->setA2AFault("cut", 1);
  auto cut = chat("first", "");
  EXPECT_FALSE(cut.completed);
  EXPECT_TRUE(cut.failed);
  // Through the control route the next two exchanges get 503 and the one after is served normally.
  EXPECT_EQ(call("POST", "/_dev/a2a-fault?scenario=http-503&count=2", "", "").status, 200);
  for (int i = 0; i < 2; ++i) {
    auto refused = chat("again", "");
    EXPECT_TRUE(refused.failed);
    EXPECT_THAT(refused.errorMessage, HasSubstr("503"));
  }
  auto fine = chat("and now", "");
  EXPECT_TRUE(fine.completed);
  EXPECT_THAT(fine.response, HasSubstr("> and now"));
  // The exchanges that took a fault are named, so that a failure can be told
  // from one that was caused.
  auto stats = json::parse(call("GET", "/_dev/stats", "", "").body);
  // Each faulted exchange is listed in order with its scenario and the text of the message it
  // took.
  EXPECT_EQ(stats["a2a_faults_taken"], json::parse(R"([{"scenario":"cut","text":"first"},
      {"scenario":"http-503","text":"again"},{"scenario":"http-503","text":"again"}])"));
}
