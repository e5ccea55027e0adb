/*
 * Tests the chat calls declared in chats.h against a loopback HTTP server. Each test stands up a
 * server, either through Served (a fixed status and body) or through a handler that writes the
 * response by hand. It then calls fetchChat, fetchChatMessages or decodeChatMessages and checks
 * the decoded fields, the prefixes of the error messages and the requests the server recorded.
 * stripContextTags and extractText are checked directly over tables of inputs. The last test
 * reaches the same chat lookup through Client::validateContext and checks how that call wraps the
 * lookup's error.
 */
#include "assistant/chats.h"

#include "assistant/client.h"
#include "support/loopback_server.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace std::chrono_literals;

// Every case names itself through SCOPED_TRACE, so a failed comparison reports which input broke.
// Together the cases show that trimming happens only when a block was cut: inputs left unchanged
// keep their outer spaces.
TEST(StripContextTags, RemovesEveryBlockAndTrims) {
  struct Case {
    const char* name;
    const char* input;
    const char* want;
  };
  // In the two-block case, cutting both blocks gives "  a  b  c  ". Trimming that gives "a  b  c",
  // because the spaces on either side of each block stay.
  const Case cases[] = {
      {"user message with time context", "What is up?\n<context><time_iso_utc>x</time_iso_utc></context>",
       "What is up?"},
      {"two blocks, text between stays", "  a <context>1</context> b <context>2</context> c  ", "a  b  c"},
      {"closing tag only: unchanged, not trimmed", "  x </context> y  ", "  x </context> y  "},
      {"closing before opening: unchanged", " </context> x <context> ", " </context> x <context> "},
      {"opening without closing: unchanged", " <context> x ", " <context> x "},
      {"only a block", "<context>c</context>", ""},
      {"no tags", " plain ", " plain "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assistant::stripContextTags(c.input), c.want);
  }
}

// Only the first block counts here. The tool_use block is skipped by its type, the null and empty
// texts are dropped, and the last block is a context block that stripping empties. Nothing is left
// to join, so the result is "Q", and a message with no text blocks gives "".
TEST(ChatMessage, ExtractTextJoinsTextBlocks) {
  assistant::ChatMessage m;
  m.content = {{"text", "Q"},
               {"tool_use", "ignored"},
               {"text", std::nullopt},
               {"text", ""},
               {"text", "<context><time_iso_utc>t</time_iso_utc></context>"}};
  EXPECT_EQ(m.extractText(), "Q");
  assistant::ChatMessage tools;
  tools.content = {{"tool_result", "x"}};
  EXPECT_EQ(tools.extractText(), "");
}

// The responder is declared before the server, so it is initialised first and the handler lambda
// copies a pointer that is already set. Sharing that pointer lets the test read the recorded
// requests after the call returns.
struct Served {
  explicit Served(int status, std::string body)
      : responder(std::make_shared<support::RecordingResponder>(status, std::move(body))),
        server([r = responder](support::Connection& c) { (*r)(c); }) {}
  std::shared_ptr<support::RecordingResponder> responder;
  support::LoopbackServer server;
};

// The base URL ends in a slash, yet the expected target has a single slash before "chats". The
// unknown member "extra" must not stop decoding.
TEST(FetchChat, DecodesTheEnvelopeAndSendsTheHeaders) {
  Served s(200, R"({"data":{"id":"abc","name":"Disk usage","category":"ops","source":"cli","extra":1}})");
  auto chat = assistant::fetchChat(s.server.url() + "/api/cli/v1/", "tok", "abc", {}, base::Deadline::after(10s));
  ASSERT_TRUE(chat) << chat.error().message;
  EXPECT_EQ(chat->id, "abc");
  EXPECT_EQ(chat->name, "Disk usage");
  EXPECT_EQ(chat->category.value_or(""), "ops");
  EXPECT_EQ(chat->source, "cli");
  auto got = s.responder->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].target, "/api/cli/v1/chats/abc");
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].header("X-App-Source"), "cli");
}

// Only prefixes are compared, because the rest of a decode error comes from the JSON library. The
// last case, an id given as a number, fails because id must be a string.
TEST(FetchChat, Errors) {
  struct Case {
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {404, "nope", "chat not found: abc"},
      {500, "broken", "failed to fetch chat: HTTP 500: broken"},
      {200, "{not json", "failed to decode response: "},
      {200, R"({"data":{"id":7}})", "failed to decode response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Served s(c.status, c.body);
    auto chat = assistant::fetchChat(s.server.url(), "tok", "abc", {}, base::Deadline::after(10s));
    ASSERT_FALSE(chat);
    EXPECT_THAT(chat.error().message, testing::StartsWith(c.want));
  }
  // The test expects nothing to listen on port 1, so this call must fail while sending rather than
  // on a status.
  auto down = assistant::fetchChat("http://127.0.0.1:1", "tok", "abc", {}, base::Deadline::after(10s));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message, testing::StartsWith("failed to send request: "));
}

