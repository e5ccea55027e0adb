/*
 * Implements the command tree declared in the header: flag registration, subcommands built on
 * demand, help and usage text, command-line parsing and dispatch. execute calls run. run uses
 * Parser::find to walk the leading words down to the deepest matching subcommand. It then uses
 * Parser::parse to fill an Invocation with every accepted flag's default, then the given values
 * and the positional arguments. Next it handles help, version, groups without an action, argument
 * counts and required flags, and finally the nearest pre-run hook and the action. Pending
 * subcommands live in mutable vectors, so const lookups such as child and sortedChildren can build
 * them and move them into children_.
 */
#include "cmdline/command.h"

#include "base/quote.h"

#include <fmt/format.h>

#include <unistd.h>
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>

namespace cmdline {
namespace {

using base::Errc;

// Every rejected command line is reported through this, with Errc::invalidInput; execute prints
// only the message.
base::Error usageError(std::string message) { return base::Error{Errc::invalidInput, std::move(message)}; }

// Decides whether help appends "(default ...)": a default equal to the type's zero value is left
// out. So a timeout of "300" shows "(default 300)", while a boolean "false" shows nothing.
bool isZeroDefault(const Flag& f) {
  switch (f.type) {
    case FlagType::boolean: return f.defaultValue.empty() || f.defaultValue == "false";
    case FlagType::integer: return f.defaultValue.empty() || f.defaultValue == "0";
    case FlagType::text:
    case FlagType::textList: return f.defaultValue.empty();
  }
  return true;
}

// Only these exact spellings are accepted; "yes" or "maybe" give nullopt, which set turns into an
// "invalid syntax" error.
std::optional<bool> parseBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

// One leading '+' is stripped before from_chars, which does not accept it; a '-' is left for
// from_chars to read. The empty string, a lone "+" and trailing characters such as "5x" all give
// invalid syntax, with the reason written to `why`.
std::optional<long long> parseInt(std::string_view s, std::string& why) {
  long long v = 0;
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || ptr != digits.data() + digits.size()) {
    why = fmt::format("parsing {}: invalid syntax", base::quote(s));
    return std::nullopt;
  }
  // On overflow from_chars still consumes every digit, so a too-long number passes the syntax
  // check above and is reported here as out of range.
  if (ec == std::errc::result_out_of_range) {
    why = fmt::format("parsing {}: value out of range", base::quote(s));
    return std::nullopt;
  }
  return v;
}

// Edit distance between two names, for "Did you mean this?" suggestions.
std::size_t distance(std::string_view a, std::string_view b) {
  // Single-row Levenshtein distance: row[j] holds the distance between the first i characters of
  // `a` and the first j of `b`, and prev keeps the diagonal cell from the previous row. For
  // example, "confg" against "config" gives 1, one insertion.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t prev = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t cur = row[j];
      // The three candidates are deleting from a, inserting into a, and substituting (free when
      // the characters match).
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return row[b.size()];
}

// ASCII-only lowering, so suggestions match regardless of case; any other byte is kept as is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Suggests every child within edit distance 2 of the typed word, or whose name starts with it, in
// name order. sortedChildren builds all pending children first, so lazily added commands are
// considered too.
base::Error unknownCommand(const Command& cmd, const std::string& arg) {
  std::string message = fmt::format("unknown command {} for {}", base::quote(arg), base::quote(cmd.commandPath()));
  std::vector<std::string> suggestions;
  for (const Command* c : cmd.sortedChildren()) {
    std::string name = c->name();
    // The non-empty check matters because an empty prefix would match every name.
    if (distance(lower(arg), lower(name)) <= 2 || (!arg.empty() && lower(name).starts_with(lower(arg))))
      suggestions.push_back(name);
  }
  if (!suggestions.empty()) {
    message += "\n\nDid you mean this?";
    for (const auto& s : suggestions) message += "\n\t" + s;
  }
  return usageError(std::move(message));
}

// Two passes: the first builds each flag's head and help and finds the widest head, the second
// pads every head to that width plus 3 so the help texts line up. For example, with "  -t, --token
// string" (20 chars) as the widest, "  -d, --default" (15) gets 8 spaces.
void flagUsages(std::string& out, const std::vector<const Flag*>& flags) {
  struct Line {
    std::string head, help;
  };
  std::vector<Line> lines;
  std::size_t width = 0;
  for (const Flag* f : flags) {
    Line line;
    // Flags without a shorthand get six leading spaces, so their "--" lines up with the "-x, --"
    // form.
    line.head = f->shorthand ? fmt::format("  -{}, --{}", f->shorthand, f->name) : fmt::format("      --{}", f->name);
    if (f->type == FlagType::text) line.head += " string";
    if (f->type == FlagType::integer) line.head += " int";
    if (f->type == FlagType::textList) line.head += " stringArray";
    line.help = f->help;
    if (!isZeroDefault(*f)) {
      // Text defaults are quoted, other types are shown raw.
      line.help += f->type == FlagType::text ? fmt::format(" (default {})", base::quote(f->defaultValue))
                                             : fmt::format(" (default {})", f->defaultValue);
    }
    width = std::max(width, line.head.size());
    lines.push_back(std::move(line));
  }
  for (const Line& l : lines) {
    out += l.head;
    out.append(width - l.head.size() + 3, ' ');
    out += l.help;
    out += '\n';
  }
}

}  // namespace

