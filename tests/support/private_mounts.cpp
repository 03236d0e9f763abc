// Real mounts for tests.
#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vantorel::testing {

namespace {
// Changes the process's mount table, with failures reported as text built from errno and success
// as an empty string. enterPrivateMounts has to succeed before the first ScopedMount is made, or
// that mount would land in the namespace the process started in. A ScopedMount sets target_ only
// once mounted, and that string alone decides whether the destructor unmounts.
std::string why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }
}  // namespace

const std::string& enterPrivateMounts() {
  static const std::string failure = [] {
    if (geteuid() != 0) return std::string("must run as root");
    if (unshare(CLONE_NEWNS) != 0) return why("unshare");
    // The new namespace inherits each mount's propagation type, so without this shared mounts
    // would still pass changes on to the old namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return why("make mounts private");
    return std::string();
  }();
  return failure;
}

ScopedMount::ScopedMount(const std::string& source, const std::string& target) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = why(("bind " + source + " over " + target).c_str());
  } else {
    target_ = target;
  }
}

ScopedMount ScopedMount::tmpfs(const std::string& target, size_t sizeBytes) {
  ScopedMount m;
  const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  if (mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    m.error_ = why(("tmpfs at " + target).c_str());
  } else {
    m.target_ = target;
  }
  return m;
}

// Emptying the source's target leaves one owner to unmount.
ScopedMount::ScopedMount(ScopedMount&& other) noexcept
    : target_(std::exchange(other.target_, {})), error_(std::move(other.error_)) {}

ScopedMount::~ScopedMount() {
  if (!target_.empty()) umount2(target_.c_str(), MNT_DETACH);
}

std::string fillUp(const std::string& dir) {
  const std::string path = dir + "/filler";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return why(("open " + path).c_str());
  const std::string block(4096, 'f');
  for (;;) {
    if (write(fd, block.data(), block.size()) < 0) {
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      close(fd);
      return err == ENOSPC ? "" : std::string("write ") + path + ": " + std::strerror(err);
    }
  }
}

}  // namespace vantorel::testing
