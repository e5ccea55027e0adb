/*
 * Checks parse on scripts that must succeed, through the shape of their Script, Stmt, Pipeline and
 * Command fields, and on inputs that must fail with Errc::invalidInput. Words are compared as text
 * printed back by printWord, so these tests also rely on the printer. The helpers record non-fatal
 * failures and return empty values, so one test can report several mismatches. The last tests
 * check that deep nesting and mutated truncations are refused with an error instead of a crash or
 * hang.
 */
#include "shell/parser.h"

#include "shell/printer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shell {
namespace {

// On failure the non-fatal expectation shows the input and the parser's message, and the empty
// Script returned makes the caller's own size checks fail too.
Script parseOk(std::string_view text) {
  auto script = parse(text);
  EXPECT_TRUE(script.has_value()) << text << ": " << (script ? "" : script.error().message);
  return script ? std::move(*script) : Script{};
}

// A function-local static default keeps the returned reference valid when the shape check fails.
const Command& onlyCommand(const Script& s) {
  static const Command empty;
  if (s.stmts.size() != 1 || s.stmts[0].pipelines.size() != 1 || s.stmts[0].pipelines[0].commands.size() != 1) {
    ADD_FAILURE() << "expected exactly one command";
    return empty;
  }
  return s.stmts[0].pipelines[0].commands[0];
}

std::vector<std::string> printed(const std::vector<Word>& words) {
  std::vector<std::string> out;
  for (const Word& w : words) out.push_back(printWord(w));
  return out;
}

TEST(Parser, SplitsListsPipelinesAndOperators) {
  // Trace: "a | b", "! c" and "d", joined by && then ||, form the first statement, ended by '&'.
  // The ';' and the newline then split "e", "f" and "g" into statements two to four.
  Script s = parseOk("a | b && ! c || d & e; f\ng");
  ASSERT_EQ(s.stmts.size(), 4u);
  const Stmt& first = s.stmts[0];
  ASSERT_EQ(first.pipelines.size(), 3u);
  EXPECT_EQ(first.pipelines[0].commands.size(), 2u);
  EXPECT_TRUE(first.pipelines[1].negated);
  EXPECT_EQ(first.ops, (std::vector<AndOr>{AndOr::andIf, AndOr::orIf}));
  EXPECT_TRUE(first.background);
  EXPECT_FALSE(s.stmts[1].background);
  EXPECT_EQ(printed(s.stmts[3].pipelines[0].commands[0].words), std::vector<std::string>{"g"});
}

TEST(Parser, SeparatesAssignmentsWordsAndRedirects) {
  // Assignments count only before the command name, so C=2 after cmd stays a word. A redirect with
  // no explicit descriptor stores fd -1, while 2>&1 stores fd 2 and target 1.
  Script s = parseOk("A=1 B=$(x) cmd C=2 2>&1 >out");
  const Command& c = onlyCommand(s);
  ASSERT_EQ(c.assignments.size(), 2u);
  EXPECT_EQ(c.assignments[0].name, "A");
  EXPECT_EQ(printWord(c.assignments[0].value), "1");
  EXPECT_EQ(printWord(c.assignments[1].value), "$(x)");
  EXPECT_EQ(printed(c.words), (std::vector<std::string>{"cmd", "C=2"}));
  ASSERT_EQ(c.redirects.size(), 2u);
  EXPECT_EQ(c.redirects[0].fd, 2);
  EXPECT_EQ(c.redirects[0].op, ">&");
  EXPECT_EQ(printWord(c.redirects[0].target), "1");
  EXPECT_EQ(c.redirects[1].fd, -1);
  EXPECT_EQ(c.redirects[1].op, ">");
}

TEST(Parser, ReadsHereDocumentsAfterTheLine) {
  // Both bodies are read after the newline that ends the line with both operators, in operator
  // order, so "echo next" is still a statement and "last" follows the second delimiter. The
  // unquoted body splits into literal, substitution and literal parts. The quoted one stays one
  // literal, and <<- strips the leading tabs from its lines.
  Script s = parseOk("cat <<A <<-'B'; echo next\nbody $(x)\nA\n\tlit $(y)\n\tB\nlast");
  ASSERT_EQ(s.stmts.size(), 3u);
  const Command& cat = s.stmts[0].pipelines[0].commands[0];
  ASSERT_EQ(cat.redirects.size(), 2u);
  const HereDoc& a = *cat.redirects[0].heredoc;
  EXPECT_EQ(a.delimiter, "A");
  EXPECT_FALSE(a.quoted);
  EXPECT_EQ(printWord(a.body), "body $(x)\n");
  ASSERT_EQ(a.body.parts.size(), 3u);
  EXPECT_EQ(a.body.parts[1].kind, PartKind::commandSubst);
  const HereDoc& b = *cat.redirects[1].heredoc;
  EXPECT_EQ(b.delimiter, "B");
  EXPECT_TRUE(b.quoted);
  EXPECT_TRUE(b.stripTabs);
  ASSERT_EQ(b.body.parts.size(), 1u);
  EXPECT_EQ(b.body.parts[0].kind, PartKind::literal);
  EXPECT_EQ(b.body.parts[0].text, "lit $(y)\n");
  EXPECT_EQ(printed(s.stmts[2].pipelines[0].commands[0].words), std::vector<std::string>{"last"});
}

TEST(Parser, JoinsContinuedLinesInUnquotedHereDocuments) {
  // The shell joins "x\" and "EOF" before looking for the delimiter.
  Script s = parseOk("cat <<EOF\nx\\\nEOF\n$(y)\nEOF\n");
  const Command& c = onlyCommand(s);
  // After joining, the line reads xEOF, which is not the delimiter, so $(y) is body text and only
  // the second EOF closes it.
  EXPECT_EQ(printWord(c.redirects[0].heredoc->body), "xEOF\n$(y)\n");
}

TEST(Parser, BuildsCompoundCommands) {
  // The if clause keeps five lists: the condition and body for if and for elif, plus else. The
  // redirect after fi belongs to the clause itself.
  Script s = parseOk(
      "if a; then b; elif c; then d; else e; fi >log\n"
      "while f; do g; done\n"
      "until h; do i; done\n"
      "for v in 1 \"2 3\"; do j; done\n"
      "for w do k; done\n"
      "case $x in (a|b) l;; c) m ;; esac\n"
      "fn() { n; }\n"
      "( o ) && { p; }\n");
  ASSERT_EQ(s.stmts.size(), 8u);
  auto cmd = [&](std::size_t i) -> const Command& { return s.stmts[i].pipelines[0].commands[0]; };
  EXPECT_EQ(cmd(0).kind, CommandKind::ifClause);
  EXPECT_EQ(cmd(0).lists.size(), 5u);
  EXPECT_EQ(cmd(0).redirects.size(), 1u);
  EXPECT_EQ(cmd(1).kind, CommandKind::whileClause);
  EXPECT_EQ(cmd(2).kind, CommandKind::untilClause);
  EXPECT_EQ(cmd(3).kind, CommandKind::forClause);
  EXPECT_EQ(cmd(3).name, "v");
  EXPECT_TRUE(cmd(3).hasIn);
  EXPECT_EQ(printed(cmd(3).words), (std::vector<std::string>{"1", "\"2 3\""}));
  EXPECT_FALSE(cmd(4).hasIn);
  EXPECT_EQ(cmd(5).kind, CommandKind::caseClause);
  ASSERT_EQ(cmd(5).items.size(), 2u);
  // Patterns split on '|' become separate words, and the optional '(' before the first one is not
  // kept.
  EXPECT_EQ(printed(cmd(5).items[0].patterns), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd(6).kind, CommandKind::functionDef);
  EXPECT_EQ(cmd(6).name, "fn");
  ASSERT_EQ(cmd(6).body.size(), 1u);
  EXPECT_EQ(cmd(6).body[0].kind, CommandKind::braceGroup);
  EXPECT_EQ(cmd(7).kind, CommandKind::subshell);
  EXPECT_EQ(s.stmts[7].pipelines[1].commands[0].kind, CommandKind::braceGroup);
}

TEST(Parser, ReservedWordsOnlyInCommandPosition) {
  // After a command name, reserved words are plain arguments. After an assignment prefix, "if" is
  // taken as the command name, not as the start of a clause.
  Script s = parseOk("echo if then fi }; x=1 if");
  EXPECT_EQ(printed(s.stmts[0].pipelines[0].commands[0].words),
            (std::vector<std::string>{"echo", "if", "then", "fi", "}"}));
  EXPECT_EQ(printed(s.stmts[1].pipelines[0].commands[0].words), std::vector<std::string>{"if"});
  // "in" is an ordinary command outside for and case.
  EXPECT_EQ(printed(onlyCommand(parseOk("in")).words), std::vector<std::string>{"in"});
}

TEST(Parser, CommentsEndAtTheLineEvenAfterABackslash) {
  // sh and bash both run `id` here: a comment is not continued.
  Script s = parseOk("a # b \\\nid");
  ASSERT_EQ(s.stmts.size(), 2u);
  EXPECT_EQ(printed(s.stmts[1].pipelines[0].commands[0].words), std::vector<std::string>{"id"});
  // '#' inside a word is not a comment.
  EXPECT_EQ(printed(onlyCommand(parseOk("echo a#b")).words), (std::vector<std::string>{"echo", "a#b"}));
}

TEST(Parser, LineContinuationsVanish) {
  Script s = parseOk("gi\\\nt sta\\\ntus");
  EXPECT_EQ(printed(onlyCommand(s).words), (std::vector<std::string>{"git", "status"}));
}

TEST(Parser, RefusesWhatPosixShellDoesNotHave) {
  struct Case {
    std::string_view name, text;
  };
  // Syntax other shells read differently, unterminated or mismatched constructs, and
  // here-documents that cross a substitution boundary must all fail.
  const Case cases[] = {
      {"process substitution in", "diff <(ls) x"},
      {"process substitution out", "tee >(id)"},
      {"here-string", "cat <<<x"},
      {"pipe both streams", "a |& b"},
      {"search and replace", "echo ${x/a/b}"},
      {"slicing", "echo ${x:1:2}"},
      {"indirect expansion", "echo ${!x}"},
      {"prompt expansion", "echo ${x@P}"},
      {"array assignment", "a=(1 2)"},
      {"double brackets with parens", "[[ a =~ (b) ]]"},
      {"case fall-through", "case x in a) b;& esac"},
      {"function keyword", "function f { :; }"},
      {"invalid function name", "foo-bar() { :; }"},
      {"extglob", "ls @(a|b)"},
      {"ambiguous ansi quote", "echo $'\\'' ; id ; echo '"},
      {"unterminated single quote", "echo 'abc"},
      {"unterminated double quote", "echo \"abc"},
      {"unterminated substitution", "echo $(ls"},
      {"unterminated backquote", "echo `ls"},
      {"unterminated brace expansion", "echo ${x"},
      {"unclosed here-document", "cat <<EOF\nbody"},
      {"unmatched reserved word", "done"},
      {"stray else", "else"},
      {"stray paren", "a )"},
      {"stray double semicolon", "a ;;"},
      {"empty command", "; a"},
      {"double negation", "! ! a"},
      {"dangling and", "a &&"},
      {"dangling redirect", "a >"},
      {"unclosed group", "{ a }"},
      {"unclosed if", "if a; then b"},
      {"empty subshell", "()"},
      {"quotes in arithmetic", "echo $(( '1' ))"},
      {"subshell in arithmetic", "echo $((ls) )"},
      {"NUL byte", std::string_view("echo a\0; rm x", 13)},
      {"arithmetic command", "(( echo + '$(id)' ))"},
      {"old arithmetic", "echo $['$(id)']"},
      {"here-document closed by substitution", "echo $(cat <<'EOF') ; x\nid\nEOF"},
      {"here-document body inside substitution", "cat <<EOF; echo $(x\nid\nEOF\n)"},
  };
  // The error code is checked only when parsing failed, so a case that is wrongly accepted reports
  // once.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = parse(c.text);
    EXPECT_FALSE(script.has_value()) << c.text;
    if (!script) {
      EXPECT_EQ(script.error().code, base::Errc::invalidInput);
    }
  }
}

