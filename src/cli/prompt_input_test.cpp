/*
 * Tests fencedBlock on a table of cases and readPromptInput through a fixture that writes files
 * into a temporary directory and supplies standard input as an opened file. When no standard input
 * is given the fixture passes fd -1, so any unexpected read shows up as an error. The cases cover
 * trimming of a message from standard input, the order of attachments, that standard input is read
 * only when asked and no further than its limit, and that each refusal's message names the file.
 * Table-driven tests use SCOPED_TRACE so a failure names its case.
 */
#include "cli/prompt_input.h"

#include "support/files.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <optional>
#include <thread>

namespace cli {
namespace {

using namespace std::string_literals;

TEST(FencedBlock, FenceOutgrowsEveryBacktickRunInside) {
  struct Case {
    const char* name;
    std::string info, content, want;
  };
  // Each fence is one backtick longer than the longest run inside, at least three: a
  // three-backtick fence inside gives four, a run of six gives seven.
  const Case cases[] = {
      {"plain", "app.log", "line 1\nline 2\n", "```app.log\nline 1\nline 2\n```"},
      {"no final line feed", "a", "x", "```a\nx\n```"},
      {"empty file", "empty.txt", "", "```empty.txt\n```"},
      {"a fence inside", "README.md", "```sh\nls\n```\n", "````README.md\n```sh\nls\n```\n````"},
      {"a long run inside", "f", "a `````` b\n", "```````f\na `````` b\n```````"},
      {"name that could end the line", "we`ird\nname", "x\n", "```we_ird_name\nx\n```"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fencedBlock(c.info, c.content), c.want);
  }
}

// Standard input and files are real: a file opened as standard input, files in a
// private directory.
class PromptInputTest : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) {
    // Returns the full path, which is what the error messages quote.
    const auto path = dir_.path() / name;
    support::writeFile(path, content);
    return path.string();
  }
  // Runs readPromptInput with `stdinText` as standard input (none: an fd that fails
  // every read, so reading it shows up as an error).
  base::Result<PromptInput> read(std::string_view argument, const std::vector<std::string>& attachments,
                                 std::optional<std::string> stdinText = std::nullopt, PromptInputLimits limits = {}) {
    int fd = -1;
    // The source file is opened read-only; with no text, fd stays -1 so a read fails with an io
    // error.
    if (stdinText) fd = ::open(file("stdin-source", *stdinText).c_str(), O_RDONLY | O_CLOEXEC);
    auto r = readPromptInput(argument, attachments, limits, PromptInputSources{.stdinFd = fd});
    // The fixture opened the fd and closes it after the call.
    if (fd >= 0) ::close(fd);
    return r;
  }
  support::TempDir dir_{"ta-prompt-input"};
};

