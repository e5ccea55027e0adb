// Shell completion scripts generated from the command tree. Each script carries
// three small tables keyed by command path ("" for the root, "config list"):
// the subcommands, the flags, and the flags that take a value. A helper walks
// the words typed so far to find the command path, skipping flags and their
// values, and offers that path's subcommands or flags; anything else falls back
// to the shell's file completion.
#include "cmdline/command.h"

#include <fmt/format.h>

#include <cstdio>

namespace cmdline {
namespace {

// One command with its path from the root, its names joined by single spaces; the root's path is
// empty. The pointer borrows from the command tree, so the entries are valid only while that tree
// lives.
struct Entry {
  std::string path;
  const Command* cmd;
};

// Depth-first and preorder: each command is pushed before its children, which follow in
// sortedChildren order. A root with child "config", which has child "list", gives the paths "",
// "config" and "config list" in that order.
void collect(const Command& cmd, const std::string& path, std::vector<Entry>& out) {
  out.push_back({path, &cmd});
  for (const Command* c : cmd.sortedChildren()) collect(*c, path.empty() ? c->name() : path + " " + c->name(), out);
}

std::vector<Entry> entries(const Command& root) {
  std::vector<Entry> out;
  collect(root, "", out);
  return out;
}

// Wraps s in single quotes, and each embedded quote becomes close-quote, backslash-quote, reopen:
// it's turns into 'it'\''s'. The shells then take paths and help text literally in case patterns,
// echo arguments and fish conditions.
std::string shSingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// When there is no newline, find gives npos and substr keeps the whole string.
std::string firstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

// For each non-hidden flag, gives "-x" when it has a shorthand and then "--name". With valuedOnly,
// boolean flags are dropped, which leaves the flags whose next word is their value; the scripts
// skip that value while they work out the command path.
std::vector<std::string> flagWords(const Command& cmd, bool valuedOnly) {
  std::vector<std::string> out;
  for (const Flag* f : cmd.allFlags()) {
    if (f->hidden) continue;
    if (valuedOnly && f->type == FlagType::boolean) continue;
    if (f->shorthand) out.push_back(std::string("-") + f->shorthand);
    out.push_back("--" + f->name);
  }
  return out;
}

// Joins with single spaces and no separator at either end; an empty vector gives "".
std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// "case" arms of a POSIX-style shell function that echoes one table row.
std::string caseTable(const std::vector<Entry>& all, const std::function<std::string(const Command&)>& row,
                      std::string_view indent) {
  std::string out;
  for (const Entry& e : all) {
    std::string value = row(*e.cmd);
    // A command with nothing to list gets no arm, so for its path the shell function prints
    // nothing, as it does for an unknown path.
    if (value.empty()) continue;
    out += fmt::format("{}{}) echo {} ;;\n", indent, shSingleQuoted(e.path), shSingleQuoted(value));
  }
  return out;
}

}  // namespace

std::string bashCompletion(const Command& root) {
  auto all = entries(root);
  std::string prog = root.name();
  std::string fn = "__" + prog;
  // Shell function names get '_' in place of '-', so "my-tool" gives "__my_tool"; prog itself
  // stays as typed for the complete line.
  for (char& c : fn)
    if (c == '-') c = '_';
  std::string out = fmt::format("# bash completion for {}\n\n", prog);
  // Each helper takes a command path as $1 and echoes one word list for it: the children, every
  // flag, or the flags that take a value.
  out += fmt::format("{}_children() {{\n  case \"$1\" in\n", fn);
  out += caseTable(
      all,
      [](const Command& c) {
        std::vector<std::string> names;
        for (const Command* ch : c.sortedChildren()) names.push_back(ch->name());
        return join(names);
      },
      "    ");
  out += "  esac\n}\n\n";
  out += fmt::format("{}_flags() {{\n  case \"$1\" in\n", fn);
  out += caseTable(
      all, [](const Command& c) { return join(flagWords(c, false)); }, "    ");
  out += "  esac\n}\n\n";
  out += fmt::format("{}_valued() {{\n  case \"$1\" in\n", fn);
  out += caseTable(
      all, [](const Command& c) { return join(flagWords(c, true)); }, "    ");
  out += "  esac\n}\n\n";
  // {0} is fn without "__" (the "_my_tool" entry point), {1} is the program, and {2} is fn without
  // its first '_', so "_{2}_valued" becomes "__my_tool_valued"; doubled braces are literal braces
  // for fmt. Words before the cursor are padded with spaces before matching, so "con" does not
  // count as "config". If the last word was a value-taking flag not written as --flag=value,
  // COMPREPLY stays empty and "-o default" falls back to file completion.
  out += fmt::format(R"SH(_{0}() {{
  local cur="${{COMP_WORDS[COMP_CWORD]}}" path="" skip="" w i
  for ((i = 1; i < COMP_CWORD; i++)); do
    w="${{COMP_WORDS[i]}}"
    if [[ -n $skip ]]; then skip=""; continue; fi
    if [[ $w == -* ]]; then
      if [[ $w != *=* && " $(_{2}_valued "$path") " == *" $w "* ]]; then skip=1; fi
      continue
    fi
    if [[ " $(_{2}_children "$path") " == *" $w "* ]]; then path="${{path:+$path }}$w"; fi
  done
  COMPREPLY=()
  [[ -n $skip ]] && return
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$(_{2}_flags "$path")" -- "$cur"))
  else
    COMPREPLY=($(compgen -W "$(_{2}_children "$path")" -- "$cur"))
  fi
}}

complete -o default -F _{0} {1}
)SH",
                     fn.substr(2), prog, fn.substr(1));
  return out;
}

