// The Compose rollback of a failed install and the failure result map.
#include "jobs/rollback.h"

#include <nlohmann/json.hpp>

#include "common/state_layout.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"

namespace vantorel {

// Undoes a Compose install: takes the new containers down, puts the earlier Compose file back,
// starts it and turns the outcome into a result map. openApplication supplies directories and
// paths, previousFromBytes builds the backups from recorded bytes, and rollbackCompose uses them
// in a fixed order: stage, down, commit, up. stageRollback may run ahead of time; otherwise
// rollbackCompose stages before it stops anything. Without an earlier file the work ends after
// down.
Result<ApplicationFiles> openApplication(const std::string& stateDir, const std::string& name) {
  const StateLayout layout(stateDir);
  auto appDir = layout.openDir(StateLayout::appDir(name), true, StateLayout::kAppsDirMode);
  if (!appDir) return fail(appDir.error());
  auto deployedDir = layout.openDir(StateLayout::deployedAppsDir(), true, StateLayout::kDeployedDirMode);
  if (!deployedDir) return fail(deployedDir.error());
  docker::Project project{appDir->path, layout.path(StateLayout::deployedApp(name))};
  return ApplicationFiles{shareDir(std::move(appDir->fd)), shareDir(std::move(deployedDir->fd)), std::move(project),
                          layout.path(StateLayout::appCompose(name))};
}

PreviousCompose previousFromBytes(const ApplicationFiles& files, const std::string& name,
                                  std::optional<std::string> bytes) {
  // Both backups carry the same bytes, so this one takes a copy and only the second may move them.
  FileBackup deployed(files.deployed, StateLayout::nameOf(StateLayout::deployedApp(name)), files.project.file, bytes);
  FileBackup published(files.app, StateLayout::nameOf(StateLayout::appCompose(name)), files.composePath,
                       std::move(bytes));
  return PreviousCompose{files.project, std::move(deployed), std::move(published)};
}

namespace {

// Asks the Engine after the step has failed: if it does not answer, the outcome is marked
// unfinished, which lets settleJobRecords try again later instead of dropping the record.
RollbackOutcome failedStep(const Context& ctx, std::string message) {
  const bool unfinished = !engineAnswers(ctx);
  if (unfinished) message += kUnfinishedNote;
  return {false, std::move(message), unfinished};
}

}  // namespace

// Succeeds with staged left unset when there was no earlier file; rollbackCompose reads that as a
// first install.
Status stageRollback(PreviousCompose& previous) {
  if (!previous.deployed.existed()) return {};
  auto ready = previous.deployed.stage(StateLayout::kDeployedMode, StateLayout::kRollbackSuffix);
  if (!ready) return fail(std::move(ready).error());
  previous.staged = std::make_shared<FileBackup::Staged>(std::move(*ready));
  return {};
}

RollbackOutcome rollbackCompose(const PreviousCompose& previous) {
  const Context ctx = Context::background();
  std::shared_ptr<FileBackup::Staged> staged = previous.staged;
  if (previous.deployed.existed() && !staged) {
    // previous is const, so staging goes through a copy, and only the shared staged file is taken
    // from it.
    PreviousCompose ready = previous;
    if (auto s = stageRollback(ready); !s) {
      return {false, "the rollback could not be prepared, nothing was stopped: could not write the previous Compose file: " +
                         s.error().message()};
    }
    staged = ready.staged;
  }
  // The private copy still holds the new file, so "down" removes exactly what this job started.
  CommandResult down = docker::run(ctx, docker::composeDown(previous.project));
  std::optional<std::string> downFailed;
  // A file that Compose cannot load (the reason an install failed its validation) was never started,
  // and "down" fails on it with nothing to remove.
  if (down.error && !docker::run(ctx, docker::composeConfig(previous.project)).error) {
    downFailed = conciseOutput(down.output, *down.error);
  }
  if (!staged) {
    if (downFailed) return failedStep(ctx, "new containers could not all be stopped and removed, some may be left: " + *downFailed);
    return {true, "new containers were stopped and removed"};
  }

  // Must come after down, which still needs the new file at this path, and before up, which has to
  // load the earlier one.
  if (auto s = staged->commit(); !s) {
    return {false, "could not restore the previous Compose file: " + s.error().message()};
  }
  // The published copy is for people and their tools; Compose never reads it, so the previous
  // version starts whether or not it could be put back too.
  (void)previous.published.restore(StateLayout::kComposeMode);
  CommandResult up = docker::run(ctx, docker::composeUp(previous.project, docker::kRollbackUpLimit));
  if (up.error) return failedStep(ctx, "previous version could not be restarted: " + conciseOutput(up.output, *up.error));
  // The earlier version runs again here, yet rolledBack stays false because containers of the new
  // one may remain.
  if (downFailed) {
    return {false, "previous Compose version restored, but the new version's containers could not all be stopped "
                   "and removed, some may be left: " + *downFailed};
  }
  return {true, "previous Compose version restored"};
}

ResultMap rollbackResult(const std::string& composePath, const RollbackOutcome& outcome) {
  ResultMap result = json::Dynamic::object();
  // finishRollback looks up "rolledBack" and "rollbackMessage" by these exact keys, so a rename
  // has to be made there as well.
  result["composePath"] = composePath;
  result["rolledBack"] = outcome.rolledBack;
  result["rollbackMessage"] = outcome.message;
  return result;
}

HandlerResult failWithRollback(const PreviousCompose& previous, Error err, JobRecorder& record) {
  const RollbackOutcome outcome = rollbackCompose(previous);
  // The mark goes into the job's record, since the returned result map has no field for an
  // unfinished rollback.
  if (outcome.unfinished) record.markRollbackUnfinished();
  return HandlerResult{rollbackResult(previous.published.path(), outcome), std::move(err)};
}

}  // namespace vantorel
