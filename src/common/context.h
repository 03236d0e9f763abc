// Cancellation contexts: a cancel signal and an optional deadline, inherited by derived contexts.
//
// A Context is a cheap shared handle that can only be watched. Whoever derives a context gets its
// CancelHandle too, so a callee handed a context cannot stop its caller's work. Cancelling a context
// cancels every context derived from it; a derived context's deadline is never later than its
// parent's. Deadlines are checked when asked
// (done(), err(), waitFor()); code that blocks in poll() waits on wakeFd() together with
// remaining() so that both a cancel and a deadline end the wait promptly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"

namespace vantorel {

using Clock = std::chrono::steady_clock;

namespace detail {
struct ContextState;
}

class Context;
class CancelHandle;

// A derived context and the handle that ends it: `auto [ctx, cancel] = Context::withCancel(parent);`
struct CancellableContext;

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context background();
  // A child that ends when its handle is called or when the parent ends.
  static CancellableContext withCancel(const Context& parent);
  // A child that also ends when the deadline passes (or earlier, with the parent).
  static CancellableContext withDeadline(const Context& parent, Clock::time_point deadline);
  static CancellableContext withTimeout(const Context& parent, Clock::duration timeout);

  bool done() const { return err().has_value(); }
  // Absent while the context runs; then "context canceled" (Cancelled) or
  // "context deadline exceeded" (DeadlineExceeded), whichever ended it first.
  [[nodiscard]] std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (zero once passed); absent when there is no deadline.
  std::optional<Clock::duration> remaining() const;

  // Sleeps for d, ending early when the context ends. Returns true when the whole duration passed
  // and the context is still running.
  bool waitFor(Clock::duration d) const;

  // A descriptor that becomes readable when the context (or an ancestor) is cancelled. It does not
  // signal deadlines: combine it with remaining(). -1 for background(), which never ends.
  int wakeFd() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Ends one context and everything derived from it. Calling it again, or after the context ended
// by itself, has no effect. Safe to call from any thread.
class CancelHandle {
 public:
  void operator()() const;

 private:
  friend class Context;
  explicit CancelHandle(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

struct CancellableContext {
  Context context;
  CancelHandle cancel;
};

Error cancelledError();
Error deadlineError();

// Turns the first SIGINT or SIGTERM into the cancellation of a context. The constructor blocks both
// signals in the calling thread, so it must run before any other thread is started that should
// inherit the mask; a helper thread waits for them. Later signals are swallowed until release(),
// after which both have their default effect again. Programs started by the agent must reset their
// signal mask (the command runner does). onStop, when given, runs on the helper thread right after
// the first signal has cancelled the context (it tells the service manager that the agent stops).
class SignalContext {
 public:
  explicit SignalContext(std::function<void()> onStop = {});
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const Context& context() const { return ctx_.context; }
  void release();

 private:
  struct Impl;
  CancellableContext ctx_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
