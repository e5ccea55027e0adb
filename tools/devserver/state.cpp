// The devserver's shared state: what every API reads and changes (tokens,
// tool requests, conversations, recorded requests), its journal, and the
// helpers the APIs have in common. Knows none of the APIs.
#include "state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace devserver {

namespace {

// Recorded requests kept for the control interface; the oldest go first.
constexpr std::size_t kMaxRecorded = 2000;
// Recorded bodies are cut here so a long test run stays small.
constexpr std::size_t kMaxRecordedBody = 256 * 1024;
// Lifetime of a queued tool request.
constexpr auto kToolRequestTTL = std::chrono::minutes(5);
// Lifetime of issued refresh tokens: 720 hours, that is 30 days.
constexpr auto kRefreshTTL = std::chrono::hours(24 * 30);

// Inverse of unixSeconds; turns the "exp" numbers read back from the journal into wall-clock time
// points.
std::chrono::system_clock::time_point fromUnixSeconds(long long s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

}  // namespace

void envelopeError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, Json{{"status", "error"}, {"error", message}});
}

// Every character after "http-" must be a digit and the value must be 100 to 599. For example,
// "http-503" gives 503, while "http-5x", "http-" (code 0) and "http-042" (42) give nullopt.
std::optional<int> scriptedStatus(const std::string& scenario) {
  if (!scenario.starts_with("http-")) return std::nullopt;
  int code = 0;
  for (char c : scenario.substr(5)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    code = code * 10 + (c - '0');
  }
  if (code < 100 || code > 599) return std::nullopt;
  return code;
}

// Whole seconds since the epoch, truncated. This is the form of the journal's "exp" fields.
long long unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Json::parse throws on malformed JSON, including an empty body. The exception becomes an
// invalidInput error that carries the parser's message.
base::Result<Json> parseBody(const httplib::Request& req) {
  try {
    return Json::parse(req.body);
  } catch (const Json::exception& e) {
    return base::fail(base::Errc::invalidInput, fmt::format("invalid JSON body: {}", e.what()));
  }
}

