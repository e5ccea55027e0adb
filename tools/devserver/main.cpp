// tesmiro-devserver: runs the local substitute server until it is told to stop.
#include "server.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Starting port, used both for opts.port and the default shown in the help text.
constexpr int kDefaultPort = 8765;

// The help text lists the scenarios from devserver::scenarios() in a column layout: each name is
// padded to column 24, and its description is wrapped word by word so that no line passes column
// 80.
void printHelp() {
  // Descriptions wrapped to fit 80 columns beside a 24-column name.
  std::string scenarioLines;
  for (const auto& [name, what] : devserver::scenarios()) {
    // Two spaces plus a 22-wide field make the width 24 for any name up to 22 characters.
    // "exchange-untrusted-endpoint" (27 characters) makes it 29, so its first word follows after a
    // single space.
    std::string line = fmt::format("  {:<22}", name);
    std::size_t width = line.size();
    std::size_t pos = 0;
    while (pos < what.size()) {
      std::size_t end = what.find(' ', pos);
      if (end == std::string::npos) end = what.size();
      std::string_view word(what.data() + pos, end - pos);
      // A line breaks only once it already holds a word past column 24. At width 75, the word
      // "chunks" (6) gives 75+6+1 = 82 > 80, so it starts a new line indented by 24. A first word
      // never needs a space because the padding already supplies it.
      if (width + word.size() + 1 > 80 && width > 24) {
        line += "\n" + std::string(24, ' ');
        width = 24;
      } else if (width > 24) {
        line += ' ';
        ++width;
      }
      line += word;
      width += word.size();
      // This skips the single separating space. After the last word, end equals what.size(), so
      // pos becomes size+1 and the loop ends.
      pos = end + 1;
    }
    scenarioLines += line + "\n";
  }
  // The two {} placeholders take kDefaultPort and scenarioLines. The doubled braces in the control
  // section print as literal { and }.
  fmt::print(
      "Usage: tesmiro-devserver [options]\n"
      "\n"
      "A local stand-in for a Tesmiro server with its assistant application and CLI\n"
      "service, for demos and tests. Listens on 127.0.0.1 only. The first line on\n"
      "standard output is the base URL, e.g. http://127.0.0.1:8765.\n"
      "\n"
      "Options:\n"
      "  --port N              port to listen on (default {}; 0 picks a free port)\n"
      "  --scenario NAME       scenario of A2A replies (default \"default\"; see below)\n"
      "  --token TOKEN         accept only this bearer token besides the ones the\n"
      "                        server issues at sign-in (default: any non-empty token)\n"
      "  --token-ttl SECONDS   lifetime of issued CLI access tokens (default 3600)\n"
      "  --chunk-delay MS      pause between streamed reply chunks (default 120)\n"
      "  --exit-after SECONDS  stop by itself after this long (default: run until\n"
      "                        SIGINT or SIGTERM)\n"
      "  --log                 one line per API request on standard error\n"
      "  --state FILE          keep issued tokens, tool requests and conversations in\n"
      "                        FILE and read them back at start, so a server started\n"
      "                        again on the same file (and port) carries on\n"
      "  --tls-cert FILE       serve HTTPS with this PEM certificate (chain) ...\n"
      "  --tls-key FILE        ... and this PEM private key; the first line on standard\n"
      "                        output is then https://127.0.0.1:PORT, and on exit\n"
      "                        standard error counts connections and TLS handshakes\n"
      "  --keep-alive SECONDS  how long a kept connection may wait for its next request\n"
      "                        (default 5)\n"
      "  -h, --help            show this help\n"
      "\n"
      "Scenarios (server-wide with --scenario or POST /_dev/scenario; per request with\n"
      "the header \"X-Devserver-Scenario: NAME\" or the query \"?scenario=NAME\"):\n"
      "{}"
      "\n"
      "API (BASE is /api/plugins/tesmiro-assistant-app/resources/api/v1 or /api/cli/v1):\n"
      "  POST BASE/a2a/agents/tesmiro_assistant_cli   JSON-RPC \"message/stream\", SSE reply\n"
      "  POST BASE/a2a/approval/ID                    approval decision, 204\n"
      "  GET  BASE/chats/ID, BASE/chats/ID/all-messages  404 for unknown ids (\"chat-demo\" exists)\n"
      "  POST /api/cli/v1/tunnel/poll | /tunnel/tools | /tunnel/requests/ID/claim | /result\n"
      "  POST /api/cli/v1/auth/refresh | /auth/exchange\n"
      "  GET  /a/tesmiro-assistant-app/cli/auth?callback_port=P&state=S&code_challenge=C\n"
      "       &code_challenge_method=S256  redirects to http://127.0.0.1:P/callback\n"
      "\n"
      "Control (never recorded):\n"
      "  GET  /_dev/health                 \"ok\"\n"
      "  GET  /_dev/connections            {{\"connections\",\"tls_handshakes\"}} accepted so far\n"
      "  GET  /_dev/scenario               current scenario; POST /_dev/scenario?name=NAME sets it\n"
      "  GET  /_dev/requests[?path=PREFIX] recorded API requests (method, target, path,\n"
      "                                    headers, body) as JSON; DELETE clears them\n"
      "  POST /_dev/tool-requests          {{\"tool\",\"action\",\"input\"}} queues a tunnel request\n"
      "  GET  /_dev/tool-requests[?id=ID&brief=1]  queued requests with their state, result\n"
      "                                    and count of result posts (brief: no results)\n"
      "  POST /_dev/chats?id=ID&messages=N  stores a conversation of N messages\n"
      "  GET  /_dev/tools                  the tool catalogue a tunnel registered; DELETE\n"
      "                                    forgets it (the next poll asks for it again)\n"
      "  GET  /_dev/chats[?contains=TEXT]  every stored conversation with its messages (only\n"
      "                                    those with TEXT, each with the next message)\n"
      "  POST /_dev/approval-fault?status=NNN  approval decisions are taken but answered\n"
      "                                    with NNN once released (?release=1); 0 clears\n"
      "  POST /_dev/tunnel-fault?call=C&fault=F  makes one tunnel call (poll, tools, claim,\n"
      "                                    result, refresh) misbehave: http-NNN, hang, drop,\n"
      "                                    drop-after (result only: taken, then cut) or\n"
      "                                    slow-MS; an empty fault clears it\n"
      "  POST /_dev/a2a-fault?scenario=S&count=N  the next N message/stream calls play\n"
      "                                    scenario S (e.g. cut, hang, http-500)\n"
      "  GET  /_dev/stats[?refresh_token=T&access_token=A]  calls refused for their token\n"
      "                                    (by call), refreshes granted and refused, the\n"
      "                                    exchanges that took a forced scenario, and\n"
      "                                    whether T and A are live\n"
      "  POST /_dev/shutdown               stops the server\n",
      kDefaultPort, scenarioLines);
}

