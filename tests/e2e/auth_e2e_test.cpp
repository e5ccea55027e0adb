// `auth` through the built program: a real browser (headless Chromium) started
// by an "xdg-open" script first on PATH, the substitute server's sign-in page
// and code exchange, the real keychain back-ends (gnome-keyring in the test
// session, a throwaway `pass` store), and a real terminal (tmux) for pasting
// the browser's address.
#include "base/process.h"
#include "keyring/store.h"
#include "support/program_fixture.h"
#include "support/sign_in.h"
#include "support/tmux.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSuccessTail =
    "\nYou can now use 'tesmiro-assistant chat', 'tesmiro-assistant prompt', and 'tesmiro-assistant tunnel connect'\n";

// Waits (bounded) until `p` exists.
bool waitForFile(const fs::path& p, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

base::ProcessResult runTool(std::vector<std::string> argv,
                            const std::vector<std::pair<std::string, std::string>>& env) {
  base::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.env = base::currentEnvironment();
  for (const auto& [k, v] : env) base::setVariable(spec.env, k, v);
  spec.stderrTo = base::Output::merge;
  return base::runProcess(spec, {}, base::Deadline::after(60s));
}

class AuthE2E : public e2e::DevServerTest {
 protected:
  void SetUp() override {
    e2e::DevServerTest::SetUp();
    writeConfig(fmt::format("current-instance: work\ninstances:\n  work:\n    url: {}\n", server_->url()));
    fs::create_directories(bin());
    // The default browser only writes down the URL; the test plays the browser.
    useBrowser(
        "#!/bin/sh\nprintf '%s\\n' \"$1\" > \"$TA_TEST_DIR/url.tmp\" && mv \"$TA_TEST_DIR/url.tmp\" "
        "\"$TA_TEST_DIR/url\"\n");
  }

  fs::path bin() const { return root_ / "bin"; }
  void writeConfig(const std::string& text) const { e2e::writeFile(configFile(), text); }
  fs::path urlFile() const { return root_ / "url"; }

  void useBrowser(const std::string& script) { e2e::writeFile(bin() / "xdg-open", script, fs::perms::owner_all); }

  e2e::EnvChanges env(bool keychain) const {
    e2e::EnvChanges e = cleanEnv(keychain);
    e["PATH"] = bin().string() + ":/usr/bin:/bin";
    e["TA_TEST_DIR"] = root_.string();
    return e;
  }

  // The sign-in URL the program opened.
  std::string openedURL() {
    EXPECT_TRUE(waitForFile(urlFile(), 15s)) << "the program opened no browser";
    std::string url = e2e::readFile(urlFile());
    if (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  }

  // Runs `auth ARGS` and signs in as the browser would; returns the result.
  e2e::RunResult signInWith(const std::vector<std::string>& args, const e2e::EnvChanges& changes) {
    e2e::Background program(args, changes, root_);
    std::string url = openedURL();
    if (!url.empty()) {
      auto page = support::browse(url);
      EXPECT_TRUE(page) << page.error().message;
    }
    int status = program.wait(30s);
    return e2e::RunResult{status, program.out(), program.err()};
  }

  std::string config() const { return e2e::readFile(configFile()); }
};

// --- A real browser -------------------------------------------------------

class BrowserAuth : public AuthE2E {
 protected:
  void SetUp() override {
    AuthE2E::SetUp();
    chromium_ = base::findProgram("chromium-headless-shell");
    if (chromium_.empty()) chromium_ = base::findProgram("chromium");
    if (chromium_.empty()) GTEST_SKIP() << "no headless Chromium installed (scripts/install-deps.sh installs it)";
    // Chromium as the browser: a new empty profile, no network of its own,
    // and a screenshot of the page it ends on. It gets 60 s at most.
    useBrowser(fmt::format(
        "#!/bin/sh\necho $$ > \"$TA_TEST_DIR/browser.pid\"\n"
        "exec timeout 60 {} --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
        "--disable-background-networking --disable-component-update --disable-sync "
        "--user-data-dir=\"$TA_TEST_DIR/profile\" --window-size=900,700 --screenshot=\"$TA_TEST_DIR/page.png\" \"$1\" "
        ">\"$TA_TEST_DIR/browser.log\" 2>&1\n",
        chromium_));
  }

  void TearDown() override {
    // The browser ends by itself after its screenshot; stop it if it has not.
    if (fs::exists(root_ / "browser.pid")) {
      pid_t pid = std::stoi(e2e::readFile(root_ / "browser.pid"));
      for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) {
        if (i == 1500) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(20ms);
      }
    }
    AuthE2E::TearDown();
  }

  // Waits for the screenshot; keeps a copy in $TA_AUTH_SCREENSHOTS when set.
  void expectScreenshot(const std::string& name) {
    const fs::path shot = root_ / "page.png";
    ASSERT_TRUE(waitForFile(shot, 60s)) << e2e::readFile(root_ / "browser.log");
    // Chromium writes the file whole once the page has loaded; wait for its end.
    std::string png;
    for (int i = 0; i < 500 && (png = e2e::readFile(shot)).find("IEND") == std::string::npos; ++i)
      std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
    EXPECT_THAT(png, HasSubstr("IEND"));
    if (const char* keep = std::getenv("TA_AUTH_SCREENSHOTS"); keep && *keep) {
      fs::create_directories(keep);
      fs::copy_file(shot, fs::path(keep) / (name + ".png"), fs::copy_options::overwrite_existing);
    }
  }

  std::string chromium_;
};

TEST_F(BrowserAuth, SignsInThroughTheBrowserIntoTheKeychain) {
  if (!std::getenv("TA_TEST_KEYRING")) GTEST_SKIP() << "needs the test keychain of scripts/run-tests.sh";
  e2e::RunResult r = run({"auth"}, env(true), true);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("\n✅ Authenticated instance \"work\" for CLI access (keychain)\nOrganization: "));
  EXPECT_THAT(r.out, HasSubstr("\nUser: "));
  EXPECT_THAT(r.out, HasSubstr("\nDevice: " + hostName() + "\n"));
  EXPECT_TRUE(r.out.ends_with(kSuccessTail)) << r.out;
  expectScreenshot("success");

  const std::string cfg = config();
  EXPECT_THAT(cfg, Not(HasSubstr("cli_token:")));
  EXPECT_THAT(cfg, Not(HasSubstr("cli_refresh_token:")));
  EXPECT_THAT(cfg, HasSubstr("cli_token_expires_at: "));
  EXPECT_THAT(cfg, HasSubstr("cli_refresh_expires_at: "));
  EXPECT_THAT(cfg, HasSubstr("api_endpoint: " + server_->url()));

  auto store = keyring::Store::open();
  ASSERT_TRUE(store) << store.error().message;
  auto token = store->getCLIToken("work");
  auto refresh = store->getCLIRefreshToken("work");
  store->deleteAllForInstance("work");
  ASSERT_TRUE(token && refresh);
  EXPECT_THAT(*token, ::testing::StartsWith("dev-access-"));
  // The stored refresh token is the one the server issued: it refreshes.
  net::Request req{.method = "POST",
                   .url = server_->url() + "/api/cli/v1/auth/refresh",
                   .body = fmt::format(R"({{"refresh_token":"{}"}})", *refresh)};
  req.headers.set("Content-Type", "application/json");
  auto refreshed = net::HttpClient().send(req, {}, base::Deadline::after(10s));
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(refreshed->status, 200) << refreshed->body;
}

