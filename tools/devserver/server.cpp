#include "server.h"

#include "state.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

namespace devserver {

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Recorded requests kept for the control interface; the oldest go first.
constexpr std::size_t kMaxRecorded = 2000;
// Recorded bodies are cut here so a long test run stays small.
constexpr std::size_t kMaxRecordedBody = 256 * 1024;
// Lifetime of a queued tool request and of a sign-in code.
constexpr auto kToolRequestTTL = std::chrono::minutes(5);
constexpr auto kTunnelHangLimit = std::chrono::minutes(2);  // a hung tunnel call ends by itself
constexpr auto kAuthCodeTTL = std::chrono::minutes(5);
// Where the endpoint scenarios point: plain http on an address that a resolver
// reads as IPv4 (8.8.8.8), which the program must refuse without contacting it.
constexpr const char* kUntrustedEndpoint = "http://134744072:8080";
constexpr auto kRefreshTTL = std::chrono::hours(24 * 30);

void envelopeError(httplib::Response& res, int status, const std::string& message) {
  sendJSON(res, status, Json{{"status", "error"}, {"error", message}});
}

}  // namespace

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

namespace {

long long unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromUnixSeconds(long long s) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(s));
}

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

std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCase(k, name)) return v;
  }
  return {};
}

const std::vector<std::pair<std::string, std::string>>& scenarios() {
  static const std::vector<std::pair<std::string, std::string>> list = {
      {"default",
       "a helpful reply in a few Markdown chunks; a message that mentions \"tool\", \"approval\" or "
       "\"chart\" also gets a tool call (run through a connected tunnel), an approval request or a chart"},
      {"tool", "the default reply with a tool call"},
      {"approval", "the default reply with an approval request; waits for the decision"},
      {"approvals", "three approval requests at once; waits for every decision, then reports them"},
      {"chart", "the default reply with a \"chart.data\" artifact"},
      {"cut", "a working status and the first words of a reply, then the connection is cut mid-stream"},
      {"hang", "sends the stream headers, then nothing (keep-alive comments only) until the client leaves"},
      {"http-NNN", "answers every API call with status NNN and a short JSON body, e.g. http-401, http-500"},
      {"rpc-error", "a task snapshot, then a JSON-RPC error object"},
      {"json-error", "status 200 with a plain JSON-RPC error response (application/json) instead of a stream"},
      {"failed", "one message, then a final \"failed\" status; the body then ends"},
      {"canceled", "a working status, then a final \"canceled\" status"},
      {"no-final", "message chunks, then the end of the body without any status"},
      {"long", "a long stream of small message chunks without pauses (query \"chunks\", default 2000)"},
      {"slow", "the default reply with one second between chunks"},
      {"split", "the default reply written a few bytes at a time, splitting lines"},
      {"huge-line", "one 2 MiB data line"},
      {"auth-deny", "the sign-in page sends the browser back with error=access_denied"},
      {"exchange-403", "the code exchange answers 403 with a JSON body"},
      {"exchange-redirect", "the code exchange redirects to an untrusted host"},
      {"exchange-no-endpoint", "the code exchange answers without api_endpoint"},
      {"auth-bad-endpoint", "the sign-in page sends the browser back with an untrusted endpoint"},
      {"exchange-untrusted-endpoint", "the code exchange answers with an untrusted api_endpoint"},
  };
  return list;
}

std::string randomHex(int bytes) {
  std::vector<unsigned char> buf(static_cast<std::size_t>(bytes));
  if (RAND_bytes(buf.data(), bytes) != 1) std::abort();
  std::string out;
  for (unsigned char b : buf) out += fmt::format("{:02x}", b);
  return out;
}

