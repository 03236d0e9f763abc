// Every docker command line the agent runs, each with its own time limit. Reading this file top to
// bottom gives the whole contract with Docker, Compose and Caddy.
#include "jobs/docker_commands.h"

#include "common/text.h"

// Builds docker argument lists as plain values, each paired with a time limit, and runs them one
// at a time through runCommand. The builders start nothing themselves; a caller hands their
// Command to run, which adds the program name and a filtered copy of the agent's environment. That
// environment carries a process-wide mark, which has to be set before commands start because it is
// read without a lock. The checks at the end use the same path to tell whether Compose and the
// engine respond.
extern char** environ;

namespace vantorel::docker {

using std::chrono::seconds;

namespace {
// Project options must precede the subcommand, so rest goes last: with no directory and file
// a.yml, composePull yields "compose -f a.yml pull" with 480 seconds.
Command compose(const Project& project, std::vector<std::string> rest, seconds limit) {
  std::vector<std::string> args = {"compose"};
  if (!project.directory.empty()) {
    args.insert(args.end(), {"--project-directory", project.directory, "--env-file", kNoEnvironmentFile});
  }
  args.insert(args.end(), {"-f", project.file});
  args.insert(args.end(), rest.begin(), rest.end());
  return Command{std::move(args), limit};
}
}  // namespace

// clang-format off
Command composeVersion()                              { return {{"compose", "version"}, seconds(20)}; }
Command engineVersion()                               { return {{"version", "--format", "{{.Server.Version}}"}, seconds(15)}; }
Command composeConfig(const Project& app)             { return compose(app, {"config", "-q"}, seconds(45)); }
Command composePull(const Project& app)               { return compose(app, {"pull"}, seconds(480)); }
Command composeUp(const Project& app, seconds limit)  { return compose(app, {"up", "-d", "--remove-orphans"}, limit); }
Command composeContainerIDs(const Project& app)       { return compose(app, {"ps", "--all", "-q"}, seconds(20)); }
Command inspectState(const std::string& containerID)  { return {{"inspect", "-f", kStateFormat, containerID}, seconds(12)}; }
Command logsTail(const std::string& containerID)      { return {{"logs", "--tail", "80", containerID}, seconds(20)}; }
Command composeStatus(const Project& app)             { return compose(app, {"ps"}, seconds(30)); }
Command composeDown(const Project& app)               { return compose(app, {"down", "--remove-orphans"}, seconds(120)); }
Command gatewayCaddyRunning(const Project& gateway)   { return compose(gateway, {"ps", "--status", "running", "-q", "caddy"}, seconds(30)); }
// -T turns off terminal allocation, as runCommand gives the child /dev/null for input and a pipe
// for output.
Command caddyValidate(const Project& proxy)           { return compose(proxy, {"exec", "-T", "caddy", "caddy", "validate", "--config", "/etc/caddy/Caddyfile"}, seconds(30)); }
Command caddyReload(const Project& proxy)             { return compose(proxy, {"exec", "-T", "caddy", "caddy", "reload", "--config", "/etc/caddy/Caddyfile"}, seconds(30)); }
Command edgeUp(const Project& edge)                   { return compose(edge, {"up", "-d", "--remove-orphans"}, seconds(180)); }
// clang-format on

std::vector<std::string> listedIDs(std::string_view output) {
  std::vector<std::string> ids = nonEmptyLines(output);
  // Standard error shares the pipe with the ids, so a warning may sit among them. Line ends are
  // already trimmed; white space still present is inside the line, which no id has.
  std::erase_if(ids, [](const std::string& line) { return line.find_first_of(" \t\v\f\r") != std::string::npos; });
  return ids;
}

namespace {
// Set once at start, before any thread runs a command.
std::string& mark() {
  static std::string entry;
  return entry;
}
}  // namespace

void markCommandsAs(std::string stateDir) { mark() = stateDir.empty() ? std::string() : commandMarkFor(stateDir); }

std::string commandMarkFor(std::string_view stateDir) {
  return std::string(kCommandMark) + "=" + std::string(stateDir);
}

std::vector<std::string> commandEnvironment(char** env) {
  std::vector<std::string> out;
  const std::string markName = std::string(kCommandMark) + "=";
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    // Inherited COMPOSE_ variables, such as COMPOSE_PROJECT_NAME, could change which project a
    // command acts on. An inherited mark is dropped even when none is set here, so at most one
    // remains.
    if (entry.starts_with("COMPOSE_") || entry.starts_with(markName)) continue;
    out.emplace_back(entry);
  }
  if (!mark().empty()) out.push_back(mark());
  return out;
}

CommandResult run(const Context& ctx, const Command& command) {
  // Must outlive the call: the child's environment is passed as pointers into these strings.
  const std::vector<std::string> environment = commandEnvironment(environ);
  return runCommand(ctx, command.limit, "docker", command.args, systemTime(), &environment);
}

}  // namespace vantorel::docker

namespace vantorel {

Status requireDocker(const Context& ctx) {
  if (!lookPath("docker")) return fail("Docker is not installed on this VPS");
  CommandResult version = docker::run(ctx, docker::composeVersion());
  if (!version.error) return {};
  // A stop that cut the check short says nothing about Compose.
  if (version.error->is(ErrorCode::Cancelled)) return fail(std::move(*version.error));
  // Any other failure ends here, a timeout included.
  return fail("Docker Compose v2 is not available");
}

// The server's version can only come from the daemon, so an installed client alone is not enough.
// Cancellation also gives false.
bool engineAnswers(const Context& ctx) { return !docker::run(ctx, docker::engineVersion()).error; }

}  // namespace vantorel
