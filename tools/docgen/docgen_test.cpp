// The manual pages as they ship: rendered by groff without a warning, and
// naming every command and flag of the program's command tree.
#include "cli/root.h"
#include "man_pages.h"

#include "base/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Rendered {
  int status = -1;
  std::string out, err;
};

// Runs groff on `page` with the manual macros, warnings on, for `device`;
// the output with runs of blanks and line ends made one space.
Rendered groff(const fs::path& page, const std::string& device) {
  base::ProcessSpec spec;
  // A wide line and no hyphenation, so names are never split across lines.
  spec.argv = {"groff", "-man", "-ww", "-rLL=250n", "-rHY=0", "-T" + device, "-P-cbou", page.string()};
  spec.env = base::currentEnvironment();
  auto p = base::runProcess(spec, {}, base::Deadline::after(std::chrono::seconds(60)));
  Rendered r;
  r.status = p.end == base::ProcessEnd::exited ? p.exitStatus : -1;
  r.err = p.err;
  for (char c : p.out) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && !r.out.empty() && r.out.back() == ' ') continue;
    r.out += space ? ' ' : c;
  }
  return r;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void descendants(const cmdline::Command& cmd, std::vector<const cmdline::Command*>& out) {
  for (const cmdline::Command* c : cmd.sortedChildren()) {
    out.push_back(c);
    descendants(*c, out);
  }
}

// Every command under `top` (itself included) and each of its flags, own and
// inherited, as the rendered page must show them.
void expectTreeIn(const std::string& rendered, const cmdline::Command& top) {
  std::vector<const cmdline::Command*> all{&top};
  descendants(top, all);
  for (const cmdline::Command* c : all) {
    SCOPED_TRACE(c->commandPath());
    EXPECT_NE(rendered.find(c->commandPath()), std::string::npos);
    for (const cmdline::Flag* f : c->allFlags()) {
      if (f->hidden || !f->deprecated.empty()) continue;
      const std::string want = f->shorthand ? std::string("-") + f->shorthand + ", --" + f->name : "--" + f->name;
      EXPECT_NE(rendered.find(want), std::string::npos) << want;
      // Every command's help flag reads "help for <command>"; the page shows it once.
      if (f->name != "help") {
        EXPECT_NE(rendered.find(f->help.substr(0, 30)), std::string::npos) << f->help;
      }
    }
  }
}

class ManPages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (base::findProgram("groff").empty()) GTEST_SKIP() << "groff is not installed";
  }
  std::unique_ptr<cmdline::Command> root_ = cli::newRootCommand("0.0.0");
  fs::path dir_ = TA_MAN_DIR;
};

TEST_F(ManPages, EveryPageRendersWithoutAWarning) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path().extension() != ".1") continue;
    names.push_back(entry.path().filename().string());
    SCOPED_TRACE(entry.path().filename().string());
    const std::string source = readFile(entry.path());
    for (char c : source) ASSERT_LT(static_cast<unsigned char>(c), 0x80) << "non-ASCII byte in the source";
    EXPECT_TRUE(fs::exists(entry.path().string() + ".gz"));
    for (const char* device : {"utf8", "ascii"}) {
      auto r = groff(entry.path(), device);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "") << device;
      EXPECT_NE(r.out.find("NAME"), std::string::npos);
    }
  }
  // The program's page and one for each top-level command but help.
  std::vector<std::string> want{"tesmiro-assistant.1"};
  for (const cmdline::Command* c : root_->sortedChildren())
    if (c->name() != "help") want.push_back("tesmiro-assistant-" + c->name() + ".1");
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(ManPages, TheProgramsPageNamesEveryCommandFlagVariableAndFile) {
  auto r = groff(dir_ / "tesmiro-assistant.1", "ascii");
  ASSERT_EQ(r.status, 0) << r.err;
  expectTreeIn(r.out, *root_);
  for (const char* name :
       {"TESMIRO_URL", "TESMIRO_SA_TOKEN", "TESMIRO_ASSISTANT_CONFIG", "DEBUG", "NO_COLOR", "https_proxy",
        "HTTPS_PROXY", "http_proxy", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY is ignored",
        "config.yaml", "state.yaml", "tesmiro-assistant/history", "tunnel.log", "tesmiro-assistant-tunnel.service",
        "EXIT STATUS"}) {
    EXPECT_NE(r.out.find(name), std::string::npos) << name;
  }
}

TEST_F(ManPages, EachCommandsPageCoversItsWholeSubtree) {
  for (const cmdline::Command* top : root_->sortedChildren()) {
    if (top->name() == "help") continue;
    SCOPED_TRACE(top->name());
    auto r = groff(dir_ / ("tesmiro-assistant-" + top->name() + ".1"), "ascii");
    ASSERT_EQ(r.status, 0) << r.err;
    expectTreeIn(r.out, *top);
    EXPECT_NE(r.out.find("tesmiro-assistant(1)"), std::string::npos);
  }
}

TEST(RoffEscape, KeepsTextLiteral) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {".starts with a dot", "\\&.starts with a dot"},
      {"'starts with a quote", "\\&'starts with a quote"},
      {"a.b 'c'", "a.b 'c'"},
      {"back\\slash", "back\\eslash"},
      {"--flag-name", "\\-\\-flag\\-name"},
      {"caf\xc3\xa9 \xe2\x9c\x85", "caf\\[u00E9] \\[u2705]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(docgen::roffEscape(c.in), c.want);
  }
}

}  // namespace
