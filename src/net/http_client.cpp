#include "net/http.h"

#include "base/quote.h"
#include "net/curl_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>

namespace net {

using base::Errc;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Header names and values lose the blanks HTTP allows around them.
std::string_view trimHttpBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// While reading a stream, curl is paused once this much unread body is held,
// so a reader that falls behind keeps memory bounded (one line at most plus
// this much, plus one curl buffer).
constexpr std::size_t kPauseAt = 256 * 1024;

// Longest single wait in the poll loop; a stop request wakes it earlier.
constexpr std::chrono::milliseconds kMaxWait{1000};

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

std::optional<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = detail::curl().url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (detail::curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    UrlParts parts;
    char* part = nullptr;
    if (detail::curl().url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      parts.scheme = part;
      detail::curl().free(part);
    }
    if (detail::curl().url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      parts.host = part;
      detail::curl().free(part);
    }
    if (detail::curl().url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      parts.port = part;
      detail::curl().free(part);
    }
    out = parts;
  }
  detail::curl().url_cleanup(u);
  return out;
}

// Resolves a Location header against the URL that sent it.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& location) {
  CURLU* u = detail::curl().url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (detail::curl().url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      detail::curl().url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* full = nullptr;
    if (detail::curl().url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
      out = full;
      detail::curl().free(full);
    }
  }
  detail::curl().url_cleanup(u);
  return out;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

void Headers::set(std::string name, std::string value) {
  std::erase_if(fields, [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
  fields.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { fields.emplace_back(std::move(name), std::move(value)); }

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& f : fields) {
    if (equalsIgnoreCase(f.first, name)) return f.second;
  }
  return std::nullopt;
}

struct HttpClient::Connections {
  std::mutex mu;
  // Multi handles of finished exchanges with the connections they keep;
  // guarded by mu. The most recently used is last and taken first.
  std::vector<CURLM*> idle;
  // DNS answers and TLS sessions of every exchange; made with the first one,
  // under mu. Null when curl could not make it: nothing is shared then.
  CURLSH* share = nullptr;
  bool shareTried = false;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  // Runs once the client and all its exchanges are gone (each exchange holds
  // a reference).
  ~Connections() {
    for (CURLM* m : idle) detail::curl().multi_cleanup(m);
    if (share) detail::curl().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Connections*>(self)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) static_cast<Connections*>(self)->locks[data].unlock();
  }

  // A multi handle that no other exchange uses, with the connections it kept;
  // null when curl cannot make one.
  CURLM* take() {
    std::lock_guard hold(mu);
    if (!shareTried) {
      shareTried = true;
      share = detail::curl().share_init();
      if (share) {
        detail::curl().share_setopt(share, CURLSHOPT_LOCKFUNC, &Connections::lock);
        detail::curl().share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Connections::unlock);
        detail::curl().share_setopt(share, CURLSHOPT_USERDATA, this);
        detail::curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        detail::curl().share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      }
    }
    if (!idle.empty()) {
      CURLM* m = idle.back();
      idle.pop_back();
      return m;
    }
    CURLM* m = detail::curl().multi_init();
    // One connection for the server, one more after a redirect elsewhere.
    if (m) detail::curl().multi_setopt(m, CURLMOPT_MAXCONNECTS, 2L);
    return m;
  }

  // Keeps the multi handle of an exchange that curl finished cleanly.
  void keep(CURLM* m) {
    {
      std::lock_guard hold(mu);
      if (idle.size() < kIdleTransfers) {
        idle.push_back(m);
        return;
      }
    }
    detail::curl().multi_cleanup(m);
  }
};

// One transfer: a curl easy handle on a multi handle that no other transfer
// uses meanwhile. The multi handle, and the connection in it, goes back to
// the client only when curl finished the transfer without an error; in every
// other case (stopped, past the deadline, a read error, a stream closed
// before its end) it is cleaned up, which closes the connection.
struct ResponseStream::Impl {
  std::shared_ptr<HttpClient::Connections> connections;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  bool attached = false;

  std::string method;
  std::string url;       // this hop's URL
  std::string firstURL;  // the URL the caller asked for, for messages
  std::string requestBody;
  std::stop_token stop;
  base::Deadline deadline;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<Proxy> proxy;           // the proxy this hop goes through
  std::optional<EnvSetting> authority;  // where the CA file came from

