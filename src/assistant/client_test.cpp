#include "assistant/client.h"

#include "assistant/stream.h"

#include "support/loopback_server.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;

// Stores each line as its level prefix plus text, such as "W: Timeout after 1s". The mutex guards
// lines_ against logging and reading at the same time.
class RecordingLogger final : public assistant::Logger {
 public:
  void debug(std::string_view t) override { add("D: ", t); }
  void info(std::string_view t) override { add("I: ", t); }
  void warning(std::string_view t) override { add("W: ", t); }
  // Returns a copy, so the caller's vector does not change if logging continues.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void add(const char* level, std::string_view t) {
    std::lock_guard lock(mu_);
    lines_.push_back(level + std::string(t));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// In every case a non-empty endpoint decides the base URL, while getTesmiroURL reflects the server
// with one trailing slash removed.
TEST(Client, BaseURLRules) {
  struct Case {
    const char* name;
    const char* server;
    const char* endpoint;
    const char* wantTesmiro;
    const char* wantBase;
  };
  const Case cases[] = {
      {"service account", "https://t.example", "", "https://t.example",
       "https://t.example/api/plugins/tesmiro-assistant-app/resources/api/v1"},
      {"service account, trailing slash", "https://t.example/", "", "https://t.example",
       "https://t.example/api/plugins/tesmiro-assistant-app/resources/api/v1"},
      {"cli endpoint", "https://t.example/", "https://cli.example/", "https://t.example",
       "https://cli.example/api/cli/v1"},
      {"cli endpoint without slash", "https://t.example", "https://cli.example", "https://t.example",
       "https://cli.example/api/cli/v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    assistant::Client client(c.server, "tok", c.endpoint);
    EXPECT_EQ(client.getTesmiroURL(), c.wantTesmiro);
    EXPECT_EQ(client.getBaseURL(), c.wantBase);
  }
}

TEST(Client, FreshTokenKeepsThePreviousTokenUnlessTheRefresherGivesOne) {
  int calls = 0;
  // Answers are returned in call order: an error, an empty token, then a real token.
  std::vector<base::Result<std::string>> answers = {base::fail(base::Errc::network, "offline"), std::string(),
                                                    std::string("new-token")};
  assistant::Client client("https://t", "old-token", "",
                           [&]() -> base::Result<std::string> { return answers[static_cast<std::size_t>(calls++)]; });
  EXPECT_EQ(client.freshToken(), "old-token");  // refresher failed
  EXPECT_EQ(client.freshToken(), "old-token");  // empty token
  // The third call goes through getToken, which shows that getToken refreshes just as freshToken
  // does.
  EXPECT_EQ(client.getToken(), "new-token");
  // Three calls show that neither a failed nor an empty answer stops later refreshes.
  EXPECT_EQ(calls, 3);

  // Without a refresher, the constructor's token is returned unchanged.
  assistant::Client plain("https://t", "fixed", "");
  EXPECT_EQ(plain.getToken(), "fixed");
}

TEST(Client, FreshTokenIsSafeFromSeveralThreads) {
  std::atomic<int> n{0};
  // Each answer is "t" plus a new number, so no token is ever empty and n counts refresher calls.
  assistant::Client client("https://t", "t0", "",
                           [&]() -> base::Result<std::string> { return "t" + std::to_string(++n); });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) EXPECT_FALSE(client.freshToken().empty());
    });
  }
  // Destroying the jthreads joins them, so every call has finished before n is read.
  threads.clear();
  // 4 threads × 200 calls = 800, one refresher call per freshToken call.
  EXPECT_EQ(n.load(), 800);
}

