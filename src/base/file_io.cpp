/*
 * Implements whole-file reads, directory creation and atomic replacement on POSIX calls, turning
 * errno into Errc through codeFor and into messages of the form "op path: reason" through sysFail.
 * writeFileAtomic resolves links first, writes a hidden temporary beside the target, sets its
 * mode, optionally syncs it and renames it over the target; each failure before the rename removes
 * the temporary.
 */
#include "base/file_io.h"

#include "base/process.h"
#include "base/text.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace base {

namespace fs = std::filesystem;

namespace {

// Permission-like errors, including a read-only filesystem, become Errc::permission; only ENOENT
// maps to notFound, and everything else is io.
Errc codeFor(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return Errc::permission;
    case ENOENT: return Errc::notFound;
    default: return Errc::io;
  }
}

std::unexpected<Error> sysFail(std::string_view op, const fs::path& path, int err) {
  return fail(codeFor(err), fmt::format("{} {}: {}", op, path.string(), errnoText(err)));
}

// Closes a descriptor on scope exit unless released.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Follows symbolic links at `path` (up to a sane depth) so that a linked
// configuration file is replaced, not the link.
fs::path resolveLinks(fs::path path) {
  for (int hops = 0; hops < 32; ++hops) {  // the kernel's own limit is 40
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    // A relative target is resolved against the link's directory, so /c/cfg pointing to
    // ../real/cfg becomes /c/../real/cfg; after 32 hops, or on a read error, the path reached so
    // far is returned, even if it is still a link.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

Result<std::optional<FileContents>> readFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<FileContents>{};
    return sysFail("open", path, err);
  }
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sysFail("stat", path, errno);
  // Opening a directory read-only succeeds, so this check turns it into a read error with EISDIR.
  if (S_ISDIR(st.st_mode)) return sysFail("read", path, EISDIR);
  FileContents out;
  out.mode = st.st_mode & 07777;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<FileContents>(std::move(out));
}

Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path current;
  for (const fs::path& part : dir) {
    current /= part;
    // Iterating /a/b/ yields "/", "a", "b" and an empty last element; the root and the empty
    // element only extend current.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // mkdir on an existing directory can fail with EACCES or EROFS instead of EEXIST, so stat
    // decides; if stat fails, the original mkdir error is reported.
    if (err == EEXIST || err == EACCES || err == EROFS) {
      // An existing directory is fine, even where we could not create one.
      if (::stat(current.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return fail(Errc::io, fmt::format("mkdir {}: not a directory", current.string()));
      }
    }
    return sysFail("mkdir", current, err);
  }
  return {};
}

Status writeFileAtomic(const fs::path& requested, std::string_view data, Sync sync, unsigned newFileMode) {
  const fs::path path = resolveLinks(requested);
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";

  unsigned mode = newFileMode;
  struct stat st {};
  // An existing target must be a regular file and lends its permission bits to the replacement; a
  // stat failure other than ENOENT stops the save.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return fail(Errc::io, fmt::format("{} is not a regular file", path.string()));
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return sysFail("stat", path, errno);
  }

  // The temporary sits beside the target so the rename stays within one filesystem; mkostemp fills
  // in the six X characters in place.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    return fail(codeFor(err), fmt::format("create temporary file in {}: {}", dir.string(), errnoText(err)));
  }
  const fs::path tmp = tmpl;
  auto discard = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return sysFail(op, tmp, err);
  };

  // mkostemp creates the file with 0600.
  if (mode != 0600 && ::fchmod(fd, mode) != 0) return discard("chmod", errno);
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop resumes from where it stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return discard("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync == Sync::durable && ::fsync(fd) != 0) return discard("sync", errno);
  // close can report an earlier write error, so a failed close also removes the temporary.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return sysFail("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(codeFor(err), fmt::format("rename {} {}: {}", tmp.string(), path.string(), errnoText(err)));
  }
  if (sync == Sync::replaceOnly) return {};
  // Make the rename itself durable; a failure here cannot undo the save.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return {};
}

}  // namespace base
