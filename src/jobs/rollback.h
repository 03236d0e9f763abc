// Putting an application's previous Compose version back after a failed install step, and the
// failure result that reports how that went.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "jobs/exchange.h"

namespace vantorel {

// Application Compose files may hold secrets: readable by the agent only.
inline constexpr mode_t kComposeFileMode = 0600;

// A file's state before the agent replaced it, kept in memory for the restore.
struct snapshot {
  std::string path;
  std::string body;     // the previous bytes; empty when there were none
  bool exists = false;  // whether the previous read succeeded
};

struct RollbackOutcome {
  bool rolledBack = false;
  std::string message;
  bool operator==(const RollbackOutcome&) const = default;
};

// Takes the new containers down and, when there was a previous file, writes it back and starts it.
RollbackOutcome rollbackCompose(const Context& ctx, const snapshot& snap);

// Rolls back and returns {composePath, rolledBack, rollbackMessage} with err untouched.
HandlerResult failWithRollback(const Context& ctx, const snapshot& snap, Error err);

}  // namespace vantorel
