/*
 * Builds the unshare prefix for a private mount namespace whose mounts do not propagate, and
 * probes once whether a tmpfs can be mounted over /run inside one.
 */
#include "support/namespaces.h"

#include "base/process.h"

#include <chrono>

#include <unistd.h>

namespace support {

std::vector<std::string> unshareArgv() {
  // As root, mount rights need no user namespace (-r).
  if (::geteuid() == 0) return {"unshare", "-m", "--propagation", "private"};
  return {"unshare", "-r", "-m", "--propagation", "private"};
}

bool mountNamespacesWork() {
  static const bool works = [] {
    base::ProcessSpec spec;
    spec.argv = unshareArgv();
    spec.argv.insert(spec.argv.end(), {"sh", "-c", "mount -t tmpfs tmpfs /run"});
    spec.env = base::currentEnvironment();
    auto r = base::runProcess(spec, {}, base::Deadline::after(std::chrono::seconds(10)));
    return r.end == base::ProcessEnd::exited && r.exitStatus == 0;
  }();
  return works;
}

}  // namespace support
