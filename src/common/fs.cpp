// File-system calls with errors in the agent's form.
#include "common/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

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

// Sets mode on fd, writes all of bytes and flushes them to disk; 0 or the errno of the failed step
// with that step's name in op.
int writeSynced(int fd, std::string_view bytes, mode_t mode, const char*& op) {
  op = "chmod";
  if (fchmod(fd, mode) != 0) return errno;
  op = "write";
  if (!writeAll(fd, bytes)) return errno;
  op = "sync";
  if (fsync(fd) != 0) return errno;
  return 0;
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

constexpr const char* kKeptSuffix = ".new";

// The errors of replaceFile's steps, named as its TemporaryName promises.
struct StepErrors {
  const std::string& path;
  std::string tmpPath;  // the fixed temporary name; a unique one is never named
  bool fixed;

  Error open(int err) const { return pathError("open", fixed ? tmpPath : path, err); }
  Error step(const char* op, int err) const {
    return fixed ? pathError(op, tmpPath, err) : pathError("write", path, err);
  }
  Error close(int err) const { return pathError("close", fixed ? tmpPath : path, err); }
  Error rename(int err) const {
    return fixed ? pathError("rename", tmpPath + " " + path, err) : pathError("write", path, err);
  }
};

// The target's directory, opened once, so that every later step names its files below the same
// directory. One that may be written but not listed can still be written below with a path-only
// descriptor; it just cannot be flushed (which is never more than an attempt).
UniqueFd openDirectory(const std::string& dir) {
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid() && errno == EACCES) d.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return d;
}

// Six characters of a fresh name, as mkstemp makes them; mkstemp itself creates no file below a
// directory descriptor. Uniqueness comes from the exclusive create; this only makes clashes rare.
std::string randomSuffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    bits = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
  }
  std::string out(6, 'X');
  for (char& c : out) {
    c = kChars[bits % (sizeof kChars - 1)];
    bits /= sizeof kChars - 1;
  }
  return out;
}

