/*
 * Turns shell source text into a Script tree by recursive descent over the text in place, with no
 * separate token stream. Parser keeps one read position, and every peek steps over
 * backslash-newline pairs, so continuations can split words and operators anywhere outside quotes.
 * A "<<" redirect queues its HereDoc in pending_, and the next newline token reads the queued
 * bodies in order. Unquoted bodies and backquoted text are parsed again by a child Parser whose
 * depth starts one higher. The first failure is kept with its line and column, every method
 * returns false up the chain, and parse hands back that error instead of the tree.
 */
#include "shell/parser.h"

#include "base/quote.h"
#include "shell/printer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>

namespace shell {
namespace {

// Nesting of commands, substitutions and expansions. Real command lines stay
// far below this; deeper input is refused instead of risking the stack.
constexpr int kMaxDepth = 100;

// The single characters, besides digits and names, that may follow $ or ${ as a parameter name.
constexpr std::string_view kSpecialParams = "@*#?-$!";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isOperatorStart(char c) {
  return c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')';
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }
// Every character must be a letter, digit or underscore, and the first must not be a digit: "_a1"
// passes, while "1a" and "" do not.
bool isValidName(std::string_view s) {
  return !s.empty() && isNameStart(s[0]) && std::all_of(s.begin(), s.end(), isNameChar);
}
// "<<-" is listed because peekOp returns it as one token; the other operators peekOp can return
// (";", "|", "(" and so on) are not redirections.
bool isRedirectOp(std::string_view op) {
  return op == "<" || op == ">" || op == ">>" || op == ">|" || op == "<>" || op == "<&" || op == ">&" || op == "<<" ||
         op == "<<-";
}

// Where a run of word text is being read; decides which characters end it and
// what quotes and backslashes mean.
enum class Ctx {
  unquoted,      // a plain word
  doubleQuoted,  // inside "..."
  heredoc,       // an unquoted here-document body
  braceArg,      // the word of ${name op word}, outside double quotes
  braceArgInDq,  // the same inside double quotes, a here-document or $((...))
  arithmetic,    // inside $((...))
};

// Contexts where a backslash escapes only a few characters, as inside double quotes; readParts
// narrows its escapes here and passes the result to readBackquote, and readBracedParam uses it to
// choose braceArgInDq.
bool dqLike(Ctx ctx) {
  return ctx == Ctx::doubleQuoted || ctx == Ctx::heredoc || ctx == Ctx::braceArgInDq || ctx == Ctx::arithmetic;
}

void appendLiteral(std::vector<WordPart>& parts, std::string_view text) {
  if (parts.empty() || parts.back().kind != PartKind::literal) {
    parts.emplace_back();
    parts.back().kind = PartKind::literal;
  }
  parts.back().text += text;
}

void appendLiteral(std::vector<WordPart>& parts, char c) { appendLiteral(parts, std::string_view(&c, 1)); }

// Drops each backslash-newline pair and keeps every other character, so "ec\<newline>ho" becomes
// "echo". Used on the stored text of $(...) and of backquotes.
std::string withoutContinuations(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\n') {
      ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

// The delimiter of a here-document after quote removal, and whether any part
// of it was quoted (which makes the body literal). Expansions are not expanded
// in a delimiter; they stand as written.
void appendDelimiterParts(const std::vector<WordPart>& parts, std::string& out, bool& quoted, bool inDq) {
  // Walks the parts recursively; `quoted` is only ever set, never cleared, so the caller must
  // start it false.
  for (const WordPart& p : parts) {
    switch (p.kind) {
      case PartKind::literal:
        // Any backslash in unquoted or double-quoted literal text counts as quoting, as in E\OF.
        if (p.text.find('\\') != std::string::npos) quoted = true;
        for (std::size_t i = 0; i < p.text.size(); ++i) {
          char n = i + 1 < p.text.size() ? p.text[i + 1] : '\0';
          // Outside double quotes a backslash is dropped and the next character kept, so E\OF
          // gives EOF; inside them this happens only before $ ` " or \, so "a\b" keeps its
          // backslash.
          if (p.text[i] == '\\' && (!inDq || n == '$' || n == '`' || n == '"' || n == '\\')) ++i;
          // A backslash that ends the text has moved i past the end, so nothing is appended for
          // it.
          if (i < p.text.size()) out += p.text[i];
        }
        break;
      case PartKind::singleQuoted:
      case PartKind::ansiQuoted:
        quoted = true;
        out += p.text;
        break;
      case PartKind::doubleQuoted:
        quoted = true;
        appendDelimiterParts(p.parts, out, quoted, true);
        break;
      // Parameters, substitutions and arithmetic are wrapped in a one-part Word for appendWord to
      // add to the delimiter; nothing is expanded.
      default: {
        Word w;
        w.parts.push_back(p);
        appendWord(out, w);
        break;
      }
    }
  }
}

// The top level of the word starts outside double quotes.
void heredocDelimiter(const Word& word, std::string& delimiter, bool& quoted) {
  appendDelimiterParts(word.parts, delimiter, quoted, false);
}

// One Parser reads one text. Backquoted commands and unquoted here-document bodies get their own
// Parser on the inner text, so positions in their tree and in their errors count from the start of
// that inner text.
class Parser {
 public:
  // A child parser is given its parent's depth plus one, so kMaxDepth bounds the nesting across
  // all parsers together.
  Parser(std::string_view src, int depth) : src_(src), depth_(depth) {}

  base::Result<Script> parseScript() {
    // NUL is refused first because peek and charAt use '\0' to mean the end of the text.
    if (src_.find('\0') != std::string_view::npos) {
      fail(src_.find('\0'), "the text holds a NUL byte");
      return std::unexpected(*error_);
    }
    Script script;
    // With no stop words parseList returns true at the end, at ")" or ";;", or before any token
    // that cannot continue the list; what remains decides the message below.
    if (parseList(script.stmts, {})) {
      skipBlanks();
      if (!atEnd()) {
        std::string_view op = peekOp();
        if (op == ")") {
          fail(pos_, "\")\" can only be used to close a subshell");
        } else if (op == ";;") {
          fail(pos_, "\";;\" can only be used in a case clause");
        } else if (!op.empty()) {
          fail(pos_, fmt::format("\"{}\" can only be used after a command", op));
        } else {
          // A plain word left over comes after a compound command: in "{ a; } b" the b is reported
          // as unexpected.
          fail(pos_, fmt::format("unexpected {}", base::quote(nextToken())));
        }
      } else if (!pending_.empty()) {
        // A here-document operator on the last line, as in "cat <<EOF" with no newline after it,
        // never had its body read.
        fail(pos_, fmt::format("unclosed here-document {}", base::quote(pending_.front().doc->delimiter)));
      }
    }
    // Checked after all branches, since each fail above records the error without returning.
    if (error_) return std::unexpected(*error_);
    return script;
  }

  // Parses the whole text as an unquoted here-document body.
  base::Result<Word> parseHeredocBody() {
    // In the heredoc context readParts stops only at the end of the text, so the whole body
    // becomes one Word counted from offset 0.
    Word word;
    word.pos = 0;
    readParts(word.parts, Ctx::heredoc);
    word.end = pos_;
    if (error_) return std::unexpected(*error_);
    return word;
  }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  // Raised by DepthGuard around commands, double quotes and dollar expansions; tooDeep compares it
  // to kMaxDepth.
  int depth_ = 0;
  // Here-documents whose body comes after the next newline, with the
  // command-substitution depth they were started at.
  struct Pending {
    // Shared with the Redirect in the tree, so when readHeredoc fills this HereDoc later, it fills
    // the one the tree holds.
    std::shared_ptr<HereDoc> doc;
    int substDepth = 0;
  };
  std::vector<Pending> pending_;
  // Only $(...) raises it; backquotes are parsed by a child parser with its own count.
  int substDepth_ = 0;  // $(...) being parsed around the read position
  // Holds only the first failure; later fail calls leave it as it is.
  std::optional<base::Error> error_;

  // --- errors -------------------------------------------------------------

  bool fail(std::size_t at, std::string message) {
    if (!error_) {
      std::size_t line = 1;
      std::size_t lineStart = 0;
      for (std::size_t i = 0; i < at && i < src_.size(); ++i) {
        if (src_[i] == '\n') {
          ++line;
          lineStart = i + 1;
        }
      }
      error_ = base::Error{base::Errc::invalidInput, fmt::format("{}:{}: {}", line, at - lineStart + 1, message)};
    }
    return false;
  }

  // Keeps the first error and reports it as found at `at` of this text.
  bool failFrom(std::size_t at, const base::Error& inner, std::string_view where) {
    // The inner message already carries its own line:column counted in the inner text, so the
    // result reads like "1:5: in backquotes: 1:2: ...".
    return fail(at, fmt::format("{}: {}", where, inner.message));
  }

  // Raises the counter on entry and lowers it on every way out of the scope, including the early
  // returns on failure.
  struct DepthGuard {
    int& depth;
    explicit DepthGuard(int& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
  };

  // Checked after the guard has raised depth_, so depth kMaxDepth itself is still allowed; returns
  // true once the error is recorded.
  bool tooDeep() {
    if (depth_ <= kMaxDepth) return false;
    return !fail(pos_, "nesting too deep");
  }

  // --- characters ---------------------------------------------------------

  std::size_t skipContinuationsFrom(std::size_t p) const {
    while (p + 1 < src_.size() && src_[p] == '\\' && src_[p + 1] == '\n') p += 2;
    // Skips any number of pairs in a row: starting from 0 in "\<nl>\<nl>x", it returns 4.
    return p;
  }

  // The character at the read position, after any line continuations; '\0'
  // at the end (the text holds no NUL bytes).
  char peek() {
    // Moves pos_ past the continuations as a side effect, so after a peek pos_ sits on the
    // returned character and a caller can step over it with ++pos_.
    pos_ = skipContinuationsFrom(pos_);
    return pos_ < src_.size() ? src_[pos_] : '\0';
  }

  // Raw access: unlike peek, it neither skips continuations nor moves pos_.
  char charAt(std::size_t p) const { return p < src_.size() ? src_[p] : '\0'; }

  // The character after the one at the read position.
  char peekSecond() {
    // Tells "((" from "(" and "$((" from "$(" even when a continuation separates the two
    // characters.
    peek();
    return charAt(skipContinuationsFrom(pos_ + 1));
  }

  bool atEnd() {
    // A trailing backslash-newline counts as the end, since peek steps over it.
    peek();
    return pos_ >= src_.size();
  }

  std::string nextToken() {
    // Used only for error messages: the raw text up to the next blank or newline, cut to 20
    // characters.
    std::size_t end = pos_;
    while (end < src_.size() && !isBlank(src_[end]) && src_[end] != '\n') ++end;
    return std::string(src_.substr(pos_, std::min<std::size_t>(end - pos_, 20)));
  }

  // Blanks and a comment up to (not including) the end of the line. A comment
  // is read raw: a backslash at its end does not continue it.
  void skipBlanks() {
    for (;;) {
      char c = peek();
      if (isBlank(c)) {
        ++pos_;
        continue;
      }
      // A '#' is a comment only where skipBlanks runs, at the start of a token; inside a word, as
      // in a#b, readParts keeps it as text.
      if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      }
      return;
    }
  }

  // Consumes a newline token and reads the here-document bodies it starts.
  // Shells disagree on where the body of a here-document goes when a command
  // substitution lies between its operator and the next newline (some read
  // the following lines as commands), so such lines are refused.
  bool newline() {
    // pending_ is swapped out first, so the bodies are read in the order their operators appeared
    // and the queue is empty afterwards.
    std::size_t at = pos_;
    ++pos_;
    std::vector<Pending> docs;
    docs.swap(pending_);
    for (auto& p : docs) {
      // A body must be read at the substitution level where its operator was. In "cat <<EOF
      // $(<nl>echo)" the newline lies inside the $( at level 1, while the operator was at level 0.
      if (p.substDepth != substDepth_) {
        return fail(at, "a here-document must start and end at the same level of command substitution");
      }
      if (!readHeredoc(*p.doc)) return false;
    }
    return true;
  }

  bool skipLinebreaks() {
    for (;;) {
      skipBlanks();
      // Returns false for an error already recorded, so callers stop at once.
      if (peek() != '\n') return !error_;
      if (!newline()) return false;
    }
  }

  // --- operators and reserved words -----------------------------------------

  std::string_view peekOp() {
    // Returns the longest operator at the read position without consuming it, or an empty view
    // when none starts there. Continuations can split an operator, so "&\<nl>&" is "&&".
    char c = peek();
    if (!isOperatorStart(c)) return {};
    std::size_t p = skipContinuationsFrom(pos_ + 1);
    char d = charAt(p);
    switch (c) {
      case ';': return d == ';' ? ";;" : ";";
      case '&': return d == '&' ? "&&" : "&";
      case '|': return d == '|' ? "||" : "|";
      case '(': return "(";
      case ')': return ")";
      case '<':
        if (d == '<') return charAt(skipContinuationsFrom(p + 1)) == '-' ? "<<-" : "<<";
        if (d == '&') return "<&";
        if (d == '>') return "<>";
        return "<";
      default:  // '>'
        if (d == '>') return ">>";
        if (d == '&') return ">&";
        if (d == '|') return ">|";
        return ">";
    }
  }

  void consumeOp(std::string_view op) {
    // Steps over one character per operator character, peeking before each to pass continuations;
    // `op` must be what peekOp just returned at this position.
    for (std::size_t i = 0; i < op.size(); ++i) {
      peek();
      ++pos_;
    }
  }

  // The next word when it is plain text (no quotes, escapes or expansions)
  // short enough to be a reserved word, with where it ends.
  struct Plain {
    // Eight characters are enough for every reserved word the parser compares against; longer
    // plain words are never reserved.
    std::array<char, 8> buf{};
    std::size_t size = 0;
    std::size_t end = 0;
    std::string_view text() const { return std::string_view(buf.data(), size); }
  };
  // Leaves pos_ untouched; a caller that accepts the word commits with pos_ = end. Any quote,
  // backslash or $ disqualifies the word, so 'if' or \if is an ordinary word. The word stops
  // before an operator, so "if(" yields "if".
  std::optional<Plain> peekPlainWord() {
    std::size_t p = skipContinuationsFrom(pos_);
    Plain w;
    while (p < src_.size()) {
      char c = src_[p];
      if (isBlank(c) || c == '\n' || isOperatorStart(c)) break;
      if (c == '\'' || c == '"' || c == '\\' || c == '$' || c == '`') return std::nullopt;
      if (w.size == w.buf.size()) return std::nullopt;  // longer than any reserved word
      w.buf[w.size++] = c;
      p = skipContinuationsFrom(p + 1);
    }
    // Empty when the read position is already at a blank, newline, operator or the end.
    if (w.size == 0) return std::nullopt;
    w.end = p;
    return w;
  }

  bool peekReserved(std::string_view word) {
    auto w = peekPlainWord();
    return w && w->text() == word;
  }

  // After blanks, consumes `word` when it comes next; otherwise the message says whether the text
  // ended or something else came first.
  bool expectReserved(std::string_view word, std::string_view opener) {
    skipBlanks();
    auto w = peekPlainWord();
    if (w && w->text() == word) {
      pos_ = w->end;
      return true;
    }
    if (atEnd()) {
      return fail(pos_, fmt::format("reached the end without matching {} with {}", opener, word));
    }
    return fail(pos_, fmt::format("expected \"{}\" to match {}", word, opener));
  }

  // Digits directly followed by < or >: a descriptor number.
  std::optional<int> peekIoNumber(std::size_t& after) {
    // Only digits written directly before < or > count, so "2>f" gives fd 2, while "2 >f" is the
    // word 2 followed by a redirect. `after` is set only when a number is returned.
    std::size_t p = skipContinuationsFrom(pos_);
    if (!isDigit(charAt(p))) return std::nullopt;
    std::string digits;
    while (p < src_.size() && isDigit(src_[p])) {
      digits += src_[p];
      p = skipContinuationsFrom(p + 1);
    }
    if (digits.empty() || (charAt(p) != '<' && charAt(p) != '>')) return std::nullopt;
    after = p;
    int fd = -1;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // Digits too large for int make from_chars fail, and fd stays -1, the value used for a
    // redirect written without a number.
    if (ec != std::errc()) fd = -1;
    return fd;
  }

  // --- lists and commands -------------------------------------------------

  bool parseList(std::vector<Stmt>& out, std::initializer_list<std::string_view> stops) {
    // Each pass reads one and-or list. `stops` are reserved words such as "done" or "fi" that end
    // the list unconsumed, for the compound command that asked for them.
    for (;;) {
      if (!skipLinebreaks()) return false;
      if (atEnd()) return true;
      std::string_view op = peekOp();
      // ")" closes a subshell or $(...), and ";;" closes a case item; both are left for the caller
      // to consume.
      if (op == ")" || op == ";;") return true;
      if (stops.size() != 0) {
        auto w = peekPlainWord();
        if (w && std::find(stops.begin(), stops.end(), w->text()) != stops.end()) return true;
      }
      Stmt stmt;
      if (!parseAndOr(stmt)) return false;
      skipBlanks();
      op = peekOp();
      // After ";" or "&" the loop goes on, so a trailing separator before a stop word, as in "{ a;
      // }", ends the statement without needing another command.
      if (op == ";" || op == "&") {
        consumeOp(op);
        stmt.background = op == "&";
        out.push_back(std::move(stmt));
        continue;
      }
      out.push_back(std::move(stmt));
      // The newline is not consumed here: skipLinebreaks at the top of the loop takes it and reads
      // any here-document bodies it starts.
      if (peek() == '\n') continue;
      // Anything else ends the list and the caller checks what follows; this is how "a )" reaches
      // the ")" message in parseScript.
      return true;
    }
  }

  bool parseAndOr(Stmt& stmt) {
    // Operators and pipelines alternate, so ops ends up one shorter than pipelines. Line breaks
    // are allowed after && and ||.
    stmt.pipelines.emplace_back();
    if (!parsePipeline(stmt.pipelines.back())) return false;
    for (;;) {
      skipBlanks();
      std::string_view op = peekOp();
      if (op != "&&" && op != "||") return true;
      consumeOp(op);
      stmt.ops.push_back(op == "&&" ? AndOr::andIf : AndOr::orIf);
      if (!skipLinebreaks()) return false;
      stmt.pipelines.emplace_back();
      if (!parsePipeline(stmt.pipelines.back())) return false;
    }
  }

  bool parsePipeline(Pipeline& pipe) {
    skipBlanks();
    // "!" counts only as a whole plain word at the start of a pipeline, so "!a" is an ordinary
    // word.
    if (auto w = peekPlainWord(); w && w->text() == "!") {
      pos_ = w->end;
      pipe.negated = true;
      skipBlanks();
      if (peekReserved("!")) return fail(pos_, "cannot negate a command multiple times");
    }
    pipe.commands.emplace_back();
    if (!parseCommand(pipe.commands.back())) return false;
    for (;;) {
      skipBlanks();
      if (peekOp() != "|") return true;
      consumeOp("|");
      // A line break after | is allowed, and any here-document bodies it starts are read there.
      if (!skipLinebreaks()) return false;
      pipe.commands.emplace_back();
      if (!parseCommand(pipe.commands.back())) return false;
    }
  }

  bool parseCommand(Command& cmd) {
    // Each command adds one level to depth_, including each function body and each nested compound
    // command.
    DepthGuard guard(depth_);
    if (tooDeep()) return false;
    skipBlanks();
    std::size_t start = pos_;
    std::string_view op = peekOp();
    // An empty subshell "()" also reaches here: parseList stops at ")" at once, and the emptiness
    // check below refuses it.
    if (op == "(") {
      // "((" is an arithmetic command in bash and ksh, whose quoting differs
      // from a subshell's; POSIX asks for a blank between the parentheses.
      if (peekSecond() == '(') {
        return fail(pos_, "\"((\" is arithmetic in some shells; separate the parentheses with a blank");
      }
      consumeOp(op);
      cmd.kind = CommandKind::subshell;
      cmd.lists.emplace_back();
      if (!parseList(cmd.lists.back(), {})) return false;
      skipBlanks();
      if (peekOp() != ")") {
        if (atEnd()) return fail(start, "reached the end without matching ( with )");
        return fail(pos_, fmt::format("unexpected {} inside a subshell", base::quote(nextToken())));
      }
      consumeOp(")");
      if (cmd.lists.back().empty()) return fail(start, "a subshell must contain at least one command");
      return parseTrailingRedirects(cmd);
    }
    // Any other operator cannot start a command, as in "| a", or in "a; ; b", where the second ";"
    // lands here.
    if (!op.empty() && !isRedirectOp(op)) {
      return fail(pos_, fmt::format("\"{}\" can only be used after a command", op));
    }
    if (atEnd()) return fail(pos_, "expected a command");
    if (peek() == '\n') return fail(pos_, "expected a command before the line break");

    // Reserved words all begin with one of these.
    char first = peek();
    // Reserved words are recognised only here, at the start of a command, and only as plain words;
    // elsewhere "if" is an ordinary argument. The first-letter test spares the lookahead for most
    // command names.
    bool maybeReserved = first == '{' || first == '}' || first == 'i' || first == 'w' || first == 'u' || first == 'f' ||
                         first == 'c' || first == 't' || first == 'e' || first == 'd';
    if (auto w = maybeReserved ? peekPlainWord() : std::nullopt) {
      std::string_view t = w->text();
      if (t == "{") {
        pos_ = w->end;
        cmd.kind = CommandKind::braceGroup;
        cmd.lists.emplace_back();
        if (!parseNonEmptyList(cmd.lists.back(), {"}"}, start, "{")) return false;
        if (!expectReserved("}", "{")) return false;
        return parseTrailingRedirects(cmd);
      }
      if (t == "if") {
        pos_ = w->end;
        return parseIf(cmd, start);
      }
      if (t == "while" || t == "until") {
        pos_ = w->end;
        cmd.kind = t == "while" ? CommandKind::whileClause : CommandKind::untilClause;
        cmd.lists.resize(2);
        if (!parseNonEmptyList(cmd.lists[0], {"do"}, start, t)) return false;
        if (!expectReserved("do", t)) return false;
        if (!parseNonEmptyList(cmd.lists[1], {"done"}, start, "do")) return false;
        if (!expectReserved("done", "do")) return false;
        return parseTrailingRedirects(cmd);
      }
      if (t == "for") {
        pos_ = w->end;
        return parseFor(cmd, start);
      }
      if (t == "case") {
        pos_ = w->end;
        return parseCase(cmd, start);
      }
      // A closing word at the start of a command has no open compound command to close, since an
      // enclosing parseList would have stopped before it.
      if (t == "then" || t == "else" || t == "elif" || t == "fi" || t == "do" || t == "done" || t == "esac" ||
          t == "}") {
        return fail(pos_, fmt::format("\"{}\" is not expected here", t));
      }
    }
    return parseSimple(cmd);
  }

  // The body of every compound command needs at least one command. "if then" stops at once on
  // "then" and fails with "if" must be followed by a command.
  bool parseNonEmptyList(std::vector<Stmt>& out, std::initializer_list<std::string_view> stops, std::size_t start,
                         std::string_view opener) {
    if (!parseList(out, stops)) return false;
    if (out.empty()) {
      if (atEnd()) return fail(start, fmt::format("reached the end after \"{}\"", opener));
      return fail(pos_, fmt::format("\"{}\" must be followed by a command", opener));
    }
    return true;
  }

  bool parseIf(Command& cmd, std::size_t start) {
    cmd.kind = CommandKind::ifClause;
    std::string_view opener = "if";
    for (;;) {
      // Lists are added in pairs of condition and body, plus one for else. "if a; then b; elif c;
      // then d; else e; fi" gives five lists, so an odd count means an else part.
      cmd.lists.emplace_back();
      if (!parseNonEmptyList(cmd.lists.back(), {"then"}, start, opener)) return false;
      if (!expectReserved("then", opener)) return false;
      cmd.lists.emplace_back();
      if (!parseNonEmptyList(cmd.lists.back(), {"elif", "else", "fi"}, start, "then")) return false;
      skipBlanks();
      auto w = peekPlainWord();
      if (w && w->text() == "elif") {
        pos_ = w->end;
        opener = "elif";
        continue;
      }
      if (w && w->text() == "else") {
        pos_ = w->end;
        cmd.lists.emplace_back();
        if (!parseNonEmptyList(cmd.lists.back(), {"fi"}, start, "else")) return false;
      }
      break;
    }
    if (!expectReserved("fi", "if")) return false;
    return parseTrailingRedirects(cmd);
  }

  bool parseFor(Command& cmd, std::size_t start) {
    cmd.kind = CommandKind::forClause;
    skipBlanks();
    Word name;
    if (!readWord(name)) return false;
    // The name must be a single unquoted literal that forms a valid name, so "for $x" and "for 1x"
    // are refused.
    if (name.parts.size() != 1 || name.parts[0].kind != PartKind::literal || !isValidName(name.parts[0].text)) {
      return fail(name.pos, "invalid for loop variable name");
    }
    cmd.name = name.parts[0].text;
    // Line breaks may come between the name and "in" or "do".
    if (!skipLinebreaks()) return false;
    if (auto w = peekPlainWord(); w && w->text() == "in") {
      pos_ = w->end;
      cmd.hasIn = true;
      for (;;) {
        skipBlanks();
        std::string_view op = peekOp();
        // The word list ends at ";" or at a newline. newline() is called directly, so any
        // here-document bodies on that line are read. "for x in; do" leaves hasIn set with no
        // words.
        if (op == ";") {
          consumeOp(op);
          break;
        }
        if (peek() == '\n') {
          if (!newline()) return false;
          break;
        }
        if (!op.empty()) return fail(pos_, fmt::format("unexpected \"{}\" in a for list", op));
        if (atEnd()) return fail(start, "reached the end without matching for with do");
        cmd.words.emplace_back();
        if (!readWord(cmd.words.back())) return false;
      }
    } else if (peekOp() == ";") {
      // Without "in", one optional ";" may come before "do", as in "for x; do".
      consumeOp(";");
    }
    if (!skipLinebreaks()) return false;
    if (!expectReserved("do", "for")) return false;
    cmd.lists.emplace_back();
    if (!parseNonEmptyList(cmd.lists.back(), {"done"}, start, "do")) return false;
    if (!expectReserved("done", "do")) return false;
    return parseTrailingRedirects(cmd);
  }

  bool parseCase(Command& cmd, std::size_t start) {
    cmd.kind = CommandKind::caseClause;
    skipBlanks();
    cmd.words.emplace_back();
    if (!readWord(cmd.words.back())) return false;
    // An empty word means the read position was already at an operator, newline or the end, as in
    // "case ;".
    if (cmd.words.back().parts.empty()) return fail(pos_, "\"case\" must be followed by a word");
    if (!skipLinebreaks()) return false;
    if (!expectReserved("in", "case")) return false;
    for (;;) {
      if (!skipLinebreaks()) return false;
      if (auto w = peekPlainWord(); w && w->text() == "esac") {
        pos_ = w->end;
        break;
      }
      if (atEnd()) return fail(start, "reached the end without matching case with esac");
      CaseItem item;
      // A pattern list may start with "(", as in "(a|b) cmd;;".
      if (peekOp() == "(") consumeOp("(");
      for (;;) {
        skipBlanks();
        item.patterns.emplace_back();
        if (!readWord(item.patterns.back())) return false;
        if (item.patterns.back().parts.empty()) return fail(pos_, "case patterns must be words");
        skipBlanks();
        std::string_view op = peekOp();
        if (op == "|") {
          consumeOp(op);
          continue;
        }
        if (op == ")") {
          consumeOp(op);
          break;
        }
        return fail(pos_, "case patterns must be followed by )");
      }
      // The body stops unconsumed at "esac", ";;" or ")". A ")" leads to the error below, and the
      // last item may leave out ";;" before "esac".
      if (!parseList(item.body, {"esac"})) return false;
      cmd.items.push_back(std::move(item));
      skipBlanks();
      if (peekOp() == ";;") {
        consumeOp(";;");
        continue;
      }
      if (auto w = peekPlainWord(); w && w->text() == "esac") {
        pos_ = w->end;
        break;
      }
      if (atEnd()) return fail(start, "reached the end without matching case with esac");
      return fail(pos_, fmt::format("unexpected {} in a case item", base::quote(nextToken())));
    }
    return parseTrailingRedirects(cmd);
  }

  // Compound commands take only redirects after their closing word; a word there stays unread, and
  // the enclosing list reports it.
  bool parseTrailingRedirects(Command& cmd) {
    for (;;) {
      skipBlanks();
      std::size_t after = 0;
      if (auto fd = peekIoNumber(after)) {
        pos_ = after;
        if (!parseRedirect(cmd, *fd)) return false;
        continue;
      }
      if (!isRedirectOp(peekOp())) return true;
      if (!parseRedirect(cmd, -1)) return false;
    }
  }

  // The target is read as an ordinary word. For "<<" and "<<-" it is the delimiter, and
  // readHeredoc fills in the body when the next newline token is read at the same substitution
  // level.
  bool parseRedirect(Command& cmd, int fd) {
    std::string_view op = peekOp();
    std::size_t at = pos_;
    consumeOp(op);
    Redirect r;
    r.fd = fd;
    r.op = std::string(op);
    skipBlanks();
    if (!readWord(r.target)) return false;
    // The target is empty when an operator, newline or the end follows, as in "> ;".
    if (r.target.parts.empty()) return fail(at, fmt::format("\"{}\" must be followed by a word", op));
    if (op == "<<" || op == "<<-") {
      auto doc = std::make_shared<HereDoc>();
      doc->stripTabs = op == "<<-";
      heredocDelimiter(r.target, doc->delimiter, doc->quoted);
      r.heredoc = doc;
      pending_.push_back({std::move(doc), substDepth_});
    }
    cmd.redirects.push_back(std::move(r));
    return true;
  }

  // The first part must be a literal holding "=" with a valid name before it. "a=b" gives "a",
  // while "1a=b", "a\=b" (name "a\") and "'a'=b" are ordinary words.
  static bool assignmentName(const Word& w, std::string& name) {
    if (w.parts.empty() || w.parts[0].kind != PartKind::literal) return false;
    const std::string& t = w.parts[0].text;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos || !isValidName(std::string_view(t).substr(0, eq))) return false;
    name = t.substr(0, eq);
    return true;
  }

  bool parseSimple(Command& cmd) {
    cmd.kind = CommandKind::simple;
    cmd.words.reserve(4);
    for (;;) {
      skipBlanks();
      if (atEnd() || peek() == '\n') break;
      std::size_t after = 0;
      if (auto fd = peekIoNumber(after)) {
        pos_ = after;
        if (!parseRedirect(cmd, *fd)) return false;
        continue;
      }
      std::string_view op = peekOp();
      if (isRedirectOp(op)) {
        if (!parseRedirect(cmd, -1)) return false;
        continue;
      }
      if (op == "(") {
        std::string name;
        // "name (" becomes a function definition only when the command so far is exactly one plain
        // valid name, with no assignments or redirects.
        if (cmd.words.size() == 1 && cmd.assignments.empty() && cmd.redirects.empty() &&
            cmd.words[0].parts.size() == 1 && cmd.words[0].parts[0].kind == PartKind::literal &&
            isValidName(cmd.words[0].parts[0].text)) {
          return parseFunction(cmd);
        }
        if (cmd.words.size() == 1 && cmd.assignments.empty() && cmd.redirects.empty()) {
          return fail(pos_, "invalid function name");
        }
        return fail(pos_, "a command can only contain words and redirects; encountered (");
      }
      // Any other operator (; & | && || or ")") ends the command without being consumed.
      if (!op.empty()) break;
      Word w;
      if (!readWord(w)) return false;
      std::string name;
      // Words count as assignments only until the first ordinary word: "a=1 b=2 cmd c=3" yields
      // two assignments and the words cmd and c=3.
      if (cmd.words.empty() && assignmentName(w, name)) {
        Assignment a;
        a.name = name;
        a.value = std::move(w);
        WordPart& first = a.value.parts[0];
        // Removes "name=" from the first part, and removes the part itself when nothing is left.
        // So "x=" has no parts, and "x=$y" starts with its param part.
        first.text.erase(0, name.size() + 1);
        if (first.text.empty()) a.value.parts.erase(a.value.parts.begin());
        cmd.assignments.push_back(std::move(a));
        continue;
      }
      cmd.words.push_back(std::move(w));
    }
    if (cmd.words.empty() && cmd.assignments.empty() && cmd.redirects.empty()) {
      return fail(pos_, "expected a command");
    }
    return true;
  }

  // Takes "(" and ")", then any single command after optional line breaks as the body, as in "f()
  // { a; }" or "f() echo". The name moves from words to `name`.
  bool parseFunction(Command& cmd) {
    std::size_t at = pos_;
    consumeOp("(");
    skipBlanks();
    if (peekOp() != ")") return fail(at, "a function name must be followed by ()");
    consumeOp(")");
    if (!skipLinebreaks()) return false;
    cmd.kind = CommandKind::functionDef;
    cmd.name = cmd.words[0].parts[0].text;
    cmd.words.clear();
    cmd.body.emplace_back();
    return parseCommand(cmd.body.back());
  }

  // --- here-documents -----------------------------------------------------

  bool readHeredoc(HereDoc& doc) {
    // Reads raw lines starting after the newline that began this body; continuations are handled
    // here, not by peek.
    std::size_t start = pos_;
    std::string body;
    for (;;) {
      if (pos_ >= src_.size()) {
        return fail(start, fmt::format("unclosed here-document {}", base::quote(doc.delimiter)));
      }
      // One line; in an unquoted body a backslash-newline joins the next line
      // before the delimiter is looked for.
      std::string line;
      bool hadNewline = false;
      for (;;) {
        std::size_t nl = src_.find('\n', pos_);
        std::size_t stop = nl == std::string_view::npos ? src_.size() : nl;
        line.append(src_.substr(pos_, stop - pos_));
        pos_ = nl == std::string_view::npos ? src_.size() : nl + 1;
        hadNewline = nl != std::string_view::npos;
        if (!doc.quoted && hadNewline) {
          std::size_t backslashes = 0;
          while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\') {
            ++backslashes;
          }
          if (backslashes % 2 == 1) {
            // The backslash is dropped and the next line is appended to the same line, so the
            // backslash-newline vanishes from the body.
            line.pop_back();
            continue;
          }
        }
        break;
      }
      std::string_view content = line;
      // With "<<-", leading tabs are removed from every line before the delimiter compare, and
      // they stay removed in the body.
      if (doc.stripTabs) {
        while (!content.empty() && content.front() == '\t') content.remove_prefix(1);
      }
      if (content == doc.delimiter) break;
      body.append(content);
      // A last line with no newline that is not the delimiter leaves the body unclosed.
      if (!hadNewline) {
        return fail(start, fmt::format("unclosed here-document {}", base::quote(doc.delimiter)));
      }
      body += '\n';
    }
    // A quoted delimiter keeps the body as one literal part, or as no part at all when the body is
    // empty.
    if (doc.quoted) {
      if (!body.empty()) appendLiteral(doc.body.parts, body);
      doc.body.end = body.size();
      return true;
    }
    // A child parser reads the unquoted body, so expansions in it have offsets from the start of
    // the joined, tab-stripped body text, not from this text.
    Parser sub(body, depth_ + 1);
    auto word = sub.parseHeredocBody();
    if (!word) return failFrom(start, word.error(), "in here-document");
    doc.body = std::move(*word);
    return true;
  }

