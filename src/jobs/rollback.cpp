// The Compose rollback of a failed install and the failure result map.
#include "jobs/rollback.h"

#include <nlohmann/json.hpp>

#include "common/state_layout.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"

namespace vantorel {

RollbackOutcome rollbackCompose(const Context& ctx, const PreviousCompose& previous) {
  // The private copy still holds the new file, so "down" removes exactly what this job started. Its
  // failure changes nothing about what comes next and is not reported.
  (void)docker::run(ctx, docker::composeDown(previous.project));
  if (!previous.deployed.existed()) return {true, "new containers were stopped and removed"};

  if (auto s = previous.deployed.restore(StateLayout::kDeployedMode); !s) {
    return {false, "could not restore the previous Compose file: " + s.error().message()};
  }
  // The published copy is for people and their tools; Compose never reads it, so the previous
  // version starts whether or not it could be put back too.
  (void)previous.published.restore(StateLayout::kComposeMode);
  CommandResult up = docker::run(ctx, docker::composeUpPrevious(previous.project));
  if (up.error) return {false, "previous version could not be restarted: " + conciseOutput(up.output, *up.error)};
  return {true, "previous Compose version restored"};
}

HandlerResult failWithRollback(const Context& ctx, const PreviousCompose& previous, Error err) {
  const RollbackOutcome outcome = rollbackCompose(ctx, previous);
  ResultMap result = json::Dynamic::object();
  result["composePath"] = previous.published.path();
  result["rolledBack"] = outcome.rolledBack;
  result["rollbackMessage"] = outcome.message;
  return HandlerResult{std::move(result), std::move(err)};
}

}  // namespace vantorel
