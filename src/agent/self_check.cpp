// The self-check: one function per check, each under a limit of its own, and the decisions they
// share with the unit tests.
#include "agent/self_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/config.h"
#include "agent/control.h"
#include "common/context.h"
#include "common/fs.h"
#include "common/http.h"
#include "common/http_policy.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"
#include "jobs/edge_proxy.h"
#include "telemetry/docker_inventory.h"
#include "telemetry/snapshot.h"

namespace vantorel {

namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Each check's own limit. Together they stay within kSelfCheckLimit, which only a check that
// overruns its own (the metrics' read of the Engine, say) can reach.
constexpr auto kHeartbeatLimit = 8s;
constexpr auto kSampleGap = 500ms;  // between the two readings of the heartbeat's metrics
constexpr auto kComposeVersionLimit = 4s;
constexpr auto kEngineLimit = 4s;
// The edge proxy check may query two projects, the gateway's and then the agent's own, before
// validating one, so its commands can take 4 + 4 + 5 = 13 s.
constexpr auto kProxyQueryLimit = 4s;
constexpr auto kValidateLimit = 5s;
// Applies to each query; the service check makes two, so it can take 4 s.
constexpr auto kSystemctlLimit = 2s;

// Where a running systemd announces itself; without it systemctl can say nothing about units.
constexpr const char* kSystemdRunDir = "/run/systemd/system";

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// ok carries no remedy, warn may carry one, and failure demands the argument, so whoever reports a
// FAIL has to think of what the operator can do.
CheckLine ok(std::string name, std::string found) { return {CheckLine::Ok, std::move(name), std::move(found), {}}; }
CheckLine warn(std::string name, std::string found, std::string remedy = {}) {
  return {CheckLine::Warn, std::move(name), std::move(found), std::move(remedy)};
}
CheckLine failure(std::string name, std::string found, std::string remedy) {
  return {CheckLine::Fail, std::move(name), std::move(found), std::move(remedy)};
}

// what is lower case.
bool containsFolded(std::string_view text, std::string_view what) {
  std::string folded(text);
  // The cast matters: tolower is undefined for a negative char, which a non-ASCII byte can be.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded.find(what) != std::string::npos;
}

// The outer trim drops leading blank lines, so the first line with text is found: "\n\n v2 \nmore"
// gives "v2". Without a line break find returns npos and the whole text is taken.
std::string firstLine(std::string_view text) {
  text = trimSpace(text);
  return std::string(trimSpace(text.substr(0, text.find('\n'))));
}

// Fractions are cut off, not rounded: 2500 ms would read "2 s".
std::string seconds(Clock::duration d) { return std::to_string(duration_cast<std::chrono::seconds>(d).count()) + " s"; }

std::string octal(mode_t mode) {
  char text[8];
  // The mask removes the file type bits that st_mode also holds: 0100600 prints as "0600".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// From 1 GiB up one decimal is shown, below that whole MiB: 1536 MiB reads "1.5 GiB", and 300 MiB
// stays "300 MiB".
std::string sizeText(uint64_t bytes) {
  char text[32];
  if (bytes >= kGiB) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  } else {
    std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  }
  return text;
}

int percentOf(uint64_t part, uint64_t total) {
  // An empty total counts as 100, which avoids the division by zero. The product is taken in
  // double because part * 100 could overflow 64 bits, and the result is cut down: 199 of 1000
  // gives 19.
  return total == 0 ? 100 : static_cast<int>(static_cast<double>(part) * 100.0 / static_cast<double>(total));
}

// stat follows links, so a dangling link counts as missing, and so does a path that may not be
// searched.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A parser's message may quote the text it stopped in ("last read: '...'"), which in the
// credentials file can be the agent token: the position before it says enough.
std::string withoutQuotedInput(std::string message) {
  // Only the tail from the marker on is dropped; a message without it passes unchanged.
  if (auto at = message.find("; last read:"); at != std::string::npos) message.resize(at);
  return message;
}

// A proxy URL without the user name and password it may carry.
std::string proxyShown(const std::string& proxy) {
  // The search for "@" starts after "://" when there is a scheme, else at the beginning:
  // "user:pw@proxy:3128" is shown as "proxy:3128".
  const auto scheme = proxy.find("://");
  const auto start = scheme == std::string::npos ? 0 : scheme + 3;
  const auto at = proxy.find('@', start);
  if (at == std::string::npos) return proxy;
  return proxy.substr(0, start) + proxy.substr(at + 1);
}

// What the checks hand on: the credentials to the heartbeat, the heartbeat's answer to the clock,
// the docker command to the edge proxy.
struct Findings {
  std::optional<Credentials> credentials;
  bool sent = false;                  // a heartbeat went out
  bool answered = false;              // and got a 200
  std::optional<std::string> date;    // its Date header
  // Wall-clock times, because checkClock compares them with the server's Date; they mean nothing
  // unless sent is true.
  std::chrono::system_clock::time_point sentAt, receivedAt;
  bool docker = false;                // `docker compose version` worked
};

// ---- the checks ----

CheckLine checkCredentials(const Paths& paths, Findings& found) {
  const std::string name = "credentials";
  auto loaded = loadConfig(paths.configFile);
  if (!loaded) {
    return failure(name, withoutQuotedInput(loaded.error().message()),
                   "enroll this host: vantorel-agent --control URL --token-file FILE --enroll-only");
  }
  // Stored before the permission test, so a loose mode fails this line but the heartbeat can still
  // be tried, and report can blank out the token from here on.
  found.credentials = *loaded;
  // Both files hold the agent token, so both must be the owner's alone.
  std::string modes;
  for (const std::string& path : {paths.configFile, keptPath(paths.configFile)}) {
    struct stat st {};
    // loadConfig may have read either file, so one that is absent is skipped rather than reported.
    if (::stat(path.c_str(), &st) != 0) continue;
    // 077 covers the group's and the others' bits: 0640 leaves 040 and fails, 0600 leaves 0 and
    // passes.
    if ((st.st_mode & 077) != 0) {
      return failure(name, path + ": mode " + octal(st.st_mode) + ", the agent token is readable by other users",
                     "chmod 600 " + path);
    }
    modes += (modes.empty() ? "" : ", ") + path + ", mode " + octal(st.st_mode);
  }
  const std::string server = "server " + (loaded->ServerID.empty() ? std::string("(none)") : loaded->ServerID);
  // Only a warning, since usable credentials were loaded all the same.
  if (exists(keptPath(paths.configFile))) {
    return warn(name, modes + ", " + server + "; " + keptPath(paths.configFile) + " is left from a save that failed",
                "check the free space below " + paths.stateDir + "; the next successful save removes it");
  }
  return ok(name, modes + ", " + server);
}

CheckLine checkControlServer(const Context& run, const SelfCheckOptions& options, Findings& found) {
  const std::string name = "control server";
  if (!found.credentials) return warn(name, "not checked: there are no usable credentials");
  const Credentials& cfg = *found.credentials;
  std::string proxy;
  // proxy is for the messages only and is not handed to the HttpClient. A URL that does not parse
  // leaves it empty, and the heartbeat is attempted regardless.
  if (auto url = http::parseUrl(cfg.ControlURL)) {
    proxy = http::chooseProxy(*url, false, [](const char* key) -> const char* { return std::getenv(key); }).proxy;
  }
  const std::string via = proxy.empty() ? "" : " through the proxy " + proxyShown(proxy);

  // CPU shares and byte rates are differences between two readings: from one alone the control
  // server would record an idle host. A second reading half a second later gives them.
  Snapshot snap = collect({}, *options.paths, *options.time);
  // The first reading's state is the baseline for the second. When the wait is cut short,
  // sleepUntil returns false and the first reading is kept.
  if (!snap.error && options.time->sleepUntil(run, options.time->steadyNow() + kSampleGap)) {
    snap = collect(snap.state, *options.paths, *options.time);
  }
  if (snap.error) {
    return failure(name, "no heartbeat sent: the metrics could not be read: " + snap.error->message(),
                   "check that " + options.paths->procRoot + " is mounted and readable");
  }
  HttpClient http(HttpClientOptions{.totalTimeout = kHeartbeatLimit});
  ControlClient control(http, cfg.ControlURL, cfg.AgentToken);
  // Derived from run, so an interrupt or the end of the whole run's time stops the request before
  // its own 8 s are up.
  const auto [ctx, cancel] = Context::withTimeout(run, kHeartbeatLimit);
  const TimeSource& time = *options.time;
  // The duration comes from the steady clock, which a time correction during the request cannot
  // distort; the wall clock readings are for the clock check.
  const auto start = time.steadyNow();
  // Set before the request is made, so checkClock can tell a heartbeat that was refused or lost
  // from one never tried.
  found.sent = true;
  found.sentAt = time.wallNow();
  ControlReply reply = postHeartbeat(ctx, control, snap.metrics);
  found.receivedAt = time.wallNow();
  const auto took = duration_cast<milliseconds>(time.steadyNow() - start);
  cancel();
  if (!reply.response) {
    const std::string error = reply.response.error().message();
    return failure(name, cfg.ControlURL + via + ": " + error,
                   heartbeatRemedy(error, reply.answered, cfg.ControlURL, proxy));
  }
  found.answered = true;
  // Header names are compared without regard to case. The loop does not stop at a match, so the
  // last Date wins should there be several.
  for (const auto& [key, value] : reply.response->headers) {
    if (http::equalFold(key, "Date")) found.date = value;
  }
  return ok(name, cfg.ControlURL + via + " took the heartbeat: HTTP " + std::to_string(reply.response->status) +
                      " in " + std::to_string(took.count()) + " ms");
}

// The conditions are tested in the order the heartbeat goes through them, so the line names the
// first thing that was missing. Each of them is a warning, because a clock that could not be
// compared is not known to be wrong.
CheckLine checkClock(const Findings& found) {
  const std::string name = "clock";
  if (!found.sent) return warn(name, "not checked: no heartbeat was sent");
  if (!found.answered) return warn(name, "not checked: the control server did not take the heartbeat");
  if (!found.date) return warn(name, "not checked: the control server's answer has no Date header");
  auto date = parseHttpDate(*found.date);
  if (!date) return warn(name, "not checked: the control server's Date header " + quote(*found.date) + " is no date");
  return judgeClock(clockOffset(*date, found.sentAt, found.receivedAt));
}

CheckLine checkDocker(const Context& run, Findings& found) {
  const std::string name = "docker";
  const std::string install =
      "install Docker Engine with the Compose v2 plug-in (docker-compose-plugin, docker-compose-v2 or docker-compose "
      "2.x), then run docker compose version";
  // Looked up first so that a missing command is reported with the PATH searched, which a failed
  // start would not show.
  if (!lookPath("docker")) {
    const char* path = std::getenv("PATH");
    // getenv returns null for an unset PATH, and a std::string must not be built from null.
    return failure(name, "no docker command in PATH (" + std::string(path == nullptr ? "" : path) + ")", install);
  }
  const auto [ctx, cancel] = Context::withTimeout(run, kComposeVersionLimit);
  CommandResult version = docker::run(ctx, docker::composeVersion());
  if (version.error) {
    // A command that hangs gets a remedy of its own, since installing Docker again would not help
    // there.
    if (version.error->is(ErrorCode::DeadlineExceeded)) {
      return failure(name, "docker compose version did not answer within " + seconds(kComposeVersionLimit),
                     "check that docker compose version works");
    }
    return failure(name, "docker compose version failed: " + conciseOutput(version.output, *version.error), install);
  }
  // docker may warn first on the same pipe (a config file it cannot read, a plug-in it skips): the
  // answer is the line that names Compose's version.
  std::string answer = firstLine(version.output);
  for (const std::string& line : nonEmptyLines(version.output)) {
    if (containsFolded(line, "compose version") && composeMajorVersion(line)) {
      answer = std::string(trimSpace(line));
      break;
    }
  }
  // Only a version that was recognised and is below 2 fails. An answer without a recognisable
  // number passes and is shown as printed.
  if (auto major = composeMajorVersion(answer); major && *major < 2) {
    return failure(name, answer + ": Compose v2 is required", install);
  }
  // Set only here, after the version test; without it checkEdgeProxy runs no compose command.
  found.docker = true;
  return ok(name, answer);
}

CheckLine checkEngine(const Context& run, const Paths& paths) {
  const std::string name = "docker engine";
  const std::string start = "start the Docker Engine (systemctl start docker) and check systemctl status docker";
  struct stat st {};
  // Testing for the socket first separates an Engine that is not there from one that is there but
  // does not answer properly.
  if (::stat(paths.dockerSocket.c_str(), &st) != 0) {
    return failure(name, "no socket at " + paths.dockerSocket + ": " + errnoText(errno), start);
  }
  const auto [ctx, cancel] = Context::withTimeout(run, kEngineLimit);
  auto list = checkedContainerList(ctx, paths.dockerSocket);
  if (!list) return failure(name, paths.dockerSocket + ": " + list.error().message(), start);
  return ok(name, paths.dockerSocket + " answers: " + std::to_string(list->total) +
                      (list->total == 1 ? " container, " : " containers, ") + std::to_string(list->running) +
                      " running");
}

// Whether the project's caddy service runs: true, false, or why Compose could not say.
Result<bool> caddyRunning(const Context& run, const docker::Project& project) {
  const auto [ctx, cancel] = Context::withTimeout(run, kProxyQueryLimit);
  CommandResult r = docker::run(ctx, docker::gatewayCaddyRunning(project));
  if (r.error) return fail(conciseOutput(r.output, *r.error));
  // The query lists the IDs of running containers, so success with an empty list means that caddy
  // is stopped; a failed query is an error and not false.
  return !docker::listedIDs(r.output).empty();
}

// The line of a proxy whose caddy runs: whether its configuration validates.
CheckLine validated(const Context& run, const std::string& what, const docker::Project& project) {
  const auto [ctx, cancel] = Context::withTimeout(run, kValidateLimit);
  CommandResult r = docker::run(ctx, docker::caddyValidate(project));
  // The control gateway's project has no directory of the agent's: its file's own stands in.
  const std::string where = project.directory.empty() ? project.file.substr(0, project.file.find_last_of('/'))
                                                      : project.directory;
  // Must come before the general error branch, which would report a slow answer as an invalid
  // configuration.
  if (r.error && r.error->is(ErrorCode::DeadlineExceeded)) {
    return failure("edge proxy", what + ": caddy validate did not answer within " + seconds(kValidateLimit),
                   "check the caddy container: docker compose -f " + project.file + " logs caddy");
  }
  if (r.error) {
    return failure("edge proxy", what + ": caddy runs, its configuration does not validate: " +
                                     conciseOutput(r.output, *r.error),
                   "correct the configuration below " + where + ", or publish the site again");
  }
  return ok("edge proxy", what + ": caddy runs, configuration valid");
}

// Which proxy serves the sites is decided as the jobs decide it: the control gateway when its file
// exists and its caddy runs, else the agent's own edge proxy once a publish has installed it.
CheckLine checkEdgeProxy(const Context& run, const Paths& paths, const Findings& found) {
  const std::string name = "edge proxy";
  const StateLayout layout(paths.stateDir);
  const bool gatewayThere = exists(paths.gatewayCompose);
  const bool edgeThere = exists(layout.path(StateLayout::edgeCompose()));
  // Tested before found.docker, so a new host without a working docker gets no second complaint
  // here about a proxy it does not have yet.
  if (!gatewayThere && !edgeThere) {
    return ok(name, "not installed yet (neither " + paths.gatewayCompose + " nor " +
                        layout.path(StateLayout::edgeCompose()) + "): the first published site installs it");
  }
  if (!found.docker) return warn(name, "not checked: it needs a working docker compose (see docker)");

  std::string gatewayNote;
  if (gatewayThere) {
    const std::string what = "control gateway " + paths.gatewayCompose;
    const docker::Project gateway{"", paths.gatewayCompose};
    auto running = caddyRunning(run, gateway);
    // The first operand asks whether the query worked, the second what it said. A gateway that is
    // stopped or cannot be queried does not end the check: gatewayNote keeps the reason, and the
    // agent's own proxy is tried next.
    if (running && *running) return validated(run, what, gateway);
    gatewayNote = what + (running ? " has no running caddy" : " cannot be queried: " + running.error().message());
    // With no second proxy to fall back on, the gateway's trouble is the final verdict.
    if (!edgeThere) {
      return failure(name, gatewayNote + ", and the agent's own edge proxy is not installed",
                     "start the gateway: docker compose -f " + paths.gatewayCompose + " up -d");
    }
  }
  // Compose reads the agent's private copy when there is one, as the jobs run it.
  const std::string deployed = layout.path(StateLayout::deployedEdge());
  const docker::Project edge{layout.path(StateLayout::edgeDir()),
                             exists(deployed) ? deployed : layout.path(StateLayout::edgeCompose())};
  // The note goes in front, so a line about the edge proxy also says why the gateway was passed
  // over.
  const std::string what = (gatewayNote.empty() ? "" : gatewayNote + "; ") + "edge proxy " + edge.directory;
  auto running = caddyRunning(run, edge);
  if (!running) {
    return failure(name, what + " cannot be queried: " + running.error().message(),
                   "check docker compose -f " + edge.file + " ps");
  }
  if (!*running) {
    return failure(name, what + ": the caddy container is not running",
                   "start it: docker compose --project-directory " + edge.directory + " -f " + edge.file + " up -d");
  }
  return validated(run, what, edge);
}

// statvfs of the state directory, or of its nearest existing parent before the first enrollment.
CheckLine checkDisk(const Paths& paths) {
  const std::string name = "disk";
  std::string path = paths.stateDir;
  struct statvfs fs {};
  // Climbs one level for each ENOENT: /var/lib/x, then /var/lib, then /var, then "/". Other errors
  // end the climb at once, and "/" is the last path tried, so the loop ends. path keeps the
  // directory that was actually measured, which is the one reported.
  while (::statvfs(path.c_str(), &fs) != 0) {
    if (errno != ENOENT || path == "/" || path.empty()) {
      return failure(name, "statvfs " + path + ": " + errnoText(errno), "check the file system of " + paths.stateDir);
    }
    const auto slash = path.find_last_of('/');
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  // The available counts leave out what is reserved for privileged users, so they can be lower
  // than the free counts. Blocks are counted in units of f_frsize: 1000 blocks of 4096 bytes make
  // 4096000 bytes.
  return judgeDisk(DiskFigures{
      .path = path,
      .availableBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize,
      .totalBytes = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize,
      .availableInodes = fs.f_favail,
      .totalInodes = fs.f_files,
  });
}

// The first line a systemctl query printed, or why there is none.
Result<std::string> systemctl(const Context& run, const std::string& query, const std::string& unit) {
  const auto [ctx, cancel] = Context::withTimeout(run, kSystemctlLimit);
  // A non-zero status is how systemctl says "disabled" or "inactive": the answer is the output.
  CommandResult r = runCommand(ctx, kSystemctlLimit, "systemctl", {query, unit});
  // Tested first, because output printed before the time ran out would otherwise pass for the
  // answer.
  if (r.error && r.error->is(ErrorCode::DeadlineExceeded)) {
    return fail("systemctl " + query + " did not answer within " + seconds(kSystemctlLimit));
  }
  // An error counts only when nothing was printed, for instance when the command could not be
  // started.
  if (r.error && firstLine(r.output).empty()) return fail("systemctl " + query + ": " + r.error->message());
  return firstLine(r.output);
}

CheckLine checkService(const Context& run, const SelfCheckOptions& options) {
  const std::string name = "service";
  // A host without systemctl or a running systemd gets a warning, not a failure, so the check can
  // still exit with 0 there.
  if (!lookPath("systemctl")) return warn(name, "not checked: no systemctl in PATH");
  if (!exists(kSystemdRunDir)) {
    return warn(name, std::string("not checked: systemd is not running here (no ") + kSystemdRunDir + ")");
  }
  auto enabled = systemctl(run, "is-enabled", options.unit);
  if (!enabled) return warn(name, "not checked: " + enabled.error().message());
  auto active = systemctl(run, "is-active", options.unit);
  if (!active) return warn(name, "not checked: " + active.error().message());
  return judgeService(options.unit, *enabled, *active);
}

// Later checks do not start once the whole run's time is spent or the operator interrupted it.
CheckLine notStarted(std::string name, const Error& why) {
  // Any end of the run other than a cancellation is reported as its time running out.
  if (why.is(ErrorCode::Cancelled)) return warn(std::move(name), "not checked: interrupted");
  return warn(std::move(name), "not checked: the self-check's " + seconds(kSelfCheckLimit) + " ran out");
}

}  // namespace

// Runs the checks one after another and prints each line as soon as it is known. The order matters
// because they hand results on through found: credentials before the control server, that before
// the clock, and docker before the edge proxy. The result is 1 after a FAIL, a failed write or an
// interrupt; warnings alone leave it 0.
int runSelfCheck(std::FILE* out, const SelfCheckOptions& options) {
  // Ctrl-C ends the check under way, and the command it runs with everything that command started,
  // rather than the agent alone.
  SignalContext interrupt;
  // The time limit is a child of the interrupt's context, so watching run covers both.
  const CancellableContext whole = Context::withTimeout(interrupt.context(), kSelfCheckLimit);
  const Context& run = whole.context;
  const Paths& paths = *options.paths;
  Findings found;
  bool failed = false;
  auto report = [&](const CheckLine& line) {
    failed |= line.verdict == CheckLine::Fail;
    std::string text = formatLine(line);
    // No check prints the agent token on purpose; this keeps a peer that echoes it from doing so.
    // (A token too short to be real would blank out ordinary words.)
    if (found.credentials && found.credentials->AgentToken.size() >= 8) {
      const std::string& token = found.credentials->AgentToken;
      // The search resumes where it replaced. A token of at least 8 characters gives way to 3, so
      // the text shrinks with each match and the loop ends.
      for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
        text.replace(at, token.size(), "***");
      }
    }
    // A line that could not be written counts as a failure, so a truncated report never exits with
    // 0. Flushing shows each line while the next check is still running.
    failed |= std::fputs(text.c_str(), out) < 0 || std::fflush(out) != 0;
  };
  auto step = [&](const char* name, auto check) {
    // Once the run has ended, the remaining checks still get a line each, saying why they were not
    // started.
    if (const auto stopped = run.err()) return report(notStarted(name, *stopped));
    CheckLine line = check();
    // What an interrupted check found is only that it was interrupted.
    if (const auto stopped = run.err(); stopped && stopped->is(ErrorCode::Cancelled)) line = notStarted(name, *stopped);
    // A check cut short by the whole run's deadline keeps the line it produced; only an interrupt
    // replaces it.
    report(line);
  };

