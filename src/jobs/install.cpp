// The install_app job: input and host checks, the Compose file, validate, pull, start, the
// readiness wait, the routes and the final status; the reserved-port check.
#include "jobs/install.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"
#include "jobs/payload.h"
#include "jobs/rollback.h"
#include "jobs/site_routes.h"

namespace vantorel {

namespace {

constexpr mode_t kAppDirMode = 0750;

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

}  // namespace

Status checkReservedPorts(const std::vector<int64_t>& ports) {
  for (int64_t port : ports) {
    if (port < 1 || port > 65535) return fail("invalid reserved port " + std::to_string(port));
    if (!portFree(port)) return fail("port " + std::to_string(port) + " is already in use");
  }
  return {};
}

std::string applicationDir(const Paths& paths, std::string_view id) {
  return paths.stateDir + "/apps/" + safePath(id);
}

HandlerResult installApplication(const Context& ctx, const Payload& payload) {
  return installApplication(ctx, payload, systemPaths());
}

HandlerResult installApplication(const Context& ctx, const Payload& payload, const Paths& paths,
                                 const WaitTiming& timing) {
  const std::string id = stringValue(payload, "appInstanceId");
  const std::string composeYaml = stringValue(payload, "composeYaml");
  if (id.empty() || composeYaml.empty()) return failed(Error("install job is missing application data"));
  // An id that safePath empties would put its file straight into the apps directory, shared by
  // every such id, so one application's deployment would overwrite another's.
  if (safePath(id).empty()) return failed(Error("invalid application id " + quote(id)));

  if (auto s = requireDocker(ctx); !s) return failed(s.error());
  if (auto s = checkReservedPorts(intSlice(lookup(payload, "reservedPorts"))); !s) return failed(s.error());

  const std::string dir = applicationDir(paths, id);
  if (auto s = makeDirs(dir, kAppDirMode); !s) return failed(s.error());
  const std::string composePath = dir + "/compose.yaml";

  // The directory is the Compose project's, which a service may mount: a link planted at the file's
  // name is refused rather than kept and later written back. Any other file that was there but
  // could not be read fails the job too: the restore could not be trusted with it.
  auto captured = FileBackup::capture(composePath);
  if (!captured) return failed(captured.error());
  const FileBackup& previous = *captured;
  if (auto s = atomicWrite(composePath, composeYaml, kComposeFileMode); !s) return failed(s.error());

  // From here on the new file is in place: every failure puts the previous state back.
  if (auto e = composeStep(ctx, docker::composeConfig(composePath), "Compose validation failed: ")) {
    return failWithRollback(ctx, previous, std::move(*e));
  }
  if (auto e = composeStep(ctx, docker::composePull(composePath), "image pull failed: ")) {
    return failWithRollback(ctx, previous, std::move(*e));
  }
  if (auto e = composeStep(ctx, docker::composeUp(composePath), "application start failed: ")) {
    return failWithRollback(ctx, previous, std::move(*e));
  }

  int64_t expected = intValue(payload, "serviceCount");
  if (expected <= 0) expected = 1;
  const std::vector<Probe> probes = decodeProbes(lookup(payload, "probes"));
  if (auto s = waitForCompose(ctx, composePath, expected, probes, timing); !s) {
    return failWithRollback(ctx, previous, Error::wrap("health verification failed: ", s.error()));
  }

  const std::vector<Route> routes = decodeRoutes(lookup(payload, "routes"));
  if (!routes.empty()) {
    if (auto s = upsertRoutes(ctx, routes, paths); !s) {
      return failWithRollback(ctx, previous, Error::wrap("app started but HTTPS route failed: ", s.error()));
    }
  }

  // The status is informational: whatever "ps" printed is reported, also when it failed.
  CommandResult status = docker::run(ctx, docker::composeStatus(composePath));

  ResultMap result = json::Dynamic::object();
  result["composePath"] = composePath;
  result["publicUrl"] = stringValue(payload, "publicUrl");
  result["status"] = std::move(status.output);
  result["rolledBack"] = false;
  return HandlerResult{std::move(result), std::nullopt};
}

}  // namespace vantorel
