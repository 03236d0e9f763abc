// Putting an application's previous Compose version back after a failed install step, and the
// failure result that reports how that went.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "jobs/docker_commands.h"
#include "jobs/job.h"
#include "jobs/file_backup.h"

namespace vantorel {

// An application's Compose file from before the job replaced it, in both places the agent keeps it:
// the private copy that Compose reads and the one published in the application's directory for
// operators. project names the directory and the private copy, which holds the new file until a
// rollback puts the previous one back.
struct PreviousCompose {
  docker::Project project;
  FileBackup deployed;
  FileBackup published;
  // The private copy's previous bytes, already on disk beside it (stageRollback), or nothing: then
  // the rollback writes them itself before it stops anything.
  std::shared_ptr<FileBackup::Staged> staged;
};

// Writes the private copy's previous bytes beside it, before the job's first change, so that its
// rollback needs no new space: on a full disk the job fails here, with nothing changed yet. Nothing
// to do for a first install.
[[nodiscard]] Status stageRollback(PreviousCompose& previous);

// An application's two directories, reached from the state directory without following a link (a
// service that mounts apps/ could have planted one at either), made when missing; the project as
// Compose runs it; and the published file's path.
struct ApplicationFiles {
  SharedDir app;
  SharedDir deployed;
  docker::Project project;
  std::string composePath;
};
// name is the application id made safe for a path.
[[nodiscard]] Result<ApplicationFiles> openApplication(const std::string& stateDir, const std::string& name);

// The previous Compose file as a rollback puts it back, when its bytes are known: in both places,
// or, without a previous file, in neither.
PreviousCompose previousFromBytes(const ApplicationFiles& files, const std::string& name,
                                  std::optional<std::string> bytes);

struct RollbackOutcome {
  bool rolledBack = false;
  std::string message;
  // A command failed while the Docker Engine could not be reached: the rollback is to be done again
  // once it answers.
  bool unfinished = false;
  bool operator==(const RollbackOutcome&) const = default;
};

// Takes the new containers down and, when there was a previous file, writes it back and starts it.
// After a first install only the containers go: the new file stays where it is. The previous file is
// written beside its place before anything is taken down, so that a full disk leaves running what
// ran; once "down" has run, nothing needs new space. The commands run under a context of their own,
// bounded by their limits alone: a rollback that the agent's stop cut short would leave the new,
// unverified version running while the file on disk says the old. A command that failed makes the
// outcome false; when the Engine does not answer after it, the outcome is unfinished.
[[nodiscard]] RollbackOutcome rollbackCompose(const PreviousCompose& previous);

// What a rollback that waits for the Docker Engine says at the end of its message.
inline constexpr std::string_view kUnfinishedNote = "; the rollback is finished once the Docker Engine answers again";

// The failure result of an install: {composePath, rolledBack, rollbackMessage}; composePath is the
// published file's path, the one operators read.
ResultMap rollbackResult(const std::string& composePath, const RollbackOutcome& outcome);

// Rolls back and returns rollbackResult with err untouched; an unfinished rollback is marked in the
// job's record.
[[nodiscard]] HandlerResult failWithRollback(const PreviousCompose& previous, Error err, JobRecorder& record);

}  // namespace vantorel