// ---- Invocation ----

const Invocation::Value* Invocation::find(std::string_view name) const {
  // Linear search by long name. values_ follows allFlags order (own flags, then help and version,
  // then ancestors nearest first), so the first of two same-named flags wins.
  for (const Value& v : values_)
    if (v.flag->name == name) return &v;
  return nullptr;
}

bool Invocation::getBool(std::string_view name) const {
  const Value* v = find(name);
  // The assert checks that the flag exists and is boolean; with assertions off, an unknown name
  // gives false.
  assert(v && v->flag->type == FlagType::boolean);
  return v && parseBool(v->text).value_or(false);
}

std::string Invocation::getString(std::string_view name) const {
  const Value* v = find(name);
  assert(v);
  return v ? v->text : std::string();
}

long long Invocation::getInt(std::string_view name) const {
  const Value* v = find(name);
  assert(v && v->flag->type == FlagType::integer);
  std::string why;
  // The parse reason is dropped here because values given on the command line were already checked
  // by Parser::set; a missing flag gives 0.
  return v ? parseInt(v->text, why).value_or(0) : 0;
}

std::vector<std::string> Invocation::getStrings(std::string_view name) const {
  const Value* v = find(name);
  assert(v && v->flag->type == FlagType::textList);
  // The list only collects values given on the command line, so a flag that was not given yields
  // an empty vector.
  return v ? v->list : std::vector<std::string>();
}

bool Invocation::changed(std::string_view name) const {
  const Value* v = find(name);
  return v && v->changed;
}

// ---- Command ----

Command::Command(std::string use, std::string shortHelp, Args args)
    : use_(std::move(use)), short_(std::move(shortHelp)), args_(args) {
  // Built in the constructor, so every command accepts -h/--help even without flags of its own.
  helpFlag_ = Flag{.name = "help", .shorthand = 'h', .type = FlagType::boolean, .help = "help for " + name()};
}

Command& Command::setLong(std::string text) {
  long_ = std::move(text);
  return *this;
}

Command& Command::setAction(Action action) {
  action_ = std::move(action);
  return *this;
}

Command& Command::setPersistentPreRun(Hook hook) {
  preRun_ = std::move(hook);
  return *this;
}

Command& Command::setVersion(std::string version) {
  version_ = std::move(version);
  // Only the command setVersion is called on gets this flag; it is not persistent, so subcommands
  // reject -v.
  versionFlag_ = Flag{.name = "version", .shorthand = 'v', .type = FlagType::boolean, .help = "version for " + name()};
  return *this;
}