std::string newID(const char* prefix) {
  std::string h = randomHex(16);
  return fmt::format("{}{}-{}-{}-{}-{}", prefix, h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string base64url(const unsigned char* data, std::size_t len) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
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

std::string sha256Base64url(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64url(digest, sizeof digest);
}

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
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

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

// Shuts down the connections this process accepted on 127.0.0.1:`port`. The
// HTTP library would otherwise let a kept connection wait out its keep-alive
// time before a stop completes.
void shutDownAccepted(int port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = 0;
    const std::string name = entry.path().filename().string();
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (err != std::errc() || end != name.data() + name.size()) continue;
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != port || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) continue;
    // The listening socket has no peer; a connection of this process's own
    // clients has another local port.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) continue;
    ::shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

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
  s->new_task_queue = [this] { return new CountingQueue(connections, kServerThreads); };
  return s;
}

std::string Server::Impl::url() const {
  return fmt::format("{}://127.0.0.1:{}", opts.tlsCert.empty() ? "http" : "https", port);
}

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

bool Server::Impl::tunnelFault(const std::string& call, httplib::Response& res) {
  std::string fault;
  {
    std::lock_guard lock(mu);
    auto it = tunnelFaults.find(call);
    if (it == tunnelFaults.end()) return false;
    fault = it->second;
  }
  if (auto code = scriptedStatus(fault)) {
    sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
    return true;
  }
  if (fault.starts_with("slow-")) {
    int ms = std::atoi(fault.c_str() + 5);
    waitFor([] { return false; }, std::chrono::milliseconds(ms), [] { return true; });
    return false;
  }
  if (fault == "drop") {
    // Announces a body and cuts the connection before any of it.
    res.set_content_provider(64, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return true;
  }
  if (fault == "hang") {
    // Blank space is allowed before a JSON value: send one now and then to
    // notice a client that left, and nothing else.
    auto until = Clock::now() + kTunnelHangLimit;
    res.set_chunked_content_provider("application/json", [this, until](std::size_t, httplib::DataSink& sink) {
      while (Clock::now() < until) {
        waitFor([] { return false; }, std::chrono::milliseconds(200), [] { return true; });
        if (stopping || !sink.write(" ", 1)) return false;
      }
      sink.done();
      return true;
    });
    return true;
  }
  return false;
}

std::string Server::Impl::scenarioFor(const httplib::Request& req) const {
  if (req.has_header("X-Devserver-Scenario")) return req.get_header_value("X-Devserver-Scenario");
  if (req.has_param("scenario")) return req.get_param_value("scenario");
  std::lock_guard lock(mu);
  return scenario;
}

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

void Server::Impl::unauthorizedCall(const std::string& call, httplib::Response& res, bool envelope) {
  {
    std::lock_guard lock(mu);
    ++unauthorized[call];
  }
  if (envelope) return envelopeError(res, 401, "invalid or expired token");
  sendJSON(res, 401, Json{{"error", "invalid or expired token"}});
}

void Server::Impl::journal(const Json& event) {
  std::lock_guard lock(journalMu);
  if (!journalFile) return;
  std::string line = event.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Written through at once: a server killed right after answering still
  // finds the change when it starts again.
  std::fwrite(line.data(), 1, line.size(), journalFile);
  std::fflush(journalFile);
}

void Server::Impl::addChatMessage(const std::string& id, const std::string& name, Json message) {
  auto& chat = chats[id];
  if (chat.id.empty()) chat = ChatRecord{id, name, "general", "cli", Json::array()};
  journal(Json{{"e", "chat"}, {"id", id}, {"name", chat.name}, {"message", message}});
  chat.encoded.clear();
  chat.messages.push_back(std::move(message));
}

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
        r.expires = nowSteady + std::chrono::duration_cast<Clock::duration>(exp() - nowSys);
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
          chat.encoded.clear();
          chat.messages.push_back(e["message"]);
        }
      } else if (kind == "chat-set") {
        ChatRecord chat{id, stringMember(e, "name"), "general", "cli", Json::array()};
        if (e.contains("messages") && e["messages"].is_array()) chat.messages = e["messages"];
        chats[id] = std::move(chat);
      }
    };
    while ((c = std::fgetc(in)) != EOF) {
      if (c == '\n') {
        apply(line);
        line.clear();
      } else {
        line += static_cast<char>(c);
      }
    }
    if (!line.empty()) apply(line);
    std::fclose(in);
  } else if (errno != ENOENT) {
    return base::fail(base::Errc::io, fmt::format("cannot read state file \"{}\": {}", path, std::strerror(errno)));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::FILE* out = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
  if (!out) {
    if (fd >= 0) ::close(fd);
    return base::fail(base::Errc::io, fmt::format("cannot write state file \"{}\": {}", path, std::strerror(errno)));
  }
  // A line cut short by a kill must not run into the next one.
  std::fputc('\n', out);
  std::fflush(out);
  std::lock_guard lock(journalMu);
  journalFile = out;
  return {};
}

