// File-system calls with errors in the agent's form.
#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"
#include "common/unique_fd.h"

namespace vantorel {

namespace {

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

Result<std::string> readOpened(const std::string& path, const UniqueFd& f, size_t maxBytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(f.get(), buf, sizeof buf);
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
  UniqueFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return fail(pathError("open", path, errno));
  return readOpened(path, f, maxBytes);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  // Non-blocking, so that a FIFO planted in place of the file cannot hold the open.
  UniqueFd f(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    const int err = errno;
    if (err == ELOOP) return fail(pathError("open", path, err).message(), ErrorCode::NotRegularFile);
    return fail(pathError("open", path, err));
  }
  struct stat st {};
  if (fstat(f.get(), &st) != 0) return fail(pathError("stat", path, errno));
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
  UniqueFd f(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!f.valid()) return fail(pathError("open", path, errno));
  auto abandon = [&](int err) {
    unlink(tmpl.c_str());
    return fail(pathError("write", path, err));
  };
  const char* op = "";
  if (int err = writeSynced(f.get(), bytes, mode, op); err != 0) return abandon(err);
  if (f.close() != 0) {
    int err = errno;
    unlink(tmpl.c_str());
    return fail(pathError("close", path, err));
  }
  if (rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    if (!renameRefused(err)) return abandon(err);
    // Not atomic, but the only way to keep these bytes: truncate, write, flush, in place.
    UniqueFd target(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) return abandon(errno);
    if (int werr = writeSynced(target.get(), bytes, mode, op); werr != 0) return abandon(werr);
    unlink(tmpl.c_str());
    return {};
  }
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) fsync(d.get());  // the rename is in place; a failed directory flush loses nothing now
  return {};
}

Status atomicWrite(const std::string& path, std::string_view content, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // Application directories are shared with containers, which may have planted anything at the
  // temporary name. Whatever is there goes, and the file is created afresh: with O_EXCL and
  // O_NOFOLLOW no link is followed, so nothing outside the directory can be written through it.
  // What cannot be removed makes the exclusive create fail, and that error is the one reported.
  (void)unlink(tmp.c_str());
  UniqueFd file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) return fail(pathError("open", tmp, errno));
  auto abandon = [&](const char* op, int err) {
    unlink(tmp.c_str());
    return fail(pathError(op, tmp, err));
  };
  const char* op = "";
  if (int err = writeSynced(file.get(), content, mode, op); err != 0) return abandon(op, err);
  if (file.close() != 0) return abandon("close", errno);
  // rename replaces a link at the target itself, never the file it points to.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(tmp.c_str());
    return fail(pathError("rename", tmp + " " + path, err));
  }
  return {};
}

std::string safePath(std::string_view name) {
  std::string noDots;
  for (size_t i = 0; i < name.size();) {
    if (name.compare(i, 2, "..") == 0) {
      i += 2;
    } else {
      noDots += name[i++];
    }
  }
  std::string out;
  for (size_t i = 0; i < noDots.size();) {
    auto [rune, n] = decodeRune(noDots, i);
    const char c = noDots[i];
    const bool keep = rune >= 0 && rune < 0x80 &&
                      ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.');
    out += keep ? c : '-';
    i += n;
  }
  size_t start = out.find_first_not_of("-.");
  if (start == std::string::npos) return "";
  size_t end = out.find_last_not_of("-.");
  return out.substr(start, end - start + 1);
}

}  // namespace vantorel
