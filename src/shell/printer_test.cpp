/*
 * Round-trips a single word through parse and printWord; each case must come back byte for byte,
 * and only line continuations are dropped. firstWord returns the parser's message behind "error:
 * ", so a refused case shows as a mismatch.
 */
#include "shell/printer.h"

#include "shell/parser.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

std::string firstWord(std::string_view line) {
  auto script = parse(line);
  if (!script) return "error: " + script.error().message;
  return printWord(script->stmts.at(0).pipelines.at(0).commands.at(0).words.at(0));
}

TEST(Printer, WritesWordsBackAsWritten) {
  const std::string_view cases[] = {
      "git",
      "g''it",
      "g\"\"it",
      "\\git",
      "a\\ b",
      "'single $(x)'",
      "\"double $x ${y:-\"z w\"} $(ls  -l) `id`\"",
      "$'tab\\there'",
      "$x",
      "$1",
      "$@",
      "${#name}",
      "${x%%*.c}",
      "${x#$(pwd)/}",
      "${HOME:-~}/bin",
      "$(  ls  -l  )",
      "`echo \\`id\\``",
      "$((1 + $(n) * ${m:-2}))",
      "~user/x",
      "${#}",
  };
  for (std::string_view c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(firstWord(c), c);
  }
}

TEST(Printer, DropsLineContinuations) {
  EXPECT_EQ(firstWord("gi\\\nt status"), "git");
  // Inside double quotes the continuation also vanishes, and the quotes stay around ab.
  EXPECT_EQ(firstWord("\"a\\\nb\""), "\"ab\"");
}

}  // namespace
}  // namespace shell
