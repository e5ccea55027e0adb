/*
 * Serves the filesystem tool's actions. run() picks a method by action name; each method decodes
 * its JSON input and turns the request into a CheckedPath, a target plus the boundary it must stay
 * under, using the configuration loaded afresh on every call. Only after that does it stat, open
 * and read, answering with compact JSON built by WireJsonWriter. validatePath sits between
 * resolution and any open: it matches the deny patterns the constructor prepared and checks links
 * against the boundary. FilesystemTool owns one FilesystemToolImpl and forwards to it. Adding and
 * removing projects reload, change and save the configuration under config::configLock().
 */
#include "tunnel/tools/filesystem_tool.h"

#include "base/quote.h"
#include "base/wire_json.h"
#include "tunnel/tools/filesystem_input.h"
#include "tunnel/tools/filesystem_internal.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tunnel::tools {

using base::Errc;

namespace {

base::Error err(Errc code, std::string message) { return base::Error{code, std::move(message)}; }

// The system's own wording, capital letter kept: these texts reach the server as they are.
std::string systemErrorText(int e) { return std::strerror(e); }

}  // namespace

// Built once on first call as a function-local static; FilesystemTool::denyPaths() lists these
// seven ahead of any extra patterns.
const std::vector<std::string>& defaultDenyPaths() {
  static const std::vector<std::string> kDefaults = {
      "~/.ssh", "~/.gnupg", "~/.aws/credentials", "**/.env", "**/secrets.yaml", "**/*.pem", "**/*.key",
  };
  return kDefaults;
}

// Returns the path with every link resolved, even when its last parts do not exist yet. Example:
// for /h/app/new/f.txt where only /h/app exists, the loop first tries /h/app/new, which fails and
// leaves tail /f.txt. It then tries /h/app, which succeeds with tail /new/f.txt, and returns the
// cleaned realpath of /h/app plus that tail. A path without any slash, or one whose ancestors all
// fail to resolve, root included, comes back unchanged.
std::string resolveLinks(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  // Resolve the deepest ancestor that exists and keep the rest as written.
  std::string head = path;
  std::string tail;
  while (true) {
    auto slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return path;
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
    if (::realpath(head.c_str(), buf)) {
      std::string resolved = buf;
      // Avoids a doubled slash when the first existing ancestor is the root, because tail already
      // starts with one.
      if (resolved == "/") return cleanPath(tail);
      return cleanPath(resolved + tail);
    }
  }
}

// Containment by text, on element boundaries. isWithin("/h/notes/a", "/h/notes") is true, but
// isWithin("/h/notes-old", "/h/notes") is false because the next character is '-', not '/'. A path
// is within itself; an empty dir contains only an empty path; a dir ending in '/', such as "/",
// contains everything that starts with it. Neither argument is normalised here, so both must be in
// the same form for the answer to mean anything.
bool isWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir.empty()) return false;
  if (dir.back() == '/') return path.starts_with(dir);
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// A non-positive max falls back to kDefaultMaxFileSize. Each deny text becomes one DenyPattern, in
// order. It is a glob if it holds '*' or '?'; otherwise it is a fixed path expanded once here.
FilesystemToolImpl::FilesystemToolImpl(ConfigLoader l, std::vector<std::string> extra, std::int64_t max, int threads)
    : loader(std::move(l)), maxFileSize(max > 0 ? max : kDefaultMaxFileSize) {
  // hardware_concurrency() may report 0, hence the floor of one before capping at
  // kMaxSearchThreads.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  searchThreads = std::min(threads, kMaxSearchThreads);
  denyTexts = defaultDenyPaths();
  // Defaults first, then the caller's extras; denyTexts keeps them unexpanded for denyPaths().
  for (auto& p : extra) denyTexts.push_back(std::move(p));
  for (const std::string& text : denyTexts) {
    DenyPattern d;
    d.text = text;
    d.glob = text.find_first_of("*?") != std::string::npos;
    // hasSlash decides in matchDeny whether a glob is also tried against the last path element
    // alone.
    d.hasSlash = text.find('/') != std::string::npos;
    if (d.glob) {
      d.compiled = base::Glob(text);
    } else if (auto expanded = expandPath(text)) {
      d.expanded = *expanded;
    } else {
      d.matchesAll = true;  // refuse everything rather than guess
    }
    deny.push_back(std::move(d));
  }
}

