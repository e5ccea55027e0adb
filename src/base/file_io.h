#pragma once
// Whole-file reads and atomic replacement, for the files the program owns
// (configuration, state, AGENTS.md).
#include "base/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct FileContents {
  std::string data;
  unsigned mode = 0;  // permission bits (mode & 07777)
};

// Reads the whole file. nullopt when it does not exist; error "open <path>: ..."
// or "read <path>: ..." otherwise.
Result<std::optional<FileContents>> readFile(const std::filesystem::path& path);

// Creates `dir` and any missing ancestors with permission 0700.
// Error "mkdir <dir>: ..." or "<dir> is not a directory".
Status makeDirs(const std::filesystem::path& dir);

// Replaces the file at `path` with `data` atomically: a temporary file in the
// same directory is written, flushed to disk and renamed over the target. A new
// file gets `newFileMode` (owner-only by default); an existing file keeps its
// permission bits. A symbolic link at `path` is followed and its target
// replaced. On failure the old file is untouched and the temporary file removed.
//
// `durable` also flushes the file and the directory to disk before returning,
// which can take tens of milliseconds; `replaceOnly` keeps the atomic rename
// but leaves flushing to the system, for data that is cheap to lose in a
// power cut (the state file's last conversation id).
enum class Sync { durable, replaceOnly };
Status writeFileAtomic(const std::filesystem::path& path, std::string_view data, Sync sync = Sync::durable,
                       unsigned newFileMode = 0600);

}  // namespace base
