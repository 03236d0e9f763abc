// Putting an application's previous Compose version back after a failed install step, and the
// failure result that reports how that went.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "jobs/exchange.h"
#include "jobs/file_backup.h"

namespace vantorel {

// Application Compose files may hold secrets: readable by the agent only.
inline constexpr mode_t kComposeFileMode = 0600;

struct RollbackOutcome {
  bool rolledBack = false;
  std::string message;
  bool operator==(const RollbackOutcome&) const = default;
};

// Takes the new containers down and, when there was a previous file, writes it back and starts it.
// After a first install only the containers go: the new file stays where it is.
[[nodiscard]] RollbackOutcome rollbackCompose(const Context& ctx, const FileBackup& previous);

// Rolls back and returns {composePath, rolledBack, rollbackMessage} with err untouched.
[[nodiscard]] HandlerResult failWithRollback(const Context& ctx, const FileBackup& previous, Error err);

}  // namespace vantorel
