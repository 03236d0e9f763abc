// The agent's steady state: a heartbeat at once and then every 10 s, a job exchange every 3 s,
// failures logged, until the context ends.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/context.h"
#include "common/credentials.h"
#include "common/error.h"
#include "common/paths.h"
#include "agent/job_handlers.h"

namespace vantorel {

struct LoopOptions {
  std::chrono::milliseconds heartbeatPeriod{10000};
  std::chrono::milliseconds jobPeriod{3000};
  std::chrono::milliseconds requestTimeout{20000};  // each request of the loop's client
  const Paths* paths = &systemPaths();
  const JobHandlers* handlers = &dispatchTable();
  std::optional<std::string> caFile;  // tests only
  // The loop's rhythm, its waits and the heartbeats' capture time; tests step a time of their own.
  const TimeSource* time = &systemTime();
};

// Runs until ctx ends and returns its error.
Error runServiceLoop(const Context& ctx, const Credentials& cfg, const LoopOptions& options = {});

// A periodic timer that keeps at most one tick waiting: ticks fall on whole periods counted from
// its creation, and ticks that fall due while one is already waiting are dropped.
class Ticker {
 public:
  Ticker(Clock::duration period, Clock::time_point start) : period_(period), next_(start + period) {}
  // Records the ticks due by now; true when a tick is waiting.
  bool poll(Clock::time_point now);
  // Takes the waiting tick.
  void take() { waiting_ = false; }
  // When the next tick falls due (or now, when one is waiting).
  Clock::time_point due() const { return waiting_ ? Clock::time_point::min() : next_; }

 private:
  Clock::duration period_;
  Clock::time_point next_;
  bool waiting_ = false;
};

}  // namespace vantorel
