#pragma once
// Visits every command of a parsed script at every depth.
#include "shell/ast.h"

#include <functional>

namespace shell {

// Calls `visit` for every command, parent before children, in written order:
// the commands of lists, pipelines, compound commands and function bodies, and
// the commands inside every command substitution and backquote found in any
// word (arguments, assignment values, parameter-expansion words, arithmetic,
// redirect targets, here-document bodies, case subjects and patterns, for
// lists).
void walkCommands(const Script& script, const std::function<void(const Command&)>& visit);

}  // namespace shell