void Server::Impl::registerRoutes() {
  // Every API call (not the control interface) is recorded, and an
  // "http-NNN" scenario answers it before anything else.
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.starts_with("/_dev/")) return httplib::Server::HandlerResponse::Unhandled;
    if (req.path.starts_with("/a/")) return httplib::Server::HandlerResponse::Unhandled;
    if (auto code = scriptedStatus(scenarioFor(req))) {
      record(req);
      sendJSON(res, *code, Json{{"status", "error"}, {"error", fmt::format("scripted status {}", *code)}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_logger([](const httplib::Request&, const httplib::Response&) {});

  // --- CLI service: tunnel ---
  http.Post(std::string(kCLIBase) + "/tunnel/poll", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (tunnelFault("poll", res)) return;
    if (!authorized(req)) return unauthorizedCall("poll", res, true);
    auto body = parseBody(req);
    if (!body) return envelopeError(res, 400, body.error().message);
    std::string hash = stringMember(*body, "tools_hash");
    std::lock_guard lock(mu);
    tunnelSeen = true;
    lastPoll = Clock::now();
    Json data = Json::object();
    Json pending = nullptr;
    for (const auto& id : toolOrder) {
      auto& r = toolRequests[id];
      if (r.state != ToolRequest::State::pending || r.expires <= Clock::now()) continue;
      pending = Json{{"id", r.id},
                     {"tool", r.tool},
                     {"action", r.action},
                     {"input", Json::parse(r.input, nullptr, false)},
                     {"created_at", r.createdAt},
                     {"expires_at", r.expiresAt}};
      break;
    }
    data["request"] = pending;
    data["send_tools"] = registeredHash.empty() || hash != registeredHash;
    sendJSON(res, 200, Json{{"status", "success"}, {"data", data}});
  });

  http.Post(std::string(kCLIBase) + "/tunnel/tools", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (tunnelFault("tools", res)) return;
    if (!authorized(req)) return unauthorizedCall("tools", res, true);
    auto body = parseBody(req);
    if (!body) return envelopeError(res, 400, body.error().message);
    auto tools = body->find("tools");
    std::string hash = stringMember(*body, "tools_hash");
    if (tools == body->end() || !tools->is_array() || hash.empty()) {
      return envelopeError(res, 400, "expected tools (array) and tools_hash");
    }
    std::lock_guard lock(mu);
    registeredTools = *tools;
    registeredHash = hash;
    sendJSON(res, 200, Json{{"status", "success"}});
  });

  http.Post(R"(/api/cli/v1/tunnel/requests/([^/]+)/claim)",
            [this](const httplib::Request& req, httplib::Response& res) {
              record(req);
              if (tunnelFault("claim", res)) return;
              if (!authorized(req)) return unauthorizedCall("claim", res, true);
              std::lock_guard lock(mu);
              auto it = toolRequests.find(req.matches[1]);
              if (it == toolRequests.end() || it->second.expires <= Clock::now()) {
                return envelopeError(res, 404, "request not found or expired");
              }
              if (it->second.state != ToolRequest::State::pending)
                return envelopeError(res, 409, "request already claimed");
              it->second.state = ToolRequest::State::claimed;
              journal(Json{{"e", "claimed"}, {"id", it->second.id}});
              sendJSON(res, 200, Json{{"status", "success"}});
            });

  http.Post(
      R"(/api/cli/v1/tunnel/requests/([^/]+)/result)", [this](const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (tunnelFault("result", res)) return;
        if (!authorized(req)) return unauthorizedCall("result", res, true);
        auto body = parseBody(req);
        if (!body || !body->is_object()) return envelopeError(res, 400, "expected a JSON object");
        std::lock_guard lock(mu);
        auto it = toolRequests.find(req.matches[1]);
        if (it == toolRequests.end()) return envelopeError(res, 404, "request not found or expired");
        ++it->second.posts;
        journal(Json{{"e", "post"}, {"id", it->second.id}});
        if (it->second.state == ToolRequest::State::done) return envelopeError(res, 409, "result already posted");
        it->second.state = ToolRequest::State::done;
        if (auto e = body->find("error"); e != body->end() && e->is_string()) {
          it->second.error = e->get<std::string>();
        } else if (auto r = body->find("result"); r != body->end()) {
          it->second.result = r->dump();
        }
        journal(Json{{"e", "done"}, {"id", it->second.id}, {"result", it->second.result}, {"error", it->second.error}});
        cv.notify_all();
        if (auto f = tunnelFaults.find("result"); f != tunnelFaults.end() && f->second == "drop-after") {
          // Taken, but the connection is cut before the answer.
          ++it->second.lostReplies;
          journal(Json{{"e", "lost-reply"}, {"id", it->second.id}});
          res.set_content_provider(64, "application/json",
                                   [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
          return;
        }
        sendJSON(res, 200, Json{{"status", "success"}});
      });

  // --- CLI service: tokens ---
  http.Post(std::string(kCLIBase) + "/auth/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (tunnelFault("refresh", res)) return;
    auto body = parseBody(req);
    if (!body) return envelopeError(res, 400, body.error().message);
    std::string refresh = stringMember(*body, "refresh_token");
    {
      std::lock_guard lock(mu);
      auto it = refreshTokens.find(refresh);
      if (it == refreshTokens.end() || it->second.expires <= std::chrono::system_clock::now()) {
        ++refreshesRefused;
        return envelopeError(res, 401, "invalid or expired refresh token");
      }
      refreshTokens.erase(it);  // refresh tokens are single-use
      ++refreshesGranted;
      journal(Json{{"e", "refresh-used"}, {"token", refresh}});
    }
    sendJSON(res, 200, Json{{"status", "success"}, {"data", issueTokens()}});
  });

  http.Post(std::string(kCLIBase) + "/auth/exchange", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string sc = scenarioFor(req);
    if (sc == "exchange-403") return sendJSON(res, 403, Json{{"error", "access denied for this <tenant> & \"user\""}});
    if (sc == "exchange-redirect") {
      res.set_redirect("http://untrusted.example.invalid/api/cli/v1/auth/exchange", 307);
      return;
    }
    auto body = parseBody(req);
    if (!body) return envelopeError(res, 400, body.error().message);
    std::string code = stringMember(*body, "code");
    std::string verifier = stringMember(*body, "code_verifier");
    {
      std::lock_guard lock(mu);
      auto it = codes.find(code);
      if (it == codes.end() || it->second.used || it->second.expires <= Clock::now()) {
        return envelopeError(res, 400, "invalid or expired code");
      }
      if (sha256Base64url(verifier) != it->second.challenge) {
        return envelopeError(res, 400, "code_verifier does not match the code challenge");
      }
      it->second.used = true;
    }
    Json data = issueTokens();
    Json out = Json{{"token", data["token"]},
                    {"tenant", data["tenant"]},
                    {"email", data["email"]},
                    {"expires_at", data["expires_at"]},
                    {"api_endpoint", sc == "exchange-no-endpoint"          ? std::string()
                                     : sc == "exchange-untrusted-endpoint" ? std::string(kUntrustedEndpoint)
                                                                           : url()},
                    {"refresh_token", data["refresh_token"]},
                    {"refresh_expires_at", data["refresh_expires_at"]}};
    sendJSON(res, 200, Json{{"status", "success"}, {"data", out}});
  });

  // --- Sign-in page: sends the browser straight back to the loopback callback ---
  http.Get("/a/tesmiro-assistant-app/cli/auth", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::string portText = req.get_param_value("callback_port");
    int callbackPort = portText.empty() ? -1 : 0;
    for (char c : portText) {
      bool digit = std::isdigit(static_cast<unsigned char>(c)) != 0;
      callbackPort = digit && callbackPort >= 0 && callbackPort < 100000 ? callbackPort * 10 + (c - '0') : -1;
    }
    std::string state = req.get_param_value("state");
    std::string challenge = req.get_param_value("code_challenge");
    if (callbackPort <= 0 || callbackPort > 65535 || state.empty() || challenge.empty() ||
        req.get_param_value("code_challenge_method") != "S256") {
      res.status = 400;
      res.set_content(
          "<!doctype html><title>Bad sign-in request</title><p>Missing or invalid callback_port, state "
          "or code_challenge (method S256).</p>",
          "text/html; charset=utf-8");
      return;
    }
    std::string device = req.get_param_value("device_name");
    // Only ever back to this machine's loopback address.
    std::string target = fmt::format("http://127.0.0.1:{}/callback?state={}", callbackPort, queryEscape(state));
    if (scenarioFor(req) == "auth-deny") {
      target += "&error=access_denied";
    } else {
      std::string code = randomHex(16);
      {
        std::lock_guard lock(mu);
        codes[code] = AuthCode{challenge, device, req.get_param_value("scopes"), Clock::now() + kAuthCodeTTL};
      }
      target += "&code=" + code + "&endpoint=" +
                queryEscape(scenarioFor(req) == "auth-bad-endpoint" ? std::string(kUntrustedEndpoint) : url());
    }
    target += "&device=" + queryEscape(device);
    res.set_redirect(target, 302);
  });

  http.Get("/a/tesmiro-assistant-app", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        "<!doctype html><title>Tesmiro Assistant (devserver)</title><h1>Tesmiro Assistant</h1>"
        "<p>This is the local development server.</p>",
        "text/html; charset=utf-8");
  });

  // --- Control interface for tests and demos ---
  http.Get("/_dev/health",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("ok\n", "text/plain"); });
  http.Get("/_dev/connections", [this](const httplib::Request&, httplib::Response& res) {
    sendJSON(res, 200, Json{{"connections", connections.load()}, {"tls_handshakes", handshakes.load()}});
  });

  http.Get("/_dev/scenario", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    sendJSON(res, 200, Json{{"name", scenario}});
  });
  http.Post("/_dev/scenario", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.get_param_value("name");
    if (name.empty()) {
      auto body = parseBody(req);
      if (body) name = stringMember(*body, "name");
    }
    if (name.empty()) return sendJSON(res, 400, Json{{"error", "give the scenario as ?name= or {\"name\":...}"}});
    std::lock_guard lock(mu);
    scenario = name;
    sendJSON(res, 200, Json{{"name", scenario}});
  });

  http.Get("/_dev/requests", [this](const httplib::Request& req, httplib::Response& res) {
    std::string prefix = req.get_param_value("path");
    Json out = Json::array();
    std::lock_guard lock(mu);
    for (const auto& r : recorded) {
      if (!prefix.empty() && !r.path.starts_with(prefix)) continue;
      Json headers = Json::object();
      for (const auto& [k, v] : r.headers) headers[k] = v;
      out.push_back(
          Json{{"method", r.method}, {"target", r.target}, {"path", r.path}, {"headers", headers}, {"body", r.body}});
    }
    res.set_content(out.dump(2, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  http.Delete("/_dev/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    recorded.clear();
    res.status = 204;
  });

  http.Post("/_dev/tool-requests", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = parseBody(req);
    if (!body || !body->is_object())
      return sendJSON(res, 400, Json{{"error", "expected {\"tool\",\"action\",\"input\"}"}});
    std::string tool = stringMember(*body, "tool");
    std::string action = stringMember(*body, "action");
    if (tool.empty() || action.empty()) return sendJSON(res, 400, Json{{"error", "tool and action are required"}});
    auto input = body->find("input");
    std::string id = addToolRequest(tool, action, input != body->end() ? input->dump() : "{}");
    sendJSON(res, 201, Json{{"id", id}});
  });
  http.Get("/_dev/tool-requests", [this](const httplib::Request& req, httplib::Response& res) {
    // ?id=ID: only that request; ?brief=1: without the posted results.
    const std::string only = req.get_param_value("id");
    const bool brief = req.has_param("brief");
    Json out = Json::array();
    std::lock_guard lock(mu);
    for (const auto& id : toolOrder) {
      if (!only.empty() && id != only) continue;
      const auto& r = toolRequests.at(id);
      const char* state = r.state == ToolRequest::State::pending   ? "pending"
                          : r.state == ToolRequest::State::claimed ? "claimed"
                                                                   : "done";
      Json item{{"id", r.id},     {"tool", r.tool},   {"action", r.action},
                {"state", state}, {"posts", r.posts}, {"lost_replies", r.lostReplies}};
      if (!brief && !r.result.empty()) item["result"] = Json::parse(r.result, nullptr, false);
      if (!brief && !r.error.empty()) item["error"] = r.error;
      out.push_back(item);
    }
    sendJSON(res, 200, out);
  });
  http.Post("/_dev/chats", [this](const httplib::Request& req, httplib::Response& res) {
    std::string id = req.get_param_value("id");
    int count = std::atoi(req.get_param_value("messages").c_str());
    if (id.empty() || count < 0 || count > 100000)
      return sendJSON(res, 400, Json{{"error", "give ?id=ID&messages=N (0 to 100000)"}});
    seedChat(id, count);
    sendJSON(res, 201, Json{{"id", id}, {"messages", count}});
  });
  http.Post("/_dev/tunnel-fault", [this](const httplib::Request& req, httplib::Response& res) {
    std::string call = req.get_param_value("call");
    std::string fault = req.get_param_value("fault");
    static const std::set<std::string> kCalls = {"poll", "tools", "claim", "result", "refresh"};
    if (!kCalls.count(call))
      return sendJSON(res, 400, Json{{"error", "call must be poll, tools, claim, result or refresh"}});
    std::lock_guard lock(mu);
    if (fault.empty()) {
      tunnelFaults.erase(call);
    } else {
      tunnelFaults[call] = fault;
    }
    sendJSON(res, 200, Json{{"call", call}, {"fault", fault}});
  });
  http.Post("/_dev/a2a-fault", [this](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.get_param_value("scenario");
    int count = req.has_param("count") ? std::atoi(req.get_param_value("count").c_str()) : 1;
    if (count < 0 || count > 1000000) return sendJSON(res, 400, Json{{"error", "count must be 0 to 1000000"}});
    std::lock_guard lock(mu);
    a2aFault = name;
    a2aFaultCount = name.empty() ? 0 : count;
    sendJSON(res, 200, Json{{"scenario", a2aFault}, {"count", a2aFaultCount}});
  });
  http.Get("/_dev/stats", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Json out{{"unauthorized", unauthorized},
             {"refreshes", refreshesGranted},
             {"refreshes_refused", refreshesRefused},
             {"a2a_faults_taken", a2aFaultsTaken}};
    if (req.has_param("refresh_token")) {
      auto it = refreshTokens.find(req.get_param_value("refresh_token"));
      out["refresh_token_valid"] = it != refreshTokens.end() && it->second.expires > std::chrono::system_clock::now();
    }
    if (req.has_param("access_token")) {
      auto it = accessTokens.find(req.get_param_value("access_token"));
      out["access_token_valid"] = it != accessTokens.end() && it->second.expires > std::chrono::system_clock::now();
    }
    sendJSON(res, 200, out);
  });
  http.Get("/_dev/chats", [this](const httplib::Request& req, httplib::Response& res) {
    // With ?contains=TEXT: only the messages whose text has TEXT, each with
    // the message after it.
    std::string contains = req.get_param_value("contains");
    Json out = Json::array();
    std::lock_guard lock(mu);
    for (const auto& [id, c] : chats) {
      if (contains.empty()) {
        out.push_back(Json{{"id", id}, {"name", c.name}, {"messages", c.messages}});
        continue;
      }
      Json picked = Json::array();
      for (std::size_t i = 0; i < c.messages.size(); ++i) {
        if (c.messages[i].dump().find(contains) == std::string::npos) continue;
        picked.push_back(c.messages[i]);
        if (i + 1 < c.messages.size()) picked.push_back(c.messages[i + 1]);
      }
      if (!picked.empty()) out.push_back(Json{{"id", id}, {"name", c.name}, {"messages", picked}});
    }
    res.set_content(out.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
  });
  http.Delete("/_dev/tools", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    registeredHash.clear();
    registeredTools = Json::array();
    res.status = 204;
  });
  http.Post("/_dev/approval-fault", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.has_param("release")) {
      ++approvalReleases;
      cv.notify_all();
    } else {
      const int status = std::atoi(req.get_param_value("status").c_str());
      if (status != 0 && (status < 400 || status > 599))
        return sendJSON(res, 400, Json{{"error", "status must be 400 to 599, or 0 to clear"}});
      approvalFaultStatus = status;
    }
    sendJSON(res, 200, Json{{"status", approvalFaultStatus}});
  });
  http.Get("/_dev/tools", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    sendJSON(res, 200, Json{{"tools_hash", registeredHash}, {"tools", registeredTools}});
  });

  http.Post("/_dev/shutdown", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    stopping = true;
    cv.notify_all();
  });

  registerA2A();
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

