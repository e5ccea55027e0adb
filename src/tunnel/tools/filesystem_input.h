#pragma once
// Internal to the filesystem tool: the actions' input records, decoded from
// the request's raw JSON. Unknown members are ignored, absent or null ones stay
// empty; a member of the wrong type fails with "invalid input: %w".
#include "base/error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tunnel::tools {

struct AddProjectParams {
  std::string name, path;
};
struct RemoveProjectParams {
  std::string name;
};
struct ReadFileParams {
  std::string project, path, absolutePath;
  std::optional<std::int64_t> startLine, endLine;
};
struct ListDirectoryParams {
  std::string project, path, absolutePath;
};
struct GrepParams {
  std::string regex, project, includePattern;
  bool caseSensitive = false;
  std::int64_t contextLines = 0;
  std::int64_t offset = 0;
};
struct FindPathParams {
  std::string glob, project;
  std::int64_t offset = 0;
};

base::Result<AddProjectParams> decodeAddProject(std::string_view input);
base::Result<RemoveProjectParams> decodeRemoveProject(std::string_view input);
base::Result<ReadFileParams> decodeReadFile(std::string_view input);
base::Result<ListDirectoryParams> decodeListDirectory(std::string_view input);
base::Result<GrepParams> decodeGrep(std::string_view input);
base::Result<FindPathParams> decodeFindPath(std::string_view input);

}  // namespace tunnel::tools
