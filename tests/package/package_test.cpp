// The Debian package as a user gets it: built with CPack from this build,
// its file list and control data, installed into a throwaway root and run
// from there (version, help, a completion script, the manual, and a prompt
// against the substitute server), checked by lintian, and compared with what
// `cmake --install` installs.
#include "base/process.h"
#include "base/runtime_libraries.h"
#include "devserver/server.h"
#include "support/run_binary.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a command to its end (bounded), with this process's environment plus `env`.
Ran run(const std::vector<std::string>& argv, const e2e::EnvChanges& env = {},
        std::chrono::seconds limit = std::chrono::seconds(300)) {
  base::ProcessSpec spec;
  spec.argv = argv;
  spec.env = base::currentEnvironment();
  for (const auto& [name, value] : env) base::setVariable(spec.env, name, value);
  auto r = base::runProcess(spec, {}, base::Deadline::after(limit));
  return {r.end == base::ProcessEnd::exited ? r.exitStatus : -1, r.out, r.err};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Every file (not directory) under `root`, as "./relative/path".
std::set<std::string> filesUnder(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert("./" + fs::relative(e.path(), root).string());
  }
  return out;
}

// The environment of a run from the installed tree: a private home, no
// keychain, no proxy.
e2e::EnvChanges privateEnv(const fs::path& home) {
  e2e::EnvChanges env{
      {"HOME", home.string()},       {"XDG_CONFIG_HOME", std::nullopt},  {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
      {"TESMIRO_URL", std::nullopt}, {"TESMIRO_SA_TOKEN", std::nullopt}, {"TESMIRO_ASSISTANT_CONFIG", std::nullopt},
      {"DEBUG", std::nullopt}};
  for (const char* name :
       {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env[name] = std::nullopt;
  }
  return env;
}

class Package : public ::testing::Test {
 protected:
  // The package is built once for all tests of this process.
  static void SetUpTestSuite() {
    dir_ = new support::TempDir("ta-package");
    auto built = run(
        {"cpack", "--config", std::string(TA_BUILD_DIR) + "/CPackConfig.cmake", "-B", (dir_->path() / "out").string()});
    buildLog_ = built.out + built.err;
    for (const auto& e : fs::directory_iterator(dir_->path() / "out"))
      if (e.path().extension() == ".deb") deb_ = e.path();
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "cpack made no package:\n" << buildLog_; }

  static std::string field(const std::string& name) {
    auto r = run({"dpkg-deb", "-f", deb_.string(), name});
    std::string v = r.out;
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // The files the package holds (directories left out), with mode and owner.
  static std::map<std::string, std::string> contents() {
    std::map<std::string, std::string> out;
    for (const auto& line : lines(run({"dpkg-deb", "-c", deb_.string()}).out)) {
      std::istringstream in(line);
      std::string mode, owner, size, date, time, path;
      in >> mode >> owner >> size >> date >> time >> path;
      if (!mode.starts_with("d")) out[path] = mode + " " + owner;
    }
    return out;
  }

  static std::set<std::string> expectedFiles(const std::string& zshDir) {
    std::set<std::string> want{
        "./usr/bin/tesmiro-assistant",
        "./usr/share/bash-completion/completions/tesmiro-assistant",
        "./usr/share/" + zshDir + "/_tesmiro-assistant",
        "./usr/share/fish/vendor_completions.d/tesmiro-assistant.fish",
        "./usr/share/doc/tesmiro-assistant/README.md",
        "./usr/share/doc/tesmiro-assistant/changelog.gz",
        "./usr/share/doc/tesmiro-assistant/copyright",
    };
    for (const auto& e : fs::directory_iterator(std::string(TA_BUILD_DIR) + "/man"))
      if (e.path().extension() == ".1") want.insert("./usr/share/man/man1/" + e.path().filename().string() + ".gz");
    return want;
  }

  static inline support::TempDir* dir_ = nullptr;
  static inline fs::path deb_;
  static inline std::string buildLog_;
};

TEST_F(Package, HoldsTheProgramItsManualCompletionsAndDocsOnly) {
  const std::string arch = lines(run({"dpkg", "--print-architecture"}).out).at(0);
  EXPECT_EQ(deb_.filename(), "tesmiro-assistant_" TA_VERSION "_" + arch + ".deb");
  auto files = contents();
  std::set<std::string> paths;
  for (const auto& [path, modeOwner] : files) {
    paths.insert(path);
    EXPECT_EQ(modeOwner, path == "./usr/bin/tesmiro-assistant" ? "-rwxr-xr-x root/root" : "-rw-r--r-- root/root")
        << path;
  }
  EXPECT_EQ(paths, expectedFiles("zsh/vendor-completions"));

  EXPECT_EQ(field("Package"), "tesmiro-assistant");
  EXPECT_EQ(field("Version"), TA_VERSION);
  EXPECT_EQ(field("Architecture"), arch);
  // No maintainer scripts: the control archive holds the control file and
  // the checksums only.
  const fs::path control = dir_->path() / "control";
  ASSERT_EQ(run({"dpkg-deb", "-e", deb_.string(), control.string()}).status, 0);
  EXPECT_EQ(filesUnder(control), (std::set<std::string>{"./control", "./md5sums"}));
}

TEST_F(Package, DependsOnWhatTheProgramLinksAndLoadsAndNothingElse) {
  const std::string depends = field("Depends");
  std::set<std::string> names;
  std::istringstream in(depends);
  for (std::string clause; std::getline(in, clause, ',');) {
    std::istringstream words(clause);
    std::string name;
    words >> name;
    names.insert(name);
  }
  // Linked: found by dpkg-shlibdeps. fmt is compiled into the program; the C++
  // run-time stays shared, as it gets security updates of its own.
  for (const char* shared : {"libc6", "libstdc++6"})
    EXPECT_TRUE(names.contains(shared)) << shared << " missing from " << depends;
  EXPECT_FALSE(names.contains("libfmt9")) << depends;
  // Loaded at run time: from the program's list.
  for (const auto& library : base::kRuntimeLibraries)
    EXPECT_TRUE(names.contains(std::string(library.debianPackage)))
        << library.debianPackage << " missing from " << depends;
  for (const std::string& name : names) {
    EXPECT_FALSE(name.ends_with("-dev")) << name;
    for (const char* forTests : {"gtest", "gmock", "benchmark", "gnome-keyring", "tmux"})
      EXPECT_EQ(name.find(forTests), std::string::npos) << name;
  }
}

TEST_F(Package, NamesTheSourcesLinkedIntoTheProgramAtTheirInstalledVersions) {
  const std::string field = Package::field("Static-Built-Using");
  ASSERT_FALSE(field.empty());
  // Every source package with an installed binary package, at its version.
  std::set<std::string> installed;
  for (const std::string& line : lines(run({"dpkg-query", "-W", "-f=${source:Package} (= ${source:Version})\n"}).out))
    installed.insert(line);
  std::set<std::string> names;
  std::istringstream in(field);
  for (std::string entry; std::getline(in, entry, ',');) {
    entry.erase(0, entry.find_first_not_of(' '));
    EXPECT_TRUE(installed.contains(entry)) << entry << " is not an installed source package version";
    names.insert(entry.substr(0, entry.find(' ')));
  }
  for (const char* linked : {"cmark-gfm", "re2", "utf8proc", "yaml-cpp", "fmtlib"})
    EXPECT_TRUE(names.contains(linked)) << linked << " missing from " << field;
  // Libraries with security updates of their own, the C++ run-time among them, are
  // never linked in.
  for (const char* shared : {"curl", "openssl", "libsecret", "glibc", "zlib", "brotli"})
    EXPECT_FALSE(names.contains(shared)) << shared << " in " << field;
  EXPECT_FALSE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("gcc-"); }))
      << "the C++ run-time's source in " << field;
}

