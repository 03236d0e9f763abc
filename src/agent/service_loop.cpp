// The service loop.
#include "agent/service_loop.h"

#include <algorithm>
#include <set>

#include "agent/control.h"
#include "common/log.h"
#include "jobs/recovery.h"
#include "telemetry/snapshot.h"

namespace vantorel {

bool Ticker::poll(Clock::time_point now) {
  if (now >= next_) {
    waiting_ = true;
    // Skip every tick that fell due meanwhile: the next one is the first whole period after now.
    const auto missed = (now - next_) / period_;
    next_ += period_ * (missed + 1);
  }
  return waiting_;
}

namespace {

void heartbeat(const Context& ctx, ControlClient& control, const LoopOptions& options, CounterState& counters) {
  Snapshot snap = collect(counters, *options.paths, *options.time);
  // The counters move on whether or not the snapshot succeeded; collect says which to keep.
  counters = snap.state;
  if (snap.error) {
    logLine("collect metrics: " + snap.error->message());
    return;
  }
  if (auto sent = sendHeartbeat(ctx, control, snap.metrics); !sent) {
    logLine("heartbeat failed: " + sent.error().message());
  }
}

}  // namespace

Error runServiceLoop(const Context& ctx, const Credentials& cfg, const LoopOptions& options) {
  HttpClientOptions clientOptions;
  clientOptions.totalTimeout = options.requestTimeout;
  clientOptions.caFile = options.caFile;
  HttpClient client(clientOptions);
  ControlClient control(client, cfg.ControlURL, cfg.AgentToken);
  CounterState counters;
  const TimeSource& time = *options.time;
  const auto start = time.steadyNow();
  Ticker heartbeatTicker(options.heartbeatPeriod, start);
  Ticker jobTicker(options.jobPeriod, start);

  // Records of jobs that an earlier run left unfinished or unreported; with the first job tick the
  // next start puts them right before it asks for new work.
  const JobJournal journal(options.paths->stateDir);
  std::set<std::string> answeredRecords;
  // Only a start and an exchange that failed (its result perhaps unanswered) can leave one.
  bool recordsToSettle = true;

  heartbeat(ctx, control, options, counters);
  // When both ticks wait, they take turns: heartbeats that always outlast their period (a control
  // server that hangs on them until the request limit) must not starve the job exchange for good.
  bool heartbeatLast = true;
  for (;;) {
    if (auto err = ctx.err()) return *err;
    const auto now = time.steadyNow();
    const bool heartbeatDue = heartbeatTicker.poll(now);
    const bool jobDue = jobTicker.poll(now);
    if (heartbeatDue && !(jobDue && heartbeatLast)) {
      heartbeatTicker.take();
      heartbeat(ctx, control, options, counters);
      heartbeatLast = true;
      continue;
    }
    if (jobDue) {
      jobTicker.take();
      heartbeatLast = false;
      // No new job while an earlier one's result waits for the control server; the heartbeat goes on.
      if (recordsToSettle) {
        if (auto s = settleJobRecords(ctx, control, journal, *options.paths, answeredRecords); !s) {
          logLine("job result failed: " + s.error().message());
          continue;
        }
        recordsToSettle = false;
        // A stop during that rollback ends the loop here, with nothing new begun.
        if (ctx.done()) continue;
      }
      if (auto s = pollAndRunJob(ctx, control, *options.handlers, &journal); !s) {
        logLine("job poll failed: " + s.error().message());
        recordsToSettle = true;
      }
      continue;
    }
    const auto wakeAt = std::min(heartbeatTicker.due(), jobTicker.due());
    time.sleepUntil(ctx, wakeAt);
  }
}

}  // namespace vantorel
