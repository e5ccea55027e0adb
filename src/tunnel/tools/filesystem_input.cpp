/*
 * Decodes each filesystem action's JSON input into its parameter struct. decode parses the text
 * with parseObject, runs a per-action fill lambda against a Reader, and returns the struct only if
 * both the parse and every field read succeeded. Reader records the first type error and lets the
 * later reads continue, so the fill lambdas need no error checks. Fields that are absent or null
 * keep the struct's defaults.
 */
#include "tunnel/tools/filesystem_input.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tunnel::tools {
namespace {

using json = nlohmann::json;

// Every decoding error is an invalidInput carrying the "invalid input: " prefix.
base::Error invalid(std::string why) { return base::Error{base::Errc::invalidInput, "invalid input: " + why}; }

// The decoded object, or an error. JSON null decodes as an empty object.
base::Result<json> parseObject(std::string_view input) {
  json j;
  try {
    j = json::parse(input);
  } catch (const std::exception&) {
    // Empty or all-whitespace input is reported as "unexpected end of JSON input". Any other parse
    // failure becomes "malformed JSON".
    if (input.find_first_not_of(" \t\r\n") == std::string_view::npos)
      return std::unexpected(invalid("unexpected end of JSON input"));
    return std::unexpected(invalid("malformed JSON"));
  }
  // A JSON null decodes to an empty object, so "null" yields a struct with every default in place.
  if (j.is_null()) return json::object();
  // Any other non-object is refused by type name; for example "[1]" gives "cannot decode array
  // into an object".
  if (!j.is_object()) return std::unexpected(invalid(fmt::format("cannot decode {} into an object", j.type_name())));
  return j;
}

// Holds a reference to the parsed object, so it must not outlive it. decode keeps both in the same
// scope.
class Reader {
 public:
  explicit Reader(const json& j) : j_(j) {}

  void text(const char* key, std::string& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_string()) return fail(key, "string", *it);
    out = it->get<std::string>();
  }
  void flag(const char* key, bool& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (!it->is_boolean()) return fail(key, "boolean", *it);
    out = it->get<bool>();
  }
  // Leaves `out` untouched when the member is absent, null or wrong, so struct defaults such as an
  // offset of 0 survive.
  void integer(const char* key, std::int64_t& out) {
    std::optional<std::int64_t> v;
    optionalInteger(key, v);
    if (v) out = *v;
  }
  // Only JSON integers are accepted, so 1.5 and even 1.0 are refused. An unsigned value above
  // INT64_MAX is refused rather than wrapped into a negative number.
  void optionalInteger(const char* key, std::optional<std::int64_t>& out) {
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return;
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return fail(key, "integer", *it);
      out = it->get<std::int64_t>();
      return;
    }
    return fail(key, "integer", *it);
  }

  // Empty on success, otherwise the first recorded field error.
  base::Status status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  void fail(const char* key, const char* want, const json& got) {
    // Only the first error is kept. If both "name" and "path" are numbers, the message names
    // "name", the one read first.
    if (!error_) error_ = invalid(fmt::format("field {} must be {}, not {}", key, want, got.type_name()));
  }
  const json& j_;
  std::optional<base::Error> error_;
};

// T must be default-constructible. The fill lambda runs only after a successful parse, and its
// field reads decide the result.
template <class T, class Fill>
base::Result<T> decode(std::string_view input, Fill fill) {
  auto j = parseObject(input);
  if (!j) return std::unexpected(j.error());
  T out;
  Reader r(*j);
  fill(r, out);
  if (auto st = r.status(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

base::Result<AddProjectParams> decodeAddProject(std::string_view input) {
  return decode<AddProjectParams>(input, [](Reader& r, AddProjectParams& p) {
    r.text("name", p.name);
    r.text("path", p.path);
  });
}

base::Result<RemoveProjectParams> decodeRemoveProject(std::string_view input) {
  return decode<RemoveProjectParams>(input, [](Reader& r, RemoveProjectParams& p) { r.text("name", p.name); });
}

base::Result<ReadFileParams> decodeReadFile(std::string_view input) {
  return decode<ReadFileParams>(input, [](Reader& r, ReadFileParams& p) {
    r.text("project", p.project);
    r.text("path", p.path);
    r.text("absolute_path", p.absolutePath);
    // Absent line bounds stay nullopt, which keeps "not given" distinct from an explicit 0.
    r.optionalInteger("start_line", p.startLine);
    r.optionalInteger("end_line", p.endLine);
  });
}

base::Result<ListDirectoryParams> decodeListDirectory(std::string_view input) {
  return decode<ListDirectoryParams>(input, [](Reader& r, ListDirectoryParams& p) {
    r.text("project", p.project);
    r.text("path", p.path);
    r.text("absolute_path", p.absolutePath);
  });
}

base::Result<GrepParams> decodeGrep(std::string_view input) {
  return decode<GrepParams>(input, [](Reader& r, GrepParams& p) {
    r.text("regex", p.regex);
    r.text("project", p.project);
    r.text("include_pattern", p.includePattern);
    r.flag("case_sensitive", p.caseSensitive);
    r.integer("context_lines", p.contextLines);
    r.integer("offset", p.offset);
  });
}

base::Result<FindPathParams> decodeFindPath(std::string_view input) {
  return decode<FindPathParams>(input, [](Reader& r, FindPathParams& p) {
    r.text("glob", p.glob);
    r.text("project", p.project);
    r.integer("offset", p.offset);
  });
}

}  // namespace tunnel::tools
