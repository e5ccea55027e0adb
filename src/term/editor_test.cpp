/*
 * Tests runOnTerminal and the editor helpers by running real shell commands. It checks exit codes,
 * a program missing from PATH, signals sent to this process while a child runs, how editFile
 * passes an editor with arguments and a path with spaces, and the VISUAL/EDITOR fallback.
 */
#include "term/editor.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gtest/gtest.h>

#include <csignal>

namespace term {
namespace {

// Reads the current action for sig without changing it and compares only its handler.
bool sameAction(int sig, void (*handler)(int)) {
  struct sigaction now {};
  ::sigaction(sig, nullptr, &now);
  return now.sa_handler == handler;
}

TEST(RunOnTerminal, ExitStatusesAndStartFailures) {
  EXPECT_EQ(runOnTerminal({"sh", "-c", "exit 0"}).value(), 0);
  EXPECT_EQ(runOnTerminal({"sh", "-c", "exit 7"}).value(), 7);
  // The name is not on PATH, so posix_spawnp fails, and the error message must name the program.
  auto missing = runOnTerminal({"ta-no-such-editor-here"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("ta-no-such-editor-here"), std::string::npos);
}

// While the child runs, Ctrl+C, Ctrl+\ and Ctrl+Z reach only the child: this process
// ignores them (the test would die of SIGINT otherwise), the child has their default
// action, and our own actions are back afterwards.
TEST(RunOnTerminal, SignalsGoToTheChildOnly) {
  // With default actions, any SIGINT or SIGQUIT that reached this process would kill the test run
  // instead of passing unnoticed.
  struct sigaction dflt {};
  dflt.sa_handler = SIG_DFL;
  struct sigaction oldInt {
  }, oldQuit{};
  ::sigaction(SIGINT, &dflt, &oldInt);
  ::sigaction(SIGQUIT, &dflt, &oldQuit);

  // $PPID is this test process. It survives the three signals only because runOnTerminal ignores
  // them during the wait, and the child's status 3 still comes through.
  EXPECT_EQ(runOnTerminal({"sh", "-c", "kill -INT $PPID; kill -QUIT $PPID; kill -TSTP $PPID; exit 3"}).value(), 3);
  // $$ is the child itself, which has the default action, so SIGINT ends it.
  EXPECT_EQ(runOnTerminal({"sh", "-c", "kill -INT $$; exit 0"}).value(), 128 + SIGINT);
  EXPECT_TRUE(sameAction(SIGINT, SIG_DFL));
  EXPECT_TRUE(sameAction(SIGQUIT, SIG_DFL));

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
}

TEST(EditFile, EditorWithArgumentsGetsTheFileLast) {
  support::TempDir dir;
  const auto script = dir.path() / "ed";
  // The script writes its first argument and its argument count into its second argument, which is
  // the edited file.
  support::writeFile(script, "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$#\" > \"$2\"\n", std::filesystem::perms::owner_all);
  const auto file = dir.path() / "it has spaces.md";
  support::writeFile(file, "before");
  EXPECT_EQ(editFile(script.string() + " --wait", file.string()).value(), 0);
  EXPECT_EQ(support::readFile(file), "--wait|2");
}

TEST(EditFile, PreferredEditor) {
  support::ScopedEnv env;
  env.set("VISUAL", std::nullopt);
  env.set("EDITOR", std::nullopt);
  EXPECT_EQ(preferredEditor(), "vi");
  env.set("EDITOR", "nano");
  EXPECT_EQ(preferredEditor(), "nano");
  // An empty VISUAL is skipped, so EDITOR still applies.
  env.set("VISUAL", "");
  EXPECT_EQ(preferredEditor(), "nano");
  env.set("VISUAL", "code --wait");
  EXPECT_EQ(preferredEditor(), "code --wait");
}

}  // namespace
}  // namespace term
