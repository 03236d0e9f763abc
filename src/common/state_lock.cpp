// The state directory's lock.
#include "common/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace vantorel {

namespace {

// More than a process id and its line break ever take.
constexpr size_t kMaxPidText = 24;

// The process id in the lock file: decimal digits and a line break, exactly as a holder writes it.
// Anything else holds none: an empty file, one whose holder has locked it but not yet written, or
// one caught while a holder writes over a longer id.
std::optional<pid_t> holderPid(int fd) {
  char buf[kMaxPidText];
  ssize_t n = 0;
  do {
    n = pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || buf[n - 1] != '\n') return std::nullopt;
  const char* end = buf + n - 1;
  pid_t pid = 0;
  const auto [stop, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

Error heldBy(std::optional<pid_t> pid, const std::string& dir, const std::string& path) {
  const std::string where = "is running with state directory " + dir;
  if (pid) return Error("another vantorel-agent (process " + std::to_string(*pid) + ") " + where);
  return Error("another vantorel-agent " + where + " (" + path + " holds no process id)");
}

// Writes this process's id over the file's content. The id goes in before the rest is cut off, so
// that a file that held an earlier id needs no new room on a full disk; a failed write empties the
// file, which then names no one rather than an earlier holder.
void recordPid(int fd) {
  const std::string text = std::to_string(getpid()) + "\n";
  ssize_t n = 0;
  do {
    n = pwrite(fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Cutting needs no room. Were it to fail all the same, what is left (the id followed by the rest
  // of a longer one) reads as no id at all.
  if (ftruncate(fd, n == static_cast<ssize_t>(text.size()) ? n : 0) != 0) return;
}

}  // namespace

Result<StateLock> StateLock::acquire(const StateLayout& layout) {
  // Made as the credentials' save makes it, so that a state directory that cannot be made is
  // reported alike, whichever of the two comes first.
  if (auto made = makeDirs(layout.root(), StateLayout::kRootMode); !made) return fail(made.error());
  auto dir = layout.openDir("");
  if (!dir) return fail(dir.error());
  const std::string name = StateLayout::lockFile();
  const std::string path = layout.path(name);
  // A link at the name is refused, never followed: the holder writes into the file. Non-blocking, so
  // that a FIFO planted there cannot hold the open.
  UniqueFd file(openat(dir->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                       StateLayout::kLockMode));
  if (!file.valid()) return fail(pathError("open", path, errno));
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");

  int locked = 0;
  do {
    locked = flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && errno == EWOULDBLOCK) return fail(heldBy(holderPid(file.get()), layout.root(), path));
  if (locked != 0) return fail(pathError("lock", path, errno));

  // Only the holder sets the mode: a file made under a strict umask, or left by hand, gets it exactly.
  if ((st.st_mode & 07777) != StateLayout::kLockMode && fchmod(file.get(), StateLayout::kLockMode) != 0) {
    return fail(pathError("chmod", path, errno));
  }
  recordPid(file.get());
  return StateLock(std::move(file));
}

}  // namespace vantorel