// The first message's text is "hi" followed by a newline and a context block. Stripping and
// trimming leave only "hi". The server URL has no path, so the request target starts at "/chats".
TEST(FetchChatMessages, DecodesMessagesInOrder) {
  Served s(200, R"({"data":{"messages":[
      {"id":"1","role":"user","content":[{"type":"text","text":"hi\n<context>x</context>"}],"created":"2024-01-01T00:00:00Z"},
      {"id":"2","role":"assistant","content":[{"type":"text","text":"hello"}],"created":"2024-01-01T00:00:01Z","type":"reply","hidden":true}]}})");
  auto msgs = assistant::fetchChatMessages(s.server.url(), "tok", "abc", {}, base::Deadline::after(10s));
  ASSERT_TRUE(msgs) << msgs.error().message;
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[0].extractText(), "hi");
  EXPECT_EQ((*msgs)[1].role, "assistant");
  EXPECT_EQ((*msgs)[1].createdAt, "2024-01-01T00:00:01Z");
  EXPECT_EQ((*msgs)[1].type.value_or(""), "reply");
  EXPECT_TRUE((*msgs)[1].hidden.value_or(false));
  EXPECT_EQ(s.responder->requests()[0].target, "/chats/abc/all-messages");

  Served missing(404, "no such chat");
  auto err = assistant::fetchChatMessages(missing.server.url(), "tok", "abc", {}, base::Deadline::after(10s));
  ASSERT_FALSE(err);
  // For messages, a 404 has no not-found wording of its own. It gets the generic text with the
  // status and the body.
  EXPECT_EQ(err.error().message, "failed to fetch messages: HTTP 404: no such chat");
}

// The body is decoded while it arrives: a list far longer than one read, sent in pieces that
// split messages and escapes, comes out whole and in order; a body cut short fails with the
// transfer's error, not as a syntax error, and none of its messages count.
TEST(FetchChatMessages, DecodesTheBodyAsItArrives) {
  // The body holds 3000 messages, each padded with i % 97 'x's so that their lengths vary. The
  // assertion below makes sure the body is longer than 200 KiB.
  std::string body = R"({"data":{"messages":[)";
  const int count = 3000;
  for (int i = 0; i < count; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"id":"{}","role":"user","content":[{{"type":"text","text":"line\n\u00e9 {} {}"}}]}})", i,
                        i, std::string(static_cast<std::size_t>(i % 97), 'x'));
  }
  body += "]}}";
  ASSERT_GT(body.size(), std::size_t{200} * 1024);
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the body sent before the connection closes
  };
  // The second case stops halfway plus 7 bytes, inside a message, while Content-Length still
  // announces the whole body. The client therefore sees the connection close early.
  const Case cases[] = {{"whole body in pieces", body.size()}, {"cut short in a message", body.size() / 2 + 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::LoopbackServer server([&](support::Connection& conn) {
      if (!conn.readRequest()) return;
      std::string head =
          fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", body.size());
      if (!conn.write(head)) return;
      // Odd-sized pieces with pauses, so that reads end anywhere.
      for (std::size_t at = 0; at < c.sent;) {
        // A piece is 40000 + at % 7919 bytes, capped at what is left to send. The first piece is
        // 40000 bytes; the next starts at 40000, and 40000 % 7919 is 405, so it is 40405 bytes.
        const std::size_t n = std::min<std::size_t>(c.sent - at, 40000 + at % 7919);
        if (!conn.write(std::string_view(body).substr(at, n)) || !conn.pause(1ms)) return;
        at += n;
      }
    });
    std::vector<assistant::ChatMessage> got;
    // The callback records the announced length together with the number of messages added at that
    // moment. The expected {body.size(), 0} shows the length comes from the header, before any
    // message, in both cases.
    std::vector<std::size_t> sizes;  // the body's length as told, and the messages before it
    auto fetched = assistant::fetchChatMessages(
        server.url(), "tok", "abc", {}, base::Deadline::after(20s),
        [&got](assistant::ChatMessage&& m) { got.push_back(std::move(m)); }, [&got] { got.clear(); },
        [&](std::size_t bytes) {
          sizes = {bytes, got.size()};
        });
    EXPECT_EQ(sizes, (std::vector<std::size_t>{body.size(), 0}));
    // A body cut short must report the transfer failure, not a JSON syntax error. The messages
    // collected here are not checked, since after an error none of them count.
    if (c.sent < body.size()) {
      ASSERT_FALSE(fetched);
      EXPECT_THAT(fetched.error().message, testing::StartsWith("failed to send request: "));
      EXPECT_THAT(fetched.error().message, testing::Not(testing::HasSubstr("syntax error")));
      continue;
    }
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(got.size(), static_cast<std::size_t>(count));
    // These indexes sample the first, second, middle and last messages.
    for (int i : {0, 1, count / 2, count - 1}) {
      const auto& m = got[static_cast<std::size_t>(i)];
      EXPECT_EQ(m.id, std::to_string(i));
      EXPECT_EQ(m.extractText(),
                fmt::format("line\n\xc3\xa9 {} {}", i, std::string(static_cast<std::size_t>(i % 97), 'x')));
    }
  }
}