// Iteration over an ordered_json follows the order keys had in the text it was parsed from, which
// lets the tests check the order on the wire.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(CreateMessageStreamRequest, KeyOrderAndContent) {
  auto body = assistant::createMessageStreamRequest("hello", "C");
  ASSERT_TRUE(body);
  auto j = nlohmann::ordered_json::parse(*body);
  using V = std::vector<std::string>;
  EXPECT_EQ(keys(j), (V{"jsonrpc", "id", "method", "params"}));
  EXPECT_EQ(j["jsonrpc"], "2.0");
  EXPECT_EQ(j["method"], "message/stream");
  EXPECT_EQ(keys(j["params"]), (V{"message", "contextId"}));
  EXPECT_EQ(j["params"]["contextId"], "C");
  const auto& msg = j["params"]["message"];
  EXPECT_EQ(keys(msg), (V{"kind", "role", "parts", "messageId", "contextId"}));
  EXPECT_EQ(msg["kind"], "message");
  EXPECT_EQ(msg["role"], "user");
  EXPECT_EQ(msg["contextId"], "C");
  ASSERT_EQ(msg["parts"].size(), 1u);
  EXPECT_EQ(keys(msg["parts"][0]), (V{"kind", "text"}));
  EXPECT_EQ(msg["parts"][0]["text"], "hello");
  // Compact: no insignificant white space.
  EXPECT_EQ(body->find(": "), std::string::npos);

  // Without a context, "contextId" is absent from both the params and the message, not merely
  // empty.
  auto noContext = assistant::createMessageStreamRequest("hi", "");
  ASSERT_TRUE(noContext);
  auto n = nlohmann::ordered_json::parse(*noContext);
  EXPECT_EQ(keys(n["params"]), (V{"message"}));
  EXPECT_EQ(keys(n["params"]["message"]), (V{"kind", "role", "parts", "messageId"}));
}

// The whole body, byte for byte: the conversation id is the only thing a context adds.
TEST(CreateMessageStreamRequest, ExactBytesWithAndWithoutAContext) {
  struct Case {
    const char* context;
    const char* messageTail;  // what follows the message id inside the message
    const char* paramsTail;   // what follows the message inside the params
  };
  // The quote in "a\"b" must come out escaped in both places where the context appears.
  const Case cases[] = {
      {"", "", ""},
      {"ctx-1", R"(,"contextId":"ctx-1")", R"(,"contextId":"ctx-1")"},
      {"a\"b", R"(,"contextId":"a\"b")", R"(,"contextId":"a\"b")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    // The text holds a quote, a newline and "<", which checks that JSON escapes the first two and
    // leaves "<" as it is.
    auto body = assistant::createMessageStreamRequest("say \"hi\"\n<context>", c.context);
    ASSERT_TRUE(body);
    auto j = nlohmann::json::parse(*body);
    // The ids are random, so they are read back from the body and spliced into the expected text.
    const std::string id = j["id"], messageID = j["params"]["message"]["messageId"];
    EXPECT_EQ(*body, R"({"jsonrpc":"2.0","id":")" + id +
                         R"(","method":"message/stream","params":{"message":{"kind":"message","role":"user",)"
                         R"("parts":[{"kind":"text","text":"say \"hi\"\n<context>"}],"messageId":")" +
                         messageID + "\"" + c.messageTail + "}" + c.paramsTail + "}}");
  }
}

// Lower-case, hyphenated, version 4, RFC 4122 variant.
bool isUUIDv4(const std::string& id) {
  // Hyphens sit at positions 8, 13, 18 and 23. Position 14 is the version digit, and position 19
  // the variant digit, which is one of 8, 9, a or b because its top two bits are 10.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(CreateMessageStreamRequest, FreshVersion4UUIDs) {
  std::set<std::string> seen;
  // Two bodies with two ids each must yield four distinct values, so no id is reused within or
  // across requests.
  for (int i = 0; i < 2; ++i) {
    auto j = nlohmann::json::parse(*assistant::createMessageStreamRequest("x", ""));
    for (std::string id : {j["id"].get<std::string>(), j["params"]["message"]["messageId"].get<std::string>()}) {
      EXPECT_TRUE(isUUIDv4(id)) << id;
      seen.insert(id);
    }
  }
  EXPECT_EQ(seen.size(), 4u);
}

