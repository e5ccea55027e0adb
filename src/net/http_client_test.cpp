/*
 * Tests an HTTP client against in-process loopback servers whose per-connection handlers script
 * exactly what the client receives. Each test either calls send, which returns the whole response,
 * or open, which returns a ResponseStream read through readLine, readSome, readAll, finish or
 * close. The tests cover request encoding, split and over-long lines, deadlines, cancellation,
 * redirects and error codes. They check connection reuse through server.connections(), which stays
 * at one when a kept connection was reused and grows when the client had to replace it. Every
 * exchange carries a deadline, so a broken client fails a test instead of hanging it.
 */
#include "net/http.h"

#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Errc;
using support::Connection;
using support::LoopbackServer;

// Every exchange in these tests is bounded: a broken client fails the test
// with a timeout error instead of hanging it.
base::Deadline soon() { return base::Deadline::after(10s); }

// Collects lines until readLine reports the end of the body or an error, or until 10000 lines are
// read, so a reader that never signals the end cannot loop forever. On an error, the lines read
// before it are still returned, and the error is copied into *err when one is given, so tests can
// check both.
std::vector<std::string> readLines(net::ResponseStream& s, base::Error* err = nullptr) {
  std::vector<std::string> out;
  std::string line;
  for (int i = 0; i < 10000; ++i) {
    auto r = s.readLine(line);
    if (!r) {
      if (err) *err = r.error();
      break;
    }
    // The result wraps a bool: true means line holds the next line, false means the body ended
    // cleanly.
    if (!*r) break;
    out.push_back(line);
  }
  return out;
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheWholeReply) {
  auto rec = std::make_shared<support::RecordingResponder>(
      201, "created", std::vector<std::pair<std::string, std::string>>{{"X-Reply", "yes"}});
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  net::HttpClient client;
  net::Request req{.method = "POST", .url = server.url() + "/things?x=1", .headers = {}, .body = R"({"a":1})"};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Authorization", "Bearer t");
  auto resp = client.send(req, {}, soon());
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->body, "created");
  // The lookup uses "x-reply" while the server sent "X-Reply", so response header lookup must
  // ignore case.
  EXPECT_EQ(resp->headers.get("x-reply").value_or(""), "yes");

  auto got = rec->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  // The server sees only the path and query, not the scheme and host of the URL.
  EXPECT_EQ(got[0].target, "/things?x=1");
  EXPECT_EQ(got[0].body, R"({"a":1})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer t");
  // The body is sent with the request at once, without an Expect header asking the server to
  // accept it first.
  EXPECT_FALSE(got[0].hasHeader("Expect"));
}

TEST(HttpClient, PostWithoutBodyCarriesNoContentType) {
  auto rec = std::make_shared<support::RecordingResponder>(200, "");
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  net::HttpClient client;
  auto resp = client.send({.method = "POST", .url = server.url() + "/claim", .headers = {}, .body = {}}, {}, soon());
  ASSERT_TRUE(resp) << resp.error().message;
  auto got = rec->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].hasHeader("Content-Type"));
  // A POST with an empty body still declares a length of zero, but no Content-Type.
  EXPECT_EQ(got[0].header("Content-Length"), "0");
}

TEST(HttpClient, ErrorStatusIsAResponseNotAnError) {
  auto rec = std::make_shared<support::RecordingResponder>(401, "no way");
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  auto resp = net::HttpClient().send({.url = server.url() + "/"}, {}, soon());
  // A 401 status is still a successful result: only transport failures become errors.
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, "no way");
}

TEST(HttpClient, StreamedLinesSurviveArbitrarySplits) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    // The CR and LF of one line end arrive in separate writes, and one line's text is split in
    // two. Traced: "data: hel"+"lo\r"+"\n" gives "data: hello" with the CR dropped, the next "\n"
    // gives "", "data: {\"a\""+":1}\n" joins into one line, and the unterminated tail is returned
    // when the body ends.
    const char* pieces[] = {"data: hel", "lo\r", "\n", "\nevent: x\ndata: {\"a\"", ":1}\n", "tail-without-end"};
    for (const char* p : pieces) {
      c.write(p);
      // The pauses make each piece arrive in its own read instead of one combined buffer.
      c.pause(5ms);
    }
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/sse"}, {}, soon());
  ASSERT_TRUE(stream) << stream.error().message;
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->headers().get("Content-Type").value_or(""), "text/event-stream");
  base::Error err;
  auto lines = readLines(**stream, &err);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: hello", "", "event: x", "data: {\"a\":1}", "tail-without-end"}));
}