  // --- words --------------------------------------------------------------

  bool readWord(Word& w) {
    // Peeking first puts pos on the word's first character rather than on a continuation before
    // it.
    peek();
    w.pos = pos_;
    if (!readParts(w.parts, Ctx::unquoted)) return false;
    w.end = pos_;
    return true;
  }

  // Reads word text up to (not including) what ends it in `ctx`.
  bool readParts(std::vector<WordPart>& parts, Ctx ctx) {
    // Counts unmatched "(" inside $((...)), so "$(( (1+2)*3 ))" ends at the outer "))" rather than
    // at the first ")".
    int parens = 0;  // arithmetic only
    for (;;) {
      char c = peek();
      // At the end every context returns true; the caller then notices the missing closing
      // character.
      if (pos_ >= src_.size()) return true;  // callers check for their closing character
      switch (ctx) {
        case Ctx::unquoted:
          if (isBlank(c) || c == '\n' || isOperatorStart(c)) return true;
          break;
        case Ctx::doubleQuoted:
          if (c == '"') return true;
          break;
        case Ctx::braceArg:
        case Ctx::braceArgInDq:
          if (c == '}') return true;
          break;
        case Ctx::arithmetic:
          if (c == '(') {
            ++parens;
          } else if (c == ')') {
            if (parens == 0) return true;
            --parens;
          }
          break;
        case Ctx::heredoc: break;
      }
      // peek has already stepped over backslash-newline, so a backslash here never starts a
      // continuation.
      if (c == '\\') {
        char n = charAt(pos_ + 1);
        if (pos_ + 1 >= src_.size()) {
          appendLiteral(parts, '\\');
          ++pos_;
          continue;
        }
        bool escapes = true;
        if (dqLike(ctx)) {
          escapes = n == '$' || n == '`' || n == '\\' || (n == '"' && ctx != Ctx::heredoc) ||
                    (n == '}' && ctx == Ctx::braceArgInDq);
        }
        // An escape keeps both characters in the literal so the escaped one is never read as
        // special: \$x stays text. A backslash that escapes nothing is kept alone, and the next
        // character is handled on the next pass.
        appendLiteral(parts, src_.substr(pos_, escapes ? 2 : 1));
        pos_ += escapes ? 2 : 1;
        continue;
      }
      if (c == '\'') {
        if (ctx == Ctx::arithmetic) return fail(pos_, "quotes are not supported in arithmetic expansion");
        // A single quote opens a quoted string only outside double quotes; inside them, or in a
        // here-document, it is plain text. Nothing is escaped inside, and continuations there are
        // kept.
        if (ctx == Ctx::unquoted || ctx == Ctx::braceArg) {
          std::size_t close = src_.find('\'', pos_ + 1);
          if (close == std::string_view::npos) return fail(pos_, "reached the end without closing quote '");
          WordPart p;
          p.kind = PartKind::singleQuoted;
          p.text = std::string(src_.substr(pos_ + 1, close - pos_ - 1));
          parts.push_back(std::move(p));
          pos_ = close + 1;
          continue;
        }
        appendLiteral(parts, c);
        ++pos_;
        continue;
      }
      if (c == '"') {
        if (ctx == Ctx::arithmetic) return fail(pos_, "quotes are not supported in arithmetic expansion");
        // Double quotes in an unquoted here-document body are plain text.
        if (ctx == Ctx::heredoc) {
          appendLiteral(parts, c);
          ++pos_;
          continue;
        }
        // unquoted, braceArg, braceArgInDq: a quoted string
        std::size_t open = pos_;
        ++pos_;
        WordPart p;
        p.kind = PartKind::doubleQuoted;
        {
          DepthGuard guard(depth_);
          if (tooDeep()) return false;
          if (!readParts(p.parts, Ctx::doubleQuoted)) return false;
        }
        if (peek() != '"') return fail(open, "reached the end without closing quote \"");
        ++pos_;
        parts.push_back(std::move(p));
        continue;
      }
      if (c == '`') {
        if (!readBackquote(parts, dqLike(ctx))) return false;
        continue;
      }
      if (c == '$') {
        if (!readDollar(parts, ctx)) return false;
        continue;
      }
      // A run of ordinary characters in one go.
      std::size_t run = pos_ + 1;
      while (run < src_.size() && isPlainIn(src_[run], ctx)) ++run;
      // The character at pos_ is always taken, so a '}' or parenthesis that did not end the word
      // joins the text; the run then stops before the next character that needs attention.
      appendLiteral(parts, src_.substr(pos_, run - pos_));
      pos_ = run;
    }
  }

