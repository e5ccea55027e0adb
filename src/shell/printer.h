#pragma once
// Writes parsed words back as shell text, quotes, escapes and expansions as
// they were written (line continuations are gone). Pure functions.
#include "shell/ast.h"

#include <string>

namespace shell {

std::string printWord(const Word& word);
void appendWord(std::string& out, const Word& word);

}  // namespace shell
