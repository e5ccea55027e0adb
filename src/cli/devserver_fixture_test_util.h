#pragma once
// A test fixture with a private home directory and an in-process substitute
// server, for driving the built program end to end.
#include "cli/run_binary_test_util.h"
#include "devserver/server.h"
#include "support/times.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace cli::e2e {

struct SignIn {
  std::string token, refreshToken, expiresAt, refreshExpiresAt, apiEndpoint;
};

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configFile() const { return home() / ".config/tesmiro-assistant/config.yaml"; }
  std::filesystem::path stateFile() const { return home() / ".config/tesmiro-assistant/state.yaml"; }

  // Runs the program with a clean environment: no TESMIRO_* variables, no
  // keychain unless `keychain`, plus `env`.
  RunResult run(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {},
                bool keychain = false, std::string input = "");

  // Requests the server received whose path contains `part`.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& part) const;

  // Signs in through the server's sign-in page and code exchange, as the
  // browser flow would, and returns the issued tokens.
  SignIn signIn();

  std::filesystem::path root_;
  std::unique_ptr<devserver::Server> server_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& text);
using support::rfc3339FromNow;

}  // namespace cli::e2e
