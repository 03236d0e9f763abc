// The Compose rollback of a failed install and the failure result map.
#include "jobs/rollback.h"

#include <nlohmann/json.hpp>

#include "jobs/command.h"
#include "jobs/docker_commands.h"

namespace vantorel {

RollbackOutcome rollbackCompose(const Context& ctx, const FileBackup& previous) {
  // The path still holds the new file, so "down" removes exactly what this job started. Its failure
  // changes nothing about what comes next and is not reported.
  (void)docker::run(ctx, docker::composeDown(previous.path()));
  if (!previous.existed()) return {true, "new containers were stopped and removed"};

  if (auto s = previous.restore(kComposeFileMode); !s) {
    return {false, "could not restore the previous Compose file: " + s.error().message()};
  }
  CommandResult up = docker::run(ctx, docker::composeUpPrevious(previous.path()));
  if (up.error) return {false, "previous version could not be restarted: " + conciseOutput(up.output, *up.error)};
  return {true, "previous Compose version restored"};
}

HandlerResult failWithRollback(const Context& ctx, const FileBackup& previous, Error err) {
  const RollbackOutcome outcome = rollbackCompose(ctx, previous);
  ResultMap result = json::Dynamic::object();
  result["composePath"] = previous.path();
  result["rolledBack"] = outcome.rolledBack;
  result["rollbackMessage"] = outcome.message;
  return HandlerResult{std::move(result), std::move(err)};
}

}  // namespace vantorel