  step("credentials", [&] { return checkCredentials(paths, found); });
  step("control server", [&] { return checkControlServer(run, options, found); });
  step("clock", [&] { return checkClock(found); });
  step("docker", [&] { return checkDocker(run, found); });
  step("docker engine", [&] { return checkEngine(run, paths); });
  step("edge proxy", [&] { return checkEdgeProxy(run, paths, found); });
  step("disk", [&] { return checkDisk(paths); });
  step("service", [&] { return checkService(run, options); });
  whole.cancel();
  interrupt.release();
  // An interrupted check is reported as a warning, which does not set failed, so the interrupt has
  // to be asked for separately.
  return failed || interrupt.context().done() ? 1 : 0;
}

// ---- the decisions ----

std::string formatLine(const CheckLine& line) {
  // Indexed by the verdict, so the order must match the values of Ok, Warn and Fail. The padding
  // to four characters lines up the names that follow.
  static constexpr const char* kVerdicts[] = {"ok  ", "warn", "FAIL"};
  // Keeps a check on one line whatever a command printed: "a\n\n b" becomes "a / b".
  auto flat = [](std::string_view text) {
    std::string out;
    for (const std::string& part : nonEmptyLines(text)) {
      const std::string_view trimmed = trimSpace(part);
      if (trimmed.empty()) continue;
      if (!out.empty()) out += " / ";
      out += trimmed;
    }
    return out;
  };
  std::string text = std::string(kVerdicts[line.verdict]) + " " + line.name + ": " + flat(line.found);
  if (!line.remedy.empty()) text += "; " + flat(line.remedy);
  return text + "\n";
}

