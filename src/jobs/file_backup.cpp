// Taking and putting back a file's previous bytes.
#include "jobs/file_backup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"

namespace vantorel {

Result<FileBackup> FileBackup::capture(const std::string& path) {
  auto previous = readRegularFile(path);
  if (previous) return FileBackup(path, std::move(*previous));
  // Only a missing file becomes a backup without bytes, which restore() answers by removing the
  // file. Any other read error is passed on, so a file that could not be read is not taken for an
  // absent one and later deleted.
  if (previous.error().is(ErrorCode::NotFound)) return FileBackup(path, std::nullopt);
  return fail(std::move(previous).error());
}

Result<FileBackup> FileBackup::capture(SharedDir dir, std::string name, std::string path) {
  auto previous = readRegularFileAt(dir->get(), name, path);
  if (previous) return FileBackup(std::move(dir), std::move(name), std::move(path), std::move(*previous));
  if (previous.error().is(ErrorCode::NotFound)) return FileBackup(std::move(dir), std::move(name), std::move(path), std::nullopt);
  return fail(std::move(previous).error());
}

Status FileBackup::restore(mode_t mode) const {
  if (existed_) return dir_ ? atomicWriteAt(dir_->get(), name_, path_, bytes_, mode) : atomicWrite(path_, bytes_, mode);
  if ((dir_ ? unlinkat(dir_->get(), name_.c_str(), 0) : unlink(path_.c_str())) == 0) return {};
  // Saved at once, since building the message could overwrite errno.
  const int err = errno;
  if (err == ENOENT) return {};
  return fail(pathError("remove", path_, err));
}

Result<FileBackup::Staged> FileBackup::stage(mode_t mode, std::string_view suffix) const {
  SharedDir dir = dir_;
  std::string name = name_;
  if (!dir) {
    // A backup by path: its directory is opened once here, and both steps work below it.
    const std::string parent = parentOf(path_);
    UniqueFd opened(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return fail(pathError("open", parent, errno));
    dir = shareDir(std::move(opened));
    name = baseOf(path_);
  }
  // An empty suffix tells commit() to remove the file and the destructor that nothing was staged.
  // A file that existed therefore needs a non-empty suffix from the caller.
  if (!existed_) return Staged(std::move(dir), "", std::move(name), path_);
  if (auto staged = stageFileAt(dir->get(), name, path_, bytes_, mode, suffix); !staged) {
    return fail(std::move(staged).error());
  }
  return Staged(std::move(dir), std::string(suffix), std::move(name), path_);
}

FileBackup::Staged::~Staged() {
  // Does nothing after a move or any call of commit(), as both leave dir_ empty.
  if (dir_ && !suffix_.empty()) (void)unlinkat(dir_->get(), (name_ + suffix_).c_str(), 0);
}

Status FileBackup::Staged::commit() {
  if (!dir_) return fail("commit " + path_ + ": already done");
  // Giving up dir_ before the work makes commit() single-use: even after a failure, a second call
  // reports "already done".
  const SharedDir dir = std::move(dir_);
  dir_.reset();
  if (!suffix_.empty()) return commitStagedAt(dir->get(), name_, path_, suffix_);
  if (unlinkat(dir->get(), name_.c_str(), 0) == 0 || errno == ENOENT) return {};
  return fail(pathError("remove", path_, errno));
}

Status restoreAll(std::span<const FileBackup> backups, mode_t mode) {
  Status first;
  // If a path was captured holding A and again holding B, B is written back first and A last, so A
  // remains.
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    // restore() runs for every backup; first only takes an error while it still holds success.
    if (auto s = it->restore(mode); !s && first) first = std::move(s);
  }
  return first;
}

}  // namespace vantorel
