// Writes the manual pages and the shell completion scripts of the program
// from its command tree, at build time:
//
//   tesmiro-assistant-docgen VERSION DATE MAN_DIR COMPLETION_DIR
//
// MAN_DIR receives one NAME.1 per page; COMPLETION_DIR receives
// tesmiro-assistant (bash), _tesmiro-assistant (zsh) and
// tesmiro-assistant.fish, the same scripts `tesmiro-assistant completion`
// prints.
#include "cli/root.h"
#include "man_pages.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

bool writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "tesmiro-assistant-docgen: cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s VERSION DATE MAN_DIR COMPLETION_DIR\n", argv[0]);
    return 2;
  }
  const std::string version = argv[1], date = argv[2];
  const std::filesystem::path manDir = argv[3], completionDir = argv[4];
  std::error_code ec;
  std::filesystem::create_directories(manDir, ec);
  std::filesystem::create_directories(completionDir, ec);

  auto root = cli::newRootCommand(version);
  bool ok = true;
  for (const auto& page : docgen::manPages(*root, version, date))
    ok &= writeFile(manDir / (page.name + ".1"), page.text);
  const std::string program = root->name();
  ok &= writeFile(completionDir / program, cmdline::bashCompletion(*root));
  ok &= writeFile(completionDir / ("_" + program), cmdline::zshCompletion(*root));
  ok &= writeFile(completionDir / (program + ".fish"), cmdline::fishCompletion(*root));
  return ok ? 0 : 1;
}