base::Status Server::start() {
  Impl& s = *impl_;
  if (!s.http.is_valid()) {
    return base::fail(base::Errc::invalidInput, s.tlsError.empty() ? "cannot set up TLS" : s.tlsError);
  }
  if (!s.opts.stateFile.empty()) {
    if (auto st = s.restoreState(); !st) return st;
  }
  s.registerRoutes();
  s.http.set_keep_alive_timeout(s.opts.keepAliveSeconds);
  // As production servers do, a kept connection serves many requests.
  s.http.set_keep_alive_max_count(1000);
  s.http.set_read_timeout(10);
  // Small replies go out at once instead of waiting for the client's
  // delayed acknowledgement of the previous segment.
  s.http.set_tcp_nodelay(true);
  if (s.opts.port == 0) {
    s.port = s.http.bind_to_any_port("127.0.0.1");
    if (s.port <= 0) return base::fail(base::Errc::unavailable, "cannot listen on 127.0.0.1");
  } else {
    if (!s.http.bind_to_port("127.0.0.1", s.opts.port)) {
      return base::fail(base::Errc::unavailable, fmt::format("cannot listen on 127.0.0.1:{}", s.opts.port));
    }
    s.port = s.opts.port;
  }
  s.thread = std::thread([&s] { s.http.listen_after_bind(); });
  // The HTTP server ignores stop() until its accept loop runs, so a stop right
  // after start would hang: wait (bounded) until it is listening.
  for (int i = 0; i < 2500 && !s.http.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return {};
}

void Server::stop() {
  Impl& s = *impl_;
  s.stopping = true;
  s.cv.notify_all();
  s.http.stop();
  if (s.thread.joinable()) {
    shutDownAccepted(s.port);
    s.thread.join();
  }
  std::lock_guard lock(s.journalMu);
  if (s.journalFile) std::fclose(s.journalFile);
  s.journalFile = nullptr;
}

bool Server::stopRequested() const { return impl_->stopping; }
int Server::port() const { return impl_->port; }
int Server::connections() const { return impl_->connections; }
int Server::handshakes() const { return impl_->handshakes; }
std::string Server::url() const { return impl_->url(); }

void Server::setScenario(const std::string& name) {
  std::lock_guard lock(impl_->mu);
  impl_->scenario = name;
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->recorded.begin(), impl_->recorded.end()};
}