TEST_F(BrowserAuth, AFailedExchangeShowsTheErrorPage) {
  server_->setScenario("exchange-403");
  const std::string before = config();
  e2e::RunResult r = run({"auth"}, env(false));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "❌ authentication failed: token exchange failed: exchange returned status 403: {\"error\":\"access denied "
            "for this <tenant> & \\\"user\\\"\"}\n");
  expectScreenshot("error");
  EXPECT_EQ(config(), before);
}

// --- Keychain matrix ---------------------------------------------------------

TEST_F(AuthE2E, WithoutASessionBusTheTokensGoToTheFile) {
  e2e::RunResult r = signInWith({"auth", "--bind", ""}, env(false));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.err, ::testing::StartsWith("⚠️  Could not store tokens in system keychain (storing in config file "
                                           "instead): failed to open keyring: no D-Bus session bus"));
  EXPECT_THAT(r.out, HasSubstr("\n✅ Authenticated instance \"work\" for CLI access\nOrganization: "));
  const std::string cfg = config();
  EXPECT_THAT(cfg, HasSubstr("cli_token: dev-access-"));
  EXPECT_THAT(cfg, HasSubstr("cli_refresh_token: dev-refresh-"));
  EXPECT_THAT(cfg, HasSubstr("cli_token_expires_at: "));
  EXPECT_THAT(cfg, HasSubstr("api_endpoint: " + server_->url()));
}