TEST_F(PromptInputTest, MessageFromStandardInput) {
  struct Case {
    const char* name;
    std::string stdinText, want;
  };
  // The CRLF case keeps the inner CR LF and drops only the trailing one; invalid UTF-8 bytes pass
  // through unchanged.
  const Case cases[] = {
      {"trailing line feeds go", "why does this fail?\n\n", "why does this fail?"},
      {"CRLF too", "line 1\r\nline 2\r\n", "line 1\r\nline 2"},
      {"inner blank lines stay", "a\n\n  b  \n", "a\n\n  b  "},
      {"invalid UTF-8 is left to the encoder", "caf\xE9\n", "caf\xE9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read("-", {}, c.stdinText);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->message, c.want);
    EXPECT_TRUE(r->consumedStdin);
  }
}

TEST_F(PromptInputTest, AttachmentsFollowTheMessageInOrder) {
  const std::string log = file("app.log", "ERROR boom\n");
  const std::string values = file("values.yaml", "replicas: 3");
  // Blocks follow the argument in the order of the attachments, the "-" one in the middle;
  // "replicas: 3" has no final line feed and gets one before its fence.
  auto r = read("what is wrong?", {log, "-", values}, std::string("from a pipe\n"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->message,
            "what is wrong?\n\n```app.log\nERROR boom\n```\n\n```stdin\nfrom a pipe\n```\n\n"
            "```values.yaml\nreplicas: 3\n```");
  EXPECT_TRUE(r->consumedStdin);

  // Only attachments: the message is the first block, without an empty line before it.
  auto only = read("-", {log}, std::string("\n"));
  ASSERT_TRUE(only) << only.error().message;
  EXPECT_EQ(only->message, "```app.log\nERROR boom\n```");
}

TEST_F(PromptInputTest, StandardInputIsReadOnlyWhenAskedFor) {
  // The fd fails every read: a read attempt would be an error.
  auto r = read("hello", {file("a.txt", "x\n")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->consumedStdin);
  EXPECT_EQ(r->message, "hello\n\n```a.txt\nx\n```");

  // And never more than the limit allows: a writer that never stops is not waited for.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The writer offers at most 64 × 4096 = 262144 bytes; the reader stops after 10001, so the test
  // does not depend on the writer finishing.
  std::jthread writer([w = fds[1]] {
    const std::string chunk(4096, 'y');
    for (int i = 0; i < 64; ++i) {  // 256 KiB at most, then the writer gives up
      if (::send(w, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(w);
  });
  auto big = readPromptInput("-", {}, PromptInputLimits{.message = 10000}, PromptInputSources{.stdinFd = fds[0]});
  ::close(fds[0]);  // the writer's next send fails and it ends
  ASSERT_FALSE(big);
  // 10000 is not a multiple of 1024, so the limit prints in bytes.
  EXPECT_EQ(big.error().message, "standard input is larger than 10000 bytes");
}

TEST_F(PromptInputTest, RefusalsNameTheFile) {
  // With these limits ok.txt (7 bytes) fits perFile 8, big.log (9) does not, two ok.txt total 14
  // over 12, image.png has its NUL at index 2 inside the 4-byte probe and late.bin at index 4 just
  // past it.
  const PromptInputLimits small{.message = 16, .perFile = 8, .attachments = 12, .binaryProbe = 4};
  const std::string ok = file("ok.txt", "1234567");
  const std::string big = file("big.log", "123456789");
  const std::string bin = file("image.png", "ab\0cd"s);
  const std::string lateNul = file("late.bin", "abcd\0"s);
  const std::string missing = (dir_.path() / "missing.txt").string();
  struct Case {
    const char* name;
    std::string argument;
    std::vector<std::string> attachments;
    std::optional<std::string> stdinText;
    std::string want;  // empty: accepted
  };
  // Limits are inclusive: 16 bytes of message pass and 17 are refused; a "-" attachment is held to
  // perFile, so 9 bytes exceed 8.
  const Case cases[] = {
      {"message too large", "-", {}, std::string(17, 'm'), "standard input is larger than 16 bytes"},
      {"message at the limit", "-", {}, std::string(16, 'm'), ""},
      {"empty message", "-", {}, std::string(" \n\t\n"), "the message read from standard input is empty"},
      {"binary message", "-", {}, "a\0b"s, "standard input is binary (it holds a NUL byte); only text can be sent"},
      {"file too large", "q", {big}, std::nullopt, "attachment \"" + big + "\" is larger than 8 bytes"},
      {"together too large", "q", {ok, ok}, std::nullopt, "attachments are larger than 12 bytes together"},
      {"binary file",
       "q",
       {bin},
       std::nullopt,
       "attachment \"" + bin + "\" is a binary file (it holds a NUL byte); only text can be attached"},
      {"NUL after the probe", "q", {lateNul}, std::nullopt, ""},
      {"standard input too large", "q", {"-"}, std::string(9, 's'), "standard input is larger than 8 bytes"},
      {"missing file",
       "q",
       {ok, missing},
       std::nullopt,
       "failed to read attachment \"" + missing + "\": No such file or directory"},
      {"directory",
       "q",
       {dir_.path().string()},
       std::nullopt,
       "attachment \"" + dir_.path().string() + "\" is a directory"},
      {"standard input twice",
       "q",
       {"-", "-"},
       std::string("x"),
       "--attach - can be given only once: standard input can be read only once"},
      {"standard input as message and attachment",
       "-",
       {"-"},
       std::string("x"),
       "standard input is already the message (\"-\"); it cannot be attached too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `want` means the input must be accepted; otherwise the exact message is compared.
    auto r = read(c.argument, c.attachments, c.stdinText, small);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace cli
