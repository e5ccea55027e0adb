#pragma once
// Parser for the POSIX shell command language.
//
// A hand-written recursive-descent parser that reads characters directly, as
// the shell itself does, because shell tokens depend on where they appear
// (reserved words only in command position, here-document bodies after the
// next newline, quoting rules that change inside ${...} and $((...))). It
// accepts what POSIX sh accepts and refuses the rest with an error, so that
// syntax another shell would read differently (process substitution, here
// strings, arrays, [[ ]] with parentheses) never parses into a tree that hides
// a command. Pure function; thread-safe; never blocks.
#include "base/error.h"
#include "shell/ast.h"

#include <string_view>

namespace shell {

// Parses a whole script. Errors are Errc::invalidInput with a message of the
// form "line:column: what went wrong".
base::Result<Script> parse(std::string_view source);

}  // namespace shell