std::string zshCompletion(const Command& root) {
  auto all = entries(root);
  std::string prog = root.name();
  std::string fn = prog;
  for (char& c : fn)
    if (c == '-') c = '_';
  // _describe splits each item at ':' between word and description, so colons in help text are
  // escaped.
  auto describeEscape = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == ':') out += '\\';
      out += c;
    }
    return out;
  };
  std::string out = fmt::format("#compdef {}\n# zsh completion for {}\n\n", prog, prog);
  out += fmt::format("__{}_children() {{\n  case \"$1\" in\n", fn);
  for (const Entry& e : all) {
    // Only commands with subcommands get an arm; the others reach "*) reply=()" and the caller
    // sees an empty reply.
    if (!e.cmd->hasSubcommands()) continue;
    out += fmt::format("    {}) reply=(", shSingleQuoted(e.path));
    for (const Command* c : e.cmd->sortedChildren())
      out += " " + shSingleQuoted(c->name() + ":" + describeEscape(firstLine(c->shortHelp())));
    out += " ) ;;\n";
  }
  out += "    *) reply=() ;;\n  esac\n}\n\n";
  out += fmt::format("__{}_flags() {{\n  case \"$1\" in\n", fn);
  // Every command gets an arm here, even one with no visible flags, whose reply is then empty.
  for (const Entry& e : all) {
    out += fmt::format("    {}) reply=(", shSingleQuoted(e.path));
    for (const Flag* f : e.cmd->allFlags()) {
      if (f->hidden) continue;
      std::string help = describeEscape(firstLine(f->help));
      if (f->shorthand) out += " " + shSingleQuoted(std::string("-") + f->shorthand + ":" + help);
      out += " " + shSingleQuoted("--" + f->name + ":" + help);
    }
    out += " ) ;;\n";
  }
  out += "    *) reply=() ;;\n  esac\n}\n\n";
  out += fmt::format("__{}_valued() {{\n  case \"$1\" in\n", fn);
  out += caseTable(
      all, [](const Command& c) { return join(flagWords(c, true)); }, "    ");
  out += "  esac\n}\n\n";
  // zsh's words array is 1-based with the program at words[1], so the walk runs from 2 to just
  // before CURRENT. ${reply%%:*} strips the descriptions to leave bare names, and (Ie) gives the
  // exact match's index, or 0 when absent. At the end the function offers files after a
  // value-taking flag, otherwise flags or subcommands, and files when there are no subcommands.
  // Run as the autoloaded function it completes at once; otherwise it registers itself with
  // compdef.
  out += fmt::format(R"SH(_{0}() {{
  local path="" skip="" w i
  local -a reply names
  for ((i = 2; i < CURRENT; i++)); do
    w=${{words[i]}}
    if [[ -n $skip ]]; then skip=""; continue; fi
    if [[ $w == -* ]]; then
      if [[ $w != *=* && " $(__{0}_valued "$path") " == *" $w "* ]]; then skip=1; fi
      continue
    fi
    __{0}_children "$path"
    names=(${{reply%%:*}})
    if (( ${{names[(Ie)$w]}} )); then path="${{path:+$path }}$w"; fi
  done
  if [[ -n $skip ]]; then _files; return; fi
  if [[ ${{words[CURRENT]}} == -* ]]; then
    __{0}_flags "$path"
    _describe -t flags 'flag' reply
    return
  fi
  __{0}_children "$path"
  if (( ${{#reply}} )); then _describe -t commands 'command' reply; else _files; fi
}}

if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
  _{0} "$@"
else
  compdef _{0} {1}
fi
)SH",
                     fn, prog);
  return out;
}