namespace {

// A glob must match the whole path or, when it has no slash, the final element. This lets a user
// pattern such as *.secret catch /h/app/x/y.secret without depending on how Glob treats slashes. A
// fixed path denies itself and everything below it through isWithin, so ~/.ssh covers
// ~/.ssh/id_rsa but not ~/.sshx. An entry that could not be expanded denies everything.
bool matchDeny(const DenyPattern& d, std::string_view path) {
  if (d.glob) {
    if (d.compiled.match(path)) return true;
    if (!d.hasSlash) {
      auto slash = path.rfind('/');
      return d.compiled.match(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    return false;
  }
  if (d.matchesAll) return true;
  return isWithin(path, d.expanded);
}

}  // namespace

// Tests both the requested path and its link-resolved form against every pattern. A link
// app/innocent.txt pointing into ~/.ssh is caught by the resolved form, while a denied name stays
// refused even if it links somewhere harmless. The second test is skipped when the two forms are
// equal.
bool FilesystemToolImpl::denied(std::string_view path, std::string_view resolved) const {
  for (const DenyPattern& d : deny)
    if (matchDeny(d, path) || (resolved != path && matchDeny(d, resolved))) return true;
  return false;
}

namespace {

// True when a path element below `boundary` is a link to a directory.
bool throughDirectoryLink(const std::string& path, const std::string& boundary) {
  // Walks the path one element at a time from just below boundary, lstat-ing each prefix. Example:
  // boundary /h/app and path /h/app/current/a.txt check /h/app/current, then /h/app/current/a.txt.
  // If current is a link whose target is a directory, the answer is true even when that target
  // lies inside the project. The boundary itself is never examined, and paths outside it return
  // false.
  if (!isWithin(path, boundary) || path == boundary) return false;
  // For the root boundary the prefix starts empty and scanning starts past the leading slash, so
  // prefixes read /a, /a/b rather than //a.
  std::string cur = boundary == "/" ? "" : boundary;
  std::size_t i = boundary == "/" ? 1 : boundary.size() + 1;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur += '/';
    cur.append(path, i, j - i);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) return false;  // nothing further exists to follow
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      // stat follows the link; links to files and dangling links let the walk continue to the next
      // element.
      if (::stat(cur.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return true;
    }
    i = j + 1;
  }
  return false;
}

}  // namespace

// Deny patterns are checked first, then containment. The resolved target must lie within the
// resolved boundary; resolving both keeps a boundary that is itself reached through a link
// comparable. No element below the unresolved boundary may be a link to a directory. Example:
// app/readme.txt linking to ~/outside/plain.txt resolves outside ~/app and is refused. Every
// refusal carries the same "access denied" text.
base::Status FilesystemToolImpl::validatePath(const CheckedPath& p) const {
  std::string resolved = resolveLinks(p.path);
  if (denied(p.path, resolved)) return std::unexpected(err(Errc::permission, "access denied: " + p.path));
  // A link must not lead out of the directory the path was resolved against,
  // and reads never go through a link to a directory.
  std::string boundary = resolveLinks(p.boundary);
  if (!isWithin(resolved, boundary) || throughDirectoryLink(p.path, p.boundary))
    return std::unexpected(err(Errc::permission, "access denied: " + p.path));
  return {};
}

// Reloads through the loader on every call, so a configuration saved after the tool was built
// takes effect at once. An empty loader yields unavailable.
base::Result<config::Config> FilesystemToolImpl::loadConfig() const {
  if (!loader) return base::fail(Errc::unavailable, "failed to load config: config loader not available");
  auto cfg = loader();
  if (!cfg) return base::wrapped(cfg.error(), "failed to load config");
  return cfg;
}

// Any ".." in rel is refused before the configuration is read, even inside a name such as src/..x.
// The first project with the given name wins, and the boundary is its expanded root. An empty rel
// or "." targets the root itself. A rel starting with '/' is still joined under the root, since
// the cleaned path is root + "/" + rel.
base::Result<CheckedPath> FilesystemToolImpl::resolveProjectPath(const std::string& project,
                                                                 const std::string& rel) const {
  if (project.empty()) return base::fail(Errc::invalidInput, "project is required");
  if (rel.find("..") != std::string::npos) return base::fail(Errc::permission, "path traversal not allowed: " + rel);
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  const config::Project* found = nullptr;
  for (const auto& p : cfg->projects)
    if (p.name == project) {
      found = &p;
      break;
    }
  if (!found) return base::fail(Errc::notFound, fmt::format("project {} not found", base::quote(project)));
  auto root = expandPath(found->path);
  if (!root) return base::wrapped(root.error(), "invalid project path for " + project);
  if (rel.empty() || rel == ".") return CheckedPath{*root, *root};
  return CheckedPath{cleanPath(*root + "/" + rel), *root};
}

// The ".." check runs on the text before expansion. Allowed paths are tried in configuration
// order, and the first one containing the expanded path becomes the boundary. So with [~/notes,
// ~], a file under ~/notes must keep its links inside ~/notes even though ~ would also admit it.
// Entries that fail to expand are skipped, and with no tunnel section nothing is allowed.
base::Result<CheckedPath> FilesystemToolImpl::resolveAbsolutePath(const std::string& path) const {
  if (path.find("..") != std::string::npos) return base::fail(Errc::permission, "path traversal not allowed: " + path);
  auto expanded = expandPath(path);
  if (!expanded) return base::wrapped(expanded.error(), "invalid path");
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  if (cfg->tunnel) {
    for (const std::string& allowed : cfg->tunnel->tools.filesystem.allowedPaths) {
      auto a = expandPath(allowed);
      if (!a) continue;
      if (isWithin(*expanded, *a)) return CheckedPath{*expanded, *a};
    }
  }
  return base::fail(Errc::permission, fmt::format("path {} is not within any allowed path", base::quote(path)));
}

// An empty name selects every project. Otherwise only the first project of that name is returned,
// even if the configuration holds duplicates; none found is notFound.
base::Result<std::vector<config::Project>> FilesystemToolImpl::selectProjects(const std::string& name) const {
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  if (name.empty()) return std::move(cfg->projects);
  std::vector<config::Project> out;
  for (auto& p : cfg->projects)
    if (p.name == name) {
      out.push_back(p);
      break;
    }
  if (out.empty()) return base::fail(Errc::notFound, fmt::format("project {} not found", base::quote(name)));
  return out;
}

// --- list_projects, add_project, remove_project ---

base::Result<std::string> FilesystemToolImpl::listProjects() const {
  // A project whose path cannot be expanded is listed with an empty path instead of failing the
  // whole listing.
  auto cfg = loadConfig();
  if (!cfg) return std::unexpected(cfg.error());
  base::WireJsonWriter w;
  w.beginObject().key("projects").beginArray();
  for (const auto& p : cfg->projects) {
    auto expanded = expandPath(p.path);
    w.beginObject().key("name").string(p.name).key("path").string(expanded ? *expanded : "").endObject();
  }
  w.endArray().endObject();
  return w.take();
}

namespace {

const RE2& projectNamePattern() {
  // Compiled once. The name must start with a letter or digit, followed by letters, digits, '_' or
  // '-'.
  static const RE2 re("^[a-zA-Z0-9][a-zA-Z0-9_-]*$");
  return re;
}

}  // namespace

// Checks that need no configuration run first: required fields, the name pattern, then a stat of
// the expanded path. That stat follows links, so a link to a directory is accepted. Only then is
// the lock taken for the load, duplicate check, append and save, so a concurrent add of the same
// name in this process sees the first one's save. The path is stored as given ("~/work"), while
// the reply shows the expanded form.
base::Result<std::string> FilesystemToolImpl::addProject(std::string_view input) const {
  auto params = decodeAddProject(input);
  if (!params) return std::unexpected(params.error());
  if (params->name.empty()) return base::fail(Errc::invalidInput, "name is required");
  if (params->path.empty()) return base::fail(Errc::invalidInput, "path is required");
  if (!RE2::FullMatch(params->name, projectNamePattern()))
    return base::fail(Errc::invalidInput,
                      fmt::format("invalid project name {}: must be alphanumeric with hyphens/underscores, starting "
                                  "with alphanumeric",
                                  base::quote(params->name)));
  auto expanded = expandPath(params->path);
  if (!expanded) return base::wrapped(expanded.error(), "invalid path");
  struct stat st {};
  if (::stat(expanded->c_str(), &st) != 0) {
    int e = errno;
    // ENOENT or ENOTDIR means the path or one of its parents is missing or not a directory,
    // reported as notFound; any other errno is an I/O failure.
    if (e == ENOENT || e == ENOTDIR)
      return base::fail(Errc::notFound,
                        fmt::format("path does not exist: {} (expanded to {})", params->path, *expanded));
    return base::fail(Errc::io, fmt::format("failed to stat path {}: {}", *expanded, systemErrorText(e)));
  }
  if (!S_ISDIR(st.st_mode))
    return base::fail(Errc::invalidInput,
                      fmt::format("path is not a directory: {} (expanded to {})", params->path, *expanded));
  if (!loader) return base::fail(Errc::unavailable, "config loader not available");

  std::lock_guard lock(config::configLock());
  // Calls the loader directly rather than loadConfig, so the configuration read and the save
  // happen under the same lock.
  auto cfg = loader();
  if (!cfg) return base::wrapped(cfg.error(), "failed to load config");
  for (const auto& p : cfg->projects)
    if (p.name == params->name)
      return base::fail(Errc::invalidInput, fmt::format("project {} already exists", base::quote(params->name)));
  cfg->projects.push_back(config::Project{params->name, params->path});
  if (auto st2 = cfg->save(); !st2) return base::wrapped(st2.error(), "failed to save config");

  base::WireJsonWriter w;
  w.beginObject().key("success").boolean(true).key("project").beginObject();
  w.key("name").string(params->name).key("path").string(*expanded).endObject().endObject();
  return w.take();
}

base::Result<std::string> FilesystemToolImpl::removeProject(std::string_view input) const {
  auto params = decodeRemoveProject(input);
  if (!params) return std::unexpected(params.error());
  if (params->name.empty()) return base::fail(Errc::invalidInput, "name is required");
  if (!loader) return base::fail(Errc::unavailable, "config loader not available");

  std::lock_guard lock(config::configLock());
  auto cfg = loader();
  if (!cfg) return base::wrapped(cfg.error(), "failed to load config");
  auto before = cfg->projects.size();
  // Erases every entry with that name, not just the first; an unchanged size means none existed.
  std::erase_if(cfg->projects, [&](const config::Project& p) { return p.name == params->name; });
  if (cfg->projects.size() == before)
    return base::fail(Errc::notFound, fmt::format("project {} not found", base::quote(params->name)));
  if (auto st = cfg->save(); !st) return base::wrapped(st.error(), "failed to save config");

  base::WireJsonWriter w;
  w.beginObject().key("success").boolean(true).key("removed").string(params->name).endObject();
  return w.take();
}

// --- read_file ---

namespace {

// Reads a whole regular file that is already open; closes it.
base::Result<std::string> readAll(int fd, std::size_t sizeHint) {
  // Starts with room for sizeHint bytes, grows by 64 KiB whenever the buffer fills, and reads
  // until read() returns 0. Example: a 10-byte file with hint 10 fills the buffer in one read. The
  // buffer then grows to 65546, the next read returns 0, and the string is cut back to 10. EINTR
  // is retried. The descriptor is closed on both the success and the error path, so callers must
  // not close it.
  std::string data;
  data.resize(sizeHint);
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) data.resize(data.size() + 65536);
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::fail(Errc::io, systemErrorText(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  return data;
}

}  // namespace

base::Result<std::string> FilesystemToolImpl::readFile(std::string_view input) const {
  auto params = decodeReadFile(input);
  if (!params) return std::unexpected(params.error());
  CheckedPath target;
  std::string reported, requested;
  if (!params->absolutePath.empty()) {
    auto r = resolveAbsolutePath(params->absolutePath);
    if (!r) return std::unexpected(r.error());
    target = *r;
    reported = requested = params->absolutePath;
  } else {
    if (params->project.empty())
      return base::fail(Errc::invalidInput, "either 'project' + 'path' or 'absolute_path' is required");
    if (params->path.empty()) return base::fail(Errc::invalidInput, "path is required when using project");
    auto r = resolveProjectPath(params->project, params->path);
    if (!r) return std::unexpected(r.error());
    target = *r;
    reported = params->project + "/" + params->path;
    requested = params->path;
  }
  if (auto st = validatePath(target); !st) return std::unexpected(st.error());

  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return base::fail(Errc::notFound, "file not found: " + requested);
    return base::fail(Errc::io, "failed to stat file: " + systemErrorText(e));
  }
  if (S_ISDIR(st.st_mode)) return base::fail(Errc::invalidInput, "path is a directory, not a file: " + requested);
  // The limit is inclusive: a file of exactly maxFileSize bytes is read, and one byte more is
  // refused.
  if (st.st_size > maxFileSize)
    return base::fail(Errc::invalidInput,
                      fmt::format("file too large: {} bytes (max {} bytes)", st.st_size, maxFileSize));
  // Open the resolved form without following links, so that a link swapped in
  // after the check cannot redirect the read; never block on a FIFO.
  std::string resolved = resolveLinks(target.path);
  int fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::fail(Errc::io, "failed to read file: " + systemErrorText(errno));
  struct stat fst {};
  // Rechecks on the opened descriptor, since the entry may have been replaced by another type or
  // have grown since the stat above.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size > maxFileSize) {
    ::close(fd);
    return base::fail(Errc::io, "failed to read file: not a regular file");
  }
  auto data = readAll(fd, static_cast<std::size_t>(fst.st_size));
  if (!data) return base::wrapped(data.error(), "failed to read file");