TEST(HttpClient, DeadlineBeforeHeadersIsTimedOut) {
  LoopbackServer server([](Connection& c) {
    c.readRequest();
    // The server never answers, so the client is still waiting for headers when the 200 ms
    // deadline passes.
    c.waitForPeerClose(10s);
  });
  auto r = net::HttpClient().send({.url = server.url() + "/slow"}, {}, base::Deadline::after(200ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::timedOut) << r.error().message;
  EXPECT_NE(r.error().message.find("context deadline exceeded"), std::string::npos);
}

TEST(HttpClient, DeadlineWhileReadingTheBodyIsTimedOut) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    c.write("data: first\n");
    // One line arrives, then the body stalls. The 300 ms deadline fires inside readLine, and the
    // line read before it is kept.
    c.waitForPeerClose(10s);
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/sse"}, {}, base::Deadline::after(300ms));
  ASSERT_TRUE(stream) << stream.error().message;
  base::Error err;
  auto lines = readLines(**stream, &err);
  EXPECT_EQ(lines, std::vector<std::string>{"data: first"});
  EXPECT_EQ(err.code, Errc::timedOut) << err.message;
}

TEST(HttpClient, ClientTimeoutBoundsTheWholeExchange) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    // The server declares 10 body bytes but sends 3 and then stalls, so the client blocks reading
    // the body.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    c.waitForPeerClose(10s);
  });
  net::HttpClient client({.timeout = 200ms});
  // No per-call deadline is passed here, so the test relies on the client-wide 200 ms timeout to
  // end the exchange.
  auto r = client.send({.url = server.url() + "/"}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::timedOut) << r.error().message;
}

TEST(HttpClient, EarlyCloseMidBodyIsAReadError) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    // The server declares 100 bytes, sends 14 and returns, which closes the connection. A body cut
    // short this way is reported as network, not io or timedOut.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: partial\n");
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(stream) << stream.error().message;
  base::Error err;
  auto lines = readLines(**stream, &err);
  EXPECT_EQ(lines, std::vector<std::string>{"data: partial"});
  EXPECT_EQ(err.code, Errc::network) << err.message;
}

TEST(HttpClient, CloseBeforeAnyResponseIsANetworkError) {
  // The handler reads the request and returns, closing the connection without any response.
  LoopbackServer server([](Connection& c) { c.readRequest(); });
  auto r = net::HttpClient().send({.url = server.url() + "/"}, {}, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::network) << r.error().message;
}

TEST(HttpClient, CancelFromAnotherThreadEndsAStreamBeingRead) {
  std::atomic<bool> firstSent{false};
  LoopbackServer server([&](Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    c.write("data: one\n");
    firstSent = true;
    c.waitForPeerClose(10s);
  });
  std::stop_source stop;
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, stop.get_token(), soon());
  ASSERT_TRUE(stream) << stream.error().message;
  std::string line;
  // The first line is read before the stop, so the stop lands while the second readLine waits on a
  // server that sends nothing more.
  ASSERT_TRUE((*stream)->readLine(line).value());
  // The jthread joins when it leaves scope. The stop may arrive before or during the next
  // readLine, and both orders must yield cancelled.
  std::jthread canceller([&] { stop.request_stop(); });
  auto r = (*stream)->readLine(line);
  ASSERT_FALSE(r);
  // Cancelled, not timed out: the 10 s deadline did not pass.
  EXPECT_EQ(r.error().code, Errc::cancelled) << r.error().message;
  EXPECT_NE(r.error().message.find("context canceled"), std::string::npos);
}

TEST(HttpClient, StopRequestedBeforeSendingIsCancelled) {
  LoopbackServer server([](Connection& c) { c.readRequest(); });
  std::stop_source stop;
  // The token is already stopped when send is called.
  stop.request_stop();
  auto r = net::HttpClient().send({.url = server.url() + "/"}, stop.get_token(), soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::cancelled);
}