  // Characters that need no attention in `ctx` (continuations start with a
  // backslash, so they stop the run too).
  static bool isPlainIn(char c, Ctx ctx) {
    // Braces and parentheses stop the run in every context, because '}' may end a ${...} word and
    // parentheses must be counted in $((...)).
    switch (c) {
      case '\\':
      case '\'':
      case '"':
      case '`':
      case '$':
      case '}':
      case '(':
      case ')': return false;
      default: break;
    }
    // In a plain word, blanks, newlines and operator characters stop the run as well.
    if (ctx == Ctx::unquoted) return !(isBlank(c) || c == '\n' || isOperatorStart(c));
    return true;
  }

  bool readBackquote(std::vector<WordPart>& parts, bool inDq) {
    std::size_t open = pos_;
    std::string inner;
    std::size_t i = pos_ + 1;
    for (;;) {
      if (i >= src_.size()) return fail(open, "reached the end without closing quote `");
      char ch = src_[i];
      if (ch == '\\' && i + 1 < src_.size()) {
        char n = src_[i + 1];
        if (n == '\n') {
          i += 2;
          continue;
        }
        if (n == '$' || n == '`' || n == '\\' || (inDq && n == '"')) {
          inner += n;
          i += 2;
          continue;
        }
        inner += '\\';
        ++i;
        continue;
      }
      if (ch == '`') break;
      inner += ch;
      ++i;
    }
    WordPart p;
    p.kind = PartKind::backquoted;
    // The text keeps the escapes as written, minus continuations.
    p.text = withoutContinuations(src_.substr(open + 1, i - open - 1));
    pos_ = i + 1;
    // Checked before the child parser is built, since its depth would start past the limit.
    if (depth_ + 1 > kMaxDepth) return fail(open, "nesting too deep");
    Parser sub(inner, depth_ + 1);
    auto script = sub.parseScript();
    if (!script) return failFrom(open, script.error(), "in backquotes");
    p.body = std::move(script->stmts);
    parts.push_back(std::move(p));
    return true;
  }

