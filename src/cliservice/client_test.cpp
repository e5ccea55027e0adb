/*
 * Tests the client against a scripted loopback server. The checks cover the exact paths, headers
 * and compact bodies each call puts on the wire, the tools hash, the decoding of poll answers, the
 * status rules of each call, and transport failures and cancellation. Each check scripts a reply,
 * makes a call, and then inspects the last request the server recorded.
 */
#include "cliservice/client.h"

#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <mutex>

namespace cliservice {
namespace {

// A loopback server that answers every request with the scripted status and
// body and records what it received.
class ScriptedServer {
 public:
  // One recorded request: method, target and body copied out for direct comparison, plus the whole
  // request for header lookups.
  struct Seen {
    std::string method, path, body;
    support::ReceivedRequest request;
  };

  // The handler serves requests one after another on a connection until reading fails or a
  // response cannot be sent. Under the mutex it records the request and copies the current
  // scripted reply.
  ScriptedServer()
      : server_([this](support::Connection& conn) {
          while (auto req = conn.readRequest()) {
            int status;
            std::string body;
            {
              std::lock_guard lock(mu_);
              seen_.push_back({req->method, req->target, req->body, *req});
              status = status_;
              body = body_;
            }
            // The response is sent outside the lock, so reply and last on the test thread never
            // wait on network I/O.
            if (!conn.respond(status, body, {{"Content-Type", "application/json"}})) return;
          }
        }) {}

  void reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  Seen last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }
  std::string endpoint() const { return server_.url(); }

 private:
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
  std::vector<Seen> seen_;
  support::LoopbackServer server_;  // last: stops before the state above goes away
};

// An independent SHA-256 computed with OpenSSL, so computeToolsHash is not checked against itself.
std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string hex;
  for (unsigned char b : d) {
    static const char* k = "0123456789abcdef";
    hex += k[b >> 4];
    hex += k[b & 15];
  }
  return hex;
}

std::string header(const ScriptedServer::Seen& s, const std::string& name) {
  return s.request.hasHeader(name) ? s.request.header(name) : "<none>";
}

TEST(CliServiceClient, RequestsOnTheWire) {
  ScriptedServer server;
  Client c(server.endpoint(), "tok");
  // This single success reply answers every call below until it is changed; claim, submit and
  // register read no body on a 200.
  server.reply(200, R"({"status":"success"})");

  ASSERT_TRUE(c.poll(""));
  auto s = server.last();
  EXPECT_EQ(s.path, "/api/cli/v1/tunnel/poll");
  EXPECT_EQ(s.body, "{}");
  EXPECT_EQ(header(s, "Authorization"), "Bearer tok");
  EXPECT_EQ(header(s, "Content-Type"), "application/json");

  std::string hash(64, 'a');
  ASSERT_TRUE(c.poll(hash));
  EXPECT_EQ(server.last().body, R"({"tools_hash":")" + hash + "\"}");

  ASSERT_TRUE(c.claim("r1"));
  s = server.last();
  EXPECT_EQ(s.path, "/api/cli/v1/tunnel/requests/r1/claim");
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(header(s, "Content-Type"), "<none>");
  EXPECT_EQ(header(s, "Authorization"), "Bearer tok");

  ASSERT_TRUE(c.submitResult("r1", "{ \"a\" : [1, 2],\n \"b\": \"<x>\" }"));
  s = server.last();
  EXPECT_EQ(s.path, "/api/cli/v1/tunnel/requests/r1/result");
  EXPECT_EQ(s.body, R"({"result":{"a":[1,2],"b":"\u003cx\u003e"}})");
  ASSERT_TRUE(c.submitResult("r1", ""));
  EXPECT_EQ(server.last().body, R"({"result":null})");
  ASSERT_TRUE(c.submitError("r1", "boom & \"bust\""));
  EXPECT_EQ(server.last().body, R"({"error":"boom \u0026 \"bust\""})");

  // The first tool exercises the description, schema and one annotation; the second leaves all of
  // them out and encodes as a bare name.
  std::vector<MCPTool> tools = {{"filesystem", "Files", R"({ "type": "object" })",
                                 ToolAnnotations{true, std::nullopt, std::nullopt, std::nullopt}},
                                {"terminal", "", "", std::nullopt}};
  auto h = computeToolsHash(tools);
  ASSERT_TRUE(h);
  ASSERT_TRUE(c.registerTools(tools, *h));
  std::string array =
      R"([{"name":"filesystem","description":"Files","inputSchema":{"type":"object"},"annotations":{"readOnlyHint":true}},{"name":"terminal"}])";
  EXPECT_EQ(server.last().body, R"({"tools":)" + array + R"(,"tools_hash":")" + *h + "\"}");
  // The hash equals the SHA-256 of exactly the array that registration put on the wire.
  EXPECT_EQ(*h, sha256Hex(array));

  server.reply(
      200,
      R"({"status":"success","data":{"token":"t2","refresh_token":"r2","tenant":"x","email":"e","expires_at":"2030-01-01T00:00:00Z","refresh_expires_at":"2031-01-01T00:00:00Z"}})");
  auto refreshed = c.refreshToken("rt");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->token, "t2");
  EXPECT_EQ(refreshed->refreshExpiresAt, "2031-01-01T00:00:00Z");
  s = server.last();
  EXPECT_EQ(s.path, "/api/cli/v1/auth/refresh");
  EXPECT_EQ(s.body, R"({"refresh_token":"rt"})");
  // The client holds "tok", yet refresh sends no Authorization header.
  EXPECT_EQ(header(s, "Authorization"), "<none>");
}

