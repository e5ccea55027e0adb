/*
 * Rebuilds shell text from a Word by appending its WordParts in order, each wrapped in the quote
 * or expansion syntax its kind records. Double-quoted and arithmetic parts recurse through
 * appendParts, and a braced parameter's argument words recurse through appendWord, so nested
 * quoting comes back as written.
 */
#include "shell/printer.h"

namespace shell {
namespace {

// Declared ahead because appendPart and appendParts call each other.
void appendParts(std::string& out, const std::vector<WordPart>& parts);

void appendPart(std::string& out, const WordPart& part) {
  switch (part.kind) {
    case PartKind::literal: out += part.text; break;
    case PartKind::singleQuoted:
      out += '\'';
      out += part.text;
      out += '\'';
      break;
    case PartKind::ansiQuoted:
      out += "$'";
      out += part.text;
      out += '\'';
      break;
    case PartKind::doubleQuoted:
      out += '"';
      appendParts(out, part.parts);
      out += '"';
      break;
    case PartKind::param:
      // An unbraced parameter carries only its name after '$'. A braced one adds '#' when it asks
      // for the length, then its op and argument words.
      if (!part.braced) {
        out += '$';
        out += part.text;
        break;
      }
      out += "${";
      if (part.length) out += '#';
      out += part.text;
      out += part.op;
      for (const Word& w : part.arg) appendWord(out, w);
      out += '}';
      break;
    case PartKind::commandSubst:
      out += "$(";
      out += part.text;
      out += ')';
      break;
    case PartKind::backquoted:
      out += '`';
      out += part.text;
      out += '`';
      break;
    case PartKind::arithmetic:
      out += "$((";
      appendParts(out, part.parts);
      out += "))";
      break;
  }
}

void appendParts(std::string& out, const std::vector<WordPart>& parts) {
  for (const WordPart& p : parts) appendPart(out, p);
}

}  // namespace

void appendWord(std::string& out, const Word& word) { appendParts(out, word.parts); }

std::string printWord(const Word& word) {
  std::string out;
  appendWord(out, word);
  return out;
}

}  // namespace shell
