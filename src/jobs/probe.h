// HTTP health probes: GET requests to an application's URL until one answers with an accepted status.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"
#include "jobs/job_request.h"

namespace vantorel {

// What a probe's raw payload values come to once the floors and defaults are applied.
struct ProbePlan {
  int64_t attempts = 5;       // at least 5
  int64_t timeoutSec = 5;     // limit of one attempt, at least 5
  int64_t intervalSec = 3;    // pause between attempts, at least 3
  int64_t startSec = 0;       // delay before the first attempt, never negative
  std::vector<int64_t> accepted;  // 200, 204, 301, 302 when the probe names none
};
ProbePlan probePlan(const Probe& probe);

// n seconds (none when negative), saturating far beyond any real wait instead of overflowing.
std::chrono::milliseconds probeSeconds(int64_t n);

// Runs one probe. The start delay and the pauses between attempts are waited on time, which tests
// step; an attempt's limit is real time, as the HTTP client keeps it. A blank URL passes without a
// request. When ctx ends during the start delay or a pause, its own error is returned.
[[nodiscard]] Status runProbe(const Context& ctx, const Probe& probe, const TimeSource& time = systemTime());

}  // namespace vantorel
