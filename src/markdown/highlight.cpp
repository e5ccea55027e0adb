#include "markdown/highlight.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <span>
#include <string>

namespace markdown {

// keywords must stay sorted in byte order for binary search, which is why uppercase words such as
// Python's False, None and True sort before the lowercase ones.
struct Language {
  std::span<const std::string_view> names;
  std::span<const std::string_view> keywords;  // sorted
  std::string_view lineComment;                // "" when none
  bool blockComments = false;                  // /* ... */
  std::string_view quotes;                     // characters that open strings
};

namespace {

// Keyword lists are kept sorted so that lookups can use binary search.
constexpr std::string_view kNames0[] = {"c", "h"};
constexpr std::string_view kKeywords0[] = {
    "break",  "case",   "char",   "const",  "continue", "default", "do",       "double", "else",     "enum",
    "extern", "float",  "for",    "goto",   "if",       "int",     "long",     "return", "short",    "signed",
    "sizeof", "static", "struct", "switch", "typedef",  "union",   "unsigned", "void",   "volatile", "while"};
constexpr std::string_view kNames1[] = {"c++", "cc", "cpp", "cxx", "hpp"};
constexpr std::string_view kKeywords1[] = {
    "auto",     "bool",     "break",    "case",     "catch",    "char",      "class",  "const",     "constexpr",
    "continue", "default",  "delete",   "do",       "double",   "else",      "enum",   "explicit",  "false",
    "float",    "for",      "friend",   "if",       "inline",   "int",       "long",   "namespace", "new",
    "noexcept", "nullptr",  "operator", "override", "private",  "protected", "public", "return",    "short",
    "sizeof",   "static",   "struct",   "switch",   "template", "this",      "throw",  "true",      "try",
    "typedef",  "typename", "using",    "virtual",  "void",     "while"};
constexpr std::string_view kNames2[] = {"go", "golang"};
constexpr std::string_view kKeywords2[] = {"break",     "case",   "chan", "const",   "continue", "default", "defer",
                                           "else",      "false",  "for",  "func",    "go",       "if",      "import",
                                           "interface", "map",    "nil",  "package", "range",    "return",  "select",
                                           "struct",    "switch", "true", "type",    "var"};
constexpr std::string_view kNames3[] = {"rs", "rust"};
constexpr std::string_view kKeywords3[] = {
    "as",   "async",  "await",  "break", "const", "continue", "crate",  "else", "enum",  "false", "fn",  "for",
    "if",   "impl",   "in",     "let",   "loop",  "match",    "mod",    "move", "mut",   "pub",   "ref", "return",
    "self", "static", "struct", "trait", "true",  "type",     "unsafe", "use",  "where", "while"};
constexpr std::string_view kNames4[] = {"java", "kotlin", "kt", "scala"};
constexpr std::string_view kKeywords4[] = {
    "abstract", "boolean", "break",   "case",      "catch",      "class",  "else",   "extends",   "false",  "final",
    "finally",  "for",     "fun",     "if",        "implements", "import", "int",    "interface", "new",    "null",
    "override", "package", "private", "protected", "public",     "return", "static", "super",     "switch", "this",
    "throw",    "throws",  "true",    "try",       "val",        "var",    "void",   "when",      "while"};
constexpr std::string_view kNames5[] = {"javascript", "js", "jsx", "mjs", "ts", "tsx", "typescript"};
constexpr std::string_view kKeywords5[] = {
    "async",  "await", "break",      "case",      "catch",  "class",     "const", "continue", "default",  "delete",
    "do",     "else",  "export",     "extends",   "false",  "finally",   "for",   "from",     "function", "if",
    "import", "in",    "instanceof", "interface", "let",    "new",       "null",  "return",   "switch",   "this",
    "throw",  "true",  "try",        "type",      "typeof", "undefined", "var",   "void",     "while",    "yield"};
constexpr std::string_view kNames6[] = {"py", "python", "python3"};
constexpr std::string_view kKeywords6[] = {"False",  "None",   "True",    "and",      "as",       "assert", "async",
                                           "await",  "break",  "class",   "continue", "def",      "del",    "elif",
                                           "else",   "except", "finally", "for",      "from",     "global", "if",
                                           "import", "in",     "is",      "lambda",   "nonlocal", "not",    "or",
                                           "pass",   "raise",  "return",  "try",      "while",    "with",   "yield"};
constexpr std::string_view kNames7[] = {"bash", "console", "shell", "sh", "zsh"};
constexpr std::string_view kKeywords7[] = {"case",  "do",     "done", "echo",  "elif",     "else", "esac",
                                           "exit",  "export", "fi",   "for",   "function", "if",   "in",
                                           "local", "return", "then", "until", "while"};
constexpr std::string_view kNames8[] = {"sql"};
// Matching is case-sensitive, so only these uppercase spellings are found: "select" stays plain
// text.
constexpr std::string_view kKeywords8[] = {
    "AND",   "AS",  "BY",   "CREATE", "DELETE", "DESC",  "FROM",   "GROUP", "INSERT", "INTO",   "JOIN",   "LEFT",
    "LIMIT", "NOT", "NULL", "ON",     "OR",     "ORDER", "SELECT", "SET",   "TABLE",  "UPDATE", "VALUES", "WHERE"};
constexpr std::string_view kNames9[] = {"yaml", "yml"};
constexpr std::string_view kKeywords9[] = {"false", "null", "true"};
constexpr std::string_view kNames10[] = {"json"};
constexpr std::string_view kKeywords10[] = {"false", "null", "true"};
// Every name must be lowercase, because findLanguage lowercases the query and compares exactly;
// JSON's empty lineComment turns line comments off.
const Language kLanguages[] = {
    {kNames0, kKeywords0, "//", true, "\"'"},  {kNames1, kKeywords1, "//", true, "\"'"},
    {kNames2, kKeywords2, "//", true, "\"'`"}, {kNames3, kKeywords3, "//", true, "\""},
    {kNames4, kKeywords4, "//", true, "\"'"},  {kNames5, kKeywords5, "//", true, "\"'`"},
    {kNames6, kKeywords6, "#", false, "\"'"},  {kNames7, kKeywords7, "#", false, "\"'"},
    {kNames8, kKeywords8, "--", false, "'\""}, {kNames9, kKeywords9, "#", false, "\"'"},
    {kNames10, kKeywords10, "", false, "\""},
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// std::string_view ordering is byte-wise, matching how the keyword arrays are sorted.
bool isKeyword(const Language& lang, std::string_view word) {
  return std::binary_search(lang.keywords.begin(), lang.keywords.end(), word);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Linear scan over every name: "Python" becomes "python" and finds the Python entry, while an
// empty or unknown name returns nullptr.
const Language* findLanguage(std::string_view name) {
  const std::string key = lower(name);
  for (const Language& lang : kLanguages)
    for (std::string_view n : lang.names)
      if (n == key) return &lang;
  return nullptr;
}

std::vector<CodeToken> Highlighter::line(std::string_view text) {
  using mark::Kind;
  std::vector<CodeToken> out;
  // Merges only when the piece starts exactly where the last token ends in memory, so single plain
  // bytes such as '(' and ')' become one token "()"; empty pieces are dropped.
  auto push = [&](std::string_view piece, Kind kind) {
    if (piece.empty()) return;
    if (!out.empty() && out.back().kind == kind && out.back().text.data() + out.back().text.size() == piece.data()) {
      out.back().text = std::string_view(out.back().text.data(), out.back().text.size() + piece.size());
      return;
    }
    out.push_back(CodeToken{piece, kind});
  };
  // With no language the whole line is one codeText token, and an empty line yields no tokens at
  // all.
  if (!language_) {
    push(text, Kind::codeText);
    return out;
  }
  const Language& lang = *language_;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    if (inBlockComment_) {
      const std::size_t end = text.find("*/", i);
      const std::size_t stop = end == std::string_view::npos ? n : end + 2;
      push(text.substr(i, stop - i), Kind::codeComment);
      if (end != std::string_view::npos) inBlockComment_ = false;
      i = stop;
      continue;
    }
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    // Because a string consumes its contents first, a "//" inside quotes never reaches this check
    // and stays part of the string.
    if (!lang.lineComment.empty() && rest.starts_with(lang.lineComment)) {
      push(rest, Kind::codeComment);
      break;
    }
    // Only the opener is pushed here; the next turn of the loop sees the flag and consumes the
    // body.
    if (lang.blockComments && rest.starts_with("/*")) {
      inBlockComment_ = true;
      push(text.substr(i, 2), Kind::codeComment);
      i += 2;
      continue;
    }
    // The string closes on the same quote that opened it, and a backslash skips the next byte, so
    // "a\"b" is one token. With no closing quote the string runs to the end of the line (stop is
    // capped at n). Adjacent strings such as 'it''s' merge into one token through push.
    if (lang.quotes.find(c) != std::string_view::npos) {
      std::size_t j = i + 1;
      while (j < n && text[j] != c) j += (text[j] == '\\' && j + 1 < n) ? 2 : 1;
      const std::size_t stop = std::min(j + 1, n);
      push(text.substr(i, stop - i), Kind::codeString);
      i = stop;
      continue;
    }
    // A digit not directly after an identifier character starts a number, which then takes
    // letters, digits, underscores and dots, so 0x1F and 1.5 are each one token.
    if (std::isdigit(static_cast<unsigned char>(c)) && (i == 0 || !isIdentChar(text[i - 1]))) {
      std::size_t j = i + 1;
      while (j < n && (isIdentChar(text[j]) || text[j] == '.')) ++j;
      push(text.substr(i, j - i), Kind::codeNumber);
      i = j;
      continue;
    }
    // The whole identifier is looked up, so "None" in Python is a keyword while "Nonetheless" is
    // plain text.
    if (isIdentStart(c)) {
      std::size_t j = i + 1;
      while (j < n && isIdentChar(text[j])) ++j;
      const std::string_view word = text.substr(i, j - i);
      push(word, isKeyword(lang, word) ? Kind::codeKeyword : Kind::codeText);
      i = j;
      continue;
    }
    // Anything else is one plain byte, which push joins to a neighbouring plain token.
    push(text.substr(i, 1), Kind::codeText);
    ++i;
  }
  return out;
}

}  // namespace markdown