TEST(HttpClient, OverLongLineFailsWithoutWaitingForTheRest) {
  // The server sends just over the limit and then holds the connection open:
  // the reader must fail on what it has instead of buffering until the end.
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    c.write("data: short\n");
    // This line exceeds the limit by 16 bytes and has no terminator. The read must fail with io
    // while the connection is still open.
    c.write("data: " + std::string(net::kMaxLineBytes + 10, 'x'));
    c.waitForPeerClose(10s);
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(stream);
  base::Error err;
  auto lines = readLines(**stream, &err);
  EXPECT_EQ(lines, std::vector<std::string>{"data: short"});
  EXPECT_EQ(err.code, Errc::io) << err.message;
}

TEST(HttpClient, LineOfExactlyTheLimitIsAccepted) {
  std::string big(net::kMaxLineBytes, 'y');
  LoopbackServer server([&](Connection& c) {
    if (!c.readRequest()) return;
    c.startEventStream();
    // The line is exactly the limit without its CR LF, so the terminator does not count toward
    // kMaxLineBytes.
    c.write(big + "\r\nnext\n");
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(stream);
  auto lines = readLines(**stream);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), net::kMaxLineBytes);
  EXPECT_EQ(lines[1], "next");
}

TEST(HttpClient, ReadSomeReturnsAtMostTheAskedBytes) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    // A 3000-byte body with an error status can still be read raw from the stream.
    c.respond(401, std::string(3000, 'e'));
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(stream);
  auto some = (*stream)->readSome(1024);
  ASSERT_TRUE(some);
  EXPECT_GT(some->size(), 0u);
  // readSome may return fewer bytes than asked, but never none before the end and never more than
  // the cap.
  EXPECT_LE(some->size(), 1024u);
}

TEST(HttpClient, ReadAllStopsAtItsLimit) {
  LoopbackServer server([](Connection& c) {
    if (!c.readRequest()) return;
    c.respond(200, std::string(5000, 'b'));
  });
  auto stream = net::HttpClient().open({.url = server.url() + "/"}, {}, soon());
  ASSERT_TRUE(stream);
  // A 5000-byte body over a 1000-byte limit fails with io instead of returning a truncated body.
  auto all = (*stream)->readAll(1000);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().code, Errc::io);
}

TEST(HttpClient, RedirectCheckCanRefuseATarget) {
  auto target = std::make_shared<support::RecordingResponder>(200, "secret");
  LoopbackServer other([target](Connection& c) { (*target)(c); });
  std::string location = other.url() + "/steal";
  LoopbackServer server([&](Connection& c) {
    if (!c.readRequest()) return;
    c.respond(302, "", {{"Location", location}});
  });
  std::vector<std::string> asked;
  // The hook receives the absolute Location URL before the client follows it. Returning a failure
  // makes send return that error with its code and message.
  net::HttpClient client({.checkRedirect = [&](const std::string& url) -> base::Status {
    asked.push_back(url);
    return base::fail(Errc::permission, "redirect to untrusted URL blocked");
  }});
  auto r = client.send({.method = "POST", .url = server.url() + "/exchange", .headers = {}, .body = "{}"}, {}, soon());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Errc::permission);
  EXPECT_NE(r.error().message.find("redirect to untrusted URL blocked"), std::string::npos);
  EXPECT_EQ(asked, std::vector<std::string>{location});
  // Zero connections on the other server show the check runs before any connection to the target
  // is made.
  EXPECT_EQ(other.connections(), 0);
}

TEST(HttpClient, FollowsRedirectsAndKeepsCredentialsOnTheSameHostOnly) {
  auto final = std::make_shared<support::RecordingResponder>(200, "done");
  LoopbackServer other([final](Connection& c) { (*final)(c); });
  std::string otherURL = other.url();
  LoopbackServer server([&](Connection& c) {
    // Serving requests in a loop lets the client reuse this connection for the redirect to /moved.
    while (auto req = c.readRequest()) {
      if (req->target == "/start") {
        c.respond(307, "", {{"Location", "/moved"}});  // same host, method kept
      } else if (req->target == "/moved" && req->method == "POST" && req->header("Authorization") == "Bearer t") {
        // A 303 to another host: the client must switch to GET and drop Authorization, as checked
        // below.
        c.respond(303, "", {{"Location", otherURL + "/end"}});
      } else {
        c.respond(400, "unexpected " + req->method + " " + req->target);
      }
    }
  });
  net::Request req{.method = "POST", .url = server.url() + "/start", .headers = {}, .body = "x"};
  req.headers.set("Authorization", "Bearer t");
  auto r = net::HttpClient().send(req, {}, soon());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
  auto got = final->requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_FALSE(got[0].hasHeader("Authorization"));
}