// By hand: strptime's names follow the locale, and std::chrono::parse is not in every compiler the
// agent is built with.
std::optional<std::chrono::sys_seconds> parseHttpDate(std::string_view text) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  const std::string s(trimSpace(text));
  char day[16] = {}, month[4] = {};
  int d = 0, y = 0, h = 0, m = 0, sec = 0, end = 0;
  const char* c = s.c_str();
  // sscanf does not count %n, so 7 fields can match although "GMT" is missing. end then stays 0,
  // and the comparison with the text's size below rejects it.
  const bool imf = std::sscanf(c, "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d, month, &y, &h, &m,
                               &sec, &end) == 7;
  // This form spells the weekday out, hence the room for 15 letters. The first pattern cannot take
  // it, since it wants a comma after three letters, and isDay compares three letters so that
  // "Wednesday" matches "Wed".
  const bool rfc850 = !imf && std::sscanf(c, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", day, &d, month, &y,
                                          &h, &m, &sec, &end) == 7;
  // The asctime form has neither comma nor zone and puts the year last; %2d skips the extra blank
  // before a one-digit day.
  const bool asc = !imf && !rfc850 &&
                   std::sscanf(c, "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", day, month, &d, &h, &m, &sec, &y,
                               &end) == 7;
  // end must be the full length, so text after a valid date makes it no date.
  if (!(imf || rfc850 || asc) || static_cast<size_t>(end) != s.size()) return std::nullopt;
  // Two-digit years are split at 70: 69 becomes 2069 and 70 becomes 1970.
  if (rfc850) y += y < 70 ? 2000 : 1900;
  auto isDay = [&day](const char* name) { return std::strncmp(day, name, 3) == 0; };
  if (!std::any_of(std::begin(kDays), std::end(kDays), isDay)) return std::nullopt;
  // 0 stands for a month name not in the table and is rejected together with the other ranges
  // below.
  unsigned mon = 0;
  for (unsigned i = 0; i < 12; ++i) {
    if (std::strcmp(month, kMonths[i]) == 0) mon = i + 1;
  }
  // Building an impossible date such as 31 April is allowed; date.ok() is what finds it out.
  const std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(mon),
                                         std::chrono::day(static_cast<unsigned>(d))};
  // 60 is a leap second, which the clocks here do not count.
  if (mon == 0 || d < 1 || !date.ok() || h > 23 || m > 59 || sec > 60 || h < 0 || m < 0 || sec < 0) return std::nullopt;
  // A second of 60 is counted as 59, so 23:59:60 does not run over into the next day.
  return std::chrono::sys_days(date) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(std::min(sec, 59));
}

