// The service manager's notification datagrams.
#include "common/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace vantorel {

ServiceNotifier::ServiceNotifier(std::string socket, std::chrono::microseconds watchdog)
    : socket_(std::move(socket)), watchdog_(watchdog) {}

// Written out because std::atomic can't be moved: the next due time is loaded from the source and
// starts a new atomic here.
ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : socket_(std::move(other.socket_)),
      watchdog_(other.watchdog_),
      nextKeepAlive_(other.nextKeepAlive_.load()),
      lastStatus_(std::move(other.lastStatus_)) {}

// The load and the store are each atomic, but the assignment as a whole is not, so no other thread
// may use either object meanwhile.
ServiceNotifier& ServiceNotifier::operator=(ServiceNotifier&& other) noexcept {
  socket_ = std::move(other.socket_);
  watchdog_ = other.watchdog_;
  nextKeepAlive_.store(other.nextKeepAlive_.load());
  lastStatus_ = std::move(other.lastStatus_);
  return *this;
}

ServiceNotifier ServiceNotifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  std::chrono::microseconds watchdog{0};
  if (usec != nullptr) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(usec, &end, 10);
    const bool forUs = pid == nullptr || std::strtoll(pid, nullptr, 10) == static_cast<long long>(getpid());
    // The whole text must be a number: "30000000" gives 30 seconds, while "30s" stops at the "s"
    // and leaves the watchdog at zero. A missing WATCHDOG_PID counts as meant for this process.
    if (end != usec && *end == '\0' && forUs) watchdog = std::chrono::microseconds(value);
  }
  // Built before the variables are removed, because the socket pointer refers into the
  // environment; the notifier keeps its own copy.
  ServiceNotifier notifier(socket != nullptr ? socket : "", watchdog);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
  return notifier;
}

bool ServiceNotifier::send(std::string_view message) const {
  if (socket_.empty()) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only a path or an abstract name is a socket systemd hands out; anything else is not one.
  if ((socket_[0] != '/' && socket_[0] != '@') || socket_.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  if (socket_[0] == '@') addr.sun_path[0] = '\0';
  // A path counts its closing NUL, which the zeroed addr already supplies: "/run/n" is 6 + 1
  // bytes. An abstract name counts none, since there a further NUL would become part of the name.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size() + (socket_[0] == '@' ? 0 : 1));
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  const ssize_t sent = ::sendto(fd.get(), message.data(), message.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&addr), length);
  return sent == static_cast<ssize_t>(message.size());
}

void ServiceNotifier::status(std::string_view text) {
  if (socket_.empty()) return;
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (line == lastStatus_) return;
  // Remembered only once sent, so a text whose send failed is tried again on the next call.
  if (send("STATUS=" + line)) lastStatus_ = std::move(line);
}

void ServiceNotifier::keepAlive(Clock::time_point now) {
  // Also keeps keepAliveEvery()'s unlimited duration out of the addition below, which it would
  // overflow.
  if (socket_.empty() || watchdog_.count() <= 0) return;
  const Clock::rep at = now.time_since_epoch().count();
  Clock::rep due = nextKeepAlive_.load(std::memory_order_relaxed);
  if (at < due) return;
  // One caller wins a due keep-alive; the others found it taken.
  if (!nextKeepAlive_.compare_exchange_strong(due, at + keepAliveEvery().count(), std::memory_order_relaxed)) return;
  // The next due time is already set, so a failed send is not retried until a quarter of the
  // watchdog time later.
  send("WATCHDOG=1");
}

Clock::duration ServiceNotifier::keepAliveEvery() const {
  if (socket_.empty() || watchdog_.count() <= 0) return Clock::duration::max();
  // 30 seconds give 7.5. The floor of 1 ms matters for tiny values: 3 microseconds / 4 is 0, which
  // would make every call due.
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(watchdog_ / 4), std::chrono::milliseconds(1));
}

namespace {

ServiceNotifier& installed() {
  static ServiceNotifier notifier;
  return notifier;
}

}  // namespace

ServiceNotifier& serviceNotifier() { return installed(); }

// Assigns into the existing object, so references handed out earlier by serviceNotifier() stay
// valid and see the new settings.
void installServiceNotifier(ServiceNotifier notifier) { installed() = std::move(notifier); }

}  // namespace vantorel
