// Every docker command line the agent runs, each with its own time limit, in one table.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "jobs/command.h"

namespace vantorel::docker {

struct Command {
  std::vector<std::string> args;  // after "docker"
  std::chrono::milliseconds limit;
};

// The container's state and its health status joined by "|"; the health part is empty without a
// health check.
inline constexpr const char* kStateFormat = "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}";

Command composeVersion();                                 // compose version
Command composeConfig(const std::string& app);            // compose -f APP config -q
Command composePull(const std::string& app);              // compose -f APP pull
Command composeUp(const std::string& app);                // compose -f APP up -d --remove-orphans (install)
Command composeContainerIDs(const std::string& app);      // compose -f APP ps --all -q
Command inspectState(const std::string& containerID);     // inspect -f FORMAT CID
Command logsTail(const std::string& containerID);         // logs --tail 80 CID
Command composeStatus(const std::string& app);            // compose -f APP ps
Command composeDown(const std::string& app);              // compose -f APP down --remove-orphans
Command composeUpPrevious(const std::string& app);        // compose -f APP up -d --remove-orphans (rollback)
Command gatewayCaddyRunning(const std::string& gateway);  // compose -f GW ps --status running -q caddy
Command caddyValidate(const std::string& composeFile);    // compose -f F exec -T caddy caddy validate ...
Command caddyReload(const std::string& composeFile);      // compose -f F exec -T caddy caddy reload ...
Command edgeUp(const std::string& edge);                  // compose -f EDGE up -d --remove-orphans

// The container ids in the output of an id-listing command (`ps -q`): its non-blank lines that are
// a single word. Compose prints its warnings (an obsolete `version:` key, an unset variable) into
// the same pipe, and no such sentence is an id.
std::vector<std::string> listedIDs(std::string_view output);

// Runs the command through runCommand with its limit.
[[nodiscard]] CommandResult run(const Context& ctx, const Command& command);

}  // namespace vantorel::docker

namespace vantorel {

// "Docker is not installed on this VPS" without docker in PATH; "Docker Compose v2 is not
// available" when `docker compose version` fails.
[[nodiscard]] Status requireDocker(const Context& ctx);

}  // namespace vantorel
