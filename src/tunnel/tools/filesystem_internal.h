#pragma once
// Internal to the filesystem tool: path checks shared by the actions and the
// search walk.
#include "base/deadline.h"
#include "base/glob.h"
#include "tunnel/tools/expand_path.h"
#include "tunnel/tools/filesystem_tool.h"

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tunnel::tools {

// A path ready for the deny check, with the directory it must stay in.
struct CheckedPath {
  std::string path;      // absolute, cleaned
  std::string boundary;  // the project root or allowed path it was resolved against
};

// One deny pattern, prepared once.
struct DenyPattern {
  std::string text;
  bool glob = false;
  bool hasSlash = false;
  base::Glob compiled;
  std::string expanded;     // path patterns
  bool matchesAll = false;  // a path pattern that could not be expanded
};

// The path with symbolic links resolved. When the path does not exist, the
// deepest existing ancestor is resolved and the rest appended, so that a link
// in the middle of a path to a missing file is still seen.
std::string resolveLinks(const std::string& path);

// True when `path` equals `dir` or lies beneath it.
bool isWithin(std::string_view path, std::string_view dir);

// Ends a search early: a stop request or the tool's deadline.
struct SearchCancel {
  std::stop_token stop;
  base::Deadline deadline;
  bool requested() const { return stop.stop_requested() || deadline.expired(); }
};

class FilesystemToolImpl {
 public:
  FilesystemToolImpl(ConfigLoader loader, std::vector<std::string> extraDenyPaths, std::int64_t maxFileSize,
                     int searchThreads);

  base::Result<std::string> run(std::stop_token stop, base::Deadline deadline, std::string_view action,
                                std::string_view input) const;

  // Deny patterns only (both forms).
  bool denied(std::string_view path, std::string_view resolved) const;
  // The deny check plus the boundary check on the resolved form.
  base::Status validatePath(const CheckedPath& p) const;

  base::Result<config::Config> loadConfig() const;
  base::Result<CheckedPath> resolveProjectPath(const std::string& project, const std::string& rel) const;
  base::Result<CheckedPath> resolveAbsolutePath(const std::string& path) const;

  base::Result<std::string> listProjects() const;
  base::Result<std::string> addProject(std::string_view input) const;
  base::Result<std::string> removeProject(std::string_view input) const;
  base::Result<std::string> readFile(std::string_view input) const;
  base::Result<std::string> listDirectory(std::string_view input) const;
  base::Result<std::string> grep(const SearchCancel& cancel, std::string_view input) const;
  base::Result<std::string> findPath(const SearchCancel& cancel, std::string_view input) const;

  // Projects selected by name (all when empty), in configuration order.
  base::Result<std::vector<config::Project>> selectProjects(const std::string& name) const;

  ConfigLoader loader;
  std::vector<std::string> denyTexts;
  std::vector<DenyPattern> deny;
  std::int64_t maxFileSize;
  int searchThreads = 1;
};

}  // namespace tunnel::tools
