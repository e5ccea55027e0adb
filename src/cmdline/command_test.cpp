/*
 * Tests for the command tree. Tree builds a small prog/config/set-instance/list/agents-md tree
 * whose actions record their name and a one-line summary of arguments and flags. Capture redirects
 * stdout or stderr at the file-descriptor level into a temporary file so printed help and warnings
 * can be compared exactly. Table-driven cases cover accepted flag forms, rejection messages,
 * repeatable flags, suggestions, deprecation notices, help layout, subcommands built on demand,
 * and bash completion run in a real bash.
 */
#include "cmdline/command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

namespace cmdline {
namespace {

// A small tree shaped like the real one: a root with a version, a group with a
// persistent flag, a leaf with required, short and integer flags.
struct Tree {
  std::unique_ptr<Command> root;
  // Names of the actions that ran; lastArgs holds a summary such as "[a] d=false local=false
  // timeout=300 token=".
  std::vector<std::string> calls;
  std::string lastArgs;
  std::string url;
  bool preRunRan = false;

  Tree() {
    root = std::make_unique<Command>("prog", "Root short help");
    root->setVersion("1.2.3");
    // Set on the root, so it would run before any descendant's action; preRunRan shows whether it
    // did.
    root->setPersistentPreRun([this](Invocation&) { preRunRan = true; });
    auto group = std::make_unique<Command>("config", "Manage configuration");
    // Persistent on the group, so set-instance and list inherit --local while the root does not
    // accept it.
    group->addFlag(Flag{.name = "local", .type = FlagType::boolean, .help = "Use local file", .persistent = true});
    auto set = std::make_unique<Command>("set-instance <name>", "Add an instance", Args::exactly(1));
    set->addFlag(Flag{.name = "url", .shorthand = 'u', .help = "Instance URL", .required = true});
    set->addFlag(Flag{.name = "token", .shorthand = 't', .help = "Token"});
    set->addFlag(Flag{.name = "default", .shorthand = 'd', .type = FlagType::boolean, .help = "Make default"});
    set->addFlag(Flag{.name = "timeout", .type = FlagType::integer, .help = "Seconds", .defaultValue = "300"});
    // Deprecated, so hidden from help but still parsed, with a notice.
    set->addFlag(Flag{.name = "old", .type = FlagType::boolean, .help = "Old", .deprecated = "use the file"});
    set->setAction([this](Invocation& inv) -> base::Status {
      calls.push_back("set-instance");
      lastArgs.clear();
      for (const auto& a : inv.args()) lastArgs += "[" + a + "]";
      url = inv.getString("url");
      lastArgs += fmt::format(" d={} local={} timeout={} token={}", inv.getBool("default"), inv.getBool("local"),
                              inv.getInt("timeout"), inv.getString("token"));
      return {};
    });
    auto list = std::make_unique<Command>("list", "List instances");
    list->setAction([this](Invocation&) -> base::Status {
      calls.push_back("list");
      return {};
    });
    group->addCommand(std::move(set));
    group->addCommand(std::move(list));
    root->addCommand(std::move(group));
    auto any = std::make_unique<Command>("agents-md [directory...]", "Generate files", Args::any());
    any->setAction([this](Invocation& inv) -> base::Status {
      calls.push_back("agents-md");
      lastArgs = std::to_string(inv.args().size());
      return {};
    });
    root->addCommand(std::move(any));
    // Help and completion receive the root, which must outlive them; the unique_ptr keeps its
    // address fixed.
    root->addCommand(newHelpCommand(*root));
    root->addCommand(newCompletionCommand(*root));
  }
};

// Captures what a block writes to stdout or stderr.
class Capture {
 public:
  explicit Capture(FILE* stream) : stream_(stream) {
    // Flushes first so output buffered before the capture is not caught. The stream's descriptor
    // is saved with dup and then pointed at a temporary file with dup2.
    std::fflush(stream_);
    saved_ = dup(fileno(stream_));
    file_ = std::tmpfile();
    dup2(fileno(file_), fileno(stream_));
  }
  std::string finish() {
    // Flushes so the captured text reaches the file before the original descriptor is restored; a
    // Capture needs finish to put the stream back.
    std::fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  FILE* stream_;
  FILE* file_;
  int saved_;
};

TEST(CommandParse, AcceptsTheUsualFlagForms) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  // Every case must run set-instance exactly once and its pre-run hook. Flags may come before or
  // after the positional argument, and a persistent flag may even come before the subcommand name.
  const Case cases[] = {
      {"long with space", {"config", "set-instance", "a", "--url", "U"}, "[a] d=false local=false timeout=300 token="},
      {"long with equals", {"config", "set-instance", "--url=U", "a"}, "[a] d=false local=false timeout=300 token="},
      {"short with space", {"config", "set-instance", "-u", "U", "a"}, "[a] d=false local=false timeout=300 token="},
      {"short attached", {"config", "set-instance", "-uU", "a"}, "[a] d=false local=false timeout=300 token="},
      {"short with equals", {"config", "set-instance", "-u=U", "a"}, "[a] d=false local=false timeout=300 token="},
      {"cluster bool then value",
       {"config", "set-instance", "-du", "U", "a"},
       "[a] d=true local=false timeout=300 token="},
      {"bool explicit false",
       {"config", "set-instance", "-u", "U", "--default=false", "a"},
       "[a] d=false local=false timeout=300 token="},
      {"persistent before subcommand",
       {"config", "--local", "set-instance", "a", "-u", "U"},
       "[a] d=false local=true timeout=300 token="},
      {"persistent after subcommand",
       {"config", "set-instance", "a", "-u", "U", "--local"},
       "[a] d=false local=true timeout=300 token="},
      {"sibling name is an argument",
       {"config", "set-instance", "list", "-u", "U"},
       "[list] d=false local=false timeout=300 token="},
      {"double dash ends flags",
       {"config", "set-instance", "-u", "U", "--", "-x"},
       "[-x] d=false local=false timeout=300 token="},
      {"integer",
       {"config", "set-instance", "a", "-u", "U", "--timeout", "5"},
       "[a] d=false local=false timeout=5 token="},
      {"last value wins",
       {"config", "set-instance", "a", "-u", "X", "-t", "1", "--token=2"},
       "[a] d=false local=false timeout=300 token=2"},
      {"value looks like a flag",
       {"config", "set-instance", "a", "-u", "U", "-t", "-dash"},
       "[a] d=false local=false timeout=300 token=-dash"},
  };
  // A fresh Tree per case, so calls and preRunRan do not carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    auto st = t.root->run(c.argv);
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_EQ(t.calls, std::vector<std::string>{"set-instance"});
    EXPECT_EQ(t.lastArgs, c.want);
    EXPECT_TRUE(t.preRunRan);
  }
}

TEST(CommandParse, RejectsWithFamiliarMessages) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string want;
  };
  // Each message must match exactly; "version is root only" holds because the version flag is not
  // persistent.
  const Case cases[] = {
      {"missing arg", {"config", "set-instance", "-u", "U"}, "accepts 1 arg(s), received 0"},
      {"too many args", {"config", "set-instance", "a", "b", "-u", "U"}, "accepts 1 arg(s), received 2"},
      {"unknown root command", {"bogus"}, "unknown command \"bogus\" for \"prog\""},
      {"unknown group command", {"config", "bogus"}, "unknown command \"bogus\" for \"prog config\""},
      {"argument to a command taking none",
       {"config", "list", "extra"},
       "unknown command \"extra\" for \"prog config list\""},
      {"unknown long flag", {"config", "list", "--bogus"}, "unknown flag: --bogus"},
      {"unknown long flag with value", {"config", "list", "--bogus=1"}, "unknown flag: --bogus"},
      {"unknown shorthand", {"config", "set-instance", "-xyz"}, "unknown shorthand flag: 'x' in -xyz"},
      {"unknown shorthand inside cluster", {"config", "set-instance", "-dx"}, "unknown shorthand flag: 'x' in -x"},
      {"missing long value", {"config", "set-instance", "a", "--url"}, "flag needs an argument: --url"},
      {"missing short value", {"config", "set-instance", "a", "-u"}, "flag needs an argument: 'u' in -u"},
      {"required", {"config", "set-instance", "a"}, "required flag(s) \"url\" not set"},
      {"bad integer",
       {"config", "set-instance", "a", "-u", "U", "--timeout", "v"},
       "invalid argument \"v\" for \"--timeout\" flag: parsing \"v\": invalid syntax"},
      {"bad bool",
       {"config", "set-instance", "a", "-u", "U", "-d=maybe"},
       "invalid argument \"maybe\" for \"-d, --default\" flag: parsing \"maybe\": invalid syntax"},
      {"version is root only", {"config", "list", "-v"}, "unknown shorthand flag: 'v' in -v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tree t;
    auto st = t.root->run(c.argv);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_TRUE(t.calls.empty());
    // Every rejection here happens before the hook would run.
    EXPECT_FALSE(t.preRunRan) << "the pre-run hook must not run for a rejected command line";
  }
}