std::string fishCompletion(const Command& root) {
  auto all = entries(root);
  std::string prog = root.name();
  std::string fn = "__" + prog;
  for (char& c : fn)
    if (c == '-') c = '_';
  std::string out = fmt::format("# fish completion for {}\n\n", prog);
  out += fmt::format("function {}_children\n    switch \"$argv[1]\"\n", fn);
  for (const Entry& e : all) {
    if (!e.cmd->hasSubcommands()) continue;
    // printf '%s\n' prints one name per line, so fish's command substitution turns the output into
    // a list.
    out += fmt::format("        case {}\n            printf '%s\\n'", shSingleQuoted(e.path));
    for (const Command* c : e.cmd->sortedChildren()) out += " " + c->name();
    out += "\n";
  }
  out += "    end\nend\n\n";
  out += fmt::format("function {}_valued\n    switch \"$argv[1]\"\n", fn);
  for (const Entry& e : all) {
    auto words = flagWords(*e.cmd, true);
    if (words.empty()) continue;
    out += fmt::format("        case {}\n            printf '%s\\n' {}\n", shSingleQuoted(e.path), join(words));
  }
  out += "    end\nend\n\n";
  // commandline -opc gives the tokens before the cursor, and the first one, the program, is
  // dropped. The walk matches the bash one; string trim removes the leading space left when the
  // path was empty. {0}_at succeeds only when the current path equals its argument and serves as
  // each complete rule's condition.
  out += fmt::format(R"SH(function {0}_path
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l path ""
    set -l skip 0
    for w in $tokens
        if test $skip = 1
            set skip 0
            continue
        end
        if string match -q -- '-*' $w
            if not string match -q -- '*=*' $w; and contains -- $w ({0}_valued "$path")
                set skip 1
            end
            continue
        end
        if contains -- $w ({0}_children "$path")
            set path (string trim -- "$path $w")
        end
    end
    echo $path
end

function {0}_at
    set -l p ({0}_path)
    test "$p" = "$argv[1]"
end

)SH",
                     fn);
  for (const Entry& e : all) {
    std::string cond = fmt::format("{}_at {}", fn, shSingleQuoted(e.path));
    // -f keeps fish from offering files beside these subcommand names.
    for (const Command* c : e.cmd->sortedChildren())
      out += fmt::format("complete -c {} -f -n {} -a {} -d {}\n", prog, shSingleQuoted(cond), c->name(),
                         shSingleQuoted(firstLine(c->shortHelp())));
    for (const Flag* f : e.cmd->allFlags()) {
      if (f->hidden) continue;
      out += fmt::format("complete -c {} -n {}", prog, shSingleQuoted(cond));
      if (f->shorthand) out += fmt::format(" -s {}", f->shorthand);
      out += fmt::format(" -l {}", f->name);
      // -r marks a flag whose argument is required.
      if (f->type != FlagType::boolean) out += " -r";
      out += fmt::format(" -d {}\n", shSingleQuoted(firstLine(f->help)));
    }
  }
  return out;
}

// Builds "completion" with one child per shell. Each child produces its script from root at run
// time, so the tree as it stands then, including commands added after this call, is what gets
// completed. root is captured by pointer and must outlive the command.
std::unique_ptr<Command> newCompletionCommand(Command& root) {
  auto completion =
      std::make_unique<Command>("completion", "Generate the autocompletion script for the specified shell");
  completion->setLong(
      fmt::format("Generate the autocompletion script for {} for the specified shell.\n"
                  "See each sub-command's help for details on how to use the generated script.",
                  root.name()));
  completion->markBuiltin();
  struct Shell {
    const char* name;
    std::string (*generate)(const Command&);
    const char* howto;
  };
  const Shell shells[] = {
      {"bash", bashCompletion,
       "To load completions in your current shell session:\n\n\tsource <({0} completion bash)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion bash > ~/.local/share/bash-completion/completions/{0}\n\n"
       "You will need to start a new shell for this setup to take effect."},
      {"zsh", zshCompletion,
       "To load completions in your current shell session:\n\n\tsource <({0} completion zsh)\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion zsh > \"${{fpath[1]}}/_{0}\"\n\n"
       "You will need to start a new shell for this setup to take effect."},
      {"fish", fishCompletion,
       "To load completions in your current shell session:\n\n\t{0} completion fish | source\n\n"
       "To load completions for every new session, execute once:\n\n"
       "\t{0} completion fish > ~/.config/fish/completions/{0}.fish\n\n"
       "You will need to start a new shell for this setup to take effect."},
  };
  const Command* rootPtr = &root;
  for (const Shell& shell : shells) {
    auto cmd =
        std::make_unique<Command>(shell.name, fmt::format("Generate the autocompletion script for {}", shell.name));
    cmd->setLong(fmt::format("Generate the autocompletion script for the {} shell.\n\n", shell.name) +
                 fmt::format(fmt::runtime(shell.howto), root.name()));
    cmd->markBuiltin();
    auto generate = shell.generate;
    cmd->setAction([rootPtr, generate](Invocation&) -> base::Status {
      std::string script = generate(*rootPtr);
      std::fwrite(script.data(), 1, script.size(), stdout);
      return {};
    });
    completion->addCommand(std::move(cmd));
  }
  return completion;
}

}  // namespace cmdline
