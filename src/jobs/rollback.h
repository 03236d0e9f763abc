// Putting an application's previous Compose version back after a failed install step, and the
// failure result that reports how that went.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "jobs/docker_commands.h"
#include "jobs/exchange.h"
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
};

struct RollbackOutcome {
  bool rolledBack = false;
  std::string message;
  bool operator==(const RollbackOutcome&) const = default;
};

// Takes the new containers down and, when there was a previous file, writes it back and starts it.
// After a first install only the containers go: the new file stays where it is.
[[nodiscard]] RollbackOutcome rollbackCompose(const Context& ctx, const PreviousCompose& previous);

// Rolls back and returns {composePath, rolledBack, rollbackMessage} with err untouched; composePath
// is the published file's path, the one operators read.
[[nodiscard]] HandlerResult failWithRollback(const Context& ctx, const PreviousCompose& previous, Error err);

}  // namespace vantorel