std::string stringMember(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Any state other than pending or claimed is reported as "done".
const char* stateName(ToolRequest::State state) {
  return state == ToolRequest::State::pending ? "pending" : state == ToolRequest::State::claimed ? "claimed" : "done";
}

// Gives two hex characters per byte, so randomHex(16) yields 32 characters. Aborts if the random
// source fails rather than handing out predictable codes and tokens.
std::string randomHex(int bytes) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(bytes));
  if (RAND_bytes(buf.data(), bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

// Splits 32 hex characters in the 8-4-4-4-12 pattern. For example, newID("req-") gives "req-"
// followed by 36 characters.
std::string newID(const char* prefix) {
  std::string h = randomHex(16);
  return fmt::format("{}{}-{}-{}-{}-{}", prefix, h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// Always UTC with whole seconds; any fraction of a second is dropped. gmtime_r is used because
// handlers run on several threads at once.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// Unpadded base64url. Each 3 input bytes become 4 characters; a trailing 1 byte gives 2 characters
// and trailing 2 bytes give 3. A 32-byte digest is 10 full groups plus 2 bytes, so 40 + 3 = 43
// characters.
std::string base64url(const unsigned char* data, std::size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Writing the test as i + 2 < len avoids the unsigned underflow that len - 2 would cause for
  // inputs shorter than 2 bytes.
  for (; i + 2 < len; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (len - i == 1) {
    unsigned v = data[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (len - i == 2) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Produces the S256 form of a code challenge, base64url of a SHA-256 digest. The sign-in page
// accepts only that method.
std::string sha256Base64url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url(digest, sizeof digest);
}

// Removes each complete <context>…</context> block; 10 is the length of "</context>". An unclosed
// <context> ends the loop and stays in the text. Afterwards both ends are trimmed, so "hi
// <context>t</context>\n" becomes "hi".
std::string withoutContext(std::string text) {
  for (;;) {
    auto start = text.find("<context>");
    if (start == std::string::npos) break;
    auto end = text.find("</context>", start);
    if (end == std::string::npos) break;
    text = text.substr(0, start) + text.substr(end + 10);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.erase(0, 1);
  return text;
}

void sendJSON(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

namespace {

// Index of the per-connection mark that a handshake was counted (a client
// may send a second hello in the same handshake).
int helloSeenIndex() {
  // The function-local static allocates the index once per process, and its initialisation is
  // thread-safe.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs on each ClientHello. The first call on a connection stores a non-null mark, here the
// address of `seen`, so a second hello in the same handshake is not counted again. `arg` is the
// Impl's handshakes counter. Returning success lets the handshake go on.
int countHandshake(SSL* ssl, int*, void* arg) {
  static int seen = 1;
  if (SSL_get_ex_data(ssl, helloSeenIndex()) == nullptr) {
    SSL_set_ex_data(ssl, helloSeenIndex(), &seen);
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// Runs the server's connections on a thread pool and counts them.
class CountingQueue : public httplib::TaskQueue {
 public:
  // The HTTP library enqueues one task per accepted socket, so `count_` counts connections.
  // `pool_` runs them on a fixed number of threads.
  CountingQueue(std::atomic<int>& count, std::size_t threads) : count_(count), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    ++count_;
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<int>& count_;
  httplib::ThreadPool pool_;
};

// Kept connections each hold a thread while they wait for a request.
constexpr std::size_t kServerThreads = 16;

}  // namespace

// Plain HTTP only when both the certificate and the key are empty; if either one is set, TLS is
// set up. When the certificate or key cannot be loaded, the setup callback records the reason in
// tlsError and returns false. TLS 1.2 is the minimum version, and each ClientHello goes to
// countHandshake.
std::unique_ptr<httplib::Server> Server::Impl::makeServer() {
  std::unique_ptr<httplib::Server> s;
  if (opts.tlsCert.empty() && opts.tlsKey.empty()) {
    s = std::make_unique<httplib::Server>();
  } else {
    s = std::make_unique<httplib::SSLServer>([this](SSL_CTX& ctx) {
      if (SSL_CTX_use_certificate_chain_file(&ctx, opts.tlsCert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(&ctx, opts.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_check_private_key(&ctx) != 1) {
        tlsError = fmt::format("cannot use certificate \"{}\" with key \"{}\"", opts.tlsCert, opts.tlsKey);
        return false;
      }
      SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      SSL_CTX_set_client_hello_cb(&ctx, &countHandshake, &handshakes);
      return true;
    });
  }
  // The HTTP library takes ownership of the raw pointer this factory returns.
  s->new_task_queue = [this] { return new CountingQueue(connections, kServerThreads); };
  return s;
}

// The scheme depends on tlsCert alone, matching the https server being built whenever a
// certificate is configured.
std::string Server::Impl::url() const {
  return fmt::format("{}://127.0.0.1:{}", opts.tlsCert.empty() ? "http" : "https", port);
}

// The whole record is built before the lock is taken, which keeps mu held only for the push. The
// connection pseudo-headers that the HTTP library adds are dropped, so only what the client sent
// is kept. Bodies beyond 256 KiB are cut and at most 2000 requests are retained. notify_all wakes
// waiters such as waitForRequests.
void Server::Impl::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.target = req.target.empty() ? req.path : req.target;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  r.body = req.body.substr(0, kMaxRecordedBody);
  if (opts.logRequests) std::fprintf(stderr, "devserver: %s %s\n", r.method.c_str(), r.target.c_str());
  std::lock_guard lock(mu);
  recorded.push_back(std::move(r));
  while (recorded.size() > kMaxRecorded) recorded.pop_front();
  cv.notify_all();
}

// The header wins over the query parameter, and both win over the server-wide scenario. The lock
// is needed only for the shared value.
std::string Server::Impl::scenarioFor(const httplib::Request& req) const {
  if (req.has_header("X-Devserver-Scenario")) return req.get_header_value("X-Devserver-Scenario");
  if (req.has_param("scenario")) return req.get_param_value("scenario");
  std::lock_guard lock(mu);
  return scenario;
}

// The prefix match is case-sensitive, so "bearer x" is refused. With opts.token empty, any
// non-empty token passes. Otherwise a token is accepted only if it equals opts.token or is an
// issued access token that has not expired. Refresh tokens are not accepted here.
bool Server::Impl::authorized(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  if (!auth.starts_with("Bearer ")) return false;
  std::string token = auth.substr(7);
  if (token.empty()) return false;
  if (opts.token.empty() || token == opts.token) return true;
  std::lock_guard lock(mu);
  auto it = accessTokens.find(token);
  return it != accessTokens.end() && it->second.expires > std::chrono::system_clock::now();
}

// Tenant and email are fixed values. Both tokens are stored and journaled under mu, and journal
// then takes journalMu, so the lock order is mu before journalMu. The expiries are returned as RFC
// 3339 text.
Json Server::Impl::issueTokens() {
  auto now = std::chrono::system_clock::now();
  IssuedToken access{"dev-tenant", "dev@example.com", now + std::chrono::seconds(opts.tokenTTLSeconds)};
  IssuedToken refresh{"dev-tenant", "dev@example.com", now + kRefreshTTL};
  std::string accessToken = "dev-access-" + randomHex(16);
  std::string refreshToken = "dev-refresh-" + randomHex(16);
  {
    std::lock_guard lock(mu);
    accessTokens[accessToken] = access;
    refreshTokens[refreshToken] = refresh;
    journal(Json{{"e", "access"}, {"token", accessToken}, {"exp", unixSeconds(access.expires)}});
    journal(Json{{"e", "refresh"}, {"token", refreshToken}, {"exp", unixSeconds(refresh.expires)}});
  }
  return Json{{"token", accessToken},
              {"refresh_token", refreshToken},
              {"tenant", access.tenant},
              {"email", access.email},
              {"expires_at", rfc3339(access.expires)},
              {"refresh_expires_at", rfc3339(refresh.expires)}};
}

// Empty input becomes "{}". Wall-clock strings are what the API and the journal show, while the
// steady-clock `expires` is what expiry checks use, so a clock change cannot shift them. toolOrder
// keeps insertion order, which the map loses.
std::string Server::Impl::addToolRequest(const std::string& tool, const std::string& action, const std::string& input) {
  ToolRequest r;
  r.id = newID("req-");
  r.tool = tool;
  r.action = action;
  r.input = input.empty() ? "{}" : input;
  auto now = std::chrono::system_clock::now();
  r.createdAt = rfc3339(now);
  r.expiresAt = rfc3339(now + kToolRequestTTL);
  r.expires = Clock::now() + kToolRequestTTL;
  std::lock_guard lock(mu);
  journal(Json{{"e", "request"},
               {"id", r.id},
               {"tool", r.tool},
               {"action", r.action},
               {"input", r.input},
               {"created", r.createdAt},
               {"expires", r.expiresAt},
               {"exp", unixSeconds(now + kToolRequestTTL)}});
  toolOrder.push_back(r.id);
  std::string id = r.id;
  toolRequests[id] = std::move(r);
  return id;
}

// Counted per call name for the control interface. `envelope` chooses between the CLI error
// envelope and a bare {"error": …} body.
void Server::Impl::unauthorizedCall(const std::string& call, httplib::Response& res, bool envelope) {
  {
    std::lock_guard lock(mu);
    ++unauthorized[call];
  }
  if (envelope) return envelopeError(res, 401, "invalid or expired token");
  sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
}

// A no-op when there is no state file. dump(-1) keeps each event on one line. The replace handler
// substitutes invalid UTF-8 instead of throwing in the middle of a handler.
void Server::Impl::journal(const Json& event) {
  std::lock_guard lock(journalMu);
  if (!journalFile) return;
  std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Written through at once: a server killed right after answering still
  // finds the change when it starts again.
  std::fwrite(line.data(), 1, line.size(), journalFile);
  std::fflush(journalFile);
}

// The first message creates the record with default category and source. Resetting `encoded` makes
// the next read encode the conversation again. Responses already sent from the old buffer keep
// their own shared pointer.
void Server::Impl::addChatMessage(const std::string& id, const std::string& name, Json message) {
  auto& chat = chats[id];
  if (chat.id.empty()) chat = ChatRecord{id, name, "general", "cli", Json::array()};
  journal(Json{{"e", "chat"}, {"id", id}, {"name", chat.name}, {"message", message}});
  chat.encoded.reset();
  chat.messages.push_back(std::move(message));
}

// Replays the journal in order, so later lines override earlier ones. A missing file (ENOENT) is
// treated as an empty state, and the file is then opened for appending.
base::Status Server::Impl::restoreState() {
  const std::string& path = opts.stateFile;
  if (std::FILE* in = std::fopen(path.c_str(), "r")) {
    auto nowSys = std::chrono::system_clock::now();
    auto nowSteady = Clock::now();
    std::string line;
    int c = 0;
    auto apply = [&](const std::string& text) {
      // A line cut short by a kill is skipped; every line stands alone.
      Json e = Json::parse(text, nullptr, false);
      if (!e.is_object()) return;
      std::string kind = stringMember(e, "e");
      std::string id = stringMember(e, "id");
      auto exp = [&] { return fromUnixSeconds(e.value("exp", 0LL)); };
      if (kind == "access") {
        accessTokens[stringMember(e, "token")] = IssuedToken{"dev-tenant", "dev@example.com", exp()};
      } else if (kind == "refresh") {
        refreshTokens[stringMember(e, "token")] = IssuedToken{"dev-tenant", "dev@example.com", exp()};
      } else if (kind == "refresh-used") {
        refreshTokens.erase(stringMember(e, "token"));
      } else if (kind == "request") {
        ToolRequest r;
        r.id = id;
        r.tool = stringMember(e, "tool");
        r.action = stringMember(e, "action");
        r.input = stringMember(e, "input");
        r.createdAt = stringMember(e, "created");
        r.expiresAt = stringMember(e, "expires");
        // Converts the wall-clock expiry into steady-clock time: the time left is exp minus now.
        // For example, exp two minutes ahead gives now+2min; an exp in the past gives a time point
        // already passed.
        r.expires = nowSteady + std::chrono::duration_cast<Clock::duration>(exp() - nowSys);
        // A request journaled twice is listed only once in toolOrder.
        if (!toolRequests.count(id)) toolOrder.push_back(id);
        toolRequests[id] = std::move(r);
      } else if (auto it = toolRequests.find(id); it != toolRequests.end() && kind == "claimed") {
        it->second.state = ToolRequest::State::claimed;
      } else if (it != toolRequests.end() && kind == "post") {
        ++it->second.posts;
      } else if (it != toolRequests.end() && kind == "lost-reply") {
        ++it->second.lostReplies;
      } else if (it != toolRequests.end() && kind == "done") {
        it->second.state = ToolRequest::State::done;
        it->second.result = stringMember(e, "result");
        it->second.error = stringMember(e, "error");
      } else if (kind == "chat") {
        auto& chat = chats[id];
        if (chat.id.empty()) chat = ChatRecord{id, stringMember(e, "name"), "general", "cli", Json::array()};
        if (e.contains("message")) {
          chat.encoded.reset();
          chat.messages.push_back(e["message"]);
        }
      } else if (kind == "chat-set") {
        ChatRecord chat{id, stringMember(e, "name"), "general", "cli", Json::array()};
        if (e.contains("messages") && e["messages"].is_array()) chat.messages = e["messages"];
        chats[id] = std::move(chat);
      }
    };
    // Reads byte by byte so lines of any length are split only on '\n'.
    while ((c = std::fgetc(in)) != EOF) {
      if (c == '\n') {
        apply(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    // Applies a final line that has no newline, such as one cut short by a kill.
    if (!line.empty()) apply(line);
    std::fclose(in);
  } else if (errno != ENOENT) {
    return base::fail(base::Errc::io, fmt::format("cannot read state file \"{}\": {}", path, std::strerror(errno)));
  }
  // The file is created owner-only (0600) and not inherited by child processes. Append mode makes
  // every write land at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::FILE* out = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!out) {
    if (fd >= 0) ::close(fd);
    return base::fail(base::Errc::io, fmt::format("cannot write state file \"{}\": {}", path, std::strerror(errno)));
  }
  // A line cut short by a kill must not run into the next one.
  std::fputc('\n', out);
  std::fflush(out);
  // journalFile is published under journalMu, the lock that journal() reads it under.
  std::lock_guard lock(journalMu);
  journalFile = out;
  return {};
}

// Builds the conversation outside the lock. Even indices are user questions and odd ones assistant
// answers. For example, i = 3 gives "Answer 2: web-4 is at **23%** CPU." The response body is
// encoded ahead of time, so the first read of a long seeded conversation is not slowed by
// encoding. The whole conversation is journaled as one "chat-set" line.
void Server::Impl::seedChat(const std::string& id, int messages) {
  ChatRecord chat{id, "Seeded conversation", "general", "cli", Json::array()};
  for (int i = 0; i < messages; ++i) {
    bool user = i % 2 == 0;
    std::string text = user ? fmt::format("Question {}: how is web-{} doing?", i / 2 + 1, i % 7 + 1)
                            : fmt::format("Answer {}: web-{} is at **{}%** CPU.\n\n- load is steady\n- no alerts",
                                          i / 2 + 1, i % 7 + 1, 20 + i % 60);
    chat.messages.push_back(Json{{"id", fmt::format("msg-{}-{}", id, i)},
                                 {"role", user ? "user" : "assistant"},
                                 {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                                 {"created", "2024-01-01T00:00:00Z"}});
  }
  chat.encoded = std::make_shared<const std::string>(Json{{"data", {{"messages", chat.messages}}}}.dump());
  std::lock_guard lock(mu);
  journal(Json{{"e", "chat-set"}, {"id", id}, {"name", chat.name}, {"messages", chat.messages}});
  chats[id] = std::move(chat);
}

}  // namespace devserver
