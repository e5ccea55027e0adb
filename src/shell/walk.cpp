/*
 * Walks a parsed script depth-first and calls the visitor on each Command before going into its
 * parts. Walker holds only a reference to the visitor. Its stmts, parts, word and command methods
 * call each other recursively, so a command substitution inside any word leads back to stmts and
 * on to the commands nested in it.
 */
#include "shell/walk.h"

namespace shell {
namespace {

struct Walker {
  const std::function<void(const Command&)>& visit;

  void stmts(const std::vector<Stmt>& list) {
    for (const Stmt& s : list)
      for (const Pipeline& p : s.pipelines)
        for (const Command& c : p.commands) command(c);
  }

  void parts(const std::vector<WordPart>& list) {
    for (const WordPart& p : list) {
      parts(p.parts);
      for (const Word& w : p.arg) word(w);
      stmts(p.body);
    }
  }

  void word(const Word& w) { parts(w.parts); }

  void command(const Command& c) {
    // Calling the visitor before reading any child gives parent-before-child order; moving this
    // call lower would change the order callers see.
    visit(c);
    for (const Assignment& a : c.assignments) word(a.value);
    for (const Word& w : c.words) word(w);
    for (const auto& list : c.lists) stmts(list);
    for (const CaseItem& item : c.items) {
      for (const Word& w : item.patterns) word(w);
      stmts(item.body);
    }
    for (const Command& b : c.body) command(b);
    for (const Redirect& r : c.redirects) {
      word(r.target);
      if (r.heredoc) word(r.heredoc->body);
    }
  }
};

}  // namespace

void walkCommands(const Script& script, const std::function<void(const Command&)>& visit) {
  Walker{visit}.stmts(script.stmts);
}

}  // namespace shell
