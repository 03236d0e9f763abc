// Edge proxy activation: having the control gateway's Caddy or the agent's own edge proxy load the
// site files.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/paths.h"

namespace vantorel {

// The edge directory below the state directory: sites, data, Caddyfile, compose.yaml.
std::string edgeDirectory(const Paths& paths = systemPaths());

// Validates and reloads the control gateway's Caddy when the gateway file exists and its caddy
// service runs; otherwise sets up, starts and reloads the agent's own edge proxy. No fall-back to
// the edge proxy once a running gateway has been found.
[[nodiscard]] Status activateEdgeGateway(const Context& ctx, const Paths& paths = systemPaths());

// Writes the edge proxy's Caddyfile and compose.yaml (mode 0644) and its data directory, and the
// private copy of its Compose file that Compose reads, then starts the project (on every call),
// validates and reloads its Caddy.
[[nodiscard]] Status activateStandaloneEdge(const Context& ctx, const Paths& paths = systemPaths());

}  // namespace vantorel
