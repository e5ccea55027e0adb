#pragma once
// Test helper: the first word of every simple command in a line, as printed.
#include "shell/parser.h"
#include "shell/printer.h"
#include "shell/walk.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::testutil {

// Nothing when the line does not parse.
inline std::optional<std::vector<std::string>> commandNames(std::string_view line) {
  auto script = parse(line);
  if (!script) return std::nullopt;
  std::vector<std::string> names;
  walkCommands(*script, [&](const Command& c) {
    if (c.kind == CommandKind::simple && !c.words.empty()) names.push_back(printWord(c.words[0]));
  });
  return names;
}

}  // namespace shell::testutil
