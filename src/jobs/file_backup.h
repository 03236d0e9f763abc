// A file's bytes from before a job replaced it, kept in memory so that a failed job can put the file
// back as it was: the previous Compose file of an install, the site files of a route update.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vantorel {

// A directory opened once, below which the backups of its files read, write and remove: nothing
// above it is resolved again, so a link planted at one of its parents cannot redirect a restore.
using SharedDir = std::shared_ptr<const UniqueFd>;
inline SharedDir shareDir(UniqueFd dir) { return std::make_shared<const UniqueFd>(std::move(dir)); }

class FileBackup {
 public:
  // previous is the file's content before the job, or nullopt when there was no file.
  FileBackup(std::string path, std::optional<std::string> previous)
      : path_(std::move(path)), existed_(previous.has_value()), bytes_(std::move(previous).value_or("")) {}
  // The same for the file name below dir; path is what messages and results call it.
  FileBackup(SharedDir dir, std::string name, std::string path, std::optional<std::string> previous)
      : dir_(std::move(dir)), name_(std::move(name)), path_(std::move(path)), existed_(previous.has_value()),
        bytes_(std::move(previous).value_or("")) {}

  // Reads path as a regular file reached without a symbolic link: these files sit in directories
  // that containers share, and a link planted at the name must not make the agent keep, and later
  // write back, a file from elsewhere on the host. A missing file is a backup that did not exist.
  // Every other read error is returned as readRegularFile gave it (a link or special file with
  // NotRegularFile); what such a file means for the job is the caller's call.
  [[nodiscard]] static Result<FileBackup> capture(const std::string& path);
  // capture of the file name below dir.
  [[nodiscard]] static Result<FileBackup> capture(SharedDir dir, std::string name, std::string path);

  const std::string& path() const { return path_; }
  // The file's name below its directory (empty for a backup by path).
  const std::string& name() const { return name_; }
  bool existed() const { return existed_; }
  // The previous content; empty when the file did not exist, and also when it existed empty.
  const std::string& bytes() const { return bytes_; }

  // Puts the file back: the previous bytes with mode through atomicWrite when it existed (so a
  // reader never sees half of it), removed when it did not. A file that is already gone counts as
  // removed.
  [[nodiscard]] Status restore(mode_t mode) const;

  // restore() made ready ahead: the previous bytes written and flushed beside the file, under its
  // name + suffix (nothing for a file that did not exist), so that what can fail for want of space
  // fails before the caller changes anything.
  class Staged;
  [[nodiscard]] Result<Staged> stage(mode_t mode, std::string_view suffix) const;

 private:
  SharedDir dir_;     // with name_, where the file is; without, path_ is
  std::string name_;
  std::string path_;
  bool existed_ = false;
  std::string bytes_;
};

// A staged restore. commit() puts the previous bytes in place with a rename (or removes the file that
// did not exist), neither of which needs new space; destroyed uncommitted, the staged file goes.
class FileBackup::Staged {
 public:
  Staged(Staged&& other) noexcept = default;
  Staged& operator=(Staged&&) = delete;
  ~Staged();

  [[nodiscard]] Status commit();

 private:
  friend class FileBackup;
  Staged(SharedDir dir, std::string suffix, std::string name, std::string path)
      : dir_(std::move(dir)), suffix_(std::move(suffix)), name_(std::move(name)), path_(std::move(path)) {}

  SharedDir dir_;       // empty once committed or moved from
  std::string suffix_;  // the staged file is name_ + suffix_; empty when the restore is a removal
  std::string name_;
  std::string path_;
};

// Restores every backup, last first, so that a path backed up twice in one job ends with what it
// held before the first. A failure does not stop the rest, which are independent files; the first
// failure is returned.
[[nodiscard]] Status restoreAll(std::span<const FileBackup> backups, mode_t mode);

}  // namespace vantorel
