// tunnel connect driven through the built program against the substitute server.
#include "auth/credentials.h"
#include "config/config.h"
#include "support/kernel.h"
#include "support/program_fixture.h"
#include "tunnel/tools/filesystem_tool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <set>
#include <thread>

namespace cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using json = nlohmann::json;

using e2e::Background;

// Each test writes its own config under root_, starts the built program as a Background process
// with cleanEnv(), queues tool requests on the in-process server, and then reads back what the
// program posted and logged.
class TunnelConnectE2E : public e2e::DevServerTest {
 protected:
  e2e::EnvChanges env() const { return cleanEnv(); }
  // A signed-in instance "local" (tokens in the file: no keychain here) and a
  // project "demo" with a few files.
  e2e::SignIn writeSignedInConfig(const std::string& expiresAt = "", const std::string& extra = "") {
    // An empty expiresAt keeps the expiry that signIn returned; a given one replaces only
    // cli_token_expires_at, which is how a test makes the access token look close to expiry.
    e2e::SignIn s = signIn();
    fs::path proj = root_ / "demo";
    e2e::writeFile(proj / "src/main.c", "int main() {\n  return 0; // Hello\n}\n");
    e2e::writeFile(proj / "README.md", "# Demo\nhello world\n");
    // Any extra text is appended after the projects list at top level, so callers can add a whole
    // section such as tunnel settings.
    e2e::writeFile(configFile(),
                   "current-instance: local\n"
                   "instances:\n"
                   "    local:\n"
                   "        url: " +
                       server_->url() +
                       "\n"
                       "        cli_token: " +
                       s.token +
                       "\n"
                       "        cli_token_expires_at: " +
                       (expiresAt.empty() ? s.expiresAt : expiresAt) +
                       "\n"
                       "        cli_refresh_token: " +
                       s.refreshToken +
                       "\n"
                       "        cli_refresh_expires_at: " +
                       s.refreshExpiresAt +
                       "\n"
                       "        api_endpoint: " +
                       s.apiEndpoint +
                       "\n"
                       "projects:\n"
                       "    - name: demo\n"
                       "      path: " +
                       proj.string() + "\n" + extra);
    return s;
  }
  // Posted results and errors by request id.
  std::map<std::string, json> posted() {
    // If one id were posted more than once, the later body replaces the earlier one in this map.
    std::map<std::string, json> out;
    for (auto& r : requestsTo("/result")) {
      // Adding 10 skips the text "/requests/" itself, so a path such as ".../requests/abc/result"
      // yields the id "abc", which runs up to the next slash.
      auto start = r.path.find("/requests/") + 10;
      out[r.path.substr(start, r.path.find('/', start) - start)] = json::parse(r.body);
    }
    return out;
  }
  // Counts server requests whose path contains "/result", so each posted answer counts once,
  // whether it is a result or an error.
  bool waitForPosts(std::size_t n, milliseconds timeout = seconds(30)) {
    return waitForRequests("/result", n, timeout);
  }
  bool waitForRequests(const std::string& part, std::size_t n, milliseconds timeout = seconds(30)) {
    return server_->waitForRequests(part, n, timeout);
  }
};

