// Cancellation, deadlines, inheritance, interruptible waits, the wake-up descriptor and signals.
#include "common/context.h"

#include <poll.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait.h"

using namespace vantorel;
using namespace std::chrono_literals;

namespace {
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1;
}
}  // namespace

// Only whoever derived a context holds what ends it: a callee handed the context can watch it and
// derive from it, never end it, and so never stop its caller's work.
template <typename C>
concept EndableByItsHolder = requires(const C& c) { c.cancel(); };
static_assert(!EndableByItsHolder<Context>);

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.wakeFd(), -1);
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.waitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParents) {
  const auto [parent, cancelParent] = Context::withCancel(Context::background());
  const auto [child, cancelChild] = Context::withCancel(parent);
  const auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
  int fd = grandchild.wakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd, 0));

  cancelChild();
  cancelChild();  // a second call changes nothing
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_TRUE(grandchild.err()->is(ErrorCode::Cancelled));
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(readable(fd, 0));

  // A context derived from an ended one is born ended.
  const auto [late, cancelLate] = Context::withCancel(child);
  EXPECT_TRUE(late.done());
  EXPECT_TRUE(readable(late.wakeFd(), 0));
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  const auto [parent, cancelParent] = Context::withTimeout(Context::background(), 50ms);
  const auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  EXPECT_FALSE(child.waitFor(10s));  // ends at the inherited deadline, not after 10 s
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(child.err()->is(ErrorCode::DeadlineExceeded));
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  EXPECT_EQ(*child.remaining(), Clock::duration::zero());
  // Cancelling after the deadline passed keeps the deadline as the reason.
  cancelParent();
  EXPECT_TRUE(parent.err()->is(ErrorCode::DeadlineExceeded));
}

TEST(Context, WaitEndsEarlyOnCancelFromAnotherThread) {
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  EXPECT_FALSE(ctx.waitFor(1h));
  canceller.join();
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(Context::withCancel(Context::background()).context.waitFor(1ms));
}

TEST(SignalContext, FirstSignalCancelsLaterOnesAreSwallowed) {
  std::atomic<int> stops{0};
  SignalContext sc([&stops] { ++stops; });
  EXPECT_FALSE(sc.context().done());
  kill(getpid(), SIGTERM);
  EXPECT_FALSE(sc.context().waitFor(10s));
  EXPECT_TRUE(sc.context().err()->is(ErrorCode::Cancelled));
  EXPECT_TRUE(vantorel::testing::waitUntil([&stops] { return stops.load() == 1; }, 10s));
  // A second signal before the release must not end the process, nor announce the stop again.
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stops.load(), 1);
  sc.release();
  // After the release the default action is back: check the disposition rather than dying.
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
}
