/*
 * Implements the end-to-end fixtures. ProgramTest creates a home directory and an empty "nobus"
 * directory under a per-test temporary root, and runs the built program there with a scrubbed
 * environment. DevServerTest adds a substitute server, started in SetUp and dropped in TearDown.
 * It can also filter the requests the server recorded, and it walks the sign-in flow to obtain
 * tokens. run() applies the caller's changes after cleanEnv(), so a test can restore anything
 * cleanEnv removed.
 */
#include "support/program_fixture.h"

#include "net/http.h"

#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <sstream>

namespace e2e {

namespace fs = std::filesystem;

std::vector<nlohmann::ordered_json> jsonLines(const std::string& out) {
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream in(out);
  // A trailing newline yields no extra line, but an empty line in the middle reaches parse and
  // throws.
  std::string line;
  while (std::getline(in, line)) lines.push_back(nlohmann::ordered_json::parse(line));
  return lines;
}

ProgramTest::ProgramTest() {
  fs::create_directories(home());
  fs::create_directories(root_ / "nobus");
}

EnvChanges ProgramTest::cleanEnv(bool keychain) const {
  EnvChanges env = {
      {"HOME", home().string()},     {"XDG_CONFIG_HOME", std::nullopt},  {"TESMIRO_ASSISTANT_CONFIG", std::nullopt},
      {"TESMIRO_URL", std::nullopt}, {"TESMIRO_SA_TOKEN", std::nullopt}, {"DEBUG", std::nullopt}};
  // The servers of the tests are on 127.0.0.1: a proxy or certificate store
  // set for this machine must not come between them and the program.
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                           "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env[name] = std::nullopt;
  }
  // Unsetting the bus address and pointing XDG_RUNTIME_DIR at the empty "nobus" directory leaves
  // no session bus to find.
  if (!keychain) {
    env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    env["XDG_RUNTIME_DIR"] = (root_ / "nobus").string();
  }
  return env;
}

RunResult ProgramTest::run(const std::vector<std::string>& args, EnvChanges env, bool keychain, std::string input) {
  RunOptions o;
  o.cwd = root_;
  o.input = std::move(input);
  o.env = cleanEnv(keychain);
  // Caller entries override cleanEnv's, so {"DEBUG", "1"} turns DEBUG back on and a nullopt
  // removes a variable.
  for (auto& [k, v] : env) o.env[k] = v;
  return runBinary(args, o);
}

void DevServerTest::SetUp() {
  devserver::Options o;
  o.chunkDelay = std::chrono::milliseconds(0);
  server_ = std::make_unique<devserver::Server>(o);
  ASSERT_TRUE(server_->start());
}

void DevServerTest::TearDown() { server_.reset(); }

std::vector<devserver::RecordedRequest> DevServerTest::requestsTo(const std::string& part) const {
  std::vector<devserver::RecordedRequest> out;
  for (auto& r : server_->requests())
    if (r.path.find(part) != std::string::npos) out.push_back(r);
  return out;
}

SignIn DevServerTest::signIn() {
  const std::string verifier = "test-verifier-0123456789-0123456789-0123456789";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string challenge;
  // Encodes the digest as unpadded base64url. Each 3 bytes become 4 characters, so the 32-byte
  // digest gives 10 full groups (40 characters) plus a final 2-byte group of 3 characters, 43 in
  // all.
  for (std::size_t i = 0; i < sizeof digest; i += 3) {
    unsigned v = digest[i] << 16 | (i + 1 < sizeof digest ? digest[i + 1] << 8 : 0) |
                 (i + 2 < sizeof digest ? digest[i + 2] : 0);
    challenge += kB64[(v >> 18) & 63];
    challenge += kB64[(v >> 12) & 63];
    if (i + 1 < sizeof digest) challenge += kB64[(v >> 6) & 63];
    if (i + 2 < sizeof digest) challenge += kB64[v & 63];
  }
  std::string location;
  // The hook records the redirect target and refuses it, so the client stops there and location
  // holds the URL carrying the code.
  net::HttpClient http(net::ClientOptions{.checkRedirect = [&](const std::string& target) -> base::Status {
    location = target;
    return base::fail(base::Errc::invalidInput, "stop");
  }});
  (void)http.send({.url = server_->url() + "/a/tesmiro-assistant-app/cli/auth?callback_port=9&state=s&code_challenge=" +
                          challenge + "&code_challenge_method=S256"},
                  {}, base::Deadline::after(std::chrono::seconds(10)));
  // The code runs from after "code=" to the next '&'. When there is no '&', find returns npos, the
  // length becomes huge and substr clamps it to the end.
  auto at = location.find("code=");
  EXPECT_NE(at, std::string::npos) << location;
  std::string code = location.substr(at + 5, location.find('&', at) - at - 5);
  net::Request req{.method = "POST",
                   .url = server_->url() + "/api/cli/v1/auth/exchange",
                   .body = nlohmann::json{{"code", code}, {"code_verifier", verifier}}.dump()};
  req.headers.set("Content-Type", "application/json");
  auto resp = http.send(req, {}, base::Deadline::after(std::chrono::seconds(10)));
  EXPECT_TRUE(resp && resp->status == 200);
  auto data = nlohmann::json::parse(resp->body)["data"];
  // A field that is missing or not a string throws when converted to std::string.
  return {data["token"], data["refresh_token"], data["expires_at"], data["refresh_expires_at"], data["api_endpoint"]};
}

}  // namespace e2e
