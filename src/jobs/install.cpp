// The install_app job: input and host checks, the Compose file, validate, pull, start, the
// readiness wait, the routes and the final status; the reserved-port check.
#include "jobs/install.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/service_notify.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"
#include "jobs/payload.h"
#include "jobs/rollback.h"
#include "jobs/site_routes.h"

namespace vantorel {

namespace {

HandlerResult failed(Error err) { return HandlerResult{std::nullopt, std::move(err)}; }

// Runs one Compose step; on failure the error is prefix + the command's shortened output.
std::optional<Error> composeStep(const Context& ctx, const docker::Command& command, std::string_view prefix) {
  CommandResult r = docker::run(ctx, command);
  if (!r.error) return std::nullopt;
  return Error(std::string(prefix) + conciseOutput(r.output, *r.error));
}

bool portFree(int64_t port) {
  const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
         bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && listen(fd.get(), SOMAXCONN) == 0;
}

// What the application's Compose file was before this job, and the project Compose runs it as. The
// private copy is the truth; the published file in the application's directory, which a container
// may have rewritten, is read only for an application deployed before the agent kept a private
// copy. Either file that is a link or special file fails the job before anything is written.
Result<PreviousCompose> previousCompose(const StateLayout& layout, const std::string& id, const SharedDir& appDir,
                                        const SharedDir& deployedDir, const docker::Project& project) {
  const std::string published = layout.path(StateLayout::appCompose(id));
  const std::string publishedName = StateLayout::nameOf(StateLayout::appCompose(id));
  auto copy = FileBackup::capture(deployedDir, StateLayout::nameOf(StateLayout::deployedApp(id)), project.file);
  if (!copy) return fail(copy.error());
  if (copy->existed()) {
    // The published file held the same bytes as the copy; it is put back from the copy.
    FileBackup publishedBackup(appDir, publishedName, published, copy->bytes());
    return PreviousCompose{project, std::move(*copy), std::move(publishedBackup)};
  }
  auto legacy = FileBackup::capture(appDir, publishedName, published);
  if (!legacy) return fail(legacy.error());
  FileBackup deployedBackup(deployedDir, StateLayout::nameOf(StateLayout::deployedApp(id)), project.file,
                            legacy->existed() ? std::optional<std::string>(legacy->bytes()) : std::nullopt);
  return PreviousCompose{project, std::move(deployedBackup), std::move(*legacy)};
}

}  // namespace

Status checkReservedPorts(const std::vector<int64_t>& ports) {
  for (int64_t port : ports) {
    if (port < 1 || port > 65535) return fail("invalid reserved port " + std::to_string(port));
    if (!portFree(port)) return fail("port " + std::to_string(port) + " is already in use");
  }
  return {};
}

std::string applicationDir(const Paths& paths, std::string_view id) {
  return StateLayout(paths.stateDir).path(StateLayout::appDir(safePath(id)));
}

HandlerResult installApplication(const Context& ctx, const JobRequest& request, JobRecorder& recorder) {
  return installApplication(ctx, request, systemPaths(), {}, &recorder);
}

namespace {

// The request's own checks: a member past its cap (no real job), missing data, an id that names no
// directory. Nothing has been done when one fails.
std::optional<Error> invalidRequest(const JobRequest& request) {
  if (const Error* e = request.limitError({"appInstanceId", "composeYaml", "publicUrl", "reservedPorts", "probes", "routes"})) {
    return *e;
  }
  if (request.appInstanceId.empty() || request.composeYaml.empty()) return Error("install job is missing application data");
  // An id that safePath empties would put its file straight into the apps directory, shared by
  // every such id, so one application's deployment would overwrite another's.
  if (safePath(request.appInstanceId).empty()) return Error("invalid application id " + quote(request.appInstanceId));
  return std::nullopt;
}

// The new Compose file in both places: the published copy first, then the one Compose reads; a
// failed second write puts the first back.
Status writeCompose(const ApplicationFiles& files, const std::string& name, const std::string& composeYaml,
                    const PreviousCompose& previous) {
  if (auto s = atomicWriteAt(files.app->get(), StateLayout::nameOf(StateLayout::appCompose(name)), files.composePath,
                             composeYaml, StateLayout::kComposeMode);
      !s) {
    return s;
  }
  if (auto s = atomicWriteAt(files.deployed->get(), StateLayout::nameOf(StateLayout::deployedApp(name)), files.project.file,
                             composeYaml, StateLayout::kDeployedMode);
      !s) {
    (void)previous.published.restore(StateLayout::kComposeMode);
    return s;
  }
  return {};
}

// With the new file in place: validate, pull, start, wait until ready, publish the routes, report
// the status. Every failure puts the previous state back.
HandlerResult startNewVersion(const Context& ctx, const JobRequest& request, const ApplicationFiles& files,
                              const PreviousCompose& previous, const Paths& paths, const WaitTiming& timing,
                              JobRecorder& record) {
  const docker::Project& project = files.project;
  // Each step is what "systemctl status" shows while the install runs.
  const auto step = [&request](std::string_view name) {
    serviceNotifier().status("install_app " + request.appInstanceId + ": " + std::string(name));
  };
  const auto rollBack = [&](Error e) {
    step("rollback");
    return failWithRollback(previous, std::move(e), record);
  };
  step("validate");
  if (auto e = composeStep(ctx, docker::composeConfig(project), "Compose validation failed: ")) return rollBack(std::move(*e));
  step("pull");
  if (auto e = composeStep(ctx, docker::composePull(project), "image pull failed: ")) return rollBack(std::move(*e));
  step("up");
  if (auto e = composeStep(ctx, docker::composeUp(project, docker::kInstallUpLimit), "application start failed: ")) {
    return rollBack(std::move(*e));
  }

  int64_t expected = request.serviceCount;
  if (expected <= 0) expected = 1;
  step("health wait");
  if (auto s = waitForCompose(ctx, project, expected, request.probes, timing); !s) {
    return rollBack(Error::wrap("health verification failed: ", s.error()));
  }

  if (!request.routes.empty()) {
    step("routes");
    if (auto s = upsertRoutes(ctx, request.routes, paths, &record); !s) {
      return rollBack(Error::wrap("app started but HTTPS route failed: ", s.error()));
    }
  }

  // The status is informational: whatever "ps" printed is reported, also when it failed.
  CommandResult status = docker::run(ctx, docker::composeStatus(project));

  ResultMap result = json::Dynamic::object();
  result["composePath"] = files.composePath;
  result["publicUrl"] = request.publicUrl;
  result["status"] = std::move(status.output);
  result["rolledBack"] = false;
  return HandlerResult{std::move(result), std::nullopt};
}

}  // namespace

HandlerResult installApplication(const Context& ctx, const JobRequest& request, const Paths& paths,
                                 const WaitTiming& timing, JobRecorder* recorder) {
  if (auto e = invalidRequest(request)) return failed(std::move(*e));
  if (auto s = requireDocker(ctx); !s) return failed(s.error());
  if (auto s = checkReservedPorts(request.reservedPorts); !s) return failed(s.error());

  // Every directory is reached from the state directory without following a link: a service that
  // mounts apps/ (or more) could have planted one at any of them.
  const std::string name = safePath(request.appInstanceId);
  auto files = openApplication(paths.stateDir, name);
  if (!files) return failed(files.error());
  auto previous = previousCompose(StateLayout(paths.stateDir), name, files->app, files->deployed, files->project);
  if (!previous) return failed(previous.error());

  // The rollback's file is on disk before the first change: a full disk fails the job here, not in
  // the middle of its rollback with the running version already stopped.
  if (auto s = stageRollback(*previous); !s) return failed(Error::wrap("the rollback could not be prepared: ", s.error()));
  // Written down before the first change: a stop or crash from here on is put right from the record.
  JobRecorder memoryOnly(nullptr, "", "install_app");
  JobRecorder& record = recorder != nullptr ? *recorder : memoryOnly;
  const auto& before = previous->deployed;
  if (auto s = record.recordCompose(request.appInstanceId, before.existed() ? std::optional(before.bytes()) : std::nullopt); !s) {
    return failed(s.error());
  }
  if (auto s = writeCompose(*files, name, request.composeYaml, *previous); !s) return failed(s.error());
  return startNewVersion(ctx, request, *files, *previous, paths, timing, record);
}

}  // namespace vantorel