  // Response.
  int status = 0;
  Headers headers;
  bool headersDone = false;
  std::string data;  // body bytes received; data[pos..] not yet read
  std::size_t pos = 0;
  std::size_t scanned = 0;  // data[pos..scanned] holds no line end
  bool paused = false;
  bool wantMore = false;    // the reader waits for data: take the next chunk
  bool arrived = false;     // a chunk was taken since the reader last asked
  bool collectAll = false;  // reading the whole body: never pause
  std::size_t collectLimit = 0;
  bool overLimit = false;
  bool done = false;
  bool finished = false;  // curl reported the end of the transfer
  CURLcode result = CURLE_OK;
  std::optional<base::Error> failure;  // sticky read error

  ~Impl() {
    if (attached) detail::curl().multi_remove_handle(multi, easy);
    if (easy) detail::curl().easy_cleanup(easy);
    if (multi) {
      if (finished && result == CURLE_OK && connections) {
        connections->keep(multi);
      } else {
        detail::curl().multi_cleanup(multi);
      }
    }
    if (headerList) detail::curl().slist_free_all(headerList);
  }

  std::size_t unread() const { return data.size() - pos; }
  // A redirect's body is not kept: the next hop's is.
  bool discardBody() const { return isRedirect(status) && headers.has("Location"); }

  void compact() {
    if (pos > 0 && pos >= data.size() / 2) {
      data.erase(0, pos);
      scanned -= pos;
      pos = 0;
    }
  }

  std::string where() const { return fmt::format("{} {}", method, base::quote(firstURL)); }

  base::Error contextError() const {
    if (stop.stop_requested()) return {Errc::cancelled, where() + ": context canceled"};
    return {Errc::timedOut, where() + ": context deadline exceeded"};
  }

  base::Error transferError() const {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : detail::curl().easy_strerror(result);
    Errc code = Errc::network;
    if (result == CURLE_URL_MALFORMAT || result == CURLE_UNSUPPORTED_PROTOCOL) code = Errc::invalidInput;
    return {code, fmt::format("{}: {}", where(), explain(std::move(text)))};
  }

  // curl's text, or for the failures a user behind a company network meets,
  // what failed and what to do about it.
  std::string explain(std::string text) const {
    if (proxy) {
      const std::string by = fmt::format("(set by {})", proxy->variable);
      long connectCode = 0;
      detail::curl().easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      long osErrno = 0;
      detail::curl().easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      if (result == CURLE_COULDNT_RESOLVE_PROXY) {
        return fmt::format("cannot find proxy {} {}: {}", proxy->hostPort, by, text);
      }
      if (result == CURLE_COULDNT_CONNECT && osErrno == ECONNREFUSED) {
        return fmt::format("proxy {} refused the connection {}", proxy->hostPort, by);
      }
      if (result == CURLE_COULDNT_CONNECT || result == CURLE_OPERATION_TIMEDOUT) {
        if (connectCode == 0) return fmt::format("cannot connect to proxy {} {}: {}", proxy->hostPort, by, text);
      }
      if (connectCode == 407) {
        return fmt::format(
            "proxy {} {} asks for a user name and password (HTTP 407): give them in the variable as "
            "http://user:password@host:port",
            proxy->hostPort, by);
      }
      if (connectCode >= 300) {
        return fmt::format("proxy {} {} refused to open a connection to {}: HTTP {}", proxy->hostPort, by, target(),
                           connectCode);
      }
    }
    if (result == CURLE_PEER_FAILED_VERIFICATION) {
      long verify = 0;
      detail::curl().easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      // OpenSSL's codes for a chain that ends in no trusted authority:
      // issuer unknown, self-signed leaf, self-signed root in the chain,
      // issuer of a local certificate unknown.
      if (verify == 2 || verify == 18 || verify == 19 || verify == 20) {
        if (authority && !authority->variable.empty()) {
          return fmt::format("certificate signed by an unknown authority: it is not in the CA bundle {} set by {}",
                             authority->value, authority->variable);
        }
        if (authority) {
          return fmt::format("certificate signed by an unknown authority: it is not in the CA bundle {}",
                             authority->value);
        }
        return "certificate signed by an unknown authority: set SSL_CERT_FILE to your company's CA bundle";
      }
    }
    if (result == CURLE_SSL_CACERT_BADFILE && authority && !authority->variable.empty()) {
      return fmt::format("cannot use the certificate authorities set by {} ({}): {}", authority->variable,
                         authority->value, text);
    }
    return text;
  }

  // "host:port" of this hop, for messages.
  std::string target() const {
    auto parts = parseUrl(url);
    if (!parts) return url;
    return parts->host + ":" + parts->port;
  }

