// Cancellation contexts and the signal-bound root context.
#include "common/context.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "common/unique_fd.h"

namespace vantorel {

// Keeps the state behind contexts as a tree in which a derived state takes over the earliest
// deadline above it and its parent refers to it weakly. A cancel records the first error under the
// state's lock, wakes the waiters, then walks down to the children. No timer watches deadlines:
// one is noticed when err(), a cancel or the end of a wait reads the clock. SignalContext drives
// such a state from a helper thread that turns SIGINT or SIGTERM into a cancel.
Error cancelledError() { return Error("context canceled", ErrorCode::Cancelled); }
Error deadlineError() { return Error("context deadline exceeded", ErrorCode::DeadlineExceeded); }

namespace detail {

struct ContextState {
  bool background = false;
  // Set only while withDeadline builds the state, before anyone else can see it, so it is read
  // without the lock.
  std::optional<Clock::time_point> deadline;  // already the earliest of this and its ancestors
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  UniqueFd fd;  // created on first request, see wakeFd()
  std::vector<std::weak_ptr<ContextState>> children;

  // Records the end of the context under the lock; returns false when it had already ended.
  bool endLocked(const Error& e) {
    if (err) return false;
    err = e;
    if (fd.valid()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd.get(), &one, sizeof one);
    }
    cv.notify_all();
    return true;
  }

  bool deadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  void end(const Error& e) {
    std::vector<std::weak_ptr<ContextState>> kids;
    {
      std::lock_guard lock(mu);
      // A deadline that has already passed ended the context first, whatever the caller says.
      if (!endLocked(deadlinePassed() && !err ? deadlineError() : e)) return;
      // The children are taken out here and ended after the lock is released, so no parent's lock
      // is held while a child's is taken. Each child weighs e against its own deadline again.
      kids.swap(children);
    }
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->end(e);
    }
  }

  std::optional<Error> currentErr() {
    std::lock_guard lock(mu);
    // The children are not told of a passed deadline: each carries one no later than this, so it
    // finds out by itself from the clock.
    if (!err && deadlinePassed()) endLocked(deadlineError());
    return err;
  }
};

}  // namespace detail

using detail::ContextState;

Context Context::background() {
  static const auto state = [] {
    auto s = std::make_shared<ContextState>();
    s->background = true;
    return s;
  }();
  return Context(state);
}

CancellableContext Context::withCancel(const Context& parent) {
  return withDeadline(parent, Clock::time_point::max());
}

CancellableContext Context::withTimeout(const Context& parent, Clock::duration timeout) {
  auto now = Clock::now();
  // Saturate instead of overflowing for absurdly long limits.
  auto deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  return withDeadline(parent, deadline);
}

CancellableContext Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<ContextState>();
  const auto& p = parent.state_;
  // time_point::max() stands for "no deadline", which is how withCancel shares this path; a
  // deadline of the parent still applies.
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  if (p->deadline && (!child->deadline || *p->deadline < *child->deadline)) child->deadline = p->deadline;
  CancellableContext made{Context(child), CancelHandle(child)};
  if (p->background) return made;

  std::optional<Error> parentErr;
  {
    // Checking err and registering under one lock leaves no gap: a concurrent end() either finds
    // the child in the list or has already left an error here to pass on.
    std::lock_guard lock(p->mu);
    if (p->err) {
      parentErr = p->err;
    } else {
      // Without this a long-lived parent's list would grow with every short context derived from
      // it.
      std::erase_if(p->children, [](const auto& w) { return w.expired(); });
      p->children.push_back(child);
    }
  }
  if (parentErr) child->end(*parentErr);
  return made;
}

void CancelHandle::operator()() const { state_->end(cancelledError()); }

std::optional<Error> Context::err() const {
  if (state_->background) return std::nullopt;
  return state_->currentErr();
}

std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }

std::optional<Clock::duration> Context::remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  return std::max(left, Clock::duration::zero());
}

bool Context::waitFor(Clock::duration d) const {
  auto now = Clock::now();
  auto until = d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  if (state_->background) {
    std::this_thread::sleep_until(until);
    return true;
  }
  auto& s = *state_;
  // With a deadline 3 s away and d = 5 s, the wait stops after 3 s and the result is false. A
  // deadline exactly at the end of d counts as reached too.
  bool deadlineFirst = s.deadline && *s.deadline <= until;
  if (deadlineFirst) until = *s.deadline;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait_until(lock, until, [&] { return s.err.has_value(); });
  }
  // err() locks the same non-recursive mutex, so it must run after the block above has released
  // it.
  return !err().has_value() && !deadlineFirst;
}

int Context::wakeFd() const {
  auto& s = *state_;
  if (s.background) return -1;
  std::lock_guard lock(s.mu);
  if (!s.fd.valid()) {
    s.fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // A context that ended before its descriptor existed must still hand out a readable one, since
    // endLocked() will not write again.
    if (s.fd.valid() && s.err) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(s.fd.get(), &one, sizeof one);
    }
  }
  return s.fd.get();
}

struct SignalContext::Impl {
  sigset_t set{};
  std::atomic<bool> released{false};
  std::thread waiter;
};

SignalContext::SignalContext(std::function<void()> onStop)
    : ctx_(Context::withCancel(Context::background())), impl_(std::make_unique<Impl>()) {
  sigemptyset(&impl_->set);
  sigaddset(&impl_->set, SIGINT);
  sigaddset(&impl_->set, SIGTERM);
  // Must precede the thread's start: the waiter inherits the blocked mask, which sigwait relies
  // on.
  pthread_sigmask(SIG_BLOCK, &impl_->set, nullptr);
  impl_->waiter = std::thread([impl = impl_.get(), cancel = ctx_.cancel, onStop = std::move(onStop)] {
    bool stopped = false;
    for (;;) {
      int sig = 0;
      if (sigwait(&impl->set, &sig) != 0) continue;
      if (impl->released.load()) return;
      // Only the first signal matters; later ones are swallowed until release.
      cancel();
      if (!stopped && onStop) onStop();
      stopped = true;
    }
  });
}

void SignalContext::release() {
  if (!impl_ || impl_->released.exchange(true)) return;
  // The flag is already set, so the waiter takes this SIGTERM, or a real signal that came first,
  // as its order to return instead of a cancel.
  pthread_kill(impl_->waiter.native_handle(), SIGTERM);
  impl_->waiter.join();
  // Drop signals that arrived meanwhile so that unblocking does not end the process after all.
  timespec zero{};
  while (sigtimedwait(&impl_->set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &impl_->set, nullptr);
}

SignalContext::~SignalContext() { release(); }

}  // namespace vantorel