TEST_F(Package, InstalledIntoAThrowawayRootItRuns) {
  // Every dependency is met on this machine, as dpkg would check it.
  const std::string depends = field("Depends");
  std::istringstream in(depends);
  for (std::string clause; std::getline(in, clause, ',');) {
    SCOPED_TRACE(clause);
    bool met = false;
    std::istringstream alternatives(clause);
    for (std::string alt; std::getline(alternatives, alt, '|') && !met;) {
      std::istringstream words(alt);
      std::string name, op, version;
      words >> name >> op >> version;
      auto status = run({"dpkg-query", "-W", "-f=${Status} ${Version}", name});
      if (status.status != 0 || !status.out.starts_with("install ok installed ")) continue;
      if (op.empty()) {
        met = true;
        continue;
      }
      op = op.substr(1);                                // "(>=" -> ">="
      version = version.substr(0, version.size() - 1);  // "7.88)" -> "7.88"
      const std::string installed = status.out.substr(std::string("install ok installed ").size());
      met = run({"dpkg", "--compare-versions", installed, op, version}).status == 0;
    }
    EXPECT_TRUE(met);
  }

  const fs::path root = dir_->path() / "root";
  ASSERT_EQ(run({"dpkg", "-x", deb_.string(), root.string()}).status, 0);
  const fs::path home = dir_->path() / "home";
  fs::create_directories(home);
  const std::string program = (root / "usr/bin/tesmiro-assistant").string();
  const auto env = privateEnv(home);

  auto version = run({program, "--version"}, env, 30s);
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "tesmiro-assistant version " TA_VERSION "\n");

  auto help = run({program, "help"}, env, 30s);
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_THAT(help.out, HasSubstr("Available Commands:"));

  // The installed bash completion completes the installed program's commands.
  auto completed = run({"bash", "--norc", "--noprofile", "-c",
                        "source \"$1\" && COMP_WORDS=(tesmiro-assistant co) && COMP_CWORD=1 && _tesmiro_assistant && "
                        "printf '%s\\n' \"${COMPREPLY[@]}\"",
                        "bash", (root / "usr/share/bash-completion/completions/tesmiro-assistant").string()},
                       env, 30s);
  EXPECT_EQ(completed.status, 0) << completed.err;
  EXPECT_EQ(completed.out, "completion\nconfig\n");

  if (!base::findProgram("man").empty()) {
    e2e::EnvChanges manEnv = env;
    manEnv["MANPAGER"] = "cat";
    manEnv["MANWIDTH"] = "100";
    auto man = run({"man", "--warnings", "-l", (root / "usr/share/man/man1/tesmiro-assistant-prompt.1.gz").string()},
                   manEnv, 60s);
    EXPECT_EQ(man.status, 0) << man.err;
    EXPECT_EQ(man.err, "");
    EXPECT_THAT(man.out, HasSubstr("tesmiro-assistant prompt"));
  }

  devserver::Options o;
  o.chunkDelay = 0ms;
  devserver::Server server(o);
  ASSERT_TRUE(server.start());
  e2e::EnvChanges promptEnv = env;
  promptEnv["TESMIRO_URL"] = server.url();
  promptEnv["TESMIRO_SA_TOKEN"] = "sa-token";
  auto prompt = run({program, "prompt", "hello"}, promptEnv, 60s);
  EXPECT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_THAT(prompt.out, HasSubstr("Hello!"));
}