// The Date header has whole seconds, so the server's time is taken as half a second past it, and
// it is compared with the middle of the request. Sent at 10.0 s, answered at 10.4 s with a Date of
// 12 s: 12.5 - 10.2 gives 2300 ms. A positive result means this host is behind.
std::chrono::milliseconds clockOffset(std::chrono::sys_seconds serverDate, std::chrono::system_clock::time_point sent,
                                      std::chrono::system_clock::time_point answered) {
  const auto server = std::chrono::time_point_cast<milliseconds>(serverDate) + 500ms;
  const auto local = std::chrono::time_point_cast<milliseconds>(sent) +
                     duration_cast<milliseconds>(answered - sent) / 2;
  return server - local;
}

CheckLine judgeClock(std::chrono::milliseconds offset) {
  const std::string name = "clock";
  const auto size = offset < 0ms ? -offset : offset;
  // Rounded to the nearest second for the text only; the limits compare the exact offset. 5400 ms
  // therefore reads "5 s" and is still a warning, while 200 ms rounds to 0 and is shown as 1.
  const long long whole = (size.count() + 500) / 1000;
  if (size <= 5s) return ok(name, "within " + std::to_string(std::max(whole, 1LL)) + " s of the control server");
  const std::string found =
      "this host's clock is " + std::to_string(whole) + " s " + (offset > 0ms ? "behind" : "ahead of") +
      " the control server";
  const std::string remedy = "synchronise it (timedatectl set-ntp true, or the host's NTP client)";
  if (size <= 60s) return warn(name, found, remedy);
  return failure(name, found, remedy);
}

