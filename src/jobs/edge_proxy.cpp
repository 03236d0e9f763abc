// Edge proxy activation: the gateway-or-edge choice, the edge proxy's two fixed files and the
// commands that start, validate and reload a Caddy.
#include "jobs/edge_proxy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "common/fs.h"
#include "common/text.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"

namespace vantorel {

namespace {

// Caddy's admin endpoint stays on loopback; every published domain comes in through the import.
constexpr std::string_view kCaddyfile =
    "{\n"
    "  admin localhost:2019\n"
    "}\n"
    "\n"
    "import /etc/caddy/sites/*.caddy\n";

// Host networking lets Caddy bind ports 80 and 443 itself; its certificates persist in ./data.
constexpr std::string_view kComposeFile =
    "name: vantorel-edge\n"
    "services:\n"
    "  caddy:\n"
    "    image: caddy:2.9-alpine\n"
    "    restart: unless-stopped\n"
    "    network_mode: host\n"
    "    volumes:\n"
    "      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
    "      - ./sites:/etc/caddy/sites:ro\n"
    "      - ./data:/data\n";

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0644;

// Runs a command; on failure the error is prefix + the command's shortened output.
Status runStep(const Context& ctx, const docker::Command& command, std::string_view prefix) {
  CommandResult r = docker::run(ctx, command);
  if (r.error) return fail(std::string(prefix) + conciseOutput(r.output, *r.error));
  return {};
}

}  // namespace

std::string edgeDirectory(const Paths& paths) { return paths.stateDir + "/edge"; }

Status activateEdgeGateway(const Context& ctx, const std::string& edgeDir, const std::string& gatewayCompose) {
  struct stat st {};
  if (stat(gatewayCompose.c_str(), &st) == 0) {
    CommandResult running = docker::run(ctx, docker::gatewayCaddyRunning(gatewayCompose));
    // A stopped gateway, or one Compose cannot query, is no gateway: the edge proxy serves instead.
    // Only an id counts as an answer; Compose's warnings on the same pipe do not.
    if (!running.error && !docker::listedIDs(running.output).empty()) {
      if (auto s = runStep(ctx, docker::caddyValidate(gatewayCompose), "control gateway configuration is invalid: "); !s) {
        return s;
      }
      return runStep(ctx, docker::caddyReload(gatewayCompose), "control gateway reload failed: ");
    }
  }
  return activateStandaloneEdge(ctx, edgeDir);
}

Status activateStandaloneEdge(const Context& ctx, const std::string& edgeDir) {
  if (auto s = makeDirs(edgeDir + "/data", kDirMode); !s) return s;
  if (auto s = atomicWrite(edgeDir + "/Caddyfile", kCaddyfile, kFileMode); !s) return s;
  const std::string compose = edgeDir + "/compose.yaml";
  if (auto s = atomicWrite(compose, kComposeFile, kFileMode); !s) return s;

  // Started on every activation: "up" is a no-op for a running proxy and revives a removed one.
  if (auto s = runStep(ctx, docker::edgeUp(compose), "edge proxy failed to start; ports 80/443 may already be occupied: ");
      !s) {
    return s;
  }
  if (auto s = runStep(ctx, docker::caddyValidate(compose), "edge proxy configuration is invalid: "); !s) return s;
  return runStep(ctx, docker::caddyReload(compose), "edge proxy reload failed: ");
}

}  // namespace vantorel