void Server::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->recorded.clear();
}

void Server::seedChat(const std::string& id, int messages) { impl_->seedChat(id, messages); }

std::string Server::addToolRequest(const std::string& tool, const std::string& action, const std::string& inputJSON) {
  return impl_->addToolRequest(tool, action, inputJSON);
}

void Server::setA2AFault(const std::string& name, int count) {
  std::lock_guard lock(impl_->mu);
  impl_->a2aFault = name;
  impl_->a2aFaultCount = name.empty() ? 0 : count;
}

void Server::setApprovalFault(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->approvalFaultStatus = status;
}

void Server::releaseApprovals() {
  std::lock_guard lock(impl_->mu);
  ++impl_->approvalReleases;
  impl_->cv.notify_all();
}

void Server::setTunnelFault(const std::string& call, const std::string& fault) {
  std::lock_guard lock(impl_->mu);
  if (fault.empty()) {
    impl_->tunnelFaults.erase(call);
  } else {
    impl_->tunnelFaults[call] = fault;
  }
}

namespace {

Server::ToolOutcome outcomeOf(const ToolRequest& r) {
  const char* state = r.state == ToolRequest::State::pending   ? "pending"
                      : r.state == ToolRequest::State::claimed ? "claimed"
                                                               : "done";
  return Server::ToolOutcome{state, r.result, r.error, r.posts};
}

}  // namespace

std::optional<Server::ToolOutcome> Server::toolOutcome(const std::string& id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->toolRequests.find(id);
  if (it == impl_->toolRequests.end()) return std::nullopt;
  return outcomeOf(it->second);
}

std::optional<Server::ToolOutcome> Server::waitForToolOutcome(const std::string& id,
                                                              std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  bool done = s.waitFor(
      [&] {
        auto it = s.toolRequests.find(id);
        return it != s.toolRequests.end() && it->second.state == ToolRequest::State::done;
      },
      timeout, [] { return true; });
  if (!done) return std::nullopt;
  return toolOutcome(id);
}

bool Server::waitForRequests(const std::string& part, std::size_t n, std::chrono::milliseconds timeout) {
  Impl& s = *impl_;
  return s.waitFor(
      [&] {
        std::size_t c = 0;
        for (const auto& r : s.recorded) c += r.path.find(part) != std::string::npos ? 1 : 0;
        return c >= n;
      },
      timeout, [] { return true; });
}

}  // namespace devserver
