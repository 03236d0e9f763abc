// The readiness wait: the deadline, the container polls and their verdicts, then the probes.
#include "jobs/readiness.h"

#include <limits>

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

ReadyState composeReady(const Context& ctx, const docker::Project& app, int64_t expected) {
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
    const std::string_view out = trimSpace(inspected.output);
    const size_t bar = out.find('|');
    const std::string state(trimSpace(out.substr(0, bar)));
    const std::string_view health = bar == std::string_view::npos ? std::string_view() : trimSpace(out.substr(bar + 1));

    // A finished container is final whatever its exit code: the project is meant to keep running.
    if (state == "dead" || state == "exited") {
      return {false, "container " + shortID(id) + " is " + state + ": " + logTail(ctx, id), true};
    }
    if (state == "running" && health == "unhealthy") {
      return {false, "container " + shortID(id) + " is unhealthy: " + logTail(ctx, id), true};
    }
    if (state == "running" && (health.empty() || health == "healthy")) continue;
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
  const Clock::time_point deadline = waitDeadline(probes, timing);
  while (time.steadyNow() < deadline) {
    if (auto e = ctx.err()) return fail(*e);
    const ReadyState state = composeReady(ctx, app, expected);
    if (state.final) return fail(state.message);
    if (state.ready) {
      // The probes have budgets of their own and are not cut off by the deadline.
      for (const Probe& probe : probes) {
        if (auto s = runProbe(ctx, probe, time); !s) return s;
      }
      return {};
    }
    // A stop cuts the pause short: the job's rollback need not wait for the next poll.
    if (!time.sleepUntil(ctx, time.steadyNow() + timing.pause)) return fail(*ctx.err());
  }
  return fail("containers did not become healthy before the timeout");
}

}  // namespace vantorel