Command& Command::addFlag(Flag flag) {
  // Boolean and integer flags always get parsable default text. Deprecated flags disappear from
  // help but are still accepted.
  if (flag.type == FlagType::boolean && flag.defaultValue.empty()) flag.defaultValue = "false";
  if (flag.type == FlagType::integer && flag.defaultValue.empty()) flag.defaultValue = "0";
  if (!flag.deprecated.empty()) flag.hidden = true;
  flags_.push_back(std::move(flag));
  return *this;
}

Command& Command::addCommand(std::unique_ptr<Command> child) {
  // The parent link is what commandPath, useLine and inherited-flag lookups walk; maxChildNameLen_
  // widens the "Available Commands" column.
  child->parent_ = this;
  maxChildNameLen_ = std::max(maxChildNameLen_, child->name().size());
  children_.push_back(std::move(child));
  return *this;
}

Command& Command::addCommand(std::string name, std::function<std::unique_ptr<Command>()> make) {
  // The name's length is recorded now, so help padding is the same whether or not the command is
  // ever built. The name must equal the built command's name, which build asserts.
  maxChildNameLen_ = std::max(maxChildNameLen_, name.size());
  pending_.push_back(Pending{std::move(name), std::move(make)});
  return *this;
}

// Const so const lookups can call it; the containers are mutable. The entry is moved out and
// erased before `make` runs, which shifts later indices down; the returned pointer stays valid
// because children_ holds unique_ptrs.
const Command* Command::build(std::size_t index) const {
  Pending pending = std::move(pending_[index]);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  std::unique_ptr<Command> child = pending.make();
  assert(child && child->name() == pending.name);
  child->parent_ = const_cast<Command*>(this);
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::string Command::name() const {
  // The first word of the use line: "set-instance <name>" gives "set-instance", and a use without
  // a space gives the whole string.
  auto space = use_.find(' ');
  return use_.substr(0, space);
}

std::string Command::commandPath() const { return parent_ ? parent_->commandPath() + " " + name() : name(); }

std::string Command::useLine() const {
  // The full use text after the parent's path, with " [flags]" added unless already present, e.g.
  // "prog config set-instance <name> [flags]".
  std::string line = parent_ ? parent_->commandPath() + " " + use_ : use_;
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::vector<const Command*> Command::sortedChildren() const {
  while (!pending_.empty()) build(0);
  std::vector<const Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->name() < b->name(); });
  return out;
}

// Built children are searched first; a pending entry is built only when its name matches, so
// running one command builds only the commands on its path.
const Command* Command::child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name() == name) return c.get();
  for (std::size_t i = 0; i < pending_.size(); ++i)
    if (pending_[i].name == name) return build(i);
  return nullptr;
}

// Hidden flags, which include deprecated ones, are left out of help; help and version always show.
std::vector<const Flag*> Command::localFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_)
    if (!f.hidden) out.push_back(&f);
  out.push_back(&helpFlag_);
  if (versionFlag_) out.push_back(&*versionFlag_);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Persistent, non-hidden flags of every ancestor, sorted by name for the "Global Flags" section.
std::vector<const Flag*> Command::inheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* p = parent_; p; p = p->parent_)
    for (const Flag& f : p->flags_)
      if (f.persistent && !f.hidden) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Unlike the help lists, this keeps hidden flags so they still parse, and is left unsorted because
// its order decides which flag wins a name clash.
std::vector<const Flag*> Command::allFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  out.push_back(&helpFlag_);
  if (versionFlag_) out.push_back(&*versionFlag_);
  for (const Command* p = parent_; p; p = p->parent_)
    for (const Flag& f : p->flags_)
      if (f.persistent) out.push_back(&f);
  return out;
}