// Answers every request with "data: whole\n" on a kept connection, except
// "/partial", whose body stops short and never ends: a client that reused
// that connection would wait for an answer that never comes.
void wholeOrPartial(Connection& c) {
  while (auto req = c.readRequest()) {
    if (req->target == "/partial") {
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\ndata: first\n");
      c.waitForPeerClose(10s);
      return;
    }
    if (req->target == "/late") {
      // The last line, then the end of the body a little later.
      if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: 23\r\n\r\ndata: first\n")) return;
      if (!c.pause(100ms) || !c.write("data: rest\n")) return;
      // The connection stays open for the next request once the full declared body is sent.
      continue;
    }
    if (req->target == "/big") {
      // The last line, then a long rest of the body a little later.
      const std::string rest(200 * 1024, 'x');
      // The declared length is 12 for "data: first\n" plus 204800 for rest, which is 204812.
      if (!c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\ndata: first\n", 12 + rest.size()))) return;
      if (!c.pause(100ms) || !c.write(rest)) return;
      continue;
    }
    // Any other target, including the follow-up /whole, gets a complete body, so a reused
    // connection answers normally.
    if (!c.respond(200, "data: whole\n")) return;
  }
}

// Each case runs one exchange and then one follow-up send. The expected count is 1 when the client
// kept the first connection, or 2 when it discarded it and opened a new one.
TEST(HttpClientConnections, OnlyACleanlyFinishedExchangeLeavesItsConnectionForTheNext) {
  struct Case {
    const char* name;
    // The first exchange, against the server at `base`.
    std::function<void(const net::HttpClient&, const std::string& base)> first;
    int connections;  // after the first exchange and one more
  };
  // An ASSERT inside this lambda returns only from the lambda. The message tells an early end of
  // body apart from a read error.
  auto readFirstLine = [](net::ResponseStream& s) {
    std::string line;
    auto r = s.readLine(line);
    ASSERT_TRUE(r && *r) << (r ? "end of body" : r.error().message);
    EXPECT_EQ(line, "data: first");
  };
  const Case cases[] = {
      {"whole body sent",
       [](const net::HttpClient& c, const std::string& base) {
         ASSERT_TRUE(c.send({.url = base + "/whole"}, {}, soon()));
       },
       1},
      {"stream read to its end",
       [](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/whole"}, {}, soon());
         ASSERT_TRUE(s);
         EXPECT_EQ(readLines(**s), std::vector<std::string>{"data: whole"});
       },
       1},
      {"used through a copy",
       [](const net::HttpClient& c, const std::string& base) {
         // The original client's follow-up then reuses the connection this copy released, so
         // copies share kept connections.
         net::HttpClient copy = c;
         ASSERT_TRUE(copy.send({.url = base + "/whole"}, {}, soon()));
       },
       1},
      {"stream closed mid-body",
       [&](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/partial"}, {}, soon());
         ASSERT_TRUE(s);
         readFirstLine(**s);
         (*s)->close();
       },
       2},
      {"stream finished while the rest of the body arrives",
       [&](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/late"}, {}, soon());
         ASSERT_TRUE(s);
         readFirstLine(**s);
         // finish reads the remaining "data: rest\n" within 5 s and returns true, which lets the
         // connection be reused.
         EXPECT_TRUE((*s)->finish(5s));
       },
       1},
      {"stream finished while the body never ends",
       [&](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/partial"}, {}, soon());
         ASSERT_TRUE(s);
         readFirstLine(**s);
         // The body never completes, so finish gives up after 100 ms, returns false and the
         // connection is not reused.
         EXPECT_FALSE((*s)->finish(100ms));
       },
       2},
      {"stream finished with more left than it drops",
       [&](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/big"}, {}, soon());
         ASSERT_TRUE(s);
         readFirstLine(**s);
         // The second argument caps how many leftover bytes finish will read and discard. About
         // 200 KiB remain, far over 1024, so it returns false.
         EXPECT_FALSE((*s)->finish(5s, 1024));
       },
       2},
      {"stream dropped mid-body",
       [&](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/partial"}, {}, soon());
         ASSERT_TRUE(s);
         // The stream is destroyed here without reaching the body's end, so its connection must
         // not return for reuse.
         readFirstLine(**s);
       },
       2},
      {"stopped mid-body",
       [&](const net::HttpClient& c, const std::string& base) {
         std::stop_source stop;
         auto s = c.open({.url = base + "/partial"}, stop.get_token(), soon());
         ASSERT_TRUE(s);
         readFirstLine(**s);
         stop.request_stop();
         std::string line;
         auto r = (*s)->readLine(line);
         ASSERT_FALSE(r);
         EXPECT_EQ(r.error().code, Errc::cancelled);
       },
       2},
      {"deadline passed mid-body",
       [](const net::HttpClient& c, const std::string& base) {
         auto s = c.open({.url = base + "/partial"}, {}, base::Deadline::after(300ms));
         ASSERT_TRUE(s);
         base::Error err;
         EXPECT_EQ(readLines(**s, &err), std::vector<std::string>{"data: first"});
         EXPECT_EQ(err.code, Errc::timedOut) << err.message;
       },
       2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer server(wholeOrPartial);
    net::HttpClient client;
    // The client is passed as const, so send, open and copying must all work on a const
    // HttpClient.
    tc.first(client, server.url());
    // A follow-up on a half-used connection would get no answer: the short
    // deadline turns that into a failure instead of a hang.
    auto next = client.send({.url = server.url() + "/whole"}, {}, base::Deadline::after(3s));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "data: whole\n");
    EXPECT_EQ(server.connections(), tc.connections);
  }
}

TEST(HttpClientConnections, AKeptConnectionTheServerClosedIsReplacedWithoutAnError) {
  struct Case {
    const char* name;
    support::LoopbackServer::Handler handler;
  };
  // Each connection answers one request and then goes away: at once, when
  // the next request arrives (too late for the client to notice beforehand),
  // or after announcing it.
  const Case cases[] = {
      {"closed after the answer",
       [](Connection& c) {
         // Echoing the body lets each reply prove which request it answers.
         if (auto req = c.readRequest()) c.respond(200, req->body);
       }},
      {"closed when the next request arrives",
       [](Connection& c) {
         if (auto req = c.readRequest(); !req || !c.respond(200, req->body)) return;
         // This reads the client's next request on the same connection and then returns without
         // answering. The client must resend that request on a new connection.
         c.readRequest();
       }},
      {"Connection: close",
       [](Connection& c) {
         // The header tells the client not to reuse this connection; the handler then waits for
         // the client to close it.
         if (auto req = c.readRequest()) c.respond(200, req->body, {{"Connection", "close"}});
         c.waitForPeerClose(10s);
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LoopbackServer server(tc.handler);
    net::HttpClient client;
    for (int i = 0; i < 3; ++i) {
      std::string body = "poll " + std::to_string(i);
      auto r = client.send({.method = "POST", .url = server.url() + "/poll", .headers = {}, .body = body}, {},
                           base::Deadline::after(3s));
      ASSERT_TRUE(r) << i << ": " << r.error().message;
      EXPECT_EQ(r->body, body);
    }
    // Three requests, each on a fresh connection, prove the client replaced each dead one instead
    // of failing.
    EXPECT_EQ(server.connections(), 3);
  }
}

TEST(HttpClientConnections, ThreadsSharingAClientEachUseAConnectionOfTheirOwn) {
  auto rec = std::make_shared<support::RecordingResponder>(200, "ok");
  LoopbackServer server([rec](Connection& c) { (*rec)(c); });
  net::HttpClient client;
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          auto r = client.send({.url = server.url() + "/"}, {}, soon());
          // Only correct replies are counted, so any failed send shows up as a shortfall against
          // kThreads * kEach.
          if (r && r->body == "ok") ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_EQ(rec->requests().size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_GE(server.connections(), 1);
  // Concurrent sends never share one connection, and idle ones are reused, so no more than one
  // connection per thread is opened.
  EXPECT_LE(server.connections(), kThreads);
}

TEST(HttpClient, UnsupportedSchemeIsRejected) {
  auto r = net::HttpClient().send({.url = "file:///etc/passwd"}, {}, soon());
  ASSERT_FALSE(r);
  // A non-HTTP scheme is rejected with invalidInput.
  EXPECT_EQ(r.error().code, Errc::invalidInput) << r.error().message;
}

}  // namespace