// Creates the temporary file below dir and sets name to its name; 0 or the errno of the create.
int createTemporary(int dir, const std::string& base, TemporaryName kind, mode_t mode, std::string& name,
                    UniqueFd& file, std::string_view fixedSuffix = ".tmp") {
  if (kind == TemporaryName::FixedExclusive) {
    name = base + std::string(fixedSuffix);
    // Application directories are shared with containers, which may have planted anything at the
    // temporary name. Whatever is there goes, and the file is created afresh: with O_EXCL and
    // O_NOFOLLOW no link is followed, so nothing outside the directory can be written through it.
    // What cannot be removed makes the exclusive create fail, and that error is the one reported.
    (void)unlinkat(dir, name.c_str(), 0);
    file.reset(openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return file.valid() ? 0 : errno;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = base + ".tmp-" + randomSuffix();
    file.reset(openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid()) return 0;
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

bool writeAllAt(int fd, std::string_view bytes) {
  off_t offset = 0;
  while (!bytes.empty()) {
    ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return true;
}

// Writes bytes over the target in place. The space is reserved before the first byte changes, so
// that a full file system fails here with the old content whole, not after it was cut short.
Status writeInPlace(int dir, const std::string& base, std::string_view bytes, mode_t mode, const std::string& path) {
  auto failed = [&path](int err) { return fail(pathError("write", path, err)); };
  auto special = [&path] { return fail("write " + path + ": not a regular file"); };
  // Looked at before the open, which would wait for a reader of a FIFO (or, non-blocking, fail
  // with an error that names no reason); checked again on what was opened.
  struct stat before {};
  if (fstatat(dir, base.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
  if (!S_ISREG(before.st_mode)) return special();
  UniqueFd f(openat(dir, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) return failed(errno);
  if (fstat(f.get(), &before) != 0) return failed(errno);
  if (!S_ISREG(before.st_mode)) return special();
  // The mode comes first: the new bytes are never readable by more than mode allows.
  if (fchmod(f.get(), mode) != 0) return failed(errno);
  const auto length = static_cast<off_t>(bytes.size());
  // A file system that cannot reserve space is written all the same: the new bytes are kept aside
  // by now, so a write that fails part-way loses nothing.
  if (length > 0 && fallocate(f.get(), 0, 0, length) != 0 && errno != EOPNOTSUPP) {
    const int err = errno;
    // Some file systems keep what they could allocate, as zeros past the old end: cut them off. A
    // cut that fails too changes nothing about what is reported: the write failed.
    struct stat after {};
    const bool grew = fstat(f.get(), &after) == 0 && after.st_size != before.st_size;
    if (grew && ftruncate(f.get(), before.st_size) != 0) return failed(err);
    return failed(err);
  }
  if (!writeAllAt(f.get(), bytes)) return failed(errno);
  if (ftruncate(f.get(), length) != 0) return failed(errno);
  if (fsync(f.get()) != 0) return failed(errno);
  return {};
}

// The fallback for a target that cannot be renamed over; tmp holds the new bytes, flushed.
Status replaceInPlace(int dir, const std::string& tmp, const std::string& base, std::string_view bytes, mode_t mode,
                      bool syncDirectory, const std::string& path) {
  // The new bytes move to the kept name before the target is touched, so that a failure or a
  // crash part-way through the in-place write leaves them where a reader looks for them.
  const std::string kept = base + kKeptSuffix;
  const bool keptAside = renameat(dir, tmp.c_str(), dir, kept.c_str()) == 0;
  if (keptAside && syncDirectory) (void)fsync(dir);
  // Failed, the write leaves the new bytes where they are: under the kept name, or, when even
  // that rename failed, under the temporary one; deleting them would lose what they hold.
  if (auto s = writeInPlace(dir, base, bytes, mode, path); !s) return s;
  (void)unlinkat(dir, (keptAside ? kept : tmp).c_str(), 0);
  return {};
}

}  // namespace

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  UniqueFd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) return fail(pathError("open", path, errno));
  return readOpened(path, f, maxBytes);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxBytes) {
  return readRegularFileAt(AT_FDCWD, path, path, maxBytes);
}

Result<std::string> readRegularFileAt(int dir, const std::string& name, const std::string& path, size_t maxBytes) {
  // Non-blocking, so that a FIFO planted in place of the file cannot hold the open.
  UniqueFd f(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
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

Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode, const ReplaceOptions& options) {
  const std::string base = baseOf(path);
  UniqueFd dir = openDirectory(parentOf(path));
  const StepErrors errors{path, path + ".tmp", options.temporary == TemporaryName::FixedExclusive};
  if (!dir.valid()) return fail(errors.open(errno));
  return replaceFileAt(dir.get(), base, path, bytes, mode, options);
}

namespace {

// The first half of a replace: the temporary file below dir, written with exactly mode and flushed.
// Returns its name; on failure it is gone again.
Result<std::string> writeTemporary(int dir, const std::string& base, std::string_view bytes, mode_t mode,
                                   TemporaryName kind, const StepErrors& errors, std::string_view fixedSuffix = ".tmp") {
  if (base.empty()) return fail(errors.open(EISDIR));
  std::string tmp;
  UniqueFd file;
  if (int err = createTemporary(dir, base, kind, mode, tmp, file, fixedSuffix); err != 0) return fail(errors.open(err));
  const char* op = "";
  std::optional<Error> failed;
  if (int err = writeSynced(file.get(), bytes, mode, op); err != 0) {
    failed = errors.step(op, err);
  } else if (file.close() != 0) {
    failed = errors.close(errno);
  }
  if (!failed) return tmp;
  (void)unlinkat(dir, tmp.c_str(), 0);
  return fail(std::move(*failed));
}

}  // namespace

Status replaceFileAt(int dir, const std::string& base, const std::string& path, std::string_view bytes, mode_t mode,
                     const ReplaceOptions& options) {
  const StepErrors errors{path, path + ".tmp", options.temporary == TemporaryName::FixedExclusive};
  auto tmp = writeTemporary(dir, base, bytes, mode, options.temporary, errors);
  if (!tmp) return fail(std::move(tmp).error());
  // rename replaces a link at the target itself, never the file it points to.
  if (renameat(dir, tmp->c_str(), dir, base.c_str()) != 0) {
    const int err = errno;
    if (!options.inPlaceFallback || !renameRefused(err)) {
      (void)unlinkat(dir, tmp->c_str(), 0);
      return fail(errors.rename(err));
    }
    return replaceInPlace(dir, *tmp, base, bytes, mode, options.syncDirectory, path);
  }
  if (options.inPlaceFallback) (void)unlinkat(dir, (base + kKeptSuffix).c_str(), 0);
  // The rename is in place; a failed directory flush loses nothing now.
  if (options.syncDirectory) (void)fsync(dir);
  return {};
}

Result<std::string> stageFileAt(int dir, const std::string& name, const std::string& path, std::string_view bytes,
                                mode_t mode, std::string_view suffix) {
  return writeTemporary(dir, name, bytes, mode, TemporaryName::FixedExclusive,
                        StepErrors{path, path + std::string(suffix), true}, suffix);
}

Status commitStagedAt(int dir, const std::string& name, const std::string& path, std::string_view suffix) {
  const std::string staged = name + std::string(suffix);
  if (renameat(dir, staged.c_str(), dir, name.c_str()) == 0) return {};
  const int err = errno;
  (void)unlinkat(dir, staged.c_str(), 0);
  return fail(StepErrors{path, path + std::string(suffix), true}.rename(err));
}

std::string keptPath(const std::string& path) { return path + kKeptSuffix; }

Status writeFileDurable(const std::string& path, std::string_view bytes, mode_t mode) {
  return replaceFile(path, bytes, mode,
                     {.temporary = TemporaryName::Unique, .inPlaceFallback = true, .syncDirectory = true});
}

namespace {
constexpr ReplaceOptions kShared{.temporary = TemporaryName::FixedExclusive, .inPlaceFallback = false, .syncDirectory = false};
}  // namespace

Status atomicWrite(const std::string& path, std::string_view content, mode_t mode) {
  return replaceFile(path, content, mode, kShared);
}

Status atomicWriteAt(int dir, const std::string& name, const std::string& path, std::string_view content, mode_t mode) {
  return replaceFileAt(dir, name, path, content, mode, kShared);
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
