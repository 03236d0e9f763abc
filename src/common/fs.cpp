// File-system calls with errors in the agent's form.
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vantorel {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<std::string> readOpened(const std::string& path, const Fd& f, size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) return fail(pathError("read", path, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The rename errors of a target that is a mount point or lies on a file system of its own.
bool renameRefused(int err) { return err == EBUSY || err == EXDEV || err == EROFS || err == EPERM; }

}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return fail(pathError("open", path, errno));
  return readOpened(path, f, maxBytes);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that a FIFO planted in place of the file cannot hold the open.
  Fd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    const int err = errno;
    if (err == ELOOP) return fail(pathError("open", path, err).message(), ErrorCode::NotRegularFile);
    return fail(pathError("open", path, err));
  }
  struct stat st {};
  if (fstat(f.fd, &st) != 0) return fail(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file", ErrorCode::NotRegularFile);
  return readOpened(path, f, maxBytes);
}

int writeSynced(int fd, std::string_view bytes, mode_t mode, const char*& op) {
  op = "chmod";
  if (fchmod(fd, mode) != 0) return errno;
  op = "write";
  if (!writeAll(fd, bytes)) return errno;
  op = "sync";
  if (fsync(fd) != 0) return errno;
  return 0;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentOf(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = makeDirs(parent, mode); !s) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile; that is fine as long as it is a directory.
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

Status writeFileDurable(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = parentOf(path);
  std::string tmpl = path + ".tmp-XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  Fd f(fd);
  auto abandon = [&](int err) {
    unlink(tmpl.c_str());
    return fail(pathError("write", path, err));
  };
  const char* op = "";
  if (int err = writeSynced(fd, bytes, mode, op); err != 0) return abandon(err);
  f.fd = -1;
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return fail(pathError("close", path, err));
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (!renameRefused(err)) return abandon(err);
    // Not atomic, but the only way to keep these bytes: truncate, write, flush, in place.
    Fd target(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (target.fd < 0) return abandon(errno);
    if (int werr = writeSynced(target.fd, bytes, mode, op); werr != 0) return abandon(werr);
    unlink(tmpl.c_str());
    return {};
  }
  Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) fsync(d.fd);  // the rename is in place; a failed directory flush loses nothing now
  return {};
}

}  // namespace vantorel