TEST(FormatTimeContext, ZoneNamesAndOffsets) {
  // 2024-01-15T12:00:00Z
  auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1705320000));
  struct Case {
    const char* tz;
    const char* local;
    const char* zone;
  };
  // Known zones print their own offset, including the half-hour +05:30. An empty TZ, an unknown
  // name or a path with ".." all give the UTC time with "Z" and the zone "UTC".
  const Case cases[] = {
      {"America/New_York", "2024-01-15T07:00:00-05:00", "America/New_York"},
      {":Asia/Kolkata", "2024-01-15T17:30:00+05:30", "Asia/Kolkata"},
      {"", "2024-01-15T12:00:00Z", "UTC"},
      {"Nowhere/Atlantis", "2024-01-15T12:00:00Z", "UTC"},
      {"../../etc/passwd", "2024-01-15T12:00:00Z", "UTC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    support::ScopedEnv tz("TZ", c.tz);
    EXPECT_EQ(assistant::formatTimeContextAt(when),
              std::string("<context><time_iso_utc>2024-01-15T12:00:00Z</time_iso_utc><time_iso_local>") + c.local +
                  "</time_iso_local><timezone>" + c.zone + "</timezone></context>");
  }
  support::ScopedEnv unset("TZ", std::nullopt);
  // With TZ unset, the answer depends on the host: "Local" when /etc/localtime is readable, else
  // "UTC".
  EXPECT_EQ(assistant::timeZoneName(), ::access("/etc/localtime", R_OK) == 0 ? "Local" : "UTC");
}

// A server that answers the A2A endpoint as scripted by `handler`.
struct Exchange {
  assistant::StreamResult result;
  std::vector<std::string> logs;
  std::vector<std::string> events;
};

// The context "ctx-1" and a 20 s deadline are fixed. onEvent records only each event's type, and
// the caller's timeout decides the bound whenever it is shorter.
Exchange chatWith(const std::string& baseURL, int timeout, std::stop_token stop = {}) {
  auto logger = std::make_shared<RecordingLogger>();
  assistant::Client client("http://unused.invalid", "tok", baseURL);
  client.setLogger(logger);
  Exchange ex;
  assistant::StreamOptions options{.timeout = timeout,
                                   .contextID = "ctx-1",
                                   .onEvent = [&](const assistant::StreamEvent& e) { ex.events.push_back(e.type); }};
  ex.result = client.chat("hello", options, stop, base::Deadline::after(20s));
  ex.logs = logger->lines();
  return ex;
}

TEST(StreamChat, PostsTheRequestAndReadsTheStream) {
  support::ReceivedRequest seen;
  support::LoopbackServer server([&](support::Connection& c) {
    auto req = c.readRequest();
    if (!req) return;
    seen = *req;
    c.startEventStream();
    c.write(
        R"(data: {"jsonrpc":"2.0","id":"1","result":{"kind":"artifact-update","taskId":"T","contextId":"ctx-1","artifact":{"name":"step.message","parts":[{"kind":"text","text":"Hi!"}]}}})"
        "\n\n");
    c.write(
        R"(data: {"jsonrpc":"2.0","id":"1","result":{"kind":"status-update","taskId":"T","contextId":"ctx-1","status":{"state":"completed"},"final":true}})"
        "\n\n");
  });
  // The trailing "/" on the endpoint is trimmed before "/api/cli/v1", and a timeout of 0 falls
  // back to the default.
  Exchange ex = chatWith(server.url() + "/", 0);
  EXPECT_TRUE(ex.result.completed);
  EXPECT_EQ(ex.result.response, "Hi!");
  EXPECT_EQ(ex.result.contextID, "ctx-1");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/cli/v1/a2a/agents/tesmiro_assistant_cli");
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "text/event-stream");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // Expected because streamChatWithApproval always asks for AppSource::named.
  EXPECT_EQ(seen.header("X-App-Source"), "cli");
  auto body = nlohmann::json::parse(seen.body);
  std::string text = body["params"]["message"]["parts"][0]["text"];
  EXPECT_THAT(text, testing::StartsWith("hello\n<context><time_iso_utc>"));
  EXPECT_EQ(body["params"]["contextId"], "ctx-1");
  // The info line shows the timeout as given (0), not the 300 s default actually applied.
  EXPECT_THAT(ex.logs, Contains("I: Sending message (timeout: 0s)..."));
  EXPECT_THAT(ex.logs, Contains(HasSubstr("D: Sending A2A request to http://127.0.0.1:")));
}

