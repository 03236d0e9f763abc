// The service loop.
#include "agent/service_loop.h"

#include <algorithm>
#include <set>

#include "agent/control.h"
#include "common/log.h"
#include "common/service_notify.h"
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

// The line "systemctl status" shows while the loop runs: when the last heartbeat went through, or
// since when they fail and why. A job's steps replace it while the job runs.
class LoopStatus {
 public:
  explicit LoopStatus(const TimeSource& time) : time_(time) {}

  // Outside a service manager nobody reads the line: it is not even written (no clock reading, no
  // time-zone lookup every 10 s).
  void heartbeatSent() {
    if (!serviceNotifier().active()) return;
    text_ = "idle; last heartbeat " + now() + " ok";
    failingSince_.clear();
  }
  void heartbeatFailed(std::string_view what, const Error& error) {
    if (!serviceNotifier().active()) return;
    if (failingSince_.empty()) failingSince_ = now();
    text_ = std::string(what) + " since " + failingSince_ + ": " + error.message();
  }
  // Sent again after every exchange: a job that ran has left its last step there.
  void show() const { serviceNotifier().status(text_); }

 private:
  std::string now() const {
    return timeOfDay(std::chrono::duration_cast<std::chrono::seconds>(time_.wallNow().time_since_epoch()).count());
  }

  const TimeSource& time_;
  std::string text_ = "starting";
  std::string failingSince_;
};

void heartbeat(const Context& ctx, ControlClient& control, const LoopOptions& options, CounterState& counters,
               LoopStatus& status) {
  Snapshot snap = collect(counters, *options.paths, *options.time);
  // The counters move on whether or not the snapshot succeeded; collect says which to keep.
  counters = snap.state;
  if (snap.error) {
    logLine("collect metrics: " + snap.error->message());
    status.heartbeatFailed("no heartbeat sent", Error::wrap("collect metrics: ", *snap.error));
    status.show();
    return;
  }
  if (auto sent = postHeartbeat(ctx, control, snap.metrics); !sent.response) {
    const Error& error = sent.response.error();
    logLine("heartbeat failed: " + error.message());
    status.heartbeatFailed(sent.answered ? "control server refuses heartbeats" : "control server unreachable", error);
  } else {
    status.heartbeatSent();
  }
  status.show();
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
  Settlement settlement;
  // Only a start and an exchange that failed (its result perhaps unanswered) can leave one.
  bool recordsToSettle = true;

  LoopStatus status(time);
  heartbeat(ctx, control, options, counters, status);
  // When both ticks wait, they take turns: heartbeats that always outlast their period (a control
  // server that hangs on them until the request limit) must not starve the job exchange for good.
  bool heartbeatLast = true;
  for (;;) {
    if (auto err = ctx.err()) return *err;
    serviceNotifier().keepAlive();
    const auto now = time.steadyNow();
    const bool heartbeatDue = heartbeatTicker.poll(now);
    const bool jobDue = jobTicker.poll(now);
    if (heartbeatDue && !(jobDue && heartbeatLast)) {
      heartbeatTicker.take();
      heartbeat(ctx, control, options, counters, status);
      heartbeatLast = true;
      continue;
    }
    if (jobDue) {
      jobTicker.take();
      heartbeatLast = false;
      // No new job while an earlier one's result waits for the control server; the heartbeat goes on.
      if (recordsToSettle) {
        if (auto s = settleJobRecords(ctx, control, journal, *options.paths, settlement, time); !s) {
          logLine("job result failed: " + s.error().message());
          continue;
        }
        // A rollback that waits for the Engine is looked at again at the next tick, before any new job.
        recordsToSettle = settlement.holdsJobs();
        // A stop during that rollback ends the loop here, with nothing new begun.
        if (ctx.done() || recordsToSettle) continue;
      }
      bool rollbackPending = false;
      if (auto s = pollAndRunJob(ctx, control, *options.handlers, &journal, &rollbackPending); !s) {
        logLine("job poll failed: " + s.error().message());
        recordsToSettle = true;
      }
      recordsToSettle = recordsToSettle || rollbackPending;
      status.show();
      continue;
    }
    const auto wakeAt = std::min(heartbeatTicker.due(), jobTicker.due());
    time.sleepUntil(ctx, wakeAt);
  }
}

}  // namespace vantorel