TEST(CliServiceClient, ToolsHashOfEmptyListIsHashOfBrackets) {
  auto h = computeToolsHash({});
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha256Hex("[]"));
}

TEST(CliServiceClient, PollAnswers) {
  ScriptedServer server;
  Client c(server.endpoint(), "tok");
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantError;  // empty: success
    bool wantRequest = false;
    bool wantSendTools = false;
  };
  // Cases run in order against one server and client; errors are matched by prefix because parser
  // messages such as the one for "not json" are not fixed here.
  const Case cases[] = {
      {"no data", 200, R"({"status":"success"})", ""},
      {"null data", 200, R"({"status":"success","data":null})", ""},
      {"send tools only", 200, R"({"status":"success","data":{"send_tools":true}})", "", false, true},
      {"request", 200,
       R"({"status":"success","data":{"request":{"id":"r","tool":"filesystem","action":"read_file","input":{"path":"a"},"created_at":"c","expires_at":"e"}}})",
       "", true},
      {"api error", 200, R"({"status":"error","error":"nope"})", "API error: nope"},
      {"api error empty", 200, R"({"status":"error"})", "API error: "},
      {"bad envelope", 200, "not json", "failed to parse response: "},
      {"bad data", 200, R"({"status":"success","data":{"request":"x"}})",
       "failed to parse poll response: request is not a JSON object"},
      {"data not an object", 200, R"({"status":"success","data":[1]})",
       "failed to parse poll response: poll data is not a JSON object"},
      {"status not a string", 200, R"({"status":true})", "failed to parse response: field status is not a string"},
      {"envelope not an object", 200, "[]", "failed to parse response: response is not a JSON object"},
      {"send_tools not a boolean", 200, R"({"status":"success","data":{"send_tools":"yes"}})",
       "failed to parse poll response: type must be boolean, but is string"},
      {"id not a string", 200, R"({"status":"success","data":{"request":{"id":7}}})",
       "failed to parse poll response: field id is not a string"},
      {"unauthorized", 401, "denied", "authentication failed: invalid or expired token"},
      {"not found is unexpected", 404, "gone", "unexpected status 404: gone"},
      {"server error", 500, "oops", "unexpected status 500: oops"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.reply(tc.status, tc.body);
    auto r = c.poll("h");
    if (tc.wantError.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->request.has_value(), tc.wantRequest);
      EXPECT_EQ(r->sendTools, tc.wantSendTools);
      if (tc.wantRequest) {
        EXPECT_EQ(r->request->action, "read_file");
        EXPECT_EQ(r->request->input, R"({"path":"a"})");
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(tc.wantError)) << r.error().message;
    }
  }
}

// Each case answers with the given status and the body "body", which shows the body being quoted
// in unexpected-status errors.
TEST(CliServiceClient, StatusRulesPerCall) {
  ScriptedServer server;
  Client c(server.endpoint(), "tok");
  struct Case {
    const char* name;
    int status;
    std::function<base::Status()> call;
    std::string want;
  };
  const Case cases[] = {
      {"claim ok ignores body", 200, [&] { return c.claim("r"); }, ""},
      {"claim taken", 409, [&] { return c.claim("r"); }, "request already claimed"},
      {"claim gone", 404, [&] { return c.claim("r"); }, "request not found or expired"},
      {"claim 401", 401, [&] { return c.claim("r"); }, "authentication failed: invalid or expired token"},
      {"result 404", 404, [&] { return c.submitResult("r", "{}"); }, "unexpected status 404: body"},
      {"register 500", 500, [&] { return c.registerTools({}, "h"); }, "unexpected status 500: body"},
      {"refresh 401", 401,
       [&]() -> base::Status {
         auto r = c.refreshToken("x");
         if (r) return {};
         return std::unexpected(r.error());
       },
       "refresh failed: invalid or expired refresh token"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    server.reply(tc.status, "body");
    auto st = tc.call();
    if (tc.want.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, tc.want);
    }
  }
  // A success envelope without data is an error for refresh, unlike for poll.
  server.reply(200, R"({"status":"success"})");
  auto r = c.refreshToken("x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("failed to parse refresh response: ")) << r.error().message;
}

TEST(CliServiceClient, TransportFailuresAndCancellation) {
  // Nothing is expected to listen on that port, so opening the request fails with the "request
  // failed" prefix.
  Client dead("http://127.0.0.1:1", "tok");
  auto r = dead.poll("");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("request failed: ")) << r.error().message;

  // An endpoint that is not a URL makes open fail with invalidInput, which gives the "failed to
  // create request" prefix.
  Client bad("not a url", "tok");
  auto st = bad.claim("x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message.starts_with("failed to create request: ")) << st.error().message;

  std::stop_source stop;
  // Stop is requested before the call, so claim fails with the cancelled code while keeping the
  // "request failed" prefix, because the failure comes from opening the request.
  stop.request_stop();
  ScriptedServer server;
  Client c(server.endpoint(), "tok");
  st = c.claim("x", stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, base::Errc::cancelled);
  EXPECT_TRUE(st.error().message.starts_with("request failed: ")) << st.error().message;
}

}  // namespace
}  // namespace cliservice