  bool readDollar(std::vector<WordPart>& parts, Ctx ctx) {
    DepthGuard guard(depth_);
    if (tooDeep()) return false;
    std::size_t open = pos_;
    ++pos_;  // $
    char c = peek();
    if (c == '(') {
      // "$((" opens arithmetic; "$( (", with a blank between, stays a command substitution.
      if (peekSecond() == '(') {
        consumeOp("((");
        WordPart p;
        p.kind = PartKind::arithmetic;
        if (!readParts(p.parts, Ctx::arithmetic)) return false;
        // The expression must end with "))", so "$((1)" finds a single ")" and fails here.
        if (peek() != ')' || peekSecond() != ')') {
          if (atEnd()) return fail(open, "reached the end without matching $(( with ))");
          return fail(pos_, "reached ) without matching $(( with ))");
        }
        consumeOp("))");
        parts.push_back(std::move(p));
        return true;
      }
      ++pos_;
      std::size_t bodyStart = pos_;
      WordPart p;
      p.kind = PartKind::commandSubst;
      // Raised only while the inner list is read, so here-documents queued inside carry the deeper
      // level.
      ++substDepth_;
      bool listOk = parseList(p.body, {});
      --substDepth_;
      if (!listOk) return false;
      skipBlanks();
      if (peekOp() != ")") {
        if (atEnd()) return fail(open, "reached the end without matching $( with )");
        return fail(pos_, fmt::format("unexpected {} inside $(", base::quote(nextToken())));
      }
      // A here-document started inside this $(...) whose body was not read before ")", as in
      // "$(cat <<EOF)", is still pending at a deeper level and is refused.
      for (const Pending& pend : pending_) {
        if (pend.substDepth > substDepth_) {
          return fail(pos_, "a here-document must start and end at the same level of command substitution");
        }
      }
      // The text runs from just after "$(" to the closing ")", with continuations removed.
      p.text = withoutContinuations(src_.substr(bodyStart, pos_ - bodyStart));
      consumeOp(")");
      parts.push_back(std::move(p));
      return true;
    }
    if (c == '{') {
      ++pos_;
      return readBracedParam(parts, ctx, open);
    }
    if (c == '[') {
      // Old-style arithmetic in bash and zsh, which expands $(...) even
      // inside single quotes there.
      return fail(open, "\"$[\" is not supported in POSIX shell; use $((...))");
    }
    // $'...' is recognised only outside double quotes; elsewhere a "$" before a quote falls
    // through to the plain "$" case below.
    if (c == '\'' && (ctx == Ctx::unquoted || ctx == Ctx::braceArg)) {
      // $'...': backslash escapes the next character, so \' does not end it.
      // Shells without this form read such a line differently, so a \' inside
      // is refused rather than guessed at.
      std::size_t i = pos_ + 1;
      for (;;) {
        if (i >= src_.size()) return fail(open, "reached the end without closing quote '");
        if (src_[i] == '\\') {
          if (charAt(i + 1) == '\'') {
            return fail(i, "\\' inside $'...' is read differently by different shells");
          }
          i += 2;
          continue;
        }
        if (src_[i] == '\'') break;
        ++i;
      }
      WordPart p;
      p.kind = PartKind::ansiQuoted;
      p.text = std::string(src_.substr(pos_ + 1, i - pos_ - 1));
      parts.push_back(std::move(p));
      pos_ = i + 1;
      return true;
    }
    WordPart p;
    p.kind = PartKind::param;
    // Unbraced names take the longest run of name characters, but a digit parameter is a single
    // digit: "$10" is $1 followed by the text 0.
    if (isNameStart(c)) {
      while (isNameChar(peek())) p.text += src_[pos_++];
    } else if (isDigit(c) || kSpecialParams.find(c) != std::string_view::npos) {
      p.text = c;
      ++pos_;
    } else {
      // A "$" before anything else, or at the end, is kept as plain text.
      appendLiteral(parts, '$');
      return true;
    }
    parts.push_back(std::move(p));
    return true;
  }

