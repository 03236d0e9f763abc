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

// The container's state, its health status and how often the Engine has restarted it, joined by
// "|"; the health part is empty without a health check.
inline constexpr const char* kStateFormat =
    "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}|{{.RestartCount}}";

// A Compose project as the agent runs it: the file Compose reads and, for the agent's own projects,
// the project directory. The file is the agent's private copy, which no container can reach; the
// directory is where Compose would otherwise have found it, so the project's name, relative paths
// and env_file resolve against it exactly as with the file in place. Without a directory (the
// control gateway's project, which is not the agent's), Compose takes the file's own.
struct Project {
  std::string directory;
  std::string file;
};

// The environment file Compose reads for the agent's own projects: none. Compose would otherwise read
// DIRECTORY/.env on every call, and a service that mounts its directory can write that file: its
// COMPOSE_PROJECT_NAME would point "up" and "down" at another project (the edge proxy, another
// application), and its values would fill every ${VARIABLE} of the file (a bind source of "/").
inline constexpr const char* kNoEnvironmentFile = "/dev/null";

// The variable that marks a docker command as started by the agent of one state directory, in the
// command's environment, which docker hands on to its Compose plug-in. An agent that starts after
// its predecessor died finds that predecessor's commands by it: no process outside the agent carries
// it, whatever its command line says.
inline constexpr std::string_view kCommandMark = "VANTOREL_AGENT_STATE_DIR";
// Marks every docker command this process runs from now on as the agent's of stateDir (none for an
// empty one). Called once by the service before anything runs a command; without it commands carry
// no mark (a one-off check).
void markCommandsAs(std::string stateDir);
// "VANTOREL_AGENT_STATE_DIR=stateDir": the entry that marks a command of the agent of stateDir.
std::string commandMarkFor(std::string_view stateDir);

// A docker command's environment, made from env (the agent's own): every COMPOSE_* variable removed,
// since each would change how Compose reads the agent's files (another project name, other files,
// profiles); and the mark, when one is set.
std::vector<std::string> commandEnvironment(char** env);

Command composeVersion();                              // compose version
Command engineVersion();                               // version --format {{.Server.Version}}
Command composeConfig(const Project& app);             // compose [--project-directory DIR] -f FILE config -q
Command composePull(const Project& app);               // compose ... pull
// The same "up" starts an install's new version and a rollback's previous one; only the time each
// may take differs.
inline constexpr std::chrono::seconds kInstallUpLimit{240};
inline constexpr std::chrono::seconds kRollbackUpLimit{180};
Command composeUp(const Project& app, std::chrono::seconds limit);  // compose ... up -d --remove-orphans
Command composeContainerIDs(const Project& app);       // compose ... ps --all -q
Command inspectState(const std::string& containerID);  // inspect -f FORMAT CID
Command logsTail(const std::string& containerID);      // logs --tail 80 CID
Command composeStatus(const Project& app);             // compose ... ps
Command composeDown(const Project& app);               // compose ... down --remove-orphans
Command gatewayCaddyRunning(const Project& gateway);   // compose ... ps --status running -q caddy
Command caddyValidate(const Project& proxy);           // compose ... exec -T caddy caddy validate ...
Command caddyReload(const Project& proxy);             // compose ... exec -T caddy caddy reload ...
Command edgeUp(const Project& edge);                   // compose ... up -d --remove-orphans

// The container ids in the output of an id-listing command (`ps -q`): its non-blank lines that are
// a single word. Compose prints its warnings (an obsolete `version:` key, an unset variable) into
// the same pipe, and no such sentence is an id.
std::vector<std::string> listedIDs(std::string_view output);

// Runs the command through runCommand with its limit, in commandEnvironment.
[[nodiscard]] CommandResult run(const Context& ctx, const Command& command);

}  // namespace vantorel::docker

namespace vantorel {

// "Docker is not installed on this VPS" without docker in PATH; "Docker Compose v2 is not
// available" when `docker compose version` fails.
[[nodiscard]] Status requireDocker(const Context& ctx);

// Whether the Docker Engine answers at all (docker version reaches the server): a command that
// failed because it does not is worth running again once it does.
[[nodiscard]] bool engineAnswers(const Context& ctx);

}  // namespace vantorel