TEST(StreamChat, ErrorStatusIsAFailureWithTheBody) {
  support::LoopbackServer server([](support::Connection& c) {
    // A 401 answer takes the non-200 branch: a failure carrying the body, not a timeout.
    if (c.readRequest()) c.respond(401, R"({"message":"invalid token"})");
  });
  Exchange ex = chatWith(server.url(), 30);
  EXPECT_TRUE(ex.result.failed);
  EXPECT_FALSE(ex.result.timedOut);
  EXPECT_EQ(ex.result.errorMessage, R"(HTTP 401: {"message":"invalid token"})");
  EXPECT_THAT(ex.logs, Contains(R"(W: HTTP 401: {"message":"invalid token"})"));
}

TEST(StreamChat, HangingStreamTimesOutOnly) {
  support::LoopbackServer server([](support::Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    c.waitForPeerClose(20s);
  });
  // A 1 s timeout ends the exchange long before the 20 s deadline and the server's 20 s wait, so
  // the result is only timedOut, with no failure and an empty error message.
  Exchange ex = chatWith(server.url(), 1);
  EXPECT_TRUE(ex.result.timedOut);
  EXPECT_FALSE(ex.result.failed);
  EXPECT_TRUE(ex.result.errorMessage.empty());
  EXPECT_THAT(ex.logs, Contains("W: Timeout after 1s"));
}

TEST(StreamChat, TransportFailureIsAFailure) {
  // The connection to port 1 is expected to fail. That is neither invalidInput nor a timeout, so
  // it reaches the "Request failed" branch.
  Exchange ex = chatWith("http://127.0.0.1:1", 5);
  EXPECT_TRUE(ex.result.failed);
  EXPECT_THAT(ex.logs, Contains(HasSubstr("W: Request failed: ")));
}

TEST(StreamChat, CancelMidStreamIsAFailureNotATimeout) {
  std::atomic<bool> started{false};
  support::LoopbackServer server([&](support::Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    c.write(
        R"(data: {"jsonrpc":"2.0","result":{"kind":"status-update","taskId":"T","contextId":"C","status":{"state":"working"}}})"
        "\n");
    c.waitForPeerClose(20s);
  });
  std::stop_source stop;
  auto logger = std::make_shared<RecordingLogger>();
  assistant::Client client("http://unused.invalid", "tok", server.url());
  // The stop is requested from inside the first event callback, the "working" update, so
  // cancellation happens while the stream is being read.
  assistant::StreamOptions options{.timeout = 30, .contextID = "", .onEvent = [&](const assistant::StreamEvent&) {
                                     stop.request_stop();  // cancel once the stream is being read
                                   }};
  auto result = client.chat("hi", options, stop.get_token(), {});
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(result.timedOut);
  // A cancel is reported as a failure mentioning "context canceled", never as timedOut.
  EXPECT_THAT(result.errorMessage, HasSubstr("context canceled"));
}

TEST(StreamChat, OverLongLineEndsTheExchangeAsAFailure) {
  support::LoopbackServer server([](support::Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    // A single 2 MiB data line with no blank line after it; the reader must give up with "line too
    // long" instead of waiting for more.
    c.write("data: " + std::string(2 * 1024 * 1024, 'x') + "\n");
  });
  Exchange ex = chatWith(server.url(), 30);
  EXPECT_TRUE(ex.result.failed);
  EXPECT_THAT(ex.result.errorMessage, HasSubstr("line too long"));
  EXPECT_THAT(ex.logs, Contains(HasSubstr("W: SSE error: line too long")));
}

// A 200 answer with the given content type (none when empty) and body, read through a whole
// exchange: events as JSON lines, the result and the log.
struct Answer {
  const char* name;
  std::string contentType;
  std::string body;
};

// The server lambda captures `a` by reference, which is valid because the server lives only inside
// this call. An empty contentType sends no Content-Type header at all.
Exchange exchangeWith(const Answer& a) {
  support::LoopbackServer server([&](support::Connection& c) {
    if (!c.readRequest()) return;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!a.contentType.empty()) headers.emplace_back("Content-Type", a.contentType);
    c.respond(200, a.body, headers);
  });
  auto logger = std::make_shared<RecordingLogger>();
  assistant::Client client("http://unused.invalid", "tok", server.url());
  client.setLogger(logger);
  Exchange ex;
  assistant::StreamOptions options{.timeout = 30, .contextID = "", .onEvent = [&](const assistant::StreamEvent& e) {
                                     ex.events.push_back(assistant::streamEventJSON(e));
                                   }};
  ex.result = client.chat("hello", options, {}, base::Deadline::after(20s));
  ex.logs = logger->lines();
  return ex;
}