// A repeatable flag keeps every value in order; a lone "-" is an argument, also as a
// flag's value.
TEST(CommandParse, RepeatableFlagKeepsEveryValue) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> wantList;
    std::string wantArgs;
  };
  // In the second case "--attach a", "-b -", "--attach=c" and "-bd" give a, -, c, d in order,
  // while the lone "-" between them is the single positional argument that exactly(1) needs.
  const Case cases[] = {
      {"not given", {"send", "m"}, {}, "[m]"},
      {"every form, in order",
       {"send", "--attach", "a", "-", "-b", "-", "--attach=c", "-bd"},
       {"a", "-", "c", "d"},
       "[-]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Command root("prog", "Root");
    std::vector<std::string> list;
    std::string args;
    auto send = std::make_unique<Command>("send <message>", "Send", Args::exactly(1));
    send->addFlag(Flag{.name = "attach", .shorthand = 'b', .type = FlagType::textList, .help = "Attach a file"});
    send->setAction([&](Invocation& inv) -> base::Status {
      list = inv.getStrings("attach");
      for (const auto& a : inv.args()) args += "[" + a + "]";
      return {};
    });
    root.addCommand(std::move(send));
    auto st = root.run(c.argv);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(list, c.wantList);
    EXPECT_EQ(args, c.wantArgs);
    // A textList flag is labelled "stringArray" in help; the column width comes from this head,
    // the widest one.
    EXPECT_NE(root.child("send")->helpText().find("  -b, --attach stringArray   Attach a file\n"), std::string::npos)
        << root.child("send")->helpText();
  }
}

