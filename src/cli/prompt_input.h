#pragma once
// The message the prompt command sends: its argument, or standard input for "-", with
// files attached as fenced blocks. Everything is read and checked before anything is
// sent, so a refused input sends nothing.
#include "base/error.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

inline constexpr std::size_t kMiB = 1024 * 1024;

struct PromptInputLimits {
  std::size_t message = kMiB;          // the message read from standard input
  std::size_t perFile = kMiB;          // one attachment
  std::size_t attachments = 4 * kMiB;  // all attachments together
  std::size_t binaryProbe = 8 * 1024;  // a NUL byte this early marks a binary file
};

// Where standard input comes from, so that tests can hand in a file or a pipe.
struct PromptInputSources {
  int stdinFd = 0;
};

struct PromptInput {
  std::string message;
  // Standard input was read to its end: an approval question cannot be answered there.
  bool consumedStdin = false;
};

// Builds the message from the command's argument and the --attach values:
//  - the argument "-" reads the whole message from standard input, without its trailing
//    line feeds; an empty (or blank) one is refused;
//  - each attachment follows after an empty line as a fenced block whose info string is
//    the file's base name ("stdin" for "-"), its fence one backtick longer than the
//    longest backtick run inside (at least three);
//  - standard input is read only when "-" asks for it, and at most once;
//  - limits: `limits.message` for the message from standard input, `limits.perFile` per
//    attachment, `limits.attachments` for all of them; a NUL byte in the first
//    `limits.binaryProbe` bytes refuses a file (or standard input) as binary.
// Invalid UTF-8 is left for the request encoder, which replaces it as everywhere else.
// Blocks while standard input or a named pipe has not ended. Errors (Errc::invalidInput,
// or Errc::io for a file that cannot be read) name the file.
base::Result<PromptInput> readPromptInput(std::string_view argument, const std::vector<std::string>& attachments,
                                          const PromptInputLimits& limits = {}, PromptInputSources sources = {});

// `content` as a fenced code block with `info` as its info string: the fence is one
// backtick longer than the longest run of backticks in `content` (at least three), and
// the closing fence starts a line of its own. Backticks and control characters in `info`
// become "_" so that the name cannot end the opening line or the fence early.
std::string fencedBlock(std::string_view info, std::string_view content);

}  // namespace cli
