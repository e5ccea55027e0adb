#pragma once
// The first word of every simple command in a line, as printed.
#include "shell/parser.h"
#include "shell/printer.h"
#include "shell/walk.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// Nothing when the line does not parse.
inline std::optional<std::vector<std::string>> commandNames(std::string_view line) {
  auto script = shell::parse(line);
  if (!script) return std::nullopt;
  std::vector<std::string> names;
  shell::walkCommands(*script, [&](const shell::Command& c) {
    if (c.kind == shell::CommandKind::simple && !c.words.empty()) names.push_back(shell::printWord(c.words[0]));
  });
  return names;
}

}  // namespace support