TEST(CommandParse, SuggestsCloseCommandNames) {
  Tree t;
  // "confg" is one edit from "config", and no other root command is within two edits or starts
  // with it.
  auto st = t.root->run({"confg"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "unknown command \"confg\" for \"prog\"\n\nDid you mean this?\n\tconfig");
}

TEST(CommandParse, DeprecatedFlagWarnsAndGoesOn) {
  Tree t;
  Capture err(stderr);
  auto st = t.root->run({"config", "set-instance", "a", "-u", "U", "--old"});
  // The notice goes to stderr exactly once, and the action still runs.
  EXPECT_EQ(err.finish(), "Flag --old has been deprecated, use the file\n");
  EXPECT_TRUE(st);
  EXPECT_EQ(t.calls.size(), 1u);
}

TEST(CommandHelp, HelpAndVersionSkipThePreRunHook) {
  // Empty argv and "config" print group help because neither has an action; every case must print
  // something and run neither the hook nor an action.
  const std::vector<std::vector<std::string>> argvs = {{},
                                                       {"--help"},
                                                       {"-h"},
                                                       {"--version"},
                                                       {"-v"},
                                                       {"config"},
                                                       {"config", "list", "--help"},
                                                       {"help"},
                                                       {"help", "config"},
                                                       {"completion", "bash"}};
  for (const auto& argv : argvs) {
    Tree t;
    Capture out(stdout);
    auto st = t.root->run(argv);
    std::string text = out.finish();
    EXPECT_TRUE(st);
    EXPECT_FALSE(text.empty());
    EXPECT_FALSE(t.preRunRan);
    EXPECT_TRUE(t.calls.empty());
  }
}

TEST(CommandHelp, RootHelpLayout) {
  Tree t;
  Capture out(stdout);
  // The root has no action, so Usage shows only "prog [command]", and names are padded to 11.
  ASSERT_TRUE(t.root->run({}));
  EXPECT_EQ(out.finish(), R"(Root short help

Usage:
  prog [command]

Available Commands:
  agents-md   Generate files
  completion  Generate the autocompletion script for the specified shell
  config      Manage configuration
  help        Help about any command

Flags:
  -h, --help      help for prog
  -v, --version   version for prog

Use "prog [command] --help" for more information about a command.
)");
}

TEST(CommandHelp, LeafHelpShowsTypesDefaultsAndInheritedFlags) {
  Tree t;
  Capture out(stdout);
  // The hidden "old" flag is missing, timeout shows its non-zero default, and --local appears
  // under Global Flags.
  ASSERT_TRUE(t.root->run({"help", "config", "set-instance"}));
  EXPECT_EQ(out.finish(), R"(Add an instance

Usage:
  prog config set-instance <name> [flags]

Flags:
  -d, --default        Make default
  -h, --help           help for set-instance
      --timeout int    Seconds (default 300)
  -t, --token string   Token
  -u, --url string     Instance URL

Global Flags:
      --local   Use local file
)");
}

TEST(CommandHelp, VersionLine) {
  Tree t;
  Capture out(stdout);
  ASSERT_TRUE(t.root->run({"--version"}));
  EXPECT_EQ(out.finish(), "prog version 1.2.3\n");
}

TEST(CommandHelp, UnknownHelpTopic) {
  Tree t;
  Capture out(stdout);
  ASSERT_TRUE(t.root->run({"help", "bogus"}));
  std::string text = out.finish();
  // No blank line precedes "Usage:" because usageText is printed right after the topic line.
  EXPECT_TRUE(text.starts_with("Unknown help topic [`bogus`]\nUsage:\n  prog [command]\n")) << text;
}

// Subcommands added by name are built only when the command line names them, and
// then behave, in help and completion too, exactly like subcommands added built.
TEST(CommandTree, SubcommandsAddedByNameAreBuiltWhenNeeded) {
  std::vector<std::string> built, ran;
  // Each factory records in `built` when it is called, so the test can see exactly which commands
  // were made.
  auto leaf = [&](std::string name) {
    return [&built, &ran, name] {
      built.push_back(name);
      auto cmd = std::make_unique<Command>(name + " [word]", "The " + name + " command", Args::any());
      cmd->addFlag(Flag{.name = "loud", .type = FlagType::boolean, .help = "Louder"});
      cmd->setAction([&ran, name](Invocation& inv) -> base::Status {
        ran.push_back(name + (inv.getBool("loud") ? " loud" : ""));
        return {};
      });
      return cmd;
    };
  };
  // The same tree is built lazily or eagerly, so outputs and errors can be compared between the
  // two.
  auto tree = [&](bool byName) {
    auto root = std::make_unique<Command>("prog", "Root short help");
    root->setVersion("1.2.3");
    for (const char* name : {"zeta", "alpha"}) {
      if (byName) {
        root->addCommand(name, leaf(name));
      } else {
        root->addCommand(leaf(name)());
      }
    }
    Command* self = root.get();
    root->addCommand("help", [self] { return newHelpCommand(*self); });
    return root;
  };

  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> built, ran;
  };
  // --version builds nothing; "alpha" builds only alpha, the second pending entry. Listing builds
  // both in registration order, and "alhpa", two edits from "alpha", builds both because
  // suggestions look at every name.
  const Case cases[] = {
      {{"--version"}, {}, {}},
      {{"alpha", "--loud", "x"}, {"alpha"}, {"alpha loud"}},
      {{"--help"}, {"zeta", "alpha"}, {}},  // help lists every command
      {{}, {"zeta", "alpha"}, {}},
      {{"alhpa"}, {"zeta", "alpha"}, {}},  // the suggestion looks at every name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.argv, " ")));
    built.clear();
    ran.clear();
    auto lazy = tree(true);
    Capture out(stdout);
    const base::Status st = lazy->run(c.argv);
    const std::string text = out.finish();
    EXPECT_EQ(built, c.built);
    EXPECT_EQ(ran, c.ran);

    auto eager = tree(false);
    Capture eagerOut(stdout);
    const base::Status eagerSt = eager->run(c.argv);
    EXPECT_EQ(text, eagerOut.finish());
    EXPECT_EQ(st.has_value(), eagerSt.has_value());
    if (!st && !eagerSt) {
      EXPECT_EQ(st.error().message, eagerSt.error().message);
    }
  }
  // The completion script must be identical whichever way the subcommands were added.
  EXPECT_EQ(bashCompletion(*tree(true)), bashCompletion(*tree(false)));
}

