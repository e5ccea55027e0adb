/*
 * Builds and sends the A2A "message/stream" request to the hosted assistant and turns the reply
 * into a StreamResult. A Client fixes its URLs at construction and hands out a bearer token that
 * freshToken may replace through the optional refresher, under mu_. Each chat appends a
 * time-context block to the message, then calls streamChatWithApproval. That function builds the
 * POST through createMessageStreamHTTPRequest and its JSON-RPC body from
 * createMessageStreamRequest, opens it on the shared apiHttpClient within the earlier of the
 * caller's deadline and the timeout, and hands a 200 reply to processA2AAnswer. The time helpers
 * resolve the local zone from TZ before formatting.
 */
#include "assistant/client.h"

#include "assistant/stream.h"
#include "base/crypto.h"
#include "net/http.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace assistant {

namespace {

std::string trimTrailingSlash(std::string url) {
  if (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

bool isReadableFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular zone file counts; a directory, a missing
  // path or a stat error all give false.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where named zones are looked up, in order.
constexpr const char* kZoneDirs[] = {"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/", "/usr/lib/locale/TZ/"};

// name goes into the <timezone> element; found decides whether the local time comes from
// localtime_r or is a copy of UTC.
struct LocalZone {
  std::string name;
  bool found = true;  // false: no zone could be loaded, local time is UTC
};

// Unset TZ means the system default if /etc/localtime is a regular file, else UTC. A leading ':'
// is dropped, so ":Asia/Kolkata" is looked up as "Asia/Kolkata". An absolute path must itself be a
// regular file. A relative name is tried under each kZoneDirs entry in order, and the first hit
// wins.
LocalZone localZone() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) {
    if (isReadableFile("/etc/localtime")) return {"Local"};
    return {"UTC", false};
  }
  std::string tz = env;
  if (!tz.empty() && tz.front() == ':') tz.erase(0, 1);
  // TZ set to "" or ":" keeps found true, so localtime_r still runs; the test case with TZ ""
  // expects the local time to print with "Z".
  if (tz.empty()) return {"UTC"};
  if (tz.front() == '/') {
    if (!isReadableFile(tz)) return {"UTC", false};
    return {tz == "/etc/localtime" ? "Local" : tz};
  }
  // Any ".." is refused before a path is built, so "../../etc/passwd" never reaches stat under the
  // zone directories and falls back to UTC.
  if (tz.find("..") != std::string::npos) return {"UTC", false};
  for (const char* dir : kZoneDirs) {
    if (isReadableFile(std::string(dir) + tz)) return {tz};
  }
  return {"UTC", false};
}

// tm holds years since 1900 and months from 0, hence the +1900 and +1. An offset of 19800 s gives
// "+05:30" (19800/3600 = 5, 1800/60 = 30); -18000 gives "-05:00". Leftover seconds of an offset
// are dropped.
std::string rfc3339(const std::tm& tm, long offsetSeconds) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (offsetSeconds == 0) return out + "Z";
  char sign = offsetSeconds < 0 ? '-' : '+';
  long abs = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return out + fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

}  // namespace

Client::Client(std::string tesmiroURL, std::string token, std::string cliEndpoint, TokenRefresher refresher)
    : tesmiroURL_(trimTrailingSlash(std::move(tesmiroURL))),
      refresher_(std::move(refresher)),
      token_(std::move(token)),
      logger_(std::make_shared<NopLogger>()) {
  if (!cliEndpoint.empty()) {
    baseURL_ = trimTrailingSlash(std::move(cliEndpoint)) + std::string(kCLIAPIPath);
  } else {
    baseURL_ = tesmiroURL_ + std::string(kPluginAPIPath);
  }
}

void Client::setLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(mu_);
  // A null logger is replaced, so logger() never returns null.
  logger_ = logger ? std::move(logger) : std::make_shared<NopLogger>();
}

// Hands back a copy of the shared pointer, so the logger stays alive for the caller even if
// setLogger swaps it meanwhile.
std::shared_ptr<Logger> Client::logger() const {
  std::lock_guard lock(mu_);
  return logger_;
}

