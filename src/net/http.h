#pragma once
// HTTP exchanges on libcurl, shared by every client in the program.
//
// Each exchange runs on its own curl easy handle, driven from the caller's
// thread on a multi handle that no other exchange uses at the same time; there
// is no background thread. A stop request wakes the poll at once
// (curl_multi_wakeup), so an exchange ends within a few milliseconds of
// `request_stop()`, also while a streamed body is being read.
//
// Connections are kept: a client keeps the multi handles of its finished
// exchanges, and with them their open connections, for its next exchanges
// (up to kIdleTransfers of them); DNS answers and TLS sessions are shared by
// all exchanges of a client. Only an exchange that curl finished cleanly
// gives its connection back: a stopped, timed-out, failed or abandoned one
// (a stream closed before the end of its body) closes it. A kept connection
// that the server closed meanwhile is replaced by a new one, and a request
// that finds it closed before any answer arrived is sent again on a new one.
// Redirects are followed by this code rather than by curl so that a caller's
// `RedirectCheck` sees every hop before it is contacted. Proxies and the
// certificate authorities come from the environment (net/environment.h),
// else certificates from the system store. Only http and https URLs are
// accepted.
#include "base/deadline.h"
#include "base/error.h"
#include "net/environment.h"
#include "net/line_source.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net {

// Header fields in the order they were set or received.
struct Headers {
  std::vector<std::pair<std::string, std::string>> fields{};

  void set(std::string name, std::string value);  // replaces a field of the same name
  void add(std::string name, std::string value);
  // First value of `name`, compared without regard to case.
  std::optional<std::string> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
};

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  // Sent as the request body when set; a POST without it sends an empty body.
  // curl adds no Content-Type of its own: set it in `headers` when needed.
  std::optional<std::string> body{};
};

// A whole response: status, headers and the full body.
struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
  std::string url{};  // the URL that answered, after redirects
};

// Asked before each redirect is followed, with the absolute target URL.
// Returning an error refuses the redirect and ends the exchange with that
// error (code and message kept, prefixed with the method and the first URL).
using RedirectCheck = std::function<base::Status(const std::string& targetURL)>;

struct ClientOptions {
  // Bounds a whole exchange, from connecting to the end of the body, in
  // addition to the caller's deadline. Zero: no limit of its own.
  std::chrono::milliseconds timeout{0};
  RedirectCheck checkRedirect{};  // absent: follow every redirect
  int maxRedirects = 10;
  std::string userAgent{};  // empty: no User-Agent header
  // PEM file of the certificate authorities to trust instead of the system
  // store (tests against a throwaway certificate); empty: SSL_CERT_FILE when
  // set, else the system store. Certificates are always verified.
  std::string caFile{};
  // Proxies and certificate authorities; absent: this process's environment,
  // read for each exchange.
  std::optional<NetworkEnvironment> environment{};
};

// Most finished exchanges a client keeps, with their connections, for reuse.
inline constexpr std::size_t kIdleTransfers = 4;

// Limits of streamed line reading.
inline constexpr std::size_t kInitialLineBuffer = 64 * 1024;
// A line longer than this (without its line end) is a read error.
inline constexpr std::size_t kMaxLineBytes = 1024 * 1024;

class ResponseStream;

// Errors of `send` and `open`:
//   Errc::cancelled  the stop token was triggered ("METHOD URL: context canceled")
//   Errc::timedOut   the deadline or the client's timeout passed ("...: context deadline exceeded")
//   Errc::network    connecting, TLS, or the transfer failed: curl's text, or
//                    for a proxy that cannot be reached or refuses the tunnel
//                    and for a certificate of an unknown authority, what to do
//                    about it ("proxy 10.0.0.1:3128 refused the connection
//                    (set by https_proxy)")
//   Errc::invalidInput  a malformed URL or a scheme other than http/https
//   whatever a RedirectCheck returned, and Errc::network after too many redirects.
// A non-2xx status is not an error: it is in the response.
//
// Thread-safe: any number of exchanges may run at once on different threads;
// each takes a kept connection that no other exchange is using, or opens a
// new one. Copies of a client share its connections.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // Sends the request and reads the whole body. Blocks until done, stopped
  // or past the deadline.
  base::Result<Response> send(const Request& request, std::stop_token stop, base::Deadline deadline) const;

  // Sends the request and returns as soon as the status and headers of the
  // final response have arrived. The body is then read from the stream, which
  // stays bound to `stop` and `deadline` (and the client's timeout).
  base::Result<std::unique_ptr<ResponseStream>> open(const Request& request, std::stop_token stop,
                                                     base::Deadline deadline) const;

  const ClientOptions& options() const { return options_; }

  // The kept transfers of a client and what its exchanges share.
  struct Connections;

 private:
  ClientOptions options_;
  std::shared_ptr<Connections> connections_;
};

// The body of a response still arriving. Reading blocks the calling thread;
// one thread at a time. Destroying the stream (or `close`) aborts the
// transfer if it has not finished. Read errors carry the codes listed for
// `HttpClient::send`, plus Errc::io for a line over kMaxLineBytes.
class ResponseStream final : public LineSource {
 public:
  struct Impl;
  explicit ResponseStream(std::unique_ptr<Impl> impl);
  ~ResponseStream() override;
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  int status() const;
  const Headers& headers() const;
  const std::string& url() const;

  // The next line without its "\n" or "\r\n"; false at the end of the body
  // (a last line without a line end is still returned).
  base::Result<bool> readLine(std::string& line) override;
  // Up to `max` bytes of the body in one read; empty at the end of the body.
  base::Result<std::string> readSome(std::size_t max);
  // The rest of the body, failing with Errc::io when it exceeds `limit`.
  base::Result<std::string> readAll(std::size_t limit = 64 * 1024 * 1024);
  // Stops the transfer; later reads report the end of the body.
  void close();
  // For a caller done with the body: waits at most `grace` (and the stream's
  // own stop and deadline) for the rest of it, up to `limit` bytes, and drops
  // it, so that a body about to end leaves its connection for the next
  // exchange; otherwise stops the transfer as close() does. True when the
  // body ended cleanly.
  bool finish(std::chrono::milliseconds grace, std::size_t limit = 64 * 1024);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
