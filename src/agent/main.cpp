// Start-up: options, credentials (loading them or enrolling), then the agent runs until stopped.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/control.h"
#include "agent/self_check.h"
#include "agent/service_loop.h"
#include "common/context.h"
#include "common/flags.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/service_notify.h"
#include "common/state_lock.h"
#include "jobs/docker_commands.h"

using namespace vantorel;

namespace {

// A fatal start-up error: one log entry, then the process ends at once without clean-up.
[[noreturn]] void fatal(const std::string& message) {
  logLine(message);
  _exit(1);
}

void writeStderr(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The state directory, taken for this process before it changes anything there: a second agent
// beside the service must not enroll over its credentials or take its job in progress for an
// interrupted one. Held until the process ends. Fatal when another agent holds it.
StateLock lockStateDir() {
  auto lock = StateLock::acquire(StateLayout(systemPaths().stateDir));
  if (!lock) fatal(lock.error().message());
  return std::move(*lock);
}

// The stored credentials; without them, enrollment with the token given (from tokenFile when one is
// named) and the credentials saved, with the state directory locked (into lock) before the request.
// Any failure is fatal.
Credentials loadOrEnroll(const std::string& control, std::string token, const std::string* tokenFile,
                         std::optional<StateLock>& lock) {
  if (auto loaded = loadConfig()) return *loaded;
  // Only an agent that enrolls reads the file: with stored credentials it is ignored, like -token.
  if (tokenFile != nullptr) {
    auto read = readTokenFile(*tokenFile);
    if (!read) fatal(read.error().message());
    token = std::move(*read);
  }
  if (control.empty() || token.empty()) fatal("agent is not enrolled; --control and --token are required");
  lock.emplace(lockStateDir());
  auto enrolled = enroll(control, token);
  if (!enrolled) fatal(enrolled.error().message());
  if (auto saved = saveConfig(*enrolled); !saved) fatal(saved.error().message());
  logLine("enrolled server " + enrolled->ServerID);
  return *enrolled;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard error (a journal restarted, a terminal gone) must cost a log line, not the
  // process: writes fail with EPIPE instead. Commands get the default action back when started.
  signal(SIGPIPE, SIG_IGN);
  // Taken before any thread starts: the variables leave the environment, so no command the agent
  // starts speaks to the service manager in its name.
  installServiceNotifier(ServiceNotifier::fromEnvironment());

  std::string control, token, tokenFile;
  bool enrollOnly = false, version = false, check = false;
  FlagSet flags;
  flags.stringVar(&control, "control", "Vantorel control URL");
  flags.stringVar(&token, "token", "single-use enrollment token");
  flags.stringVar(&tokenFile, "token-file", "file holding the single-use enrollment token");
  flags.boolVar(&enrollOnly, "enroll-only", "enroll, save credentials, and exit");
  flags.boolVar(&version, "version", "print the version and exit");
  flags.boolVar(&check, "check", "run live checks of the host and the control server and exit");

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = argc > 0 ? argv[0] : "vantorel-agent";
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::Help) {
    writeStderr(flags.usage(program));
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    writeStderr(parsed.error + "\n" + flags.usage(program));
    return 2;
  }
  if (version) {
    std::fputs("vantorel-agent " VANTOREL_VERSION "\n", stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (check) return runSelfCheck(stdout);
  const bool fromFile = parsed.wasGiven("token-file");
  if (fromFile && parsed.wasGiven("token")) {
    writeStderr("-token and -token-file cannot be used together\n" + flags.usage(program));
    return 2;
  }

  // -check, -version and -enroll-only with stored credentials change nothing, and so run beside the
  // service without the lock.
  std::optional<StateLock> lock;
  const Credentials cfg = loadOrEnroll(control, token, fromFile ? &tokenFile : nullptr, lock);
  if (enrollOnly) return 0;
  if (!lock) lock.emplace(lockStateDir());

  // Every docker command from here on carries the mark by which the next start, should this one
  // die, finds what it left running.
  docker::markCommandsAs(systemPaths().stateDir);
  // From here on SIGINT and SIGTERM end the service loop instead of the process.
  SignalContext stop([] { serviceNotifier().stopping(); });
  serviceNotifier().ready();
  Error ended = runServiceLoop(stop.context(), cfg);
  if (!ended.is(ErrorCode::Cancelled)) fatal(ended.message());
  stop.release();
  return 0;
}