// Runs the refresher on every call; nothing is cached. Four threads calling 200 times each make
// 800 refresher calls.
std::string Client::freshToken() {
  if (refresher_) {
    // Outside the lock: a refresh may take a network round trip.
    auto fresh = refresher_();
    if (fresh && !fresh->empty()) {
      std::lock_guard lock(mu_);
      // Concurrent refreshes can interleave, and the token stored last wins; each caller returns
      // token_ as it stands while it holds the lock.
      token_ = *fresh;
      return token_;
    }
  }
  std::lock_guard lock(mu_);
  return token_;
}

StreamResult Client::chat(std::string_view message, const StreamOptions& options, std::stop_token stop,
                          base::Deadline deadline) {
  return chatWithApproval(message, options, nullptr, stop, deadline);
}

StreamResult Client::chatWithApproval(std::string_view message, const StreamOptions& options, ApprovalHandler* handler,
                                      std::stop_token stop, base::Deadline deadline) {
  // The logger is taken once, so the whole exchange logs to one logger even if setLogger runs
  // during it.
  auto log = logger();
  log->info(fmt::format("Sending message (timeout: {}s)...", options.timeout));
  // The time block follows a newline after the message and travels inside the same JSON text part.
  std::string text = std::string(message) + "\n" + formatTimeContext();
  std::string token = freshToken();
  // baseURL_ is read without the lock because nothing assigns it after construction.
  return streamChatWithApproval(stop, deadline, baseURL_, token, kAgentID, text, options.timeout, options.contextID,
                                options.onEvent, log.get(), handler);
}

base::Result<Chat> Client::getChat(const std::string& id, std::stop_token stop, base::Deadline deadline) {
  return fetchChat(baseURL_, freshToken(), id, stop, deadline);
}

base::Status Client::validateContext(const std::string& id, std::stop_token stop, base::Deadline deadline) {
  auto chat = getChat(id, stop, deadline);
  // Only success matters; the fetched Chat is discarded.
  if (!chat) return base::wrapped(chat.error(), "failed to validate context");
  return {};
}

std::string timeZoneName() { return localZone().name; }

// Example: 1705320000 with TZ America/New_York gives tm_gmtoff -18000, so the local time is
// "2024-01-15T07:00:00-05:00". With no zone found, the local time is a copy of UTC with offset 0
// and prints with "Z".
std::string formatTimeContextAt(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  LocalZone zone = localZone();
  std::tm local{};
  long offset = 0;
  if (zone.found) {
    localtime_r(&t, &local);
    offset = local.tm_gmtoff;
  } else {
    local = utc;
  }
  return fmt::format(
      "<context><time_iso_utc>{}</time_iso_utc><time_iso_local>{}</time_iso_local><timezone>{}</timezone></context>",
      rfc3339(utc, 0), rfc3339(local, offset), zone.name);
}

std::string formatTimeContext() { return formatTimeContextAt(std::chrono::system_clock::now()); }