std::string Command::usageText() const {
  std::string out = "Usage:";
  // A command with an action shows its use line and one with subcommands shows "[command]"; a
  // command with both shows both lines.
  if (runnable()) out += "\n  " + useLine();
  if (hasSubcommands()) out += "\n  " + commandPath() + " [command]";
  if (hasSubcommands()) {
    out += "\n\nAvailable Commands:";
    // The name column is at least 11 wide: "agents-md" (9) is padded to 11, then one space, giving
    // three spaces before its help.
    std::size_t pad = std::max<std::size_t>(11, maxChildNameLen_);
    for (const Command* c : sortedChildren()) {
      std::string n = c->name();
      out += fmt::format("\n  {:<{}} {}", n, pad, c->short_);
    }
  }
  auto local = localFlags();
  if (!local.empty()) {
    out += "\n\nFlags:\n";
    flagUsages(out, local);
    // Drops flagUsages' trailing newline, because each section starts with its own "\n\n".
    out.pop_back();
  }
  auto inherited = inheritedFlags();
  if (!inherited.empty()) {
    out += "\n\nGlobal Flags:\n";
    flagUsages(out, inherited);
    out.pop_back();
  }
  if (hasSubcommands())
    out += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", commandPath());
  out += '\n';
  return out;
}

std::string Command::helpText() const {
  std::string out;
  // Long help is preferred; trailing whitespace is trimmed so exactly one blank line precedes
  // "Usage:".
  const std::string& text = long_.empty() ? short_ : long_;
  if (!text.empty()) {
    std::string trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\t'))
      trimmed.pop_back();
    out += trimmed + "\n\n";
  }
  out += usageText();
  return out;
}

// ---- Parsing ----

