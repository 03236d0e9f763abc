// A simulated time for tests: a steady and a wall clock that move only when the test moves them
// (or, in the auto-advance mode, when the code under test sleeps), so that every wait, deadline and
// capture time falls on an exact instant however busy the machine is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/context.h"

namespace vantorel::testing {

class SimTime final : public TimeSource {
 public:
  using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

  enum class Mode {
    // A sleep blocks until the test has advanced the time to its wake-up point, or its context
    // ends: the test sees every wait (sleepers()) and decides when it is over.
    Manual,
    // A sleep moves the time to its wake-up point itself and returns at once: a run of waits takes
    // no real time, and the instants it reaches are exact.
    AutoAdvance,
  };

  static constexpr Clock::time_point kSteadyStart = Clock::time_point{} + std::chrono::hours(1);
  static constexpr std::chrono::sys_days kWallStart = std::chrono::year{2024} / 5 / 1;

  explicit SimTime(Mode mode = Mode::Manual, WallTime wallStart = kWallStart) : mode_(mode), wallStart_(wallStart) {}

  Clock::time_point steadyNow() const override {
    std::lock_guard lock(mu_);
    return kSteadyStart + offset_;
  }
  WallTime wallNow() const override {
    std::lock_guard lock(mu_);
    return wallStart_ + offset_;
  }

  bool sleepUntil(const Context& ctx, Clock::time_point until) const override {
    std::unique_lock lock(mu_);
    if (mode_ == Mode::AutoAdvance) {
      if (ctx.done()) return false;
      if (end_ && until >= *end_) {
        moveTo(*end_);
        const CancelHandle stop = *stop_;
        lock.unlock();
        stop();
        return !ctx.done();
      }
      moveTo(until);
      return true;
    }
    ++sleepers_;
    // A context signals its end on a descriptor, not to this lock: it is looked at every few
    // milliseconds of real time.
    while (kSteadyStart + offset_ < until && !ctx.done()) woken_.wait_for(lock, std::chrono::milliseconds(2));
    --sleepers_;
    return kSteadyStart + offset_ >= until && !ctx.done();
  }

  // Moves both clocks forward by d and wakes the sleepers whose time has come.
  void advance(Clock::duration d) {
    std::optional<CancelHandle> stop;
    {
      std::lock_guard lock(mu_);
      moveTo(kSteadyStart + offset_ + d);
      if (end_ && kSteadyStart + offset_ >= *end_) stop = stop_;
    }
    woken_.notify_all();
    if (stop) (*stop)();
  }

  // Moves the wall clock alone, as when its owner sets it: the steady clock does not notice.
  void stepWall(Clock::duration d) {
    std::lock_guard lock(mu_);
    wallStart_ += d;
  }

  // Ends a run at an instant, the way a stop signal would: once the time reaches `at` (a sleep in
  // the auto-advance mode that would pass it stops there instead) stop is called.
  void endAt(const CancelHandle& stop, Clock::duration at) {
    std::lock_guard lock(mu_);
    stop_ = stop;
    end_ = kSteadyStart + at;
  }

  // The steady time since the start.
  Clock::duration elapsed() const {
    std::lock_guard lock(mu_);
    return offset_;
  }

  // How many threads are blocked in sleepUntil right now (Manual mode).
  int sleepers() const {
    std::lock_guard lock(mu_);
    return sleepers_;
  }

 private:
  // Time never runs backwards: a wake-up point already passed leaves it where it is.
  void moveTo(Clock::time_point t) const {
    if (t > kSteadyStart + offset_) offset_ = t - kSteadyStart;
  }

  const Mode mode_;
  mutable std::mutex mu_;
  mutable std::condition_variable woken_;
  mutable Clock::duration offset_{0};
  WallTime wallStart_;
  mutable int sleepers_ = 0;
  std::optional<CancelHandle> stop_;
  std::optional<Clock::time_point> end_;
};

}  // namespace vantorel::testing