// The body is decoded message by message, never as a whole document; what comes out is
// what decoding the whole document first gives, errors and repeated members included.
TEST(DecodeChatMessages, GivesWhatTheWholeDocumentGives) {
  // Each case gives either the ids that count or the start of an error.
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> ids;  // of the messages that count
    const char* error;             // the start of the error; empty: none
  };
  // The cases hold streaming to whole-document rules. A syntax error anywhere beats a type error
  // seen earlier, because whole-document decoding parses first. A repeated member keeps its last
  // value, so the earlier id 5 and role 1 do not fail. A repeated list replaces the one before it,
  // errors in the replaced list included, and data and messages members anywhere else are ignored.
  const Case cases[] = {
      {"two messages", R"({"data":{"messages":[{"id":"1","role":"user"},{"id":"2","hidden":null}]}})", {"1", "2"}, ""},
      {"null body", "null", {}, ""},
      {"no data", R"({"other":1})", {}, ""},
      {"null messages", R"({"data":{"messages":null}})", {}, ""},
      {"a syntax error wins over an earlier type error",
       R"({"data":{"messages":[{"id":5}]}, })",
       {},
       "failed to decode response: [json.exception.parse_error"},
      {"cut short after good messages",
       R"({"data":{"messages":[{"id":"1"})",
       {},
       "failed to decode response: [json.exception.parse_error"},
      {"top level not an object", R"([{"data":{}}])", {}, "failed to decode response: expected an object, got array"},
      {"data not an object",
       R"({"data":7})",
       {},
       "failed to decode response: member \"data\": expected object, got number"},
      {"messages not a list",
       R"({"data":{"messages":{"a":1}}})",
       {},
       "failed to decode response: member \"messages\": expected array, got object"},
      {"a null entry",
       R"({"data":{"messages":[{"id":"1"},null]}})",
       {},
       "failed to decode response: member \"messages\": expected object, got null"},
      {"members checked in a fixed order",
       R"({"data":{"messages":[{"hidden":1,"role":5,"id":[]}]}})",
       {},
       "failed to decode response: member \"id\": expected string, got array"},
      {"hidden must be true or false",
       R"({"data":{"messages":[{"id":"1","hidden":"yes"}]}})",
       {},
       "failed to decode response: member \"hidden\": expected boolean, got string"},
      {"content must be a list",
       R"({"data":{"messages":[{"content":{"type":"text"}}]}})",
       {},
       "failed to decode response: member \"content\": expected array, got object"},
      {"a block must be an object",
       R"({"data":{"messages":[{"content":[{"type":"text"},3]}]}})",
       {},
       "failed to decode response: member \"content\": expected object, got number"},
      {"a block's text",
       R"({"data":{"messages":[{"content":[{"type":"text","text":false}]}]}})",
       {},
       "failed to decode response: member \"text\": expected string, got boolean"},
      {"the first failing message wins",
       R"({"data":{"messages":[{"id":"1"},{"role":2},{"id":3}]}})",
       {},
       "failed to decode response: member \"role\": expected string, got number"},
      {"a repeated member counts with its last value",
       R"({"data":{"messages":[{"id":5,"id":"ok","role":1,"role":null}]}})",
       {"ok"},
       ""},
      {"a repeated data member replaces the list",
       R"({"data":{"messages":[{"id":"a"}]},"data":{"messages":[{"id":"b"}]}})",
       {"b"},
       ""},
      {"a repeated messages member replaces the list", R"({"data":{"messages":[{"id":"a"}],"messages":null}})", {}, ""},
      {"an error in a replaced list does not count", R"({"data":{"messages":[7],"messages":[{"id":"c"}]}})", {"c"}, ""},
      {"members elsewhere are skipped",
       R"({"x":{"data":1,"messages":2},"data":{"y":[{"messages":3}],"messages":[]}})",
       {},
       ""},
  };
  // The restart callback clears what was collected, so got holds only the messages of the list
  // that counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<assistant::ChatMessage> got;
    auto decoded = assistant::decodeChatMessages(
        c.body, [&got](assistant::ChatMessage&& m) { got.push_back(std::move(m)); }, [&got] { got.clear(); });
    if (*c.error) {
      ASSERT_FALSE(decoded);
      EXPECT_THAT(decoded.error().message, ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().message;
    std::vector<std::string> ids;
    for (const auto& m : got) ids.push_back(m.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// The test's server is the third constructor argument, and the checked target shows that the
// lookup path is built under it. The message is fetchChat's 404 text with "failed to validate
// context: " in front.
TEST(Client, ValidateContextWrapsTheLookupError) {
  Served s(404, "");
  assistant::Client client("http://unused.invalid", "tok", s.server.url() + "/");
  auto st = client.validateContext("gone", {}, base::Deadline::after(10s));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "failed to validate context: chat not found: gone");
  EXPECT_EQ(s.responder->requests()[0].target, "/api/cli/v1/chats/gone");
}

}  // namespace