  // Pieces split at every line feed; a final line feed adds an empty piece.
  std::vector<std::string_view> pieces;
  {
    // Example: "a\nb\n" gives pieces "a", "b" and "", so three lines; an empty file gives one
    // empty piece and reports one line.
    std::string_view s = *data;
    std::size_t start = 0;
    while (true) {
      auto nl = s.find('\n', start);
      if (nl == std::string_view::npos) {
        pieces.push_back(s.substr(start));
        break;
      }
      pieces.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
  }
  std::string content;
  std::int64_t lines = 0, startLine = 0, endLine = 0;
  // Without bounds the bytes go out untouched, lines counts the pieces, and start_line and
  // end_line are left out.
  if (!params->startLine && !params->endLine) {
    content = std::move(*data);
    lines = static_cast<std::int64_t>(pieces.size());
  } else {
    auto count = static_cast<std::int64_t>(pieces.size());
    // Bounds are 1-based and inclusive; start is clamped up to 1 and end down to the piece count.
    // Example: ab.txt with start 2 and end 10 gives count 3 and end 3, and pieces "b" and "" join
    // as "b\n", two lines. When end ends up below start, as with start 5 on a three-line file,
    // content stays empty, lines is 0 and both bounds stay 0, so those keys are omitted.
    std::int64_t start = params->startLine.value_or(1);
    if (start <= 0) start = 1;
    std::int64_t end = params->endLine.value_or(count);
    if (end > count) end = count;
    if (end >= start) {
      for (std::int64_t k = start; k <= end; ++k) {
        if (k > start) content += '\n';
        content += pieces[static_cast<std::size_t>(k - 1)];
      }
      lines = end - start + 1;
      startLine = start;
      endLine = end;
    }
  }
  base::WireJsonWriter w;
  w.beginObject().key("content").string(content).key("path").string(reported).key("lines").integer(lines);
  // Zero marks an empty or unbounded selection, since valid line numbers start at 1.
  if (startLine != 0) w.key("start_line").integer(startLine);
  if (endLine != 0) w.key("end_line").integer(endLine);
  w.endObject();
  return w.take();
}

// --- list_directory ---

base::Result<std::string> FilesystemToolImpl::listDirectory(std::string_view input) const {
  // Follows the same resolve, validate, stat order as readFile. A project path that is empty or
  // "." lists the root and reports just the project name.
  auto params = decodeListDirectory(input);
  if (!params) return std::unexpected(params.error());
  CheckedPath target;
  std::string reported, requested;
  if (!params->absolutePath.empty()) {
    auto r = resolveAbsolutePath(params->absolutePath);
    if (!r) return std::unexpected(r.error());
    target = *r;
    reported = requested = params->absolutePath;
  } else {
    if (params->project.empty())
      return base::fail(Errc::invalidInput, "either 'project' or 'absolute_path' is required");
    bool root = params->path.empty() || params->path == ".";
    auto r = resolveProjectPath(params->project, root ? "" : params->path);
    if (!r) return std::unexpected(r.error());
    target = *r;
    reported = root ? params->project : params->project + "/" + params->path;
    requested = params->path;
  }
  if (auto st = validatePath(target); !st) return std::unexpected(st.error());

  struct stat st {};
  if (::stat(target.path.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return base::fail(Errc::notFound, "directory not found: " + requested);
    return base::fail(Errc::io, "failed to stat path: " + systemErrorText(e));
  }
  if (!S_ISDIR(st.st_mode)) return base::fail(Errc::invalidInput, "path is not a directory: " + requested);

  std::string resolved = resolveLinks(target.path);
  // Opens the resolved directory without following a final link. fdopendir then takes over the
  // descriptor, so from here on only closedir releases it; if fdopendir fails, the raw descriptor
  // is closed by hand.
  int dfd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) return base::fail(Errc::io, "failed to read directory: " + systemErrorText(errno));
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    int e = errno;
    ::close(dfd);
    return base::fail(Errc::io, "failed to read directory: " + systemErrorText(e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; errno, cleared before each call, is the
  // only way to tell them apart.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    // Only . and .. are dropped: hidden names and names matching deny patterns are still listed,
    // and only names and metadata leave this method.
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  int readErr = errno;
  if (readErr != 0) {
    ::closedir(dir);
    return base::fail(Errc::io, "failed to read directory: " + systemErrorText(readErr));
  }
  // Sorted byte-wise, so dot names and upper case come before lower case.
  std::sort(names.begin(), names.end());

  base::WireJsonWriter w;
  w.beginObject().key("path").string(reported).key("entries").beginArray();
  {
    for (const std::string& name : names) {
      struct stat es {};
      // Stats each entry relative to the open directory without following links, so a link to a
      // directory reports is_dir false. An entry that vanished or cannot be stat-ed is still
      // listed, with only its name and is_dir false.
      bool haveInfo = ::fstatat(::dirfd(dir), name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0;
      w.beginObject().key("name").string(name).key("is_dir").boolean(haveInfo && S_ISDIR(es.st_mode));
      if (haveInfo) {
        // A size of zero is omitted. modified is UTC to the second: 20 characters ending in Z for
        // four-digit years.
        if (es.st_size != 0) w.key("size").integer(es.st_size);
        std::time_t mt = es.st_mtim.tv_sec;
        std::tm tm{};
        ::gmtime_r(&mt, &tm);
        w.key("modified")
            .string(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec));
      }
      w.endObject();
    }
    w.endArray();
  }
  w.key("count").integer(static_cast<std::int64_t>(names.size()));
  w.endObject();
  ::closedir(dir);
  return w.take();
}

// Dispatch by exact action name. Only grep and find_path receive the stop token and deadline,
// bundled as SearchCancel; the other actions run to completion regardless.
base::Result<std::string> FilesystemToolImpl::run(std::stop_token stop, base::Deadline deadline,
                                                  std::string_view action, std::string_view input) const {
  if (action == "list_projects") return listProjects();
  if (action == "add_project") return addProject(input);
  if (action == "remove_project") return removeProject(input);
  if (action == "read_file") return readFile(input);
  if (action == "list_directory") return listDirectory(input);
  if (action == "grep") return grep(SearchCancel{std::move(stop), deadline}, input);
  if (action == "find_path") return findPath(SearchCancel{std::move(stop), deadline}, input);
  return base::fail(Errc::invalidInput, fmt::format("unknown action: {}", action));
}

FilesystemTool::FilesystemTool(ConfigLoader loader, std::vector<std::string> extraDenyPaths, std::int64_t maxFileSize,
                               int searchThreads)
    : impl_(std::make_unique<FilesystemToolImpl>(std::move(loader), std::move(extraDenyPaths), maxFileSize,
                                                 searchThreads)) {}
FilesystemTool::~FilesystemTool() = default;

std::string FilesystemTool::name() const { return "filesystem"; }
std::string FilesystemTool::description() const {
  return "Read files, list directories, and search code in configured projects";
}

base::Result<std::string> FilesystemTool::run(std::string_view action, std::string_view input,
                                              std::stop_token stop) const {
  // No deadline here, so only the stop token can cut a search short.
  return impl_->run(std::move(stop), base::Deadline::none(), action, input);
}

base::Result<nlohmann::ordered_json> FilesystemTool::execute(std::string_view action, std::string_view input,
                                                             std::stop_token stop, base::Deadline deadline) const {
  // Errors pass through unchanged. On success the JSON text is parsed with allow_exceptions false,
  // so a parse failure would give a discarded value instead of throwing.
  auto text = impl_->run(std::move(stop), deadline, action, input);
  if (!text) return std::unexpected(text.error());
  // The text is valid JSON by construction (invalid UTF-8 already replaced).
  return nlohmann::ordered_json::parse(*text, nullptr, false);
}

// The texts as given, defaults first, before expansion or globbing.
const std::vector<std::string>& FilesystemTool::denyPaths() const { return impl_->denyTexts; }
std::int64_t FilesystemTool::maxFileSize() const { return impl_->maxFileSize; }

std::shared_ptr<FilesystemTool> newFilesystemTool(ConfigLoader loader, std::vector<std::string> extraDenyPaths,
                                                  std::int64_t maxFileSize, int searchThreads) {
  return std::make_shared<FilesystemTool>(std::move(loader), std::move(extraDenyPaths), maxFileSize, searchThreads);
}

}  // namespace tunnel::tools