  static size_t onWrite(char* ptr, size_t size, size_t n, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const std::size_t len = size * n;
    if (!self->headersDone || self->discardBody()) return len;  // not the final body
    if (self->collectAll) {
      if (self->unread() + len > self->collectLimit) {
        self->overLimit = true;
        return 0;  // aborts the transfer
      }
    } else if (!self->wantMore && self->unread() >= kPauseAt) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->compact();
    self->data.append(ptr, len);
    self->wantMore = false;
    self->arrived = true;
    return len;
  }

  static size_t onHeader(char* buffer, size_t size, size_t n, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    const std::size_t len = size * n;
    std::string_view line(buffer, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim 1xx answer may come before the final one.
      self->headers.fields.clear();
      self->headersDone = false;
      self->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        int code = 0;
        for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          code = code * 10 + (line[i] - '0');
        }
        self->status = code;
      }
    } else if (line.empty()) {
      if (self->status >= 200) self->headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.add(std::string(trimHttpBlanks(line.substr(0, colon))),
                        std::string(trimHttpBlanks(line.substr(colon + 1))));
    }
    return len;
  }

  void collectDone() {
    int left = 0;
    while (CURLMsg* msg = detail::curl().multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        finished = true;
        result = msg->data.result;
      }
    }
  }

  // Drives the transfer until `ready()` holds, the transfer ends, the stop
  // token fires or the deadline passes (the last two are errors).
  template <class Pred>
  base::Status runUntil(Pred ready) {
    std::stop_callback wake(stop, [m = multi] { detail::curl().multi_wakeup(m); });
    for (;;) {
      int running = 0;
      CURLMcode mc = detail::curl().multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return base::fail(Errc::network, fmt::format("{}: {}", where(), detail::curl().multi_strerror(mc)));
      }
      collectDone();
      if (ready() || done) return {};
      if (stop.stop_requested() || deadline.expired()) return std::unexpected(contextError());
      auto wait = deadline.remaining(kMaxWait);
      detail::curl().multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)), nullptr);
    }
  }

  void resume() {
    if (paused) {
      paused = false;
      detail::curl().easy_pause(easy, CURLPAUSE_CONT);
    }
  }

  void abort() {
    if (attached) {
      detail::curl().multi_remove_handle(multi, easy);
      attached = false;
    }
    done = true;
  }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), connections_(std::make_shared<Connections>()) {}

namespace {

base::Result<std::unique_ptr<ResponseStream::Impl>> startHop(
    const Request& req, const std::string& firstURL, const ClientOptions& opts,
    const std::shared_ptr<HttpClient::Connections>& connections, std::stop_token stop, base::Deadline deadline) {
  auto ex = std::make_unique<ResponseStream::Impl>();
  ex->connections = connections;
  ex->method = req.method;
  ex->url = req.url;
  ex->firstURL = firstURL;
  ex->stop = stop;
  ex->deadline = deadline;
  ex->easy = detail::curl().easy_init();
  ex->multi = connections->take();
  if (ex->easy == nullptr || ex->multi == nullptr) {
    return base::fail(Errc::internal, "failed to create HTTP transfer");
  }
  CURL* e = ex->easy;
  detail::curl().easy_setopt(e, CURLOPT_URL, req.url.c_str());
  detail::curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  detail::curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  detail::curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  detail::curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  detail::curl().easy_setopt(e, CURLOPT_ERRORBUFFER, ex->errbuf);
  detail::curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &ResponseStream::Impl::onWrite);
  detail::curl().easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  detail::curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &ResponseStream::Impl::onHeader);
  detail::curl().easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  detail::curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!opts.userAgent.empty()) detail::curl().easy_setopt(e, CURLOPT_USERAGENT, opts.userAgent.c_str());
  if (connections->share) detail::curl().easy_setopt(e, CURLOPT_SHARE, connections->share);

  // Proxies and authorities by this program's reading of the environment
  // alone: curl's own is switched off, so messages can name what was used.
  const NetworkEnvironment env = opts.environment ? *opts.environment : NetworkEnvironment::fromProcess();
  if (auto parts = parseUrl(req.url)) ex->proxy = proxyFor(parts->scheme, parts->host, env);
  detail::curl().easy_setopt(e, CURLOPT_NOPROXY, "");
  detail::curl().easy_setopt(e, CURLOPT_PROXY, ex->proxy ? ex->proxy->url.c_str() : "");
  if (!opts.caFile.empty()) {
    ex->authority = EnvSetting{"", opts.caFile};
  } else if (env.certFile) {
    ex->authority = env.certFile;
  }
  if (ex->authority) {
    detail::curl().easy_setopt(e, CURLOPT_CAINFO, ex->authority->value.c_str());
    detail::curl().easy_setopt(e, CURLOPT_PROXY_CAINFO, ex->authority->value.c_str());
  }
  if (env.certDir) {
    detail::curl().easy_setopt(e, CURLOPT_CAPATH, env.certDir->value.c_str());
    detail::curl().easy_setopt(e, CURLOPT_PROXY_CAPATH, env.certDir->value.c_str());
  }

  if (req.method == "GET") {
    detail::curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    detail::curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    detail::curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    ex->requestBody = req.body.value_or("");
    detail::curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex->requestBody.size()));
    detail::curl().easy_setopt(e, CURLOPT_POSTFIELDS, ex->requestBody.data());
    // POSTFIELDS would switch to POST; keep the method asked for.
    detail::curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  for (const auto& [name, value] : req.headers.fields) {
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    ex->headerList = detail::curl().slist_append(ex->headerList, line.c_str());
  }
  // curl would add a form Content-Type and "Expect: 100-continue" by itself.
  if (!req.headers.has("Content-Type")) ex->headerList = detail::curl().slist_append(ex->headerList, "Content-Type:");
  if (!req.headers.has("Expect")) ex->headerList = detail::curl().slist_append(ex->headerList, "Expect:");
  detail::curl().easy_setopt(e, CURLOPT_HTTPHEADER, ex->headerList);

  if (detail::curl().multi_add_handle(ex->multi, e) != CURLM_OK) {
    return base::fail(Errc::internal, "failed to start HTTP transfer");
  }
  ex->attached = true;
  return ex;
}

}  // namespace