class Parser {
 public:
  // Finds the command named by the leading non-flag words of `args` and
  // returns it with the remaining arguments.
  static std::pair<const Command*, std::vector<std::string>> find(const Command& root, std::vector<std::string> args) {
    // Each pass finds the first word that is not a flag or flag value. If it names a child, the
    // word is removed and the search goes one level down, while flags before it stay in args for
    // parse. For example, {"config","--local","set-instance","a"} ends at set-instance with
    // {"--local","a"} left.
    const Command* cmd = &root;
    for (;;) {
      auto next = firstWord(*cmd, args);
      if (!next) break;
      const Command* child = cmd->child(args[*next]);
      // A word that is not a child ends the walk and later becomes positional: "list" after
      // set-instance is an argument, since set-instance has no children.
      if (!child) break;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(*next));
      cmd = child;
    }
    return {cmd, std::move(args)};
  }

  static base::Status parse(const Command& cmd, const std::vector<std::string>& args, Invocation& inv) {
    inv.command_ = &cmd;
    // Every accepted flag starts with its default and changed=false, so getters find even the
    // flags that were not given.
    for (const Flag* f : cmd.allFlags()) inv.values_.push_back({f, f->defaultValue, false});
    auto byName = [&](std::string_view name) -> Invocation::Value* {
      for (auto& v : inv.values_)
        if (v.flag->name == name) return &v;
      return nullptr;
    };
    auto byShort = [&](char c) -> Invocation::Value* {
      for (auto& v : inv.values_)
        if (v.flag->shorthand == c) return &v;
      return nullptr;
    };
    std::size_t i = 0;
    while (i < args.size()) {
      const std::string& s = args[i++];
      // A lone "-" and any word not starting with '-' are positional arguments.
      if (s.size() < 2 || s[0] != '-') {
        inv.args_.push_back(s);
        continue;
      }
      if (s == "--") {
        // Everything after "--" is positional, verbatim, even words that look like flags.
        inv.args_.insert(inv.args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        break;
      }
      if (s[1] == '-') {
        std::string body = s.substr(2);
        // Rejects forms like "---x" and "--=x".
        if (body.empty() || body[0] == '-' || body[0] == '=')
          return std::unexpected(usageError("bad flag syntax: " + s));
        auto eq = body.find('=');
        std::string name = body.substr(0, eq);
        Invocation::Value* v = byName(name);
        if (!v) return std::unexpected(usageError("unknown flag: --" + name));
        std::string value;
        if (eq != std::string::npos) {
          value = body.substr(eq + 1);
        } else if (v->flag->type == FlagType::boolean) {
          value = "true";
        } else if (i < args.size()) {
          value = args[i++];
        } else {
          return std::unexpected(usageError("flag needs an argument: --" + name));
        }
        if (auto st = set(*v, value); !st) return st;
        continue;
      }
      // A shorthand cluster is read letter by letter: a boolean takes just its letter and the rest
      // continues, while a value flag takes the rest of the cluster or the next word. So "-du U"
      // sets d=true then u="U", and "-bd" gives b the value "d".
      std::string shorthands = s.substr(1);
      while (!shorthands.empty()) {
        char c = shorthands[0];
        Invocation::Value* v = byShort(c);
        // The message quotes only the part of the cluster still unread: "-dx" reports "in -x".
        if (!v) return std::unexpected(usageError(fmt::format("unknown shorthand flag: '{}' in -{}", c, shorthands)));
        std::string value;
        std::string rest;
        // The "-u=U" form applies only when at least one character follows the '='.
        if (shorthands.size() > 2 && shorthands[1] == '=') {
          value = shorthands.substr(2);
        } else if (v->flag->type == FlagType::boolean) {
          value = "true";
          rest = shorthands.substr(1);
        } else if (shorthands.size() > 1) {
          value = shorthands.substr(1);
        } else if (i < args.size()) {
          value = args[i++];
        } else {
          return std::unexpected(usageError(fmt::format("flag needs an argument: '{}' in -{}", c, shorthands)));
        }
        if (auto st = set(*v, value); !st) return st;
        shorthands = rest;
      }
    }
    return {};
  }

 private:
  // Index of the first word that is neither a flag nor a flag's value.
  static std::optional<std::size_t> firstWord(const Command& cmd, const std::vector<std::string>& args) {
    // Skips flag values using the same rules as parse, so in "-u config" the word "config" is not
    // taken as a subcommand. Only the flags accepted at the current level are known; an unknown
    // flag is assumed to take no value. Only "--name" without '=' and a bare two-character "-x"
    // can consume the next word.
    auto flags = cmd.allFlags();
    auto takesValue = [&](auto pred) {
      for (const Flag* f : flags)
        if (pred(*f)) return f->type != FlagType::boolean;
      return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      // After "--" no subcommand is looked for.
      if (s == "--") return std::nullopt;
      if (s.starts_with("--")) {
        if (s.find('=') == std::string::npos &&
            takesValue([&](const Flag& f) { return f.name == std::string_view(s).substr(2); }))
          ++i;
        continue;
      }
      if (s.size() >= 2 && s[0] == '-') {
        if (s.size() == 2 && takesValue([&](const Flag& f) { return f.shorthand == s[1]; })) ++i;
        continue;
      }
      return i;
    }
    return std::nullopt;
  }

  // Boolean and integer text is checked before it is stored, while text flags accept anything.
  // Each use overwrites text, so the last value wins; textList also appends. The error names both
  // forms when there is a shorthand, e.g. "-d, --default".
  static base::Status set(Invocation::Value& v, const std::string& value) {
    const Flag& f = *v.flag;
    std::string why;
    bool ok = true;
    if (f.type == FlagType::boolean) {
      if (!parseBool(value)) {
        ok = false;
        why = fmt::format("parsing {}: invalid syntax", base::quote(value));
      }
    } else if (f.type == FlagType::integer) {
      ok = parseInt(value, why).has_value();
    }
    if (!ok) {
      std::string flagName = f.shorthand ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
      return std::unexpected(usageError(
          fmt::format("invalid argument {} for {} flag: {}", base::quote(value), base::quote(flagName), why)));
    }
    v.text = value;
    v.changed = true;
    if (f.type == FlagType::textList) v.list.push_back(value);
    // The notice is printed to stderr on every use, and parsing goes on.
    if (!f.deprecated.empty())
      std::fprintf(stderr, "Flag --%s has been deprecated, %s\n", f.name.c_str(), f.deprecated.c_str());
    return {};
  }
};