TEST_F(Package, CmakeInstallInstallsTheSameSet) {
  std::set<std::string> packaged;
  for (const auto& [path, modeOwner] : contents()) packaged.insert(path);

  const fs::path staged = dir_->path() / "staged";
  auto system = run({"cmake", "--install", TA_BUILD_DIR, "--prefix", "/usr"}, {{"DESTDIR", staged.string()}});
  ASSERT_EQ(system.status, 0) << system.err;
  EXPECT_EQ(filesUnder(staged), packaged);

  // Elsewhere than /usr, zsh completions go where zsh looks for local ones.
  const fs::path local = dir_->path() / "local";
  auto elsewhere = run({"cmake", "--install", TA_BUILD_DIR, "--prefix", local.string()});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  std::set<std::string> want;
  for (const std::string& p : expectedFiles("zsh/site-functions")) want.insert("./" + p.substr(6));  // drop "./usr/"
  EXPECT_EQ(filesUnder(local), want);
}

TEST_F(Package, LintianFindsNoErrors) {
  if (base::findProgram("lintian").empty()) GTEST_SKIP() << "lintian is not installed";
  auto r = run({"lintian", "--tag-display-limit", "0", "--display-info", deb_.string()}, {}, std::chrono::seconds(600));
  std::vector<std::string> errors;
  for (const auto& line : lines(r.out))
    if (line.starts_with("E: ")) errors.push_back(line);
  EXPECT_EQ(errors, std::vector<std::string>{}) << r.out << r.err;
  // Warnings and notes stay visible in the test's output.
  std::printf("%s", r.out.c_str());
}

