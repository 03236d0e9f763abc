// The record of a job in progress: what a job that changes the host writes down before its first
// change, so that a stop, a crash or a power cut in the middle of it can be put right by the next
// start (the previous version back, the outcome reported) instead of leaving a half-deployed
// application and a job the control server waits for forever.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "jobs/file_backup.h"

namespace vantorel {

// A site file as it was before the job wrote it: its name in the sites directory and its bytes, or
// nothing when there was no such file.
struct SiteRecord {
  std::string name;
  std::optional<std::string> previous;
  bool operator==(const SiteRecord&) const = default;
};

struct JobRecord {
  std::string jobId;
  std::string jobType;
  // Set once an install has recorded its Compose file: the application, and the Compose file it ran
  // before the job (nothing for a first install).
  std::optional<std::string> appInstanceId;
  std::optional<std::string> previousCompose;
  // The site files the job is about to write, in the order it writes them.
  std::vector<SiteRecord> sites;
  // Once the job has ended (or been rolled back after an interruption): the result envelope to post.
  // Until then the job counts as interrupted wherever it stands.
  std::optional<std::string> result;
  // The job's rollback failed while the Docker Engine could not be reached: once it answers again,
  // the rollback is done again from this record (the result stays as it was posted).
  bool rollbackUnfinished = false;
  // The control server has answered the result, which is never posted again; only a record that
  // keeps an unfinished rollback outlives that answer.
  bool resultAnswered = false;
  bool operator==(const JobRecord&) const = default;
};

// The file's text: one JSON object. File bytes (Compose files, site files) are kept in base64, since
// they need not be valid UTF-8 and a JSON string must be.
std::string encodeJobRecord(const JobRecord& record);
// The record a file holds; an error names what is wrong ("job record: ...").
[[nodiscard]] Result<JobRecord> decodeJobRecord(std::string_view text);

// The directory of job records below the state directory (private: 0700, files 0600). Every write
// and removal is on disk before it returns: a record that vanishes with a power cut would leave the
// job it stands for unrepaired.
class JobJournal {
 public:
  explicit JobJournal(std::string stateDir) : stateDir_(std::move(stateDir)) {}

  // A name no record of this journal has had yet (the time of day in nanoseconds), so that records
  // sort in the order they were made.
  static std::string newName();

  [[nodiscard]] Status write(const std::string& name, const JobRecord& record) const;
  [[nodiscard]] Result<JobRecord> read(const std::string& name) const;
  // Removing a record that is already gone succeeds.
  [[nodiscard]] Status remove(const std::string& name) const;
  // Renames a record that cannot be read to name + ".unreadable", where it stays for the operator
  // and is never read again.
  [[nodiscard]] Status setAside(const std::string& name) const;
  // The names of the records, oldest first; none when the directory does not exist.
  [[nodiscard]] Result<std::vector<std::string>> list() const;
  // The path of a record, for messages.
  std::string path(const std::string& name) const;

 private:
  std::string stateDir_;
};

// One job's record as the job runs. Nothing is written until a handler records what its rollback
// needs; each later call writes the whole record again. Without a journal the record is kept in
// memory only (handlers run outside the agent's loop, in tests and tools).
class JobRecorder {
 public:
  JobRecorder(const JobJournal* journal, std::string jobId, std::string jobType);

  // Before an install writes its Compose file: the application and its previous Compose file.
  [[nodiscard]] Status recordCompose(const std::string& appInstanceId, std::optional<std::string> previous);
  // Before the first site file is written: the files as they are (added to any recorded before).
  [[nodiscard]] Status recordSites(std::span<const FileBackup> sites);
  // Once the job has ended, when something was recorded: the envelope to post, so that a later start
  // reports the job instead of undoing it.
  [[nodiscard]] Status recordResult(std::string envelope);
  // When the job's rollback could not reach the Docker Engine; written with the result.
  void markRollbackUnfinished() { record_.rollbackUnfinished = true; }
  // Once the control server has answered the result: the record goes, unless it keeps a rollback to
  // finish, in which case it is marked answered. A mark that cannot be written removes it all the
  // same (a result is never posted twice) and returns the write's error.
  [[nodiscard]] Status answered();
  // Removes the record.
  [[nodiscard]] Status remove();

  // Whether the job recorded anything, and so may have changed the host.
  bool started() const { return started_; }
  const JobRecord& record() const { return record_; }
  const std::string& name() const { return name_; }

 private:
  [[nodiscard]] Status save();

  const JobJournal* journal_;
  std::string name_;
  JobRecord record_;
  bool started_ = false;
};

}  // namespace vantorel
