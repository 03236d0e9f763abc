// HTTP health probes: the floors, the attempts, the pauses and the failure texts.
#include "jobs/probe.h"

#include <algorithm>
#include <string>

#include "common/http.h"
#include "common/text.h"

namespace vantorel {

namespace {

// Only the start of a probe's body is read: the status decides, and a huge page must not stall it.
constexpr size_t kProbeBodyLimit = 65536;

// Payload values are arbitrary 64-bit integers; a wait of ten years is as good as forever and keeps
// every later deadline computation clear of overflow.
constexpr std::chrono::milliseconds kLongestWait = std::chrono::hours(24 * 365 * 10);

}  // namespace

ProbePlan probePlan(const Probe& probe) {
  ProbePlan plan;
  plan.attempts = std::max<int64_t>(probe.Retries, 5);
  plan.timeoutSec = std::max<int64_t>(probe.TimeoutSec, 5);
  plan.intervalSec = std::max<int64_t>(probe.IntervalSec, 3);
  plan.startSec = std::max<int64_t>(probe.StartSec, 0);
  plan.accepted = probe.ExpectedStatus.empty() ? std::vector<int64_t>{200, 204, 301, 302} : probe.ExpectedStatus;
  return plan;
}

std::chrono::milliseconds probeSeconds(int64_t n) {
  constexpr std::chrono::milliseconds second = std::chrono::seconds(1);
  if (n <= 0) return std::chrono::milliseconds(0);
  if (n > kLongestWait / second) return kLongestWait;
  return second * n;
}

Status runProbe(const Context& ctx, const Probe& probe, const TimeSource& time) {
  if (trimSpace(probe.URL).empty()) return {};
  const ProbePlan plan = probePlan(probe);

  if (plan.startSec > 0 && !time.sleepUntil(ctx, time.steadyNow() + probeSeconds(plan.startSec))) {
    return fail(*ctx.err());
  }

  const auto limit = probeSeconds(plan.timeoutSec);
  const auto pause = probeSeconds(plan.intervalSec);
  HttpClient client(HttpClientOptions{.totalTimeout = limit});
  const HttpRequest request{.method = "GET", .url = probe.URL};

  std::string failure;
  for (int64_t attempt = 1; attempt <= plan.attempts; ++attempt) {
    {
      const auto [attemptCtx, cancelAttempt] = Context::withTimeout(ctx, limit);
      auto resp = client.send(attemptCtx, request, readAll(kProbeBodyLimit));
      cancelAttempt();  // releases the attempt's deadline
      if (!resp) {
        failure = resp.error().message();
      } else if (std::ranges::find(plan.accepted, static_cast<int64_t>(resp->status)) != plan.accepted.end()) {
        return {};
      } else {
        failure = "HTTP " + std::to_string(resp->status);
      }
    }
    if (attempt < plan.attempts && !time.sleepUntil(ctx, time.steadyNow() + pause)) return fail(*ctx.err());
  }
  return fail("probe " + probe.URL + " failed after " + std::to_string(plan.attempts) + " attempts: " + failure);
}

}  // namespace vantorel
