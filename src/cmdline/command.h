#pragma once
// A small command tree with the conventions Linux users know from tools of this
// family: subcommands found by name anywhere before the first positional
// argument, GNU-style long flags (--name value, --name=value), clusters of
// one-letter shorthands (-du URL, -uURL, -u=URL), persistent flags inherited by
// subcommands, exact argument counts, required and deprecated flags, and help
// text laid out in the familiar Usage / Available Commands / Flags form.
//
// Parsing and dispatch live in one place (execute) so that every command gets
// the same error texts; actions receive an Invocation with their flags and
// positional arguments and return a Status.
#include "base/error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmdline {

// `textList`: a text flag that may be given several times; every value is kept,
// in the order given.
enum class FlagType { boolean, text, integer, textList };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0 when the flag has none
  FlagType type = FlagType::text;
  std::string help;
  std::string defaultValue = {};  // as text: "true", "300", "127.0.0.1"
  bool persistent = false;        // inherited by every subcommand
  bool required = false;
  bool hidden = false;
  std::string deprecated = {};  // non-empty: hidden, and a notice is printed when used
};

// How many positional arguments a command accepts.
struct Args {
  enum class Kind { none, exactly, any };
  Kind kind = Kind::none;
  int count = 0;
  static Args none() { return {}; }
  static Args any() { return {Kind::any, 0}; }
  static Args exactly(int n) { return {Kind::exactly, n}; }
};

class Command;

// What an action sees: the command, its parsed flags (own and inherited) and
// the positional arguments.
class Invocation {
 public:
  const Command& command() const { return *command_; }
  const std::vector<std::string>& args() const { return args_; }
  bool getBool(std::string_view name) const;
  std::string getString(std::string_view name) const;
  long long getInt(std::string_view name) const;
  // Every value of a `textList` flag, in the order given; empty when not given.
  std::vector<std::string> getStrings(std::string_view name) const;
  // True when the user gave the flag on the command line.
  bool changed(std::string_view name) const;

 private:
  friend class Parser;
  struct Value {
    const Flag* flag;
    std::string text;
    bool changed = false;
    std::vector<std::string> list{};  // a textList flag's values
  };
  const Value* find(std::string_view name) const;
  const Command* command_ = nullptr;
  std::vector<Value> values_;
  std::vector<std::string> args_;
};

using Action = std::function<base::Status(Invocation&)>;

// What an action returns when it has already reported its failure in its own
// form (JSON output, say): the process exits with status 1, printing nothing.
inline std::unexpected<base::Error> alreadyReported() { return std::unexpected(base::Error{base::Errc::internal, ""}); }
using Hook = std::function<void(Invocation&)>;

class Command {
 public:
  Command(std::string use, std::string shortHelp, Args args = Args::none());

  Command& setLong(std::string text);
  Command& setAction(Action action);
  // Runs before the action of this command or any descendant (never for help,
  // version or a rejected command line). The nearest ancestor's hook wins.
  Command& setPersistentPreRun(Hook hook);
  Command& setVersion(std::string version);
  Command& addFlag(Flag flag);
  Command& addCommand(std::unique_ptr<Command> child);
  // A subcommand named `name`, built by `make` only when it is needed: when the
  // command line names it, or when help or completion list the subcommands. A start
  // of the program then builds only the commands it runs.
  Command& addCommand(std::string name, std::function<std::unique_ptr<Command>()> make);
  // Built-in commands (help, completion) run without the pre-run hook.
  Command& markBuiltin() {
    builtin_ = true;
    return *this;
  }

  std::string name() const;         // first word of the use line
  std::string commandPath() const;  // "prog config list"
  std::string useLine() const;
  const std::string& use() const { return use_; }
  const std::string& shortHelp() const { return short_; }
  const std::string& longHelp() const { return long_; }
  const std::string& version() const { return version_; }
  const Args& args() const { return args_; }
  bool runnable() const { return static_cast<bool>(action_); }
  const Command* parent() const { return parent_; }
  // Children sorted by name, as shown in help and completion.
  std::vector<const Command*> sortedChildren() const;
  const Command* child(std::string_view name) const;
  bool hasSubcommands() const { return !children_.empty() || !pending_.empty(); }

  // Flags as shown in help: own flags (with help and version) and inherited ones.
  std::vector<const Flag*> localFlags() const;
  std::vector<const Flag*> inheritedFlags() const;
  // Every flag the command accepts, own and inherited.
  std::vector<const Flag*> allFlags() const;

  std::string helpText() const;
  std::string usageText() const;

  // Parses `args` (without the program name), runs the chosen command and
  // returns the process exit status; errors are printed once as "❌ %s".
  int execute(const std::vector<std::string>& args);

  // Internal: dispatch that returns the error instead of printing it.
  base::Status run(const std::vector<std::string>& args);

 private:
  friend class Parser;
  std::string use_, short_, long_, version_;
  Args args_;
  Action action_;
  Hook preRun_;
  std::vector<Flag> flags_;
  Flag helpFlag_;
  std::optional<Flag> versionFlag_;
  struct Pending {
    std::string name;
    std::function<std::unique_ptr<Command>()> make;
  };
  // Builds the pending subcommand at `index` and moves it to the children.
  const Command* build(std::size_t index) const;
  // Subcommands built so far, and those still to build.
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<Pending> pending_;
  Command* parent_ = nullptr;
  std::size_t maxChildNameLen_ = 0;
  bool builtin_ = false;
};

// Builds the built-in "help" and "completion" commands for `root`.
std::unique_ptr<Command> newHelpCommand(Command& root);
std::unique_ptr<Command> newCompletionCommand(Command& root);

// Completion scripts for the whole tree.
std::string bashCompletion(const Command& root);
std::string zshCompletion(const Command& root);
std::string fishCompletion(const Command& root);

}  // namespace cmdline