std::string newUUID() {
  unsigned char b[16];
  // Without random bytes no unique ids can be made, so the process stops instead of sending
  // predictable ids.
  if (auto st = base::cryptoRandomBytes(b, sizeof b); !st) {
    std::fprintf(stderr, "fatal: the system's random source failed: %s\n", st.error().message.c_str());
    std::abort();
  }
  // Overwrites the top four bits of byte 6 with the version and the top two bits of byte 8 with
  // the variant; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0],
      b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// ordered_json keeps insertion order, so keys are written exactly in the order set below; the
// message id is drawn before the request id.
base::Result<std::string> createMessageStreamRequest(std::string_view text, std::string_view contextID) {
  using Json = nlohmann::ordered_json;
  std::string messageID = newUUID();
  Json part;
  part["kind"] = "text";
  // An empty text leaves the part with only "kind".
  if (!text.empty()) part["text"] = std::string(text);
  Json message;
  message["kind"] = "message";
  message["role"] = "user";
  message["parts"] = Json::array({part});
  message["messageId"] = messageID;
  // Peers read the conversation from the message; older ones from the params.
  if (!contextID.empty()) message["contextId"] = std::string(contextID);
  Json params;
  params["message"] = std::move(message);
  if (!contextID.empty()) params["contextId"] = std::string(contextID);
  std::string requestID = newUUID();
  Json request;
  request["jsonrpc"] = "2.0";
  request["id"] = requestID;
  request["method"] = "message/stream";
  request["params"] = std::move(params);
  try {
    // Dumps compactly, without spaces after separators. The replace handler substitutes U+FFFD for
    // invalid UTF-8 instead of throwing, so the catch only sees other json errors.
    return request.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return base::fail(base::Errc::internal, fmt::format("failed to marshal params: {}", e.what()));
  }
}

base::Result<net::Request> createMessageStreamHTTPRequest(std::string_view baseURL, std::string_view agentID,
                                                          const std::string& token, std::string_view text,
                                                          std::string_view contextID, AppSource source) {
  auto body = createMessageStreamRequest(text, contextID);
  if (!body) return std::unexpected(body.error());
  std::string url(baseURL);
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += "/a2a/agents/";
  url += agentID;
  net::Request req{.method = "POST", .url = std::move(url), .headers = {}, .body = std::move(*body)};
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  req.headers.set("Authorization", "Bearer " + token);
  // Only AppSource::named adds the header; streamChatWithApproval always passes named.
  if (source == AppSource::named) req.headers.set("X-App-Source", "cli");
  return req;
}

const net::HttpClient& apiHttpClient() {
  // Never destroyed: exchanges on other threads may still be ending while
  // static objects are torn down at exit.
  static const net::HttpClient* const client = new net::HttpClient();
  return *client;
}

StreamResult streamChatWithApproval(std::stop_token stop, base::Deadline deadline, const std::string& baseURL,
                                    const std::string& token, std::string_view agentID, std::string_view text,
                                    int timeoutSeconds, const std::string& contextID, const EventCallback& onEvent,
                                    Logger* logger, ApprovalHandler* handler) {
  NopLogger nop;
  Logger& log = logger != nullptr ? *logger : nop;
  const int timeout = timeoutSeconds > 0 ? timeoutSeconds : kDefaultTimeoutSeconds;
  // Example: a caller deadline 20 s away and a timeout of 1 s give a bound 1 s away, and that
  // bound governs both opening and reading.
  const base::Deadline bound = base::Deadline::earliest(deadline, base::Deadline::after(std::chrono::seconds(timeout)));
  StreamResult failed;
  failed.failed = true;
  auto req = createMessageStreamHTTPRequest(baseURL, agentID, token, text, contextID, AppSource::named);
  if (!req) {
    log.warning(fmt::format("Failed to create request: {}", req.error().message));
    failed.errorMessage = req.error().message;
    return failed;
  }
  log.debug(fmt::format("Sending A2A request to {}", req->url));
  auto stream = apiHttpClient().open(*req, stop, bound);
  if (!stream) {
    const base::Error& err = stream.error();
    // A request the client rejects is reported as a plain failure, never as a timeout.
    if (err.code == base::Errc::invalidInput) {
      log.warning(fmt::format("Failed to create HTTP request: {}", err.message));
      failed.errorMessage = err.message;
      return failed;
    }
    // The error code is not the only signal: an expired bound also counts as a timeout, and then
    // the result carries timedOut with no error message.
    if (err.code == base::Errc::timedOut || bound.expired()) {
      log.warning(fmt::format("Timeout after {}s", timeout));
      StreamResult timedOut;
      timedOut.timedOut = true;
      return timedOut;
    }
    log.warning(fmt::format("Request failed: {}", err.message));
    failed.errorMessage = err.message;
    return failed;
  }
  net::ResponseStream& resp = **stream;
  // Any status but 200 is a failure whose message is "HTTP <status>: <body>", e.g. "HTTP 401:
  // {...}"; if the body cannot be read, it is left empty.
  if (resp.status() != 200) {
    auto errorBody = resp.readAll();
    std::string message = fmt::format("HTTP {}: {}", resp.status(), errorBody ? *errorBody : std::string());
    log.warning(message);
    failed.errorMessage = std::move(message);
    return failed;
  }
  // A missing Content-Type is passed as "", which the exchange tests expect to be read as an event
  // stream.
  return processA2AAnswer(resp, resp.headers().get("Content-Type").value_or(""), stop, bound, timeout, log, baseURL,
                          token, handler, onEvent);
}

}  // namespace assistant