TEST_F(AuthE2E, WithoutADeviceNameNoDeviceLineIsPrinted) {
  e2e::Background program({"auth"}, env(false), root_);
  std::string url = openedURL();
  // The sign-in page's redirect, followed without its "device" parameter.
  std::string challenge = std::regex_replace(url, std::regex(".*code_challenge=([^&]*).*"), "$1");
  std::string state = std::regex_replace(url, std::regex(".*[?&]state=([^&]*).*"), "$1");
  std::string port = std::regex_replace(url, std::regex(".*callback_port=([0-9]+).*"), "$1");
  auto redirect = support::signInRedirect(*server_, challenge, std::stoi(port), state);
  std::string callback = std::regex_replace(redirect.location, std::regex("&device=[^&]*"), "");
  ASSERT_THAT(callback, HasSubstr("code="));
  auto page = support::browse(callback);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  ASSERT_EQ(program.wait(30s), 0) << program.err();
  EXPECT_THAT(program.out(), Not(HasSubstr("Device:")));
  EXPECT_THAT(program.out(), HasSubstr("Organization: "));
}

// A real `pass` store (throwaway GnuPG key) stands in for a keychain that
// refuses one particular write: the entry's path is made a directory, so
// that write fails while the other one succeeds.
class PassKeychain : public AuthE2E {
 protected:
  void SetUp() override {
    AuthE2E::SetUp();
    if (base::findProgram("pass").empty() || base::findProgram("gpg").empty()) GTEST_SKIP() << "pass or gpg missing";
    fs::create_directories(gnupg_);
    fs::permissions(gnupg_, fs::perms::owner_all);
    vars_ = {{"GNUPGHOME", gnupg_.string()}, {"PASSWORD_STORE_DIR", store_.string()}};
    auto key = runTool({"gpg", "--batch", "--passphrase", "", "--quick-generate-key", "ta test <ta@test.invalid>",
                        "future-default", "default", "never"},
                       vars_);
    ASSERT_EQ(key.exitStatus, 0) << key.out;
    auto init = runTool({"pass", "init", "ta@test.invalid"}, vars_);
    ASSERT_EQ(init.exitStatus, 0) << init.out;
  }
  void TearDown() override {
    if (!vars_.empty()) runTool({"gpgconf", "--kill", "gpg-agent"}, vars_);
    AuthE2E::TearDown();
  }

  e2e::EnvChanges passEnv() const {
    e2e::EnvChanges e = env(false);
    for (const auto& [k, v] : vars_) e[k] = v;
    return e;
  }
  fs::path entry(const std::string& key) const { return store_ / "tesmiro-assistant" / (key + ".gpg"); }

  fs::path gnupg_ = root_ / "gnupg";
  fs::path store_ = root_ / "store";
  std::vector<std::pair<std::string, std::string>> vars_;
};