base::Result<std::unique_ptr<ResponseStream>> HttpClient::open(const Request& request, std::stop_token stop,
                                                               base::Deadline deadline) const {
  if (auto lib = detail::loadCurl(); !lib) return std::unexpected(lib.error());
  if (options_.timeout.count() > 0) {
    deadline = base::Deadline::earliest(deadline, base::Deadline::after(options_.timeout));
  }
  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    auto started = startHop(hop, request.url, options_, connections_, stop, deadline);
    if (!started) return std::unexpected(started.error());
    auto ex = std::move(*started);
    auto ran = ex->runUntil([&] { return ex->headersDone; });
    if (!ran) return std::unexpected(ran.error());
    if (!ex->headersDone) {
      if (ex->result == CURLE_OK) {
        return base::fail(Errc::network, ex->where() + ": connection closed before a response");
      }
      return std::unexpected(ex->transferError());
    }
    auto location = ex->headers.get("Location");
    if (!isRedirect(ex->status) || !location || location->empty()) {
      return std::make_unique<ResponseStream>(std::move(ex));
    }

    // Follow the redirect ourselves so the caller can refuse it first.
    if (redirects + 1 > options_.maxRedirects) {
      return base::fail(Errc::network,
                        fmt::format("{}: stopped after {} redirects", ex->where(), options_.maxRedirects));
    }
    auto target = resolveUrl(hop.url, *location);
    if (!target) {
      return base::fail(Errc::network,
                        fmt::format("{}: failed to parse Location header {}", ex->where(), base::quote(*location)));
    }
    if (options_.checkRedirect) {
      auto allowed = options_.checkRedirect(*target);
      if (!allowed) return std::unexpected(base::wrap(allowed.error(), ex->where()));
    }
    auto from = parseUrl(hop.url);
    auto to = parseUrl(*target);
    if (!to || (to->scheme != "http" && to->scheme != "https")) {
      return base::fail(Errc::network,
                        fmt::format("{}: redirect to unsupported URL {}", ex->where(), base::quote(*target)));
    }
    // Credentials go only to the host they were meant for.
    if (!from || from->host != to->host || from->port != to->port || from->scheme != to->scheme) {
      std::erase_if(hop.headers.fields, [](const auto& f) {
        return equalsIgnoreCase(f.first, "Authorization") || equalsIgnoreCase(f.first, "Cookie");
      });
    }
    if ((ex->status == 301 || ex->status == 302 || ex->status == 303) && hop.method != "GET" && hop.method != "HEAD") {
      hop.method = "GET";
      hop.body.reset();
      std::erase_if(hop.headers.fields, [](const auto& f) {
        return equalsIgnoreCase(f.first, "Content-Type") || equalsIgnoreCase(f.first, "Content-Length");
      });
    }
    hop.url = *target;
  }
}