  bool readBracedParam(std::vector<WordPart>& parts, Ctx ctx, std::size_t open) {
    WordPart p;
    p.kind = PartKind::param;
    p.braced = true;
    // After "${#", a "}" means the parameter #, and a name, digit or special character means a
    // length such as ${#x}. Otherwise # is itself the name: "${#%x}" is $# with the % operator.
    if (peek() == '#') {
      char d = peekSecond();
      if (d == '}') {
        p.text = "#";
        ++pos_;
      } else if (isNameStart(d) || isDigit(d) || kSpecialParams.find(d) != std::string_view::npos) {
        p.length = true;
        ++pos_;
      }
    }
    if (p.text.empty()) {
      char c = peek();
      // In braces a digit name takes the whole run of digits, so "${10}" names parameter 10.
      if (isNameStart(c)) {
        while (isNameChar(peek())) p.text += src_[pos_++];
      } else if (isDigit(c)) {
        while (isDigit(peek())) p.text += src_[pos_++];
      } else if (c != '\0' && kSpecialParams.find(c) != std::string_view::npos) {
        p.text = c;
        ++pos_;
      } else {
        return fail(pos_, "invalid parameter name");
      }
    }
    char c = peek();
    if (c == '}') {
      ++pos_;
      parts.push_back(std::move(p));
      return true;
    }
    // A length form takes no operator, so "${#x-y}" is refused.
    if (p.length) return fail(pos_, "invalid parameter name");
    std::size_t opAt = pos_;
    char d = peekSecond();
    switch (c) {
      case ':':
        if (d == '-' || d == '=' || d == '?' || d == '+') {
          // A colon forms an operator only with -, =, ? or +, so "${x:1}" is refused.
          p.op = {c, d};
        } else {
          return fail(opAt, "slicing is not supported in POSIX shell");
        }
        break;
      case '-':
      case '=':
      case '?':
      case '+': p.op = c; break;
      case '%':
      // A doubled % or # forms one operator: "${x%%y}" has op "%%".
      case '#': p.op = d == c ? std::string{c, d} : std::string(1, c); break;
      case '/': return fail(opAt, "search and replace is not supported in POSIX shell");
      case '\0': return fail(open, "reached the end without matching ${ with }");
      default: return fail(opAt, "invalid parameter expansion");
    }
    // The operator's characters are consumed even when continuations lie between them.
    consumeOp(p.op);
    Word arg;
    arg.pos = pos_;
    // When there is an operator, the argument is always pushed as one Word, even when empty:
    // "${x-}" has one argument with no parts. Inside double quotes, a here-document or $((...)),
    // the argument follows their escaping rules.
    if (!readParts(arg.parts, dqLike(ctx) ? Ctx::braceArgInDq : Ctx::braceArg)) return false;
    arg.end = pos_;
    if (peek() != '}') return fail(open, "reached the end without matching ${ with }");
    ++pos_;
    p.arg.push_back(std::move(arg));
    parts.push_back(std::move(p));
    return true;
  }
};

}  // namespace

base::Result<Script> parse(std::string_view source) {
  // The top level starts at depth 0.
  Parser parser(source, 0);
  return parser.parseScript();
}

}  // namespace shell