TEST_F(PassKeychain, KeepsBothTokensOrNeither) {
  struct Case {
    std::string name;
    std::vector<std::string> blocked;  // entries made unwritable
    std::string warningEnd;            // the cause the warning ends with
  };
  const Case cases[] = {
      {"both written", {}, ""},
      {"second refused", {"cli-refresh-token:work"}, "keyring set \"cli-refresh-token:work\": "},
      {"first refused", {"cli-token:work"}, "keyring set \"cli-token:work\": "},
      {"both refused", {"cli-token:work", "cli-refresh-token:work"}, "; keyring set \"cli-refresh-token:work\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(urlFile());
    writeConfig(fmt::format("current-instance: work\ninstances:\n  work:\n    url: {}\n", server_->url()));
    fs::remove_all(store_ / "tesmiro-assistant");
    for (const std::string& key : c.blocked) fs::create_directories(entry(key));

    e2e::RunResult r = signInWith({"auth"}, passEnv());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string cfg = config();
    if (c.blocked.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, HasSubstr("for CLI access (keychain)\n"));
      EXPECT_TRUE(fs::is_regular_file(entry("cli-token:work")));
      EXPECT_TRUE(fs::is_regular_file(entry("cli-refresh-token:work")));
      EXPECT_THAT(cfg, Not(HasSubstr("cli_token:")));
      continue;
    }
    EXPECT_THAT(r.err,
                ::testing::StartsWith("⚠️  Could not store tokens in system keychain (storing in config file "
                                      "instead): keyring set \""));
    EXPECT_THAT(r.err, HasSubstr(c.warningEnd));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_THAT(r.out, HasSubstr("for CLI access\n"));
    // Neither token of this sign-in stays in the keychain; both are in the file.
    EXPECT_FALSE(fs::is_regular_file(entry("cli-token:work")));
    EXPECT_FALSE(fs::is_regular_file(entry("cli-refresh-token:work")));
    EXPECT_THAT(cfg, HasSubstr("cli_token: dev-access-"));
    EXPECT_THAT(cfg, HasSubstr("cli_refresh_token: dev-refresh-"));
  }
}

// --- Pasting the address the browser was sent to ----------------------------

