// The filesystem tool's catalogue: its actions, their descriptions, hints and
// input schemas.
#include "base/wire_json.h"
#include "tunnel/tools/filesystem_tool.h"

namespace tunnel::tools {
namespace {

// One member of the generated input schema: its name, its JSON type and the description shown to
// callers.
struct Property {
  const char* name;
  const char* type;
  const char* description;
};

// Builds a JSON Schema object string. Each property gets its type and description, a "required"
// array is written only when non-empty, and "additionalProperties" is always false.
std::string schema(std::initializer_list<Property> properties, std::initializer_list<const char*> required) {
  base::WireJsonWriter w;
  w.beginObject().key("type").string("object").key("properties").beginObject();
  for (const Property& p : properties) {
    w.key(p.name).beginObject().key("type").string(p.type).key("description").string(p.description).endObject();
  }
  w.endObject();
  if (required.size() > 0) {
    w.key("required").beginArray();
    for (const char* r : required) w.string(r);
    w.endArray();
  }
  w.key("additionalProperties").boolean(false).endObject();
  return w.take();
}

// Only the first field varies, with readOnly. The remaining three are the same fixed values for
// every action.
cliservice::ToolAnnotations hints(bool readOnly) { return cliservice::ToolAnnotations{readOnly, false, true, false}; }

}  // namespace

// The catalogue is built once, on the first call, as a function-local static. Each call returns a
// copy of it.
std::vector<Action> FilesystemTool::actions() const {
  // read_file and list_directory list no required members, because either project plus path or
  // absolute_path may be given. The schema itself does not enforce either choice.
  static const std::vector<Action> kActions = {
      {"list_projects", "List all configured projects that can be accessed", schema({}, {}), hints(true)},
      {"add_project", "Add a new project to the configuration. The project will be immediately available for access.",
       schema({{"name", "string",
                "Project name to identify this project (e.g., 'my-app'). Must be alphanumeric with "
                "hyphens/underscores."},
               {"path", "string", "Absolute path or ~-relative path to the project root directory"}},
              {"name", "path"}),
       hints(false)},
      {"remove_project", "Remove a project from the configuration",
       schema({{"name", "string", "Name of the project to remove"}}, {"name"}), hints(false)},
      {"read_file",
       "Read the contents of a file. Use 'project' + 'path' for project files, or 'absolute_path' for files in "
       "allowed_paths.",
       schema(
           {{"project", "string", "The project name to read from (use with 'path')"},
            {"path", "string", "Path to the file relative to the project root (e.g., 'src/main.go')"},
            {"absolute_path", "string", "Absolute path to a file within allowed_paths (alternative to project+path)"},
            {"start_line", "integer", "Optional start line (1-indexed)"},
            {"end_line", "integer", "Optional end line (1-indexed, inclusive)"}},
           {}),
       hints(true)},
      {"list_directory",
       "List the contents of a directory. Use 'project' + 'path' for project directories, or 'absolute_path' for "
       "directories in allowed_paths.",
       schema({{"project", "string", "The project name to list from (use with 'path')"},
               {"path", "string",
                "Path to the directory relative to the project root (e.g., 'src'). Use empty string or '.' for "
                "project root."},
               {"absolute_path", "string",
                "Absolute path to a directory within allowed_paths (alternative to project+path)"}},
              {}),
       hints(true)},
      {"grep", "Search file contents with a regular expression. Returns paginated results.",
       schema({{"regex", "string", "Regular expression pattern to search for"},
               {"project", "string", "Optional: limit search to a specific project"},
               {"include_pattern", "string", "Optional: glob pattern to filter files (e.g., '**/*.go')"},
               {"case_sensitive", "boolean", "Optional: whether the search is case-sensitive (default: false)"},
               {"context_lines", "integer",
                "Optional: number of lines to show before and after each match (default: 0, max: 5)"},
               {"offset", "integer", "Optional: pagination offset (default: 0)"}},
              {"regex"}),
       hints(true)},
      {"find_path", "Find files by glob pattern. Returns paginated results.",
       schema({{"glob", "string", "Glob pattern to match file paths (e.g., '**/*.go', '**/test_*.py')"},
               {"project", "string", "Optional: limit search to a specific project"},
               {"offset", "integer", "Optional: pagination offset (default: 0)"}},
              {"glob"}),
       hints(true)},
  };
  // Returns the vector by value, so callers get their own list and cannot change the shared one.
  return kActions;
}

}  // namespace tunnel::tools
