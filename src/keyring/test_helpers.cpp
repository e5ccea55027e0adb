/*
 * Spawns a program with piped standard input and output for tests, and searches PATH for an
 * executable. runProgram makes two close-on-exec pipes and spawns the child with their ends copied
 * onto descriptors 0 and 1, with standard error opened on /dev/null. It then writes the whole
 * input and closes that pipe so the child sees end of file, and reads output until end of file or
 * a 60-second deadline, when the child is killed. Last, it reaps the child. onPath tests each PATH
 * entry for an executable file of that name.
 */
#include "keyring/test_helpers.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace keyring::testing {

RunResult runProgram(const std::vector<std::string>& argv, const std::string& input) {
  RunResult result;
  int in[2], out[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; dup2 onto 0 and 1 gives the child
  // copies without that flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return result;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks argv[0] up on PATH, so argv must not be empty; args points into argv's
  // strings, which outlive the call.
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent closes the child's pipe ends so that reading out[0] reaches end of file once the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return result;
  }
  // Inputs here are a few bytes, far below the pipe's capacity.
  if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
  }
  ::close(in[1]);
  // One deadline covers the whole loop: each poll waits only what is left, e.g. 1500 ms remaining
  // gives poll a 1500 ms timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  // waitpid is retried on EINTR; a child ended by a signal, such as the SIGKILL above, yields
  // exitCode -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  std::size_t start = 0;
  // Using <= lets a trailing colon produce a final empty entry; empty entries are skipped rather
  // than searched.
  while (start <= p.size()) {
    std::size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

}  // namespace keyring::testing
