// Edge proxy activation: the gateway-or-edge choice, the edge proxy's two fixed files and the
// commands that start, validate and reload a Caddy.
#include "jobs/edge_proxy.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "common/fs.h"
#include "common/state_layout.h"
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

// Runs a command; on failure the error is prefix + the command's shortened output.
Status runStep(const Context& ctx, const docker::Command& command, std::string_view prefix) {
  CommandResult r = docker::run(ctx, command);
  if (r.error) return fail(std::string(prefix) + conciseOutput(r.output, *r.error));
  return {};
}

}  // namespace

std::string edgeDirectory(const Paths& paths) { return StateLayout(paths.stateDir).path(StateLayout::edgeDir()); }

Status activateEdgeGateway(const Context& ctx, const Paths& paths) {
  struct stat st {};
  const docker::Project gateway{"", paths.gatewayCompose};
  if (stat(paths.gatewayCompose.c_str(), &st) == 0) {
    CommandResult running = docker::run(ctx, docker::gatewayCaddyRunning(gateway));
    // A stopped gateway, or one Compose cannot query, is no gateway: the edge proxy serves instead.
    // Only an id counts as an answer; Compose's warnings on the same pipe do not.
    if (!running.error && !docker::listedIDs(running.output).empty()) {
      if (auto s = runStep(ctx, docker::caddyValidate(gateway), "control gateway configuration is invalid: "); !s) {
        return s;
      }
      return runStep(ctx, docker::caddyReload(gateway), "control gateway reload failed: ");
    }
  }
  return activateStandaloneEdge(ctx, paths);
}

Status activateStandaloneEdge(const Context& ctx, const Paths& paths) {
  // Every directory is reached from the state directory without following a link, and the files are
  // written below the directories so opened.
  const StateLayout layout(paths.stateDir);
  auto data = layout.openDir(StateLayout::edgeData(), true, StateLayout::kEdgeDirMode);
  if (!data) return fail(data.error());
  auto edgeDir = layout.openDir(StateLayout::edgeDir());
  if (!edgeDir) return fail(edgeDir.error());
  auto write = [&layout](const OpenDir& dir, const std::string& rel, std::string_view bytes, mode_t mode) {
    return atomicWriteAt(dir.fd.get(), StateLayout::nameOf(rel), layout.path(rel), bytes, mode);
  };
  if (auto s = write(*edgeDir, StateLayout::edgeCaddyfile(), kCaddyfile, StateLayout::kEdgeFileMode); !s) return s;
  if (auto s = write(*edgeDir, StateLayout::edgeCompose(), kComposeFile, StateLayout::kEdgeFileMode); !s) return s;
  // Compose reads the agent's private copy, with the edge directory as the project's: its mounts
  // (./Caddyfile, ./sites, ./data) resolve there as before.
  auto deployedDir = layout.openDir(StateLayout::dirOf(StateLayout::deployedEdge()), true, StateLayout::kDeployedDirMode);
  if (!deployedDir) return fail(deployedDir.error());
  if (auto s = write(*deployedDir, StateLayout::deployedEdge(), kComposeFile, StateLayout::kDeployedMode); !s) return s;
  const docker::Project edge{edgeDir->path, layout.path(StateLayout::deployedEdge())};

  // Started on every activation: "up" is a no-op for a running proxy and revives a removed one.
  if (auto s = runStep(ctx, docker::edgeUp(edge), "edge proxy failed to start; ports 80/443 may already be occupied: ");
      !s) {
    return s;
  }
  if (auto s = runStep(ctx, docker::caddyValidate(edge), "edge proxy configuration is invalid: "); !s) return s;
  return runStep(ctx, docker::caddyReload(edge), "edge proxy reload failed: ");
}

}  // namespace vantorel
