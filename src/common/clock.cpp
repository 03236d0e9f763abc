// The real clocks' wait.
#include "common/clock.h"

#include <algorithm>

#include "common/service_notify.h"

namespace vantorel {

// Waits in pieces no longer than the notifier's keep-alive interval, with a keep-alive before each
// piece and after the last, and returns false once ctx ends, even when `until` has already passed.
bool SystemTime::sleepUntil(const Context& ctx, Clock::time_point until) const {
  ServiceNotifier& notifier = serviceNotifier();
  for (;;) {
    notifier.keepAlive();
    const auto now = Clock::now();
    const auto left = until - now;
    if (left <= Clock::duration::zero()) return !ctx.done();
    const auto piece = std::min(left, notifier.keepAliveEvery());
    if (!ctx.waitFor(piece)) return false;
    if (piece == left) {
      notifier.keepAlive();
      return true;
    }
  }
}

}  // namespace vantorel
