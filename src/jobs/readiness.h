// The readiness wait after a Compose start: poll the project's containers until all run and are
// healthy, then run the application's HTTP probes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "jobs/docker_commands.h"
#include "jobs/job_request.h"

namespace vantorel {

// How long every container must have kept running, without a restart, after the project was
// first seen ready: a process that dies a few seconds after its start, under a restart policy, is
// seen running at one poll and restarting at the next, and such a release is not ready.
inline constexpr std::chrono::seconds kStabilityWindow{10};

// The wait's durations and the time they are measured on. Production uses the defaults; tests hand
// in a time of their own that they step, so that polls, pauses and probe budgets fall on exact
// instants.
struct WaitTiming {
  std::chrono::milliseconds base{120000};  // least time the containers get to become ready
  std::chrono::milliseconds pause{2000};   // between two polls
  std::chrono::milliseconds stability{kStabilityWindow};  // how long ready must last
  const TimeSource* time = &systemTime();  // the deadline, the pauses and the probes' waits
};

// One poll's verdict. message is meaningful only when final is set.
struct ReadyState {
  bool ready = false;
  std::string message;
  bool final = false;
  bool operator==(const ReadyState&) const = default;
};

// What the wait has seen of the containers so far: each one's restart count when first seen.
using RestartCounts = std::map<std::string, int64_t, std::less<>>;

// Lists the project's containers and inspects every one of them, also after one was found not
// ready, so that a dead, exited, unhealthy or restarting container anywhere ends the wait at once.
// A container whose restart count has grown since seen (the Engine restarted it between two polls)
// is restarting too.
ReadyState composeReady(const Context& ctx, const docker::Project& app, int64_t expected, RestartCounts& seen);

// The most time a probe may take, in seconds: start delay + attempts * pause + one limit.
int64_t probeBudget(const Probe& probe);

// Now on the timing's time plus the base, raised to cover any probe whose budget reaches further.
Clock::time_point waitDeadline(const std::vector<Probe>& probes, const WaitTiming& timing);

// Polls until the project is ready and has stayed so for kStabilityWindow, a container fails for
// good, ctx ends (also during a pause) or the deadline passes (the window is added to it); then runs
// the probes in order and returns the first probe's error.
[[nodiscard]] Status waitForCompose(const Context& ctx, const docker::Project& app, int64_t expected,
                      const std::vector<Probe>& probes, const WaitTiming& timing = {});

}  // namespace vantorel