// Runs the bash completion script in a real bash and returns the candidates
// offered for the given words (the last one is the word being completed).
std::string bashComplete(const Command& root, const std::string& line) {
  char scriptPath[] = "/tmp/ta-completion-XXXXXX";
  int fd = mkstemp(scriptPath);
  std::string script = bashCompletion(root);
  // COMP_CWORD points at the last word, so that word is the one completed; '' completes an empty
  // word.
  script += "\nCOMP_WORDS=(" + line + ")\nCOMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n";
  script += "_prog\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  EXPECT_EQ(write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
  close(fd);
  std::string out;
  // Stderr is merged in, so a bash error shows up in the compared text.
  FILE* p = popen((std::string("bash ") + scriptPath + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  unlink(scriptPath);
  return out;
}

TEST(Completion, BashOffersSubcommandsAndFlagsForThePathTyped) {
  Tree t;
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  };
  // In the last case "config" is the value of -u, so nothing is offered; printf with an empty
  // array still prints one newline.
  const Case cases[] = {
      {"root commands", "prog ''", "agents-md\ncompletion\nconfig\nhelp\n"},
      {"prefix", "prog co", "completion\nconfig\n"},
      {"group", "prog config ''", "list\nset-instance\n"},
      {"after a persistent flag", "prog config --local s", "set-instance\n"},
      {"leaf flags", "prog config set-instance --t", "--token\n--timeout\n"},
      {"inherited flag", "prog config list --l", "--local\n"},
      {"flag value is not a command", "prog config set-instance -u config ''", "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bashComplete(*t.root, c.line), c.want);
  }
}

TEST(Completion, ScriptsCoverEveryCommand) {
  Tree t;
  // Each generator must mention names from every level: a leaf, a root command, a leaf flag and a
  // persistent flag.
  for (auto* generate : {bashCompletion, zshCompletion, fishCompletion}) {
    std::string script = generate(*t.root);
    for (const char* word : {"set-instance", "agents-md", "timeout", "local"})
      EXPECT_NE(script.find(word), std::string::npos) << word;
  }
  // Both shells that may be missing here parse POSIX-ish syntax; bash checks ours.
  FILE* p = popen("bash -n", "w");
  std::string script = bashCompletion(*t.root);
  std::fwrite(script.data(), 1, script.size(), p);
  EXPECT_EQ(pclose(p), 0);
}

}  // namespace
}  // namespace cmdline