// The order matters: parse errors come first, help wins over version, and arity and required-flag
// checks follow. The pre-run hook runs only after every check has passed, so a rejected line never
// triggers it.
base::Status Command::run(const std::vector<std::string>& argv) {
  auto [found, rest] = Parser::find(*this, argv);
  const Command& cmd = *found;
  Invocation inv;
  if (auto st = Parser::parse(cmd, rest, inv); !st) return st;
  // Always present, because every command has helpFlag_, so "--help" wins even when required flags
  // or arguments are missing.
  if (inv.getBool("help")) {
    std::fputs(cmd.helpText().c_str(), stdout);
    return {};
  }
  // versionFlag_ is checked first because asking getBool for an absent flag would trip its assert.
  if (cmd.versionFlag_ && inv.getBool("version")) {
    std::printf("%s version %s\n", cmd.name().c_str(), cmd.version_.c_str());
    return {};
  }
  const auto& args = inv.args();
  // A group without an action treats a leftover word as an unknown command, and otherwise prints
  // its help, e.g. for "prog config".
  if (!cmd.runnable()) {
    if (!args.empty()) return std::unexpected(unknownCommand(cmd, args.front()));
    std::fputs(cmd.helpText().c_str(), stdout);
    return {};
  }
  switch (cmd.args_.kind) {
    case Args::Kind::none:
      if (!args.empty()) return std::unexpected(unknownCommand(cmd, args.front()));
      break;
    case Args::Kind::exactly:
      if (static_cast<int>(args.size()) != cmd.args_.count)
        return std::unexpected(usageError(fmt::format("accepts {} arg(s), received {}", cmd.args_.count, args.size())));
      break;
    case Args::Kind::any: break;
  }
  std::vector<std::string> missing;
  for (const Flag* f : cmd.allFlags())
    if (f->required && !inv.changed(f->name)) missing.push_back(f->name);
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + base::quote(m);
    return std::unexpected(usageError(fmt::format("required flag(s) {} not set", list)));
  }
  // Walks up from the chosen command and runs only the first hook found; for built-in commands the
  // loop does not run at all.
  for (const Command* c = &cmd; c && !cmd.builtin_; c = c->parent_) {
    if (c->preRun_) {
      c->preRun_(inv);
      break;
    }
  }
  return cmd.action_(inv);
}

int Command::execute(const std::vector<std::string>& args) {
  auto st = run(args);
  // Stdout is flushed before the error goes to stderr, so the two appear in order on a shared
  // terminal.
  std::fflush(stdout);
  if (!st) {
    // An action that reported its failure itself returns an empty message.
    if (!st.error().message.empty()) std::fprintf(stderr, "❌ %s\n", st.error().message.c_str());
    return 1;
  }
  return 0;
}

// ---- Built-in commands ----

std::unique_ptr<Command> newHelpCommand(Command& root) {
  // Accepts any number of words as a path to a command, and is marked built-in so the pre-run hook
  // is skipped.
  auto help = std::make_unique<Command>("help [command]", "Help about any command", Args::any());
  help->markBuiltin();
  help->setLong(fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to command] for full details.",
      root.name()));
  // The action keeps this pointer, so root must outlive the help command.
  const Command* rootPtr = &root;
  help->setAction([rootPtr](Invocation& inv) -> base::Status {
    // Reuses the parser's command walk on help's own arguments. A leftover non-flag word on a
    // command with subcommands marks an unknown topic, while leftovers on a leaf are ignored. For
    // example, "help bogus" stops at the root with {"bogus"} left.
    auto [cmd, rest] = Parser::find(*rootPtr, inv.args());
    bool unknown = false;
    for (const auto& a : rest)
      if (!a.starts_with("-")) unknown = cmd->hasSubcommands();
    if (unknown) {
      std::string topics;
      // Every argument is listed in backquotes, e.g. "[`bogus`]", followed by the root's usage.
      for (const auto& a : inv.args()) topics += (topics.empty() ? "`" : " `") + a + "`";
      std::printf("Unknown help topic [%s]\n", topics.c_str());
      std::fputs(rootPtr->usageText().c_str(), stdout);
      return {};
    }
    std::fputs(cmd->helpText().c_str(), stdout);
    return {};
  });
  return help;
}

}  // namespace cmdline
