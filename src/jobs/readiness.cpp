// The readiness wait: the deadline, the container polls and their verdicts, then the probes.
#include "jobs/readiness.h"

#include <charconv>
#include <limits>
#include <optional>

#include "common/text.h"
#include "jobs/docker_commands.h"
#include "jobs/probe.h"

namespace vantorel {

namespace {

// The container's last log lines for a failure message. Whatever the command printed counts, an
// error text from Docker included: it is still the best hint the operator gets.
std::string logTail(const Context& ctx, const std::string& id) {
  return std::string(trimSpace(docker::run(ctx, docker::logsTail(id)).output));
}

int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<int64_t>::max() : out;
}

int64_t saturatingMul(int64_t a, int64_t b) {
  int64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<int64_t>::max() : out;
}

}  // namespace

namespace {

// One container as "inspect" with kStateFormat shows it.
struct Inspected {
  std::string state;
  std::string health;
  std::optional<int64_t> restarts;
};

Inspected parseInspected(std::string_view out) {
  out = trimSpace(out);
  Inspected seen;
  const size_t bar = out.find('|');
  seen.state = std::string(trimSpace(out.substr(0, bar)));
  if (bar == std::string_view::npos) return seen;
  std::string_view rest = out.substr(bar + 1);
  const size_t second = rest.find('|');
  seen.health = std::string(trimSpace(rest.substr(0, second)));
  if (second == std::string_view::npos) return seen;
  const std::string_view count = trimSpace(rest.substr(second + 1));
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  if (ec == std::errc() && end == count.data() + count.size()) seen.restarts = n;
  return seen;
}

// Whether the Engine has restarted the container since the wait first saw it.
bool restartedSince(RestartCounts& seen, const std::string& id, std::optional<int64_t> restarts) {
  if (!restarts) return false;
  const auto [it, fresh] = seen.try_emplace(id, *restarts);
  return !fresh && *restarts > it->second;
}

}  // namespace

ReadyState composeReady(const Context& ctx, const docker::Project& app, int64_t expected, RestartCounts& seen) {
  CommandResult ps = docker::run(ctx, docker::composeContainerIDs(app));
  if (ps.error) return {};
  const std::vector<std::string> ids = docker::listedIDs(ps.output);
  if (static_cast<int64_t>(ids.size()) < expected) return {};

  bool ready = true;
  for (const std::string& id : ids) {
    CommandResult inspected = docker::run(ctx, docker::inspectState(id));
    if (inspected.error) {
      ready = false;
      continue;
    }
    const Inspected c = parseInspected(inspected.output);
    // A finished container is final whatever its exit code: the project is meant to keep running.
    if (c.state == "dead" || c.state == "exited") {
      return {false, "container " + shortID(id) + " is " + c.state + ": " + logTail(ctx, id), true};
    }
    // So is one the Engine restarts: its process ends again and again under a restart policy.
    if (c.state == "restarting" || restartedSince(seen, id, c.restarts)) {
      return {false, "container " + shortID(id) + " is restarting: " + logTail(ctx, id), true};
    }
    if (c.state == "running" && c.health == "unhealthy") {
      return {false, "container " + shortID(id) + " is unhealthy: " + logTail(ctx, id), true};
    }
    if (c.state == "running" && (c.health.empty() || c.health == "healthy")) continue;
    ready = false;
  }
  return {ready, "", false};
}

int64_t probeBudget(const Probe& probe) {
  const ProbePlan plan = probePlan(probe);
  return saturatingAdd(saturatingAdd(plan.startSec, saturatingMul(plan.attempts, plan.intervalSec)), plan.timeoutSec);
}

Clock::time_point waitDeadline(const std::vector<Probe>& probes, const WaitTiming& timing) {
  const Clock::time_point now = timing.time->steadyNow();
  Clock::time_point deadline = now + timing.base;
  for (const Probe& probe : probes) {
    const Clock::time_point covered = now + probeSeconds(probeBudget(probe));
    if (covered > deadline) deadline = covered;
  }
  return deadline;
}

Status waitForCompose(const Context& ctx, const docker::Project& app, int64_t expected,
                      const std::vector<Probe>& probes, const WaitTiming& timing) {
  const TimeSource& time = *timing.time;
  // A project that becomes ready just before the deadline still gets its whole window.
  const Clock::time_point deadline = waitDeadline(probes, timing) + timing.stability;
  RestartCounts seen;
  std::optional<Clock::time_point> readySince;
  while (time.steadyNow() < deadline) {
    if (auto e = ctx.err()) return fail(*e);
    const ReadyState state = composeReady(ctx, app, expected, seen);
    if (state.final) return fail(state.message);
    const Clock::time_point now = time.steadyNow();
    if (!state.ready) {
      readySince.reset();
    } else if (!readySince) {
      readySince = now;
    }
    if (readySince && now - *readySince >= timing.stability) {
      // The probes have budgets of their own and are not cut off by the deadline.
      for (const Probe& probe : probes) {
        if (auto s = runProbe(ctx, probe, time); !s) return s;
      }
      return {};
    }
    // A stop cuts the pause short: the job's rollback need not wait for the next poll. The window's
    // end is a poll of its own.
    Clock::time_point next = now + timing.pause;
    if (readySince && *readySince + timing.stability < next) next = *readySince + timing.stability;
    if (!time.sleepUntil(ctx, next)) return fail(*ctx.err());
  }
  return fail("containers did not become healthy before the timeout");
}

}  // namespace vantorel
