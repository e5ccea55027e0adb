#include "auth/flow.h"

#include "auth/callback_server.h"
#include "auth/pkce.h"
#include "base/process.h"
#include "net/url.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace auth {
namespace {

// True when a TCP listener can be opened on host:port right now.
bool canListen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a != nullptr && !ok; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // The same option the callback server sets, so both agree on what is free.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ok = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return ok;
}

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

base::Result<int> findAvailablePort(const std::string& bindAddress) {
  for (int port = kFirstPort; port <= kLastPort; ++port) {
    if (canListen(bindAddress, port)) return port;
  }
  return base::fail(base::Errc::unavailable, fmt::format("no available port in range {}-{}", kFirstPort, kLastPort));
}

std::string authorizationURL(const std::string& endpoint, int port, const std::string& state,
                             const std::string& challenge, const std::string& host,
                             const std::vector<std::string>& scopes) {
  std::string url = fmt::format(
      "{}/a/tesmiro-assistant-app/cli/auth?callback_port={}&state={}&code_challenge={}&code_challenge_method=S256",
      endpoint, port, net::queryEscape(state), net::queryEscape(challenge));
  if (!host.empty()) url += "&device_name=" + net::queryEscape(host);
  if (!scopes.empty()) {
    std::string joined;
    for (const std::string& s : scopes) joined += (joined.empty() ? "" : ",") + s;
    url += "&scopes=" + net::queryEscape(joined);
  }
  return url;
}

base::Status openBrowser(const std::string& url) {
  base::ProcessSpec spec;
  spec.argv = {"xdg-open", url};
  spec.env = base::currentEnvironment();
  return base::launchDetached(spec);
}

Flow::Flow(std::string endpoint, Options opts) : endpoint_(std::move(endpoint)), opts_(std::move(opts)) {
  if (opts_.bindAddress.empty()) opts_.bindAddress = "127.0.0.1";
}

base::Result<Result> Flow::run(std::stop_token stop) {
  int port = opts_.port;
  if (port == 0) {
    auto found = findAvailablePort(opts_.bindAddress);
    if (!found) return base::wrapped(found.error(), "no available port");
    port = *found;
  }
  auto state = generateState();
  if (!state) return base::wrapped(state.error(), "failed to generate state");
  auto verifier = generateCodeVerifier();
  if (!verifier) return base::wrapped(verifier.error(), "failed to generate PKCE code verifier");
  auto challenge = generateCodeChallenge(*verifier);
  if (!challenge) return base::wrapped(challenge.error(), "failed to generate PKCE code challenge");

  auto outcome = std::make_shared<Outcome>();
  auto server = CallbackServer::start(
      CallbackConfig{opts_.bindAddress, port, *state, *verifier, endpoint_, opts_.scopes}, outcome, stop);
  if (!server) return std::unexpected(server.error());

  const std::string url = authorizationURL(endpoint_, port, *state, *challenge, hostName(), opts_.scopes);
  printOut(fmt::format("Opening browser to authenticate...\nIf browser doesn't open, visit:\n  {}\n\n", url));
  if (!openBrowser(url)) printOut("(Could not open browser automatically)\n");
  printOut("Waiting for authentication...\n");

  auto result = outcome->wait(stop);
  (*server)->shutdown();
  if (!result) return base::fail(base::Errc::cancelled, "context canceled");
  return *result;
}

}  // namespace auth