// `auth` in a real terminal: on a machine reached over ssh the browser on the user's own
// computer is sent to a callback it cannot reach, and the user pastes that address.
class PasteAuth : public AuthE2E {
 protected:
  void SetUp() override {
    AuthE2E::SetUp();
    if (!support::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    tmux_ = std::make_unique<support::TmuxSession>(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    tmux_.reset();
    AuthE2E::TearDown();
  }

  // Runs `auth` with `redirect` (e.g. "< /dev/null") in the terminal; the shell around it
  // reports the exit status, whether the terminal modes are as before, and the next line
  // typed to it. The shell outlives a Ctrl+C (its handler is not inherited by `auth`).
  void startAuth(const std::string& redirect = "") {
    std::string vars;
    for (const auto& [k, v] : env(false))
      if (v) vars += fmt::format(" {}='{}'", k, *v);
    const std::string script = fmt::format(
        "trap : INT; before=$(stty -g); env -i LANG=C.UTF-8 TERM=\"$TERM\"{} '{}' auth {}; echo AUTH-EXIT:$?; "
        "if [ \"$(stty -g)\" = \"$before\" ]; then echo TTY-RESTORED; else echo TTY-CHANGED; fi; "
        "read -r line; echo \"SHELL-GOT:$line\"; exec sleep 600",
        vars, TA_BINARY, redirect);
    ASSERT_TRUE(tmux_->start(script, 250, 50));
  }

  // The redirect the sign-in page sends the browser to for the URL the program opened,
  // with the state replaced by `state` when it is not empty.
  std::string browserRedirect(const std::string& state = "") {
    const std::string url = openedURL();
    const std::string challenge = std::regex_replace(url, std::regex(".*code_challenge=([^&]*).*"), "$1");
    const std::string ownState = std::regex_replace(url, std::regex(".*[?&]state=([^&]*).*"), "$1");
    const std::string port = std::regex_replace(url, std::regex(".*callback_port=([0-9]+).*"), "$1");
    auto redirect = support::signInRedirect(*server_, challenge, std::stoi(port), state.empty() ? ownState : state);
    EXPECT_THAT(redirect.location, HasSubstr("/callback?"));
    return redirect.location;
  }

  void pasteLine(const std::string& text) {
    tmux_->paste(text);
    tmux_->keys({"Enter"});
  }

  std::unique_ptr<support::TmuxSession> tmux_;
};

constexpr const char* kPasteOffer = "Or paste the address your browser was sent to and press Enter:";
constexpr const char* kNotTheAddress = "⚠️  That is not the address your browser was sent to";

TEST_F(PasteAuth, APastedAddressSignsIn) {
  startAuth();
  ASSERT_TRUE(tmux_->waitForText(kPasteOffer)) << tmux_->last();
  // The offer comes after the specified lines.
  EXPECT_THAT(tmux_->last(), HasSubstr("Waiting for authentication...\n" + std::string(kPasteOffer)));
  const std::string redirect = browserRedirect();
  const std::string signInURL = openedURL();

  // Lines that are not the address: a warning each, and the command keeps waiting.
  tmux_->type("not an address");
  tmux_->keys({"Enter"});
  ASSERT_TRUE(tmux_->waitForText(kNotTheAddress)) << tmux_->last();
  pasteLine(signInURL);  // the address to open, not the one the browser was sent to
  ASSERT_TRUE(tmux_->waitFor([](const std::string& s) {
    std::size_t n = 0;
    for (std::size_t at = s.find(kNotTheAddress); at != std::string::npos; at = s.find(kNotTheAddress, at + 1)) ++n;
    return n == 2;
  })) << tmux_->last();
  tmux_->keys({"Enter"});  // an empty line is passed over
  EXPECT_THAT(tmux_->last(), Not(HasSubstr("AUTH-EXIT")));

  pasteLine(redirect);
  ASSERT_TRUE(tmux_->waitForText("TTY-")) << tmux_->last();
  const std::string screen = tmux_->last();
  EXPECT_THAT(screen, HasSubstr("\n✅ Authenticated instance \"work\" for CLI access\nOrganization: "));
  EXPECT_THAT(screen, HasSubstr("AUTH-EXIT:0"));
  EXPECT_THAT(screen, HasSubstr("TTY-RESTORED"));
  // Stored as after the browser's callback (no keychain here: in the file).
  const std::string cfg = config();
  EXPECT_THAT(cfg, HasSubstr("cli_token: dev-access-"));
  EXPECT_THAT(cfg, HasSubstr("cli_refresh_token: dev-refresh-"));
  EXPECT_THAT(cfg, HasSubstr("api_endpoint: " + server_->url()));
  EXPECT_EQ(requestsTo("/auth/exchange").size(), 1u);
}

// A pasted address with another state fails exactly as the browser's request with it does.
TEST_F(PasteAuth, APastedAddressWithAnotherStateFailsAsTheBrowsersWould) {
  std::string browserError;
  {
    e2e::Background program({"auth"}, env(false), root_);
    auto page = support::browse(browserRedirect("forged"));
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 400);
    EXPECT_EQ(program.wait(30s), 1);
    browserError = program.err();
  }
  ASSERT_EQ(browserError, "❌ authentication failed: invalid state - possible CSRF attack\n");
  fs::remove(urlFile());
  const std::string before = config();

  startAuth();
  ASSERT_TRUE(tmux_->waitForText(kPasteOffer)) << tmux_->last();
  pasteLine(browserRedirect("forged"));
  ASSERT_TRUE(tmux_->waitForText("TTY-")) << tmux_->last();
  const std::string screen = tmux_->last();
  EXPECT_THAT(screen, HasSubstr("\n" + browserError + "AUTH-EXIT:1\nTTY-RESTORED")) << screen;
  EXPECT_EQ(config(), before);
  EXPECT_TRUE(requestsTo("/auth/exchange").empty());
}

// Ctrl+C while the terminal is being read cancels as it does without one; the half-typed
// line is not taken for an address.
TEST_F(PasteAuth, CtrlCWhileWaitingForAPasteCancels) {
  const std::string before = config();
  startAuth();
  ASSERT_TRUE(tmux_->waitForText(kPasteOffer)) << tmux_->last();
  tmux_->type("half an addr");
  tmux_->keys({"C-c"});
  ASSERT_TRUE(tmux_->waitForText("TTY-")) << tmux_->last();
  EXPECT_THAT(tmux_->last(), HasSubstr("❌ authentication failed: context canceled\nAUTH-EXIT:1\nTTY-RESTORED"));
  EXPECT_THAT(tmux_->last(), Not(HasSubstr(kNotTheAddress)));
  EXPECT_EQ(config(), before);
}

// The browser's request still signs in when it comes first; without a terminal on standard
// input nothing is offered. Either way the next line typed belongs to the shell again.
TEST_F(PasteAuth, TheBrowserStillSignsInAndTheTerminalIsLeftAsItWas) {
  for (const std::string redirect : {"", "< /dev/null"}) {
    SCOPED_TRACE(redirect);
    fs::remove(urlFile());
    startAuth(redirect);
    ASSERT_TRUE(tmux_->waitForText("Waiting for authentication...")) << tmux_->last();
    if (redirect.empty()) {
      ASSERT_TRUE(tmux_->waitForText(kPasteOffer)) << tmux_->last();
    }
    auto page = support::browse(browserRedirect());
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_THAT(page->body, HasSubstr("Authenticated!"));
    ASSERT_TRUE(tmux_->waitForText("TTY-")) << tmux_->last();
    tmux_->type("typed after");
    tmux_->keys({"Enter"});
    ASSERT_TRUE(tmux_->waitForText("SHELL-GOT:typed after")) << tmux_->last();
    const std::string screen = tmux_->last();
    EXPECT_THAT(screen, HasSubstr("AUTH-EXIT:0\nTTY-RESTORED"));
    EXPECT_THAT(screen, HasSubstr("✅ Authenticated instance \"work\" for CLI access"));
    if (redirect.empty()) {
      EXPECT_THAT(screen, HasSubstr(kPasteOffer));
    } else {
      // Exactly the lines of a run without a terminal: nothing offered, nothing warned.
      EXPECT_THAT(screen, Not(HasSubstr("paste")));
      EXPECT_THAT(screen,
                  HasSubstr("Waiting for authentication...\n⚠️  Could not store tokens in system keychain"));
    }
    tmux_ = std::make_unique<support::TmuxSession>(std::string("again-") + (redirect.empty() ? "tty" : "null"));
    writeConfig(fmt::format("current-instance: work\ninstances:\n  work:\n    url: {}\n", server_->url()));
  }
}

// --- Cancelling and bad command lines ---------------------------------------

TEST_F(AuthE2E, ASignalWhileWaitingCancelsAndChangesNothing) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string before = config();
    e2e::Background program({"auth"}, env(false), root_);
    ASSERT_TRUE(program.waitForOut("Waiting for authentication...\n")) << program.out() << program.err();
    program.signal(sig);
    EXPECT_EQ(program.wait(15s), 1);
    EXPECT_EQ(program.err(), "❌ authentication failed: context canceled\n");
    EXPECT_EQ(config(), before);
  }
}

TEST_F(AuthE2E, RefusesBeforeOpeningABrowser) {
  struct Case {
    std::string name;
    std::string configText;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string url = server_->url();
  const Case cases[] = {
      {"no instance",
       fmt::format("instances:\n  work:\n    url: {}\n", url),
       {"auth"},
       "❌ no instance specified and no current instance set; use 'tesmiro-assistant config use-instance <name>' "
       "first\n"},
      {"unknown instance",
       fmt::format("current-instance: work\ninstances:\n  work:\n    url: {}\n", url),
       {"auth", "-i", "nope"},
       "❌ instance \"nope\" not found in config\n"},
      {"arguments", "", {"auth", "extra"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.configText.empty()) writeConfig(c.configText);
    const std::string before = config();
    e2e::RunResult r = run(c.args, env(false));
    EXPECT_EQ(r.status, 1);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_FALSE(fs::exists(urlFile()));
    EXPECT_EQ(config(), before);
  }
}

}  // namespace