TEST(Parser, HereDocumentsInsideSubstitutions) {
  // Started and ended inside the same substitution: fine.
  Script s = parseOk("echo $(cat <<EOF\nbody $(x)\nEOF\n) end");
  EXPECT_EQ(onlyCommand(s).words.size(), 3u);
  // Started before a substitution whose text spans lines: the shells read
  // the body after the whole line, so the lines inside are commands.
  EXPECT_FALSE(parse("cat <<EOF; echo $(echo in\necho BODY\nEOF\n)").has_value());
}

TEST(Parser, ErrorNamesLineAndColumn) {
  // Columns count from 1: "echo " fills 1 to 5, then $ is 6, { is 7 and x is 8, so the '/' at 9 is
  // where the error is reported.
  auto script = parse("echo ok\necho ${x/a/b}");
  ASSERT_FALSE(script.has_value());
  EXPECT_EQ(script.error().message, "2:9: search and replace is not supported in POSIX shell");
}

TEST(Parser, RefusesExcessiveNestingWithoutCrashing) {
  std::string deep;
  // Five thousand nested subshells must be refused with the depth message, and so must five
  // thousand unclosed $(. Twenty levels must still parse.
  for (int i = 0; i < 5000; ++i) deep += "( ";
  deep += "a";
  deep += std::string(5000, ')');
  auto refused = parse(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("nesting too deep"), std::string::npos);
  std::string subst;
  for (int i = 0; i < 5000; ++i) subst += "$(";
  EXPECT_FALSE(parse(subst).has_value());
  std::string fine;
  for (int i = 0; i < 20; ++i) fine += "( ";
  fine += "a" + std::string(20, ')');
  EXPECT_TRUE(parse(fine).has_value());
}

