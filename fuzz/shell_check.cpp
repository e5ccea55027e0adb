// The command check of the terminal tool, fed any command line: a line it
// accepts with only "echo" allowed names nothing but echo, at any depth, in
// the text that runs (the trimmed line).
#include "base/quote.h"
#include "fuzz/fuzz_check.h"
#include "tunnel/tools/command_check.h"

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tunnel::tools;
  static const std::vector<std::string> allowed = {"echo"};
  static const std::vector<std::string> denied;
  const std::string command(trimUnicodeSpace(fuzz::text(data, size)));
  if (command.empty() || !validateCommand(command, allowed, denied)) return 0;
  const ExtractedCommands found = extractCommands(command);
  fuzz::check(found.parsed, fmt::format("accepted a line that does not parse: {}", base::quote(command)));
  fuzz::check(!found.names.empty(), fmt::format("accepted a line without a command: {}", base::quote(command)));
  for (const std::string& name : found.names) {
    fuzz::check(matchAllowCommandPattern("echo", name),
                fmt::format("accepted {} in {}", base::quote(name), base::quote(command)));
  }
  return 0;
}
