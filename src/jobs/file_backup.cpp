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
  const int err = errno;
  if (err == ENOENT) return {};
  return fail(pathError("remove", path_, err));
}

Status restoreAll(std::span<const FileBackup> backups, mode_t mode) {
  Status first;
  for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
    if (auto s = it->restore(mode); !s && first) first = std::move(s);
  }
  return first;
}

}  // namespace vantorel
