// The state directory's layout and the link-free way down it.
#include "common/state_layout.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"

namespace vantorel {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The whole path in one call, where the kernel has openat2 (Linux 5.6): no component may be a link,
// and nothing may lead above the root. -1 with errno set otherwise.
int openBeneath(int root, const std::string& rel) {
#ifdef SYS_openat2
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
#else
  (void)root;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// The kernel (or a system-call filter) offers no openat2: the walk does the same job.
bool noOpenat2(int err) { return err == ENOSYS || err == EPERM || err == EINVAL || err == E2BIG; }

}  // namespace

std::string StateLayout::dirOf(std::string_view rel) {
  const auto slash = rel.find_last_of('/');
  return std::string(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
}

std::string StateLayout::nameOf(std::string_view rel) {
  const auto slash = rel.find_last_of('/');
  return std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
}

std::string StateLayout::path(std::string_view rel) const {
  return rel.empty() ? root_ : root_ + "/" + std::string(rel);
}

Result<OpenDir> StateLayout::openDir(std::string_view rel, bool create, mode_t mode) const {
  // The state directory itself is where the system put it (its parents may be links an operator
  // made); below it, no link is followed.
  UniqueFd root(open(root_.c_str(), kDirFlags));
  if (!root.valid() && errno == ENOENT && create) {
    if (auto s = makeDirs(root_, kRootMode); !s) return fail(s.error());
    root.reset(open(root_.c_str(), kDirFlags));
  }
  if (!root.valid()) return fail(pathError("open", root_, errno));
  if (rel.empty()) return OpenDir{std::move(root), root_};

  const std::string relPath(rel);
  const std::string full = path(rel);
  UniqueFd dir(openBeneath(root.get(), relPath));
  if (dir.valid()) return OpenDir{std::move(dir), full};
  if (!noOpenat2(errno) && !(errno == ENOENT && create)) return fail(pathError("open", full, errno));

  auto walked = detail::walkBelow(std::move(root), rel, create, mode, full);
  if (!walked) return fail(walked.error());
  return OpenDir{std::move(*walked), full};
}

namespace detail {

Result<UniqueFd> walkBelow(UniqueFd root, std::string_view rel, bool create, mode_t mode, const std::string& full) {
  UniqueFd current = std::move(root);
  std::string_view rest = rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return fail(pathError("open", full, EINVAL));
    if (create && mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(pathError("mkdir", full, errno));
    }
    UniqueFd next(openat(current.get(), name.c_str(), kDirFlags));
    if (!next.valid()) {
      int err = errno;
      // O_DIRECTORY is checked before O_NOFOLLOW: a link reads as "not a directory". It is named as
      // what it is, as openat2 names it.
      struct stat st {};
      if (err == ENOTDIR && fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err = ELOOP;
      }
      return fail(pathError("open", full, err));
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace detail

}  // namespace vantorel
