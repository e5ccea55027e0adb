/*
 * Reads and writes whole files, reads permission bits, and keeps new entries out of a directory
 * for a LockedDir's lifetime. Without root, clearing the directory's write bits is enough; root
 * bypasses those, so it sets the inode's immutable flag instead, and the destructor undoes
 * whichever change took effect.
 */
#include "support/files.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace support {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const fs::path& path, const std::string& text, fs::perms mode) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, mode);
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
  // regular file of mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

LockedDir::LockedDir(const fs::path& dir) : dir_(dir) {
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    locked_ = true;
    return;
  }
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    locked_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    // Records that the flag, not the mode, must be undone; when open or either ioctl fails, both
    // flags stay false and the destructor changes nothing.
    immutable_ = locked_;
  }
  ::close(fd);
}

LockedDir::~LockedDir() {
  if (immutable_) {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  } else if (locked_) {
    fs::permissions(dir_, fs::perms::owner_all);
  }
}

}  // namespace support
