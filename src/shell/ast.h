#pragma once
// Syntax tree of a POSIX shell command line, as built by shell::parse.
//
// The tree is plain data: vectors all the way down, so it copies and moves as
// a value. Words keep enough of their written form (quotes, escapes, the text
// of substitutions) for shell::printWord to write them back as written.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace shell {

struct Word;
struct Stmt;

enum class PartKind {
  literal,       // unquoted text as written, backslash escapes included: a\ b
  singleQuoted,  // 'text'
  ansiQuoted,    // $'text' (text as written between the quotes)
  doubleQuoted,  // "..." with `parts` inside
  param,         // $name, $1, $@ or ${...}
  commandSubst,  // $(...): `text` as written between the parentheses, `body` parsed
  backquoted,    // `...`: `text` as written between the backquotes, `body` parsed
  arithmetic,    // $((...)): `parts` hold the expression's text and expansions
};

struct WordPart {
  PartKind kind = PartKind::literal;
  // literal: the text as written; singleQuoted/ansiQuoted: the text between
  // the quotes; param: the parameter name; commandSubst/backquoted: the source
  // between the delimiters.
  std::string text;
  std::vector<WordPart> parts;  // doubleQuoted and arithmetic
  // param only
  bool braced = false;    // ${...} rather than $name
  bool length = false;    // ${#name}
  std::string op;         // "", ":-", "-", ":=", "=", ":?", "?", ":+", "+", "%", "%%", "#", "##"
  std::vector<Word> arg;  // the word after `op`, when there is an op (exactly one)
  // commandSubst and backquoted: the commands inside
  std::vector<Stmt> body;
};

struct Word {
  std::vector<WordPart> parts;
  // Offsets into the parsed text, [pos, end). Words inside backquotes and
  // here-document bodies count from the start of that inner text.
  std::size_t pos = 0;
  std::size_t end = 0;
};

struct Assignment {
  std::string name;
  Word value;  // may have no parts: x=
};

struct HereDoc {
  std::string delimiter;   // after quote removal
  bool quoted = false;     // some part of the delimiter was quoted: the body is literal
  bool stripTabs = false;  // <<-
  Word body;               // one literal part when quoted; expansions parsed otherwise
};

struct Redirect {
  int fd = -1;                       // the written descriptor number (2>), or -1
  std::string op;                    // "<", ">", ">>", ">|", "<>", "<&", ">&", "<<", "<<-"
  Word target;                       // the file, descriptor, or here-document delimiter as written
  std::shared_ptr<HereDoc> heredoc;  // "<<" and "<<-" only
};

struct CaseItem {
  std::vector<Word> patterns;
  std::vector<Stmt> body;
};

enum class CommandKind {
  simple,
  subshell,     // ( list )
  braceGroup,   // { list; }
  ifClause,     // lists: cond, then, [elif-cond, elif-then]..., [else]
  whileClause,  // lists: cond, body
  untilClause,  // lists: cond, body
  forClause,    // name; words after `in` (hasIn); lists: body
  caseClause,   // words: the subject; items
  functionDef,  // name; body: the one command
};

struct Command {
  CommandKind kind = CommandKind::simple;
  std::vector<Assignment> assignments;  // simple only
  std::vector<Word> words;              // simple: the words; for: the list; case: the subject
  std::vector<Redirect> redirects;      // in written order
  std::vector<std::vector<Stmt>> lists;
  std::string name;
  bool hasIn = false;
  std::vector<CaseItem> items;
  std::vector<Command> body;  // functionDef: exactly one command
};

struct Pipeline {
  bool negated = false;  // !
  std::vector<Command> commands;
};

enum class AndOr { andIf, orIf };  // && and ||

// One and-or list, run in the background when followed by &.
struct Stmt {
  std::vector<Pipeline> pipelines;
  std::vector<AndOr> ops;  // pipelines.size() - 1 operators
  bool background = false;
};

struct Script {
  std::vector<Stmt> stmts;
};

}  // namespace shell