// The whole text must be a decimal int. "12x", "" and values beyond int's range give nullopt. A
// leading '-' parses, so "-5" yields -5 and only the caller's range check rejects it. A '+' or
// whitespace is refused.
std::optional<int> parseInt(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Writes the message to standard error and returns exit status 2, which main returns at once. That
// keeps usage mistakes apart from status 1 for a failed start.
int usageError(const std::string& message) {
  std::fprintf(stderr, "tesmiro-devserver: %s (see --help)\n", message.c_str());
  return 2;
}

}  // namespace

// Options are parsed and checked before anything starts. Then the signals are blocked, the server
// is started and its URL printed. This thread then waits for a signal, a stop from the server or
// the --exit-after time.
int main(int argc, char** argv) {
  devserver::Options opts;
  opts.port = kDefaultPort;
  std::optional<int> exitAfter;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Consumes the following argument by advancing i, so the loop skips it. Yields nullopt when
    // the option is the last argument.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    // The bounds are inclusive. A missing value, a non-number and an out-of-range number all give
    // nullopt, so each option reports a single message.
    auto intValue = [&](int min, int max) -> std::optional<int> {
      auto v = value();
      if (!v) return std::nullopt;
      auto n = parseInt(*v);
      if (!n || *n < min || *n > max) return std::nullopt;
      return n;
    };
    // Help returns 0 at once; only the arguments before it have been checked.
    if (arg == "-h" || arg == "--help") {
      printHelp();
      return 0;
    } else if (arg == "--port") {
      auto n = intValue(0, 65535);
      if (!n) return usageError("--port needs a number from 0 to 65535");
      opts.port = *n;
    } else if (arg == "--scenario") {
      auto v = value();
      if (!v || v->empty()) return usageError("--scenario needs a name");
      opts.scenario = std::string(*v);
    } else if (arg == "--token") {
      auto v = value();
      if (!v) return usageError("--token needs a value");
      opts.token = std::string(*v);
    } else if (arg == "--token-ttl") {
      // 1 << 30 (1073741824 seconds) caps the lifetime so that it stays within int.
      auto n = intValue(1, 1 << 30);
      if (!n) return usageError("--token-ttl needs a positive number of seconds");
      opts.tokenTTLSeconds = *n;
    } else if (arg == "--chunk-delay") {
      auto n = intValue(0, 60000);
      if (!n) return usageError("--chunk-delay needs a number of milliseconds");
      opts.chunkDelay = std::chrono::milliseconds(*n);
    } else if (arg == "--exit-after") {
      auto n = intValue(1, 1 << 30);
      if (!n) return usageError("--exit-after needs a positive number of seconds");
      exitAfter = *n;
    } else if (arg == "--state") {
      auto v = value();
      if (!v || v->empty()) return usageError("--state needs a file");
      opts.stateFile = std::string(*v);
    } else if (arg == "--log") {
      opts.logRequests = true;
    } else if (arg == "--tls-cert" || arg == "--tls-key") {
      auto v = value();
      // The message names the option actually given, e.g. "--tls-key needs a file".
      if (!v || v->empty()) return usageError(fmt::format("{} needs a file", arg));
      (arg == "--tls-cert" ? opts.tlsCert : opts.tlsKey) = std::string(*v);
    } else if (arg == "--keep-alive") {
      auto n = intValue(1, 3600);
      if (!n) return usageError("--keep-alive needs a number of seconds from 1 to 3600");
      opts.keepAliveSeconds = *n;
    } else {
      return usageError(fmt::format("unknown argument \"{}\"", arg));
    }
  }

  // Exactly one of the two being set is a usage error; either both are given or neither is.
  if (opts.tlsCert.empty() != opts.tlsKey.empty()) return usageError("--tls-cert and --tls-key go together");

  // Signals are taken by this thread only: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the calling thread's mask, so the HTTP thread created in start() also has
  // SIGINT and SIGTERM blocked. Without this, a signal could reach that thread and end the process
  // before stop() runs.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  devserver::Server server(opts);
  // Start failures (TLS setup, state restore, bind) exit with status 1 after printing the reason.
  if (auto started = server.start(); !started) {
    std::fprintf(stderr, "tesmiro-devserver: %s\n", started.error().message.c_str());
    return 1;
  }
  // Callers read this first line to learn the port, which matters when --port 0 lets the system
  // choose it. The flush is needed because a piped stdout is fully buffered.
  std::printf("%s\n", server.url().c_str());
  std::fflush(stdout);

  const auto startedAt = std::chrono::steady_clock::now();
  for (;;) {
    // 100,000,000 nanoseconds is 100 ms.
    timespec slice{0, 100 * 1000 * 1000};  // check the other ways out ten times a second
    // A timeout returns -1 instead of a signal number, so the loop falls through to the other
    // checks.
    int sig = sigtimedwait(&signals, nullptr, &slice);
    if (sig == SIGINT || sig == SIGTERM) break;
    // Reads the stopping flag of the server's shared state, noticed within one 100 ms slice.
    if (server.stopRequested()) break;
    // The steady clock ignores wall-clock changes. The exit can come up to one slice after the
    // deadline.
    if (exitAfter && std::chrono::steady_clock::now() - startedAt >= std::chrono::seconds(*exitAfter)) break;
  }
  // Connection and handshake counts are reported only for HTTPS, matching the --tls-key help.
  server.stop();
  if (!opts.tlsCert.empty()) {
    std::fprintf(stderr, "tesmiro-devserver: %d connections, %d TLS handshakes\n", server.connections(),
                 server.handshakes());
  }
  return 0;
}