// The libraries the program opens at run time are exactly those of its list
// (which the package depends on): every dlopen call the program itself made
// while a prompt, a keychain write and a tunnel ran, recorded by a preloaded
// library.
TEST(RuntimeLibraries, TheListIsWhatTheProgramOpens) {
  devserver::Options o;
  o.chunkDelay = 0ms;
  devserver::Server server(o);
  ASSERT_TRUE(server.start());
  support::TempDir dir("ta-runtime-libraries");
  const fs::path log = dir.path() / "dlopen.log";
  e2e::EnvChanges env = privateEnv(dir.path() / "home");
  env["LD_PRELOAD"] = TA_DLOPEN_LOG_LIB;
  env["TA_DLOPEN_LOG"] = log.string();
  // The keychain of the test session, when there is one.
  env.erase("DBUS_SESSION_BUS_ADDRESS");
  fs::create_directories(dir.path() / "home");

  const std::string program = fs::canonical(TA_BINARY).string();
  const std::vector<std::vector<std::string>> runs = {
      {"prompt", "--url", server.url(), "--token", "sa-token", "hello"},
      {"config", "set-instance", "local", "--url", server.url(), "--token", "sa-token"},
  };
  for (const auto& args : runs) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, env, 60s);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  // The tunnel hashes its tool catalogue (SHA-256) and polls; stopped after its first poll.
  const fs::path tunnelConfig = dir.path() / "tunnel.yaml";
  std::ofstream(tunnelConfig) << "current-instance: local\ninstances:\n    local:\n        url: " << server.url()
                              << "\n        cli_token: t\n        api_endpoint: " << server.url() << "\n";
  fs::permissions(tunnelConfig, fs::perms::owner_read | fs::perms::owner_write);
  e2e::EnvChanges tunnelEnv = env;
  tunnelEnv["TESMIRO_ASSISTANT_CONFIG"] = tunnelConfig.string();
  {
    e2e::Background tunnel(e2e::Background::Program{{program, "tunnel", "connect"}}, tunnelEnv, dir.path());
    EXPECT_TRUE(server.waitForRequests("/tunnel/poll", 1, 30s)) << tunnel.err();
    tunnel.signal(SIGINT);
    EXPECT_EQ(tunnel.wait(20s), 0) << tunnel.err();
  }
  std::set<std::string> opened;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line.substr(0, tab) == program) opened.insert(line.substr(tab + 1));
  }
  std::set<std::string> listed;
  for (const auto& library : base::kRuntimeLibraries) listed.insert(std::string(library.soname));
  EXPECT_EQ(opened, listed);
}

}  // namespace
