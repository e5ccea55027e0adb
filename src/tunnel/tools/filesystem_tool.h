#pragma once
// The filesystem tool: lists, reads and searches files in the configured
// projects and, for single files and directories, under the allowed paths;
// adds and removes projects.
//
// Every path is checked before anything is read: ".." is refused outright, a
// project path stays under its project root and an absolute path under one of
// the allowed paths, also after symbolic links are resolved, and the deny list
// (keys, credentials, .env files and the user's own patterns) is matched
// against both the path and its resolved form. Searches never enter hidden
// directories, never follow links to directories and skip every file the
// same checks would refuse.
//
// The tool keeps no mutable state: any number of threads may call it at once.
// Project changes run under config::configLock(), like every other
// load-change-save of the configuration file in this process.
#include "config/config.h"
#include "tunnel/tools/tool.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tunnel::tools {

// Reads the configuration file afresh.
using ConfigLoader = std::function<base::Result<config::Config>()>;

// The patterns always denied, before the user's own.
const std::vector<std::string>& defaultDenyPaths();

inline constexpr std::int64_t kDefaultMaxFileSize = 1024 * 1024;
inline constexpr int kGrepPageSize = 20;
inline constexpr int kFindPageSize = 50;
inline constexpr int kMaxSearchThreads = 8;

class FilesystemToolImpl;

class FilesystemTool final : public Tool {
 public:
  // `loader` may be empty (then nothing that needs the configuration works);
  // extra deny patterns follow the defaults; a size of zero or less means 1 MiB.
  // Searches use `searchThreads` threads; zero or less means one per core, at
  // most kMaxSearchThreads.
  FilesystemTool(ConfigLoader loader, std::vector<std::string> extraDenyPaths, std::int64_t maxFileSize,
                 int searchThreads = 0);
  ~FilesystemTool() override;

  std::vector<Action> actions() const override;
  std::string description() const override;
  base::Result<nlohmann::ordered_json> execute(std::string_view action, std::string_view input, std::stop_token stop,
                                               base::Deadline deadline) const override;
  std::string name() const override;

  // The action's result as compact JSON text, as the server's encoder writes it.
  base::Result<std::string> run(std::string_view action, std::string_view input, std::stop_token stop = {}) const;

  const std::vector<std::string>& denyPaths() const;
  std::int64_t maxFileSize() const;

 private:
  std::unique_ptr<FilesystemToolImpl> impl_;
};

std::shared_ptr<FilesystemTool> newFilesystemTool(ConfigLoader loader, std::vector<std::string> extraDenyPaths,
                                                  std::int64_t maxFileSize = 0, int searchThreads = 0);

}  // namespace tunnel::tools