base::Result<Response> HttpClient::send(const Request& request, std::stop_token stop, base::Deadline deadline) const {
  auto stream = open(request, stop, deadline);
  if (!stream) return std::unexpected(stream.error());
  auto body = (*stream)->readAll();
  if (!body) return std::unexpected(body.error());
  Response resp;
  resp.status = (*stream)->status();
  resp.headers = (*stream)->headers();
  resp.url = (*stream)->url();
  resp.body = std::move(*body);
  return resp;
}

ResponseStream::ResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ResponseStream::~ResponseStream() = default;

int ResponseStream::status() const { return impl_->status; }
const Headers& ResponseStream::headers() const { return impl_->headers; }
const std::string& ResponseStream::url() const { return impl_->url; }

base::Result<bool> ResponseStream::readLine(std::string& line) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  for (;;) {
    std::size_t end = findLineEnd(s.data, std::max(s.pos, s.scanned));
    if (end != std::string::npos) {
      std::size_t len = end - s.pos;
      if (len > 0 && s.data[end - 1] == '\r') --len;
      if (len > kMaxLineBytes) break;
      line.assign(s.data, s.pos, len);
      s.pos = end + 1;
      s.scanned = s.pos;
      return true;
    }
    s.scanned = s.data.size();
    if (s.unread() > kMaxLineBytes + 1) break;
    if (s.done) {
      if (s.result != CURLE_OK && s.attached) {
        s.failure = s.transferError();
        return std::unexpected(*s.failure);
      }
      if (s.unread() == 0) return false;
      std::size_t len = s.unread();
      if (len > kMaxLineBytes) break;
      line.assign(s.data, s.pos, len);
      s.pos = s.data.size();
      s.scanned = s.pos;
      return true;
    }
    s.wantMore = true;
    s.arrived = false;
    s.resume();
    auto ran = s.runUntil([&] { return s.arrived; });
    if (!ran) {
      s.failure = ran.error();
      s.abort();
      return std::unexpected(ran.error());
    }
  }
  s.failure = lineTooLong(kMaxLineBytes);
  s.abort();
  return std::unexpected(*s.failure);
}

base::Result<std::string> ResponseStream::readSome(std::size_t max) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  while (s.unread() == 0 && !s.done) {
    s.wantMore = true;
    s.arrived = false;
    s.resume();
    auto ran = s.runUntil([&] { return s.arrived; });
    if (!ran) {
      s.failure = ran.error();
      s.abort();
      return std::unexpected(ran.error());
    }
  }
  if (s.unread() == 0 && s.result != CURLE_OK && s.attached) {
    s.failure = s.transferError();
    return std::unexpected(*s.failure);
  }
  std::size_t n = std::min(max, s.unread());
  std::string out = s.data.substr(s.pos, n);
  s.pos += n;
  s.scanned = std::max(s.scanned, s.pos);
  return out;
}

base::Result<std::string> ResponseStream::readAll(std::size_t limit) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  s.collectAll = true;
  s.collectLimit = limit;
  if (s.unread() > limit) s.overLimit = true;
  s.resume();
  if (!s.overLimit) {
    auto ran = s.runUntil([] { return false; });
    if (!ran) {
      s.failure = ran.error();
      s.abort();
      return std::unexpected(ran.error());
    }
  }
  if (s.overLimit) {
    s.failure = base::Error{Errc::io, fmt::format("response body larger than {} bytes", limit)};
    s.abort();
    return std::unexpected(*s.failure);
  }
  if (s.result != CURLE_OK && s.attached) {
    s.failure = s.transferError();
    return std::unexpected(*s.failure);
  }
  std::string out = s.data.substr(s.pos);
  s.pos = s.data.size();
  s.scanned = s.pos;
  return out;
}

void ResponseStream::close() { impl_->abort(); }

bool ResponseStream::finish(std::chrono::milliseconds grace, std::size_t limit) {
  Impl& s = *impl_;
  if (!s.failure && !s.done && s.attached) {
    // Whatever is still unread no longer matters: count only what comes next.
    s.pos = s.data.size();
    s.scanned = s.pos;
    s.collectAll = true;
    s.collectLimit = limit;
    const base::Deadline own = s.deadline;
    s.deadline = base::Deadline::earliest(own, base::Deadline::after(grace));
    s.resume();
    auto ran = s.runUntil([&] { return s.overLimit; });
    s.deadline = own;
    if (!ran) s.failure = ran.error();
  }
  const bool ended = !s.failure && !s.overLimit && s.finished && s.result == CURLE_OK;
  s.abort();
  return ended;
}

}  // namespace net