// Ten requests go out: seven succeed, and three fail (an unknown tool, an unknown action and a
// path that leaves the project). The shutdown summary later reports these as 7 handled and 3
// errors.
TEST_F(TunnelConnectE2E, RunsEveryFilesystemActionAndStopsCleanlyOnSigint) {
  writeSignedInConfig();
  fs::create_directories(root_ / "other");
  Background bg({"tunnel", "connect", "--verbose"}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C to stop the tunnel\n\n")) << bg.out() << bg.err();
  // The banner must match exactly; with only filesystem enabled there is no terminal line.
  EXPECT_EQ(bg.out(),
            "Starting tunnel...\nInstances:\n  - local\nTools enabled:\n"
            "  - filesystem: list_projects, add_project, remove_project, read_file, list_directory, grep, find_path\n"
            "Press Ctrl+C to stop the tunnel\n\n");

  // Maps a readable key to the id the server gave each queued request, so the answers can be
  // looked up below.
  std::map<std::string, std::string> ids;
  auto add = [&](const std::string& key, const std::string& tool, const std::string& action, const json& input) {
    ids[key] = server_->addToolRequest(tool, action, input.dump());
  };
  add("list", "filesystem", "list_projects", json::object());
  add("read", "filesystem", "read_file",
      {{"project", "demo"}, {"path", "src/main.c"}, {"start_line", 2}, {"end_line", 2}});
  add("ls", "filesystem", "list_directory", {{"project", "demo"}, {"path", "."}});
  add("grep", "filesystem", "grep", {{"regex", "hello"}});
  add("find", "filesystem", "find_path", {{"glob", "**/*.c"}});
  add("add", "filesystem", "add_project", {{"name", "other"}, {"path", (root_ / "other").string()}});
  add("remove", "filesystem", "remove_project", {{"name", "other"}});
  add("noTool", "terminal", "execute", {{"command", "id"}});
  add("noAction", "filesystem", "delete_everything", json::object());
  add("denied", "filesystem", "read_file", {{"project", "demo"}, {"path", "../../etc/passwd"}});
  // All ten answers must arrive before anything is checked; the tunnel claims and answers them at
  // its own pace.
  ASSERT_TRUE(waitForPosts(ids.size())) << bg.err();

  auto got = posted();
  EXPECT_EQ(got[ids["list"]]["result"]["projects"][0]["name"], "demo");
  // A range of 2..2 returns that single line, and the path comes back prefixed with the project
  // name.
  EXPECT_EQ(got[ids["read"]]["result"], (json{{"content", "  return 0; // Hello"},
                                              {"path", "demo/src/main.c"},
                                              {"lines", 1},
                                              {"start_line", 2},
                                              {"end_line", 2}}));
  EXPECT_EQ(got[ids["ls"]]["result"]["count"], 2);
  EXPECT_EQ(got[ids["grep"]]["result"]["total_matches"], 2);
  // The glob matches across projects, but only demo holds a .c file.
  EXPECT_EQ(got[ids["find"]]["result"]["matches"], json::array({"demo/src/main.c"}));
  EXPECT_EQ(got[ids["add"]]["result"]["success"], true);
  EXPECT_EQ(got[ids["remove"]]["result"], (json{{"success", true}, {"removed", "other"}}));
  // A failure is posted as a lone "error" member with no "result".
  EXPECT_EQ(got[ids["noTool"]], (json{{"error", "unknown tool: terminal"}}));
  EXPECT_EQ(got[ids["noAction"]], (json{{"error", "unknown action: delete_everything"}}));
  EXPECT_EQ(got[ids["denied"]], (json{{"error", "path traversal not allowed: ../../etc/passwd"}}));

  // The catalogue was registered with its hash.
  auto tools = requestsTo("/tunnel/tools");
  ASSERT_FALSE(tools.empty());
  auto reg = json::parse(tools[0].body);
  // Seven entries, as many as the filesystem actions listed in the banner; the hash is 64
  // characters long.
  EXPECT_EQ(reg["tools"].size(), 7u);
  EXPECT_EQ(reg["tools"][0]["name"], "filesystem_list_projects");
  EXPECT_EQ(reg["tools_hash"].get<std::string>().size(), 64u);

  // Active: polls come every 500 ms after a request (idle would be 5 s).
  std::size_t polls = requestsTo("/tunnel/poll").size();
  // At the idle interval, three more polls would take about 15 s, so seeing them within 4 s shows
  // the faster rate after recent work.
  EXPECT_TRUE(waitForRequests("/tunnel/poll", polls + 3, seconds(4)));

  bg.signal(SIGINT);
  // SIGINT is a normal stop and must give exit status 0 within 5 s.
  EXPECT_EQ(bg.wait(seconds(5)), 0) << bg.err();
  std::string out = bg.out();
  EXPECT_NE(out.find("\n\nShutting down...\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("[local] Handled 7 requests, 3 errors\n")) << out;
  std::string err = bg.err();
  // With --verbose, INFO records are written to stderr as key=value lines.
  EXPECT_NE(err.find(" level=INFO msg=\"tunnel started, polling for requests\" instance=local\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find(" level=INFO msg=\"received request\" instance=local id=" + ids["list"] +
                     " tool=filesystem action=list_projects\n"),
            std::string::npos);
  EXPECT_NE(err.find(" level=WARN msg=\"tool execution failed\" instance=local id=" + ids["noTool"] +
                     " tool=terminal action=execute error=\"unknown tool: terminal\"\n"),
            std::string::npos);
  EXPECT_NE(err.find(" level=INFO msg=\"tunnel stopping\" instance=local requests_handled=7 errors=3\n"),
            std::string::npos);
}

TEST_F(TunnelConnectE2E, QuietWithoutVerboseAndSurvivesServerErrors) {
  writeSignedInConfig();
  // Extra words after the command are accepted and ignored.
  Background bg({"tunnel", "connect", "--filesystem=false", "extra", "words"}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C")) << bg.err();
  EXPECT_NE(bg.out().find("Tools enabled:\nPress Ctrl+C"), std::string::npos) << bg.out();
  // Every poll now gets a 500; the loop must log a warning and keep going.
  server_->setScenario("http-500");
  ASSERT_TRUE(
      bg.waitForErr("level=WARN msg=\"failed to poll\" instance=local error=\"unexpected status 500: ", seconds(15)))
      << bg.err();
  server_->setScenario("default");
  std::string id = server_->addToolRequest("filesystem", "list_projects", "{}");
  ASSERT_TRUE(waitForPosts(1));
  // The filesystem tool is disabled here, so even a valid filesystem action is answered as an
  // unknown tool.
  EXPECT_EQ(posted()[id], (json{{"error", "unknown tool: filesystem"}}));
  // SIGTERM ends the process cleanly, just as SIGINT does.
  bg.signal(SIGTERM);
  EXPECT_EQ(bg.wait(seconds(5)), 0);
  EXPECT_EQ(bg.err().find("level=INFO"), std::string::npos) << bg.err();  // info records hidden
  // No tool enabled: an empty catalogue is registered all the same.
  auto tools = requestsTo("/tunnel/tools");
  ASSERT_FALSE(tools.empty());
  // The hash of an empty list is a fixed value, so the whole body can be compared exactly.
  EXPECT_EQ(tools[0].body,
            R"({"tools":[],"tools_hash":"4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"})");
  // failed polls and the unknown tool, all counted
  std::string out = bg.out();
  auto at = out.find("[local] Handled 0 requests, ");
  ASSERT_NE(at, std::string::npos) << out;
  // 27 characters in is the space before the error count, which stoi skips; "... requests, 4
  // errors" reads 4. At least one failed poll and the unknown tool make at least 2.
  EXPECT_GE(std::stoi(out.substr(at + 27)), 2) << out;
  EXPECT_TRUE(out.ends_with(" errors\n")) << out;
}

// A server that fails, cuts connections, refuses claims or hangs never stops
// the tunnel; every claimed request gets exactly one answer posted; a signal
// still ends it promptly while a poll hangs.
TEST_F(TunnelConnectE2E, ServerFaultsNeverStopTheTunnel) {
  writeSignedInConfig();
  Background bg({"tunnel", "connect"}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C")) << bg.err();
  const std::string failedPoll = "level=WARN msg=\"failed to poll\" instance=local error=";

  // Each poll fault is switched on only until its warning shows, then replaced by the next one: a
  // 500, a dropped connection, then a 401.
  server_->setTunnelFault("poll", "http-500");
  ASSERT_TRUE(bg.waitForErr(failedPoll + "\"unexpected status 500: ")) << bg.err();
  server_->setTunnelFault("poll", "drop");
  ASSERT_TRUE(bg.waitForErr(failedPoll + "\"failed to read response: ")) << bg.err();
  server_->setTunnelFault("poll", "http-401");
  ASSERT_TRUE(bg.waitForErr(failedPoll + "\"authentication failed: invalid or expired token\"\n")) << bg.err();
  server_->setTunnelFault("poll", "");

  // A refused claim leaves the request alone; it is claimed at a later poll.
  server_->setTunnelFault("claim", "http-409");
  std::string a = server_->addToolRequest("filesystem", "list_projects", "{}");
  ASSERT_TRUE(
      bg.waitForErr("msg=\"failed to claim request\" instance=local id=" + a + " error=\"request already claimed\"\n"))
      << bg.err();
  server_->setTunnelFault("claim", "http-404");
  ASSERT_TRUE(bg.waitForErr("error=\"request not found or expired\"\n")) << bg.err();
  server_->setTunnelFault("claim", "");
  ASSERT_TRUE(server_->waitForToolOutcome(a, seconds(15)).has_value());

  // A result post refused with a 5xx is posted again until the server takes it.
  server_->setTunnelFault("result", "http-500");
  std::string b = server_->addToolRequest("filesystem", "list_projects", "{}");
  ASSERT_TRUE(bg.waitForErr("level=WARN msg=\"answer not delivered, retrying\" instance=local id=" + b)) << bg.err();
  server_->setTunnelFault("result", "");
  ASSERT_TRUE(server_->waitForToolOutcome(b, seconds(15)).has_value());
  std::string c = server_->addToolRequest("filesystem", "read_file", R"({"project":"demo","path":"README.md"})");
  ASSERT_TRUE(server_->waitForToolOutcome(c, seconds(15)).has_value());
  // The refused claims never produced a result post for a, so it was answered exactly once.
  EXPECT_EQ(requestsTo("/requests/" + a + "/result").size(), 1u);
  EXPECT_GE(requestsTo("/requests/" + b + "/result").size(), 2u);
  // Of the two or more posts for b, only the one after the fault was cleared counts as received by
  // the server.
  EXPECT_EQ(server_->toolOutcome(b)->posts, 1);  // only the post that got through reached the handler
  EXPECT_EQ(requestsTo("/requests/" + c + "/result").size(), 1u);
  EXPECT_EQ(bg.err().find("failed to submit result"), std::string::npos) << bg.err();

  // The signal is sent only after a hanging poll is in flight, so shutdown must not wait for that
  // poll to finish.
  server_->setTunnelFault("poll", "hang");
  std::size_t polls = requestsTo("/tunnel/poll").size();
  ASSERT_TRUE(waitForRequests("/tunnel/poll", polls + 1, seconds(10)));
  bg.signal(SIGTERM);
  EXPECT_EQ(bg.wait(seconds(5)), 0) << bg.err();
  EXPECT_TRUE(bg.out().ends_with(" errors\n")) << bg.out();
  // a, b and c are the three handled requests; the error count depends on timing and is not
  // checked.
  EXPECT_NE(bg.out().find("[local] Handled 3 requests, "), std::string::npos) << bg.out();
}

TEST_F(TunnelConnectE2E, RefreshesAnExpiringTokenAndPersistsIt) {
  // An expiry 120 s away is close enough that the program refreshes the token as it starts.
  e2e::SignIn s = writeSignedInConfig(e2e::rfc3339FromNow(120));
  Background bg({"tunnel", "connect", "-v"}, env(), root_);
  ASSERT_TRUE(bg.waitForErr("msg=\"token refreshed successfully\" instance=local new_expires_at=")) << bg.err();
  ASSERT_TRUE(waitForRequests("/tunnel/tools", 1));  // registration follows the first poll
  bg.signal(SIGINT);
  EXPECT_EQ(bg.wait(seconds(5)), 0);
  // Reloading from disk shows that the refreshed pair was written back, not just kept in memory.
  auto cfg = config::loadFromPath(configFile());
  ASSERT_TRUE(cfg.has_value());
  const config::Instance& inst = cfg->instances.at("local");
  EXPECT_NE(inst.cliToken, s.token);
  EXPECT_NE(inst.cliRefreshToken, s.refreshToken);
  EXPECT_FALSE(inst.cliToken.empty());
  auto polls = requestsTo("/tunnel/poll");
  ASSERT_FALSE(polls.empty());
  // The newest poll must carry the refreshed token that is now in the file.
  EXPECT_EQ(polls.back().header("Authorization"), "Bearer " + inst.cliToken);
}

// second has only a cli_token, and unsigned has no tunnel token; --all must pick local and second
// only.
TEST_F(TunnelConnectE2E, AllConnectsEverySignedInInstance) {
  e2e::SignIn first = writeSignedInConfig();
  e2e::SignIn second = signIn();
  std::string text = e2e::readFile(configFile());
  std::string extra =
      "    second:\n"
      "        url: " +
      server_->url() +
      "\n"
      "        cli_token: " +
      second.token +
      "\n"
      "        api_endpoint: " +
      second.apiEndpoint +
      "\n"
      "    unsigned:\n"
      "        url: " +
      server_->url() + "\n";
  // Inserting before "projects:" places the two new entries inside the instances map.
  text.insert(text.find("projects:"), extra);
  e2e::writeFile(configFile(), text);
  // Naming unsigned with -i next to --all does not add an instance that has no tunnel sign-in.
  Background bg({"tunnel", "connect", "--all", "-i", "unsigned"}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C")) << bg.err();
  std::string out = bg.out();
  EXPECT_NE(out.find("  - local\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  - second\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("  - unsigned\n"), std::string::npos) << out;
  // Both tunnels poll, each with its own token.
  ASSERT_TRUE(waitForRequests("/tunnel/poll", 2, seconds(10)));
  ASSERT_TRUE(waitForRequests("/tunnel/tools", 1, seconds(10)));
  std::set<std::string> tokens;
  for (auto& r : requestsTo("/tunnel/poll")) tokens.insert(r.header("Authorization"));
  // Each instance polls with its own bearer token; the set ignores how many polls each one made.
  EXPECT_EQ(tokens, (std::set<std::string>{"Bearer " + first.token, "Bearer " + second.token}));
  bg.signal(SIGINT);
  EXPECT_EQ(bg.wait(seconds(5)), 0);
  EXPECT_NE(bg.out().find("[local] Handled 0 requests, 0 errors\n"), std::string::npos) << bg.out() << bg.err();
  EXPECT_NE(bg.out().find("[second] Handled 0 requests, 0 errors\n"), std::string::npos) << bg.out();
}

TEST_F(TunnelConnectE2E, RefusesToStartWithoutSignIn) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::string wantErr;
  };
  std::string url = server_->url();
  const Case cases[] = {
      {"no instance", "", {}, "❌ no instance specified and no current instance set\n"},
      {"unknown instance", "", {"-i", "nope"}, "❌ instance \"nope\" not found in config\n"},
      {"not signed in",
       "current-instance: sa\ninstances:\n    sa:\n        url: " + url + "\n        token: t\n",
       {},
       "❌ instance \"sa\" is not authenticated for tunnel access; run 'tesmiro-assistant auth -i sa' first\n"},
      {"--all with none signed in",
       "instances:\n    sa:\n        url: " + url + "\n",
       {"--all"},
       "❌ no instances are authenticated for tunnel access; run 'tesmiro-assistant auth' first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a config file; the first two run with none at all.
    fs::remove(configFile());
    if (!c.config.empty()) e2e::writeFile(configFile(), c.config);
    std::vector<std::string> args = {"tunnel", "connect"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // run waits for the program to finish; a refusal must exit 1 with nothing on stdout.
    auto r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_EQ(r.out, "");
  }
}

// Project changes by the tool and token persistence from several threads
// share one lock: no update is lost and the file always parses.
TEST_F(TunnelConnectE2E, ConcurrentProjectChangesAndTokenPersistence) {
  writeSignedInConfig();
  fs::create_directories(root_ / "p");
  struct ExplicitConfig {
    // config::load in this process reads the file named by this variable; the destructor unsets it
    // when the test ends.
    explicit ExplicitConfig(const fs::path& p) { ::setenv("TESMIRO_ASSISTANT_CONFIG", p.c_str(), 1); }
    ~ExplicitConfig() { ::unsetenv("TESMIRO_ASSISTANT_CONFIG"); }
  } explicitConfig(configFile());
  // The filesystem tool runs in the test process itself, with a loader that rereads the config on
  // every call.
  auto tool = tunnel::tools::newFilesystemTool([] { return config::load(); }, {}, 0);
  std::atomic<bool> bad{false};
  std::atomic<bool> done{false};
  // Reads the file over and over during the writes; a read that fails to parse means someone saw a
  // partly written file.
  std::jthread reader([&] {
    while (!done) {
      if (!config::loadFromPath(configFile())) bad = true;
    }
  });
  std::vector<std::jthread> threads;
  // Eight threads each add 15 projects, remove the odd-numbered ones, and the even threads also
  // save tokens under config::configLock(), all on the same file.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string name = fmt::format("t{}-{}", t, i);
        json in = {{"name", name}, {"path", (root_ / "p").string()}};
        if (!tool->run("add_project", in.dump())) bad = true;
        // remove every other one again
        if (i % 2 == 1 && !tool->run("remove_project", json{{"name", name}}.dump())) bad = true;
        cliservice::RefreshTokenResponse tokens;
        tokens.token = name;
        tokens.refreshToken = "r-" + name;
        tokens.expiresAt = "2099-01-01T00:00:00Z";
        tokens.refreshExpiresAt = "2099-01-02T00:00:00Z";
        if (t % 2 == 0 && !auth::persistRefreshedTokens("local", nullptr, &config::configLock(), tokens)) bad = true;
      }
    });
  }
  // Clearing the vector joins every jthread; only then is the reader stopped, so it checks reads
  // during all of the writes.
  threads.clear();
  done = true;
  reader.join();
  EXPECT_FALSE(bad);
  auto cfg = config::loadFromPath(configFile());
  ASSERT_TRUE(cfg.has_value());
  std::set<std::string> names;
  for (auto& p : cfg->projects) names.insert(p.name);
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 15; ++i)
      EXPECT_EQ(names.count(fmt::format("t{}-{}", t, i)), i % 2 == 0 ? 1u : 0u) << t << "-" << i;
  EXPECT_EQ(names.count("demo"), 1u);
  // The last token saved came from an even thread, and every such token is a name beginning with
  // "t".
  EXPECT_TRUE(cfg->instances.at("local").cliToken.starts_with("t")) << cfg->instances.at("local").cliToken;
}

namespace sandbox {

// YAML that enables the terminal tool; callers append further keys indented twelve spaces so they
// fall under terminal.
const char* kTerminalSandbox = "tunnel:\n    tools:\n        terminal:\n            enabled: true\n";

// A TCP listener on 127.0.0.1 that completes connections into its backlog;
// closed with the test.
struct Listener {
  // Binds port 0 on loopback so the kernel picks a free port, which getsockname reads back. It
  // never calls accept: the kernel completes connections into the backlog of 8, which is enough
  // for a connect to succeed.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

}  // namespace sandbox

// The commands run through the tunnel against the real kernel; they touch
// only directories of this test.
TEST_F(TunnelConnectE2E, TerminalSandboxConfinesCommands) {
  std::string why;
  // An ABI of 0 means Landlock cannot be used here, and why holds the reason for the skip.
  int abi = support::landlockAbi(&why);
  if (abi == 0) GTEST_SKIP() << "no terminal sandbox to test: " << why;
  sandbox::Listener listener;
  // The .git/hooks directory exists inside the project, so the test can check that writing a hook
  // is refused even within the workspace.
  fs::create_directories(root_ / "demo/.git/hooks");
  fs::create_directories(root_ / "other");
  e2e::EnvChanges environment = env();
  // bash is needed for the /dev/tcp redirection used by the network case.
  environment["SHELL"] = "/bin/bash";

  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network on" : "network off");
    // The config is rewritten on each pass, and clearing the requests keeps posted() to this run's
    // answers.
    writeSignedInConfig(
        "", std::string(sandbox::kTerminalSandbox) +
                "            sandbox: workspace\n            sandbox_network: " + (network ? "true" : "false") + "\n");
    server_->clearRequests();
    Background bg({"tunnel", "connect"}, environment, root_);
    ASSERT_TRUE(bg.waitForOut("Press Ctrl+C to stop the tunnel\n\n")) << bg.out() << bg.err();
    EXPECT_NE(
        bg.out().find(fmt::format("  - terminal: execute\n  terminal sandbox: workspace, network {} (landlock v{})\n",
                                  network ? "on" : "off", abi)),
        std::string::npos)
        << bg.out();

    std::map<std::string, std::string> ids;
    auto add = [&](const std::string& key, const json& input) {
      ids[key] = server_->addToolRequest("terminal", "execute", input.dump());
    };
    // Runs in the project directory, where the workspace sandbox allows writes.
    add("inside", {{"command", "echo in > made.txt && cat made.txt"}, {"project", "demo"}});
    // A path outside the project must fail with Permission denied and leave no file behind.
    add("outside", {{"command", "touch " + (root_ / "other/planted").string()}, {"project", "demo"}});
    add("hooks", {{"command", "echo hooked > .git/hooks/pre-commit"}, {"project", "demo"}});
    // exec opens a TCP connection to the listener; with the network off the connect fails and
    // "connected" is never printed.
    add("tcp", {{"command", fmt::format("exec 3<>/dev/tcp/127.0.0.1/{} && echo connected", listener.port)}});
    // Each command gets a private TMPDIR with a fixed prefix; the trailing newline is stripped at
    // the check below to confirm it was removed afterwards.
    add("tmp", {{"command", "echo x > \"$TMPDIR/f\" && echo $TMPDIR"}});
    ASSERT_TRUE(waitForPosts(ids.size())) << bg.err();
    auto got = posted();

    EXPECT_EQ(got[ids["inside"]]["result"]["stdout"], "in\n") << got[ids["inside"]];
    EXPECT_EQ(got[ids["outside"]]["result"]["exit_code"], 1) << got[ids["outside"]];
    EXPECT_NE(got[ids["outside"]]["result"]["stderr"].get<std::string>().find("Permission denied"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_ / "other/planted"));
    EXPECT_NE(got[ids["hooks"]]["result"]["exit_code"], 0) << got[ids["hooks"]];
    EXPECT_FALSE(fs::exists(root_ / "demo/.git/hooks/pre-commit"));
    if (network) {
      EXPECT_EQ(got[ids["tcp"]]["result"]["stdout"], "connected\n") << got[ids["tcp"]];
    } else {
      EXPECT_NE(got[ids["tcp"]]["result"]["exit_code"], 0) << got[ids["tcp"]];
      EXPECT_EQ(got[ids["tcp"]]["result"]["stdout"], "") << got[ids["tcp"]];
    }
    std::string tmpdir = got[ids["tmp"]]["result"]["stdout"];
    EXPECT_TRUE(tmpdir.starts_with("/tmp/tesmiro-assistant-cmd-")) << got[ids["tmp"]];
    EXPECT_FALSE(fs::exists(tmpdir.substr(0, tmpdir.size() - 1)));

    bg.signal(SIGINT);
    EXPECT_EQ(bg.wait(seconds(5)), 0) << bg.err();
    // Leaves the project as it was before the next pass.
    fs::remove(root_ / "demo/made.txt");
  }
}

TEST_F(TunnelConnectE2E, TerminalSandboxSettingIsCheckedWhenTheTerminalToolIsBuilt) {
  // An unknown sandbox value stops the program at start, before the banner, with exit status 1.
  writeSignedInConfig("", std::string(sandbox::kTerminalSandbox) + "            sandbox: jail\n");
  auto r = run({"tunnel", "connect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "❌ invalid tunnel.tools.terminal.sandbox \"jail\": want off, read-only or workspace\n");
  EXPECT_EQ(r.out, "");

  // Without the terminal tool the setting is not looked at.
  Background bg({"tunnel", "connect", "--terminal=false"}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C to stop the tunnel\n\n")) << bg.out() << bg.err();
  bg.signal(SIGINT);
  EXPECT_EQ(bg.wait(seconds(5)), 0) << bg.err();

  // "off" starts as without the setting: no extra line, no private TMPDIR.
  writeSignedInConfig("", std::string(sandbox::kTerminalSandbox) + "            sandbox: \"off\"\n");
  server_->clearRequests();
  Background off({"tunnel", "connect", "--filesystem=false"}, env(), root_);
  ASSERT_TRUE(off.waitForOut("Press Ctrl+C to stop the tunnel\n\n")) << off.out() << off.err();
  EXPECT_EQ(off.out(),
            "Starting tunnel...\nInstances:\n  - local\nTools enabled:\n  - terminal: execute\n"
            "Press Ctrl+C to stop the tunnel\n\n");
  std::string id = server_->addToolRequest("terminal", "execute", json{{"command", "echo \"[$TMPDIR]\""}}.dump());
  ASSERT_TRUE(waitForPosts(1)) << off.err();
  // The brackets show that TMPDIR is empty or unset inside the command.
  EXPECT_EQ(posted()[id]["result"]["stdout"], "[]\n");
  off.signal(SIGINT);
  EXPECT_EQ(off.wait(seconds(5)), 0) << off.err();
}

// On a kernel without Landlock (here: its calls made to fail as there) the
// tunnel says so at start and refuses every command instead of running it.
TEST_F(TunnelConnectE2E, TerminalSandboxFailsClosedWithoutLandlock) {
  writeSignedInConfig("", std::string(sandbox::kTerminalSandbox) + "            sandbox: read-only\n");
  // The program runs under TA_WITHOUT_LANDLOCK, which makes the Landlock calls fail.
  Background bg(Background::Program{{TA_WITHOUT_LANDLOCK, e2e::binaryPath(), "tunnel", "connect"}}, env(), root_);
  ASSERT_TRUE(bg.waitForOut("Press Ctrl+C to stop the tunnel\n\n")) << bg.out() << bg.err();
  EXPECT_NE(bg.out().find("  - terminal: execute\n  terminal sandbox: unavailable (landlock is not supported by this "
                          "kernel); terminal commands will be refused\n"),
            std::string::npos)
      << bg.out();
  std::string id =
      server_->addToolRequest("terminal", "execute", json{{"command", "touch " + (root_ / "ran").string()}}.dump());
  ASSERT_TRUE(waitForPosts(1)) << bg.err();
  // The command is refused with an error instead of a result, and the file it would have made does
  // not exist.
  EXPECT_EQ(posted()[id], (json{{"error", "terminal sandbox unavailable: landlock is not supported by this kernel"}}));
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  bg.signal(SIGINT);
  EXPECT_EQ(bg.wait(seconds(5)), 0) << bg.err();
}

}  // namespace
}  // namespace cli
