// Where the service loop and the metrics snapshot take the time from: the steady clock for their
// rhythm, the wall clock for the capture time, and a wait that a stop cuts short. The agent runs on
// systemTime(); tests hand in a time of their own that they step, so that ticks and rates can be
// checked exactly instead of against windows of real time.
#pragma once

#include <chrono>

#include "common/context.h"

namespace vantorel {

class TimeSource {
 public:
  virtual Clock::time_point steadyNow() const = 0;
  // Wall-clock time in UTC to the nanosecond (the capture time of a heartbeat).
  virtual std::chrono::sys_time<std::chrono::nanoseconds> wallNow() const = 0;
  // Waits until `until` on the steady clock, ending early when ctx ends. True when the whole wait
  // passed and ctx still runs.
  virtual bool sleepUntil(const Context& ctx, Clock::time_point until) const = 0;

 protected:
  ~TimeSource() = default;
};

// The real clocks. One shared object without state: passing it around allocates nothing.
class SystemTime final : public TimeSource {
 public:
  Clock::time_point steadyNow() const override { return Clock::now(); }
  std::chrono::sys_time<std::chrono::nanoseconds> wallNow() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  // Under a service manager's watchdog the wait is cut into pieces, each followed by a keep-alive:
  // an agent that waits (a long job's health wait, the loop between its ticks) is alive.
  bool sleepUntil(const Context& ctx, Clock::time_point until) const override;
};

inline const TimeSource& systemTime() {
  static const SystemTime time;
  return time;
}

}  // namespace vantorel