// Builds a JSON-RPC error with code -32009. When data is given it is spliced in as raw JSON, so
// data can be any JSON value.
std::string rpcError(const std::string& data) {
  return R"({"jsonrpc":"2.0","id":"1","error":{"code":-32009,"message":"The requested A2A protocol version is not supported")" +
         (data.empty() ? "" : R"(,"data":)" + data) + "}}";
}

const std::string kNotAStream = "server answered with content type ";

// A failure reported like an error event in a stream: one "error" event, the warning, a
// fresh result with only the failure.
TEST(StreamChat, JsonRpcErrorAnsweredInsteadOfAStream) {
  const std::string message = "The requested A2A protocol version is not supported";
  // Whatever the type of data, the layout or the letter case of the content type, only "message"
  // reaches the error event, the result and the log.
  const Answer cases[] = {
      {"json", "application/json", rpcError("")},
      {"json with charset", "application/json; charset=utf-8", rpcError("")},
      {"type in other letter case", "Application/JSON", rpcError("")},
      {"array data", "application/json", rpcError(R"([{"supported":["0.3"]},1])")},
      {"object data", "application/json", rpcError(R"({"supported":"0.3"})")},
      {"number data", "application/json", rpcError("42.5")},
      {"null data", "application/json", rpcError("null")},
      {"bool data", "application/json", rpcError("true")},
      {"string data", "application/json", rpcError(R"("details")")},
      {"indented over several lines", "application/json",
       "{\n  \"jsonrpc\": \"2.0\",\r\n  \"error\": {\n    \"code\": -32009,\n    \"message\": \"" + message +
           "\",\n    \"data\": [1, 2]\n  }\n}\n"},
      {"error in an event stream with array data", "text/event-stream",
       "event: message\ndata: " + rpcError("[1,[2]]") + "\n\n"},
  };
  for (const Answer& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = exchangeWith(c);
    EXPECT_EQ(ex.events, std::vector<std::string>{R"({"type":"error","error":")" + message + "\"}"});
    EXPECT_TRUE(ex.result.failed);
    EXPECT_TRUE(ex.result.errorEventEmitted);
    EXPECT_EQ(ex.result.errorMessage, message);
    EXPECT_FALSE(ex.result.completed || ex.result.timedOut || ex.result.canceled);
    EXPECT_THAT(ex.logs, Contains("W: JSON-RPC error: " + message));
  }
}