CheckLine judgeDisk(const DiskFigures& disk) {
  const std::string name = "disk";
  std::string found = disk.path + ": " + sizeText(disk.availableBytes) + " free (" +
                      std::to_string(percentOf(disk.availableBytes, disk.totalBytes)) + "%)";
  // Some file systems, btrfs for one, have no fixed number of inodes and report 0; the inode
  // figures and both inode tests are left out for them.
  if (disk.totalInodes > 0) {
    found += ", " + std::to_string(disk.availableInodes) + " inodes free (" +
             std::to_string(percentOf(disk.availableInodes, disk.totalInodes)) + "%)";
  }
  const std::string remedy =
      "free space on the file system of " + disk.path + " (docker system prune removes unused images)";
  const bool inodesOut = disk.totalInodes > 0 && disk.availableInodes < 1000;
  // Has to come before the warning, whose limits include these: 50 MiB free is below 1 GiB as
  // well.
  if (disk.availableBytes < 100 * kMiB || inodesOut) return failure(name, found, remedy);
  const bool inodesLow = disk.totalInodes > 0 && disk.availableInodes < disk.totalInodes / 20;
  // Either an absolute or a relative shortage is enough: 5 GiB free of 100 GiB is above 1 GiB but
  // below a tenth, so it warns. For inodes the share is a twentieth.
  if (disk.availableBytes < kGiB || disk.availableBytes < disk.totalBytes / 10 || inodesLow) {
    return warn(name, found, remedy);
  }
  return ok(name, found);
}

