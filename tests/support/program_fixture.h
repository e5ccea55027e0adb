#pragma once
// Test fixtures for driving the built program end to end: a private home
// directory, and the same with an in-process substitute server.
#include "devserver/server.h"
#include "support/files.h"
#include "support/run_binary.h"
#include "support/scoped.h"
#include "support/times.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace e2e {

using support::readFile;
using support::rfc3339FromNow;
using support::writeFile;

// Each line of `out` parsed as one JSON value, keys in their written order;
// throws on a line that is not JSON.
std::vector<nlohmann::ordered_json> jsonLines(const std::string& out);

// A private directory per test holding the home directory ("home") and an
// empty runtime directory without a session bus ("nobus").
class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();

  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configFile() const { return home() / ".config/tesmiro-assistant/config.yaml"; }
  std::filesystem::path stateFile() const { return home() / ".config/tesmiro-assistant/state.yaml"; }

  // The environment changes for a clean run: HOME set, no TESMIRO_* or
  // configuration variables, no DEBUG, no proxy or certificate-store
  // variables, and no keychain unless `keychain`.
  EnvChanges cleanEnv(bool keychain = false) const;

  // Runs the program in the private directory with cleanEnv(keychain) plus `env`.
  RunResult run(const std::vector<std::string>& args, EnvChanges env = {}, bool keychain = false,
                std::string input = "");

  support::TempDir dir_{"ta-e2e"};
  std::filesystem::path root_ = dir_.path();
};

struct SignIn {
  std::string token, refreshToken, expiresAt, refreshExpiresAt, apiEndpoint;
};

// ProgramTest with a substitute server started for each test.
class DevServerTest : public ProgramTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Requests the server received whose path contains `part`.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& part) const;

  // Signs in through the server's sign-in page and code exchange, as the
  // browser flow would, and returns the issued tokens.
  SignIn signIn();

  std::unique_ptr<devserver::Server> server_;
};

}  // namespace e2e