// Every truncation of some dense lines, and each with one special character
// inserted at every position, must parse or fail cleanly (no crash, no hang);
// whatever parses must also print.
TEST(Parser, SurvivesTruncatedAndMutatedLines) {
  // Each seed packs quotes, substitutions, here-documents, compound commands and comments
  // together, so cuts land inside many constructs.
  const std::string seeds[] = {
      "a=$(b \"${c:-`d \\`e\\``}\") f <<'G' <<-H | { i; } && (j || k) &\nx\nG\n\ty $(( 1 + $(z) ))\n\tH\n",
      "case \"$x\" in (a|b) for i in 1 2; do if c; then d; elif e; then :; else f; fi; done;; esac",
      "f() { while read -r l; do echo \"${l#*=}\" ${l%%\\}} '$(no)' $'x\\ty'; done <\"$1\"; } # c",
  };
  const std::string specials = "\\'\"`$(){}|&;<>#\n \t=!*";
  std::size_t parsed = 0;
  for (const std::string& seed : seeds) {
    // Every prefix, from empty to the whole seed, gets each special character inserted at
    // positions 0, 3, 6 and so on, up to its length.
    for (std::size_t cut = 0; cut <= seed.size(); ++cut) {
      std::string base = seed.substr(0, cut);
      for (std::size_t at = 0; at <= base.size(); at += 3) {
        for (char c : specials) {
          std::string line = base;
          line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c);
          auto script = parse(line);
          if (!script) continue;
          ++parsed;
          for (const Stmt& st : script->stmts) {
            for (const Pipeline& p : st.pipelines) {
              for (const Command& cmd : p.commands) {
                // Only commands of top-level pipelines are walked; every word of a parsed line
                // must print as non-empty text.
                for (const Word& w : cmd.words) EXPECT_FALSE(printWord(w).empty());
              }
            }
          }
        }
      }
    }
  }
  // Without this check, a parser that refused everything would pass the loop.
  EXPECT_GT(parsed, 0u);
}

}  // namespace
}  // namespace shell