// Whether the unit runs is judged first: one that does not run fails even when enabled, and one
// that runs but is not enabled only warns. An empty answer is shown as "(no answer)" and treated
// like any other unexpected word.
CheckLine judgeService(const std::string& unit, std::string_view enabled, std::string_view active) {
  const std::string name = "service";
  const std::string states = unit + " is " + std::string(active.empty() ? "(no answer)" : active) + ", " +
                             std::string(enabled.empty() ? "(no answer)" : enabled);
  // Any other state fails, "activating" included.
  if (active != "active") {
    return failure(name, states, "start it: systemctl enable --now " + unit + "; see journalctl -u " + unit);
  }
  // "static" and "indirect" units are started by something else; "enabled-runtime" until the reboot.
  if (enabled != "enabled" && enabled != "static" && enabled != "indirect" && enabled != "alias") {
    return warn(name, states + ": it will not start at boot", "systemctl enable " + unit);
  }
  return ok(name, states);
}

// Reads the number after the first "version ", with or without a "v": "Docker Compose version
// v2.24.0" gives 2, and "version dev" gives nothing.
std::optional<int> composeMajorVersion(std::string_view output) {
  const auto at = output.find("version ");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = output.substr(at + 8);
  if (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
  int major = 0;
  size_t digits = 0;
  // Stopping after six digits keeps major at 999999 or less, so the int cannot overflow on odd
  // output.
  while (digits < rest.size() && digits < 6 && rest[digits] >= '0' && rest[digits] <= '9') {
    major = major * 10 + (rest[digits++] - '0');
  }
  if (digits == 0) return std::nullopt;
  return major;
}

// Picks advice by looking for words in the error's text, and the first match wins. An answer rules
// out the network causes, so it is handled first. TLS trouble comes before the proxy, so a
// certificate error met through a proxy gets the certificate advice, and a proxy in use comes
// before name and timeout errors.
std::string heartbeatRemedy(std::string_view error, bool answered, const std::string& controlURL,
                            const std::string& proxy) {
  if (answered) {
    if (error.starts_with("HTTP 401") || error.starts_with("HTTP 403")) {
      return "the control server refused the agent token: this host may have been removed there; enroll it again "
             "(see Reset in the README)";
    }
    return "the control server answered with an error; see its logs";
  }
  std::string host = controlURL;
  // When the URL does not parse, the advice names it whole in place of the host.
  if (auto url = http::parseUrl(controlURL)) host = url->host;
  if (containsFolded(error, "ssl") || containsFolded(error, "certificate") || containsFolded(error, "tls")) {
    return "the TLS connection failed: check that the control server's certificate is valid for " + host +
           " and issued by a CA this host trusts (a private CA goes into /usr/local/share/ca-certificates, then "
           "update-ca-certificates), and that this host's clock is right";
  }
  if (!proxy.empty()) {
    return "the request went through the proxy " + proxyShown(proxy) +
           ": check that it is reachable and lets this host through, or exempt " + host + " with NO_PROXY";
  }
  // No proxy was chosen for this URL, yet the error speaks of one, so the settings themselves are
  // suspect.
  if (containsFolded(error, "proxy")) return "check the HTTPS_PROXY, HTTP_PROXY and NO_PROXY settings";
  if (containsFolded(error, "resolve")) return "check that " + host + " resolves on this host (DNS, /etc/hosts)";
  if (containsFolded(error, "deadline") || containsFolded(error, "timed out") || containsFolded(error, "timeout")) {
    return "no answer within " + seconds(kHeartbeatLimit) + ": check the network path to " + host +
           " and that the control server runs";
  }
  return "check that " + controlURL + " is reachable from this host (the control server runs, no firewall blocks it)";
}

}  // namespace vantorel