TEST(StreamChat, OtherAnswersThatAreNotAStream) {
  struct Case {
    Answer answer;
    std::string wantError;  // empty: the exchange completes with the reply "Done"
  };
  // A completed task whose "step.message" artifact carries the reply "Done" in one JSON answer.
  const std::string completedTask =
      R"({"jsonrpc":"2.0","id":"1","result":{"kind":"task","id":"T","contextId":"C","status":{"state":"completed"},)"
      R"("artifacts":[{"artifactId":"a","name":"step.message","parts":[{"kind":"text","text":"Done"}]}]}})";
  // An event stream holding one final "completed" status whose message text is "Done".
  const std::string sse =
      R"(data: {"jsonrpc":"2.0","result":{"kind":"status-update","taskId":"T","contextId":"C","final":true,)"
      R"("status":{"state":"completed","message":{"parts":[{"kind":"text","text":"Done"}]}}}})"
      "\n\n";
  const Case cases[] = {
      {{"a task result is the one event", "application/json", completedTask}, ""},
      // The simplest reply of a peer: the agent's message itself.
      {{"a message result is the whole reply", "application/json",
        R"({"jsonrpc":"2.0","id":"1","result":{"kind":"message","role":"agent","parts":[{"kind":"text","text":"Done"}],)"
        R"("messageId":"m","taskId":"T","contextId":"C"}})"},
       ""},
      {{"stream type in other letter case", "Text/Event-Stream", sse}, ""},
      {{"stream type with charset", "text/event-stream; charset=utf-8", sse}, ""},
      {{"no content type is read as a stream", "", sse}, ""},
      {{"html page", "text/html; charset=utf-8", "<html><body>Bad gateway</body></html>"},
       kNotAStream + R"("text/html; charset=utf-8" instead of an event stream: the body is not a JSON-RPC response)"},
      {{"empty body", "application/json", ""},
       kNotAStream + R"("application/json" instead of an event stream: the body is empty)"},
      {{"json that is not json-rpc", "application/json", R"({"status":"ok"})"},
       kNotAStream + R"("application/json" instead of an event stream: the body is not a JSON-RPC response)"},
      {{"an event stream sent as json", "application/json", sse},
       kNotAStream + R"("application/json" instead of an event stream: the body is not a JSON-RPC response)"},
      {{"a result of another kind", "application/json",
        R"({"jsonrpc":"2.0","id":"1","result":{"kind":"push-config","id":"T"}})"},
       kNotAStream +
           R"("application/json" instead of an event stream: the JSON-RPC result is not a task, message, status update or artifact update)"},
      {{"one over-long line", "application/json",
        R"({"jsonrpc":"2.0","error":{"code":1,"message":")" + std::string(2 * 1024 * 1024, 'x') + "\"}}"},
       kNotAStream + R"("application/json" instead of an event stream: the body is larger than 1048576 bytes)"},
      {{"many lines over the limit", "application/json",
        "[\n" +
            [] {
              // 200000 lines of 11 bytes each come to about 2.2 MB, over the 1048576-byte limit
              // even though every line is short, so the body-size error is expected, not a line
              // error.
              std::string lines;
              for (int i = 0; i < 200000; ++i) lines += "  1234567,\n";
              return lines;
            }() +
            "0]\n"},
       kNotAStream + R"("application/json" instead of an event stream: the body is larger than 1048576 bytes)"},
      {{"control characters in the type are escaped", "text/plain\x1b[31m", "oops"},
       kNotAStream + R"("text/plain\x1b[31m" instead of an event stream: the body is not a JSON-RPC response)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.name);
    Exchange ex = exchangeWith(c.answer);
    // A successful case must produce a message event first and a final "completed" status last,
    // whether the reply came as a stream or as one JSON answer.
    if (c.wantError.empty()) {
      EXPECT_TRUE(ex.result.completed);
      EXPECT_FALSE(ex.result.failed);
      EXPECT_EQ(ex.result.response, "Done");
      EXPECT_EQ(ex.events.front(), R"({"type":"message","taskId":"T","contextId":"C","text":"Done"})");
      EXPECT_EQ(ex.events.back(), R"({"type":"status","taskId":"T","contextId":"C","state":"completed","final":true})");
      continue;
    }
    // Unlike JSON-RPC errors, these failures emit no events and leave errorEventEmitted false;
    // only the warning and the result carry the message.
    EXPECT_TRUE(ex.events.empty());
    EXPECT_TRUE(ex.result.failed);
    EXPECT_FALSE(ex.result.errorEventEmitted);
    EXPECT_EQ(ex.result.errorMessage, c.wantError);
    EXPECT_THAT(ex.logs, Contains("W: " + c.wantError));
  }
}

TEST(StreamChat, AnswerThatIsNotAStreamIsLoggedAtDebugLevel) {
  // The body is logged at debug level with its trailing newline removed, while inner newlines are
  // kept.
  Exchange ex = exchangeWith({"html", "text/html", "<html>\n<body>Bad gateway</body>\n</html>\n"});
  EXPECT_THAT(ex.logs, Contains("D: Answer of type \"text/html\": <html>\n<body>Bad gateway</body>\n</html>"));
}

TEST(StreamChat, AnswerThatStallsTimesOutOnly) {
  support::LoopbackServer server([](support::Connection& c) {
    if (!c.readRequest()) return;
    // The header promises 100 bytes but only 10 arrive, so reading the body blocks until the 1 s
    // bound expires and the result is a timeout, not a failure.
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"jsonrpc\"");
    c.waitForPeerClose(20s);
  });
  Exchange ex = chatWith(server.url(), 1);
  EXPECT_TRUE(ex.result.timedOut);
  EXPECT_FALSE(ex.result.failed);
  EXPECT_THAT(ex.logs, Contains("W: Timeout after 1s"));
}

}  // namespace
