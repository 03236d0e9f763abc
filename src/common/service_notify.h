// Messages to the service manager: that the agent is ready, what it is doing, that it is stopping,
// and that it is still alive. Under systemd (Type=notify) each message is one datagram to the
// socket named in NOTIFY_SOCKET; outside it nothing is sent and nothing else changes.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "common/context.h"

namespace vantorel {

class ServiceNotifier {
 public:
  // Sends nothing.
  ServiceNotifier() = default;
  // socket: a file system path, or "@name" for a name in the abstract namespace. watchdog: the
  // service manager's watchdog time, zero when it has none.
  ServiceNotifier(std::string socket, std::chrono::microseconds watchdog);

  // The notifier systemd asks for through NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (a watchdog
  // meant for another process is none). The three variables are then removed from the environment:
  // the commands the agent starts must not speak to the service manager in the agent's name.
  static ServiceNotifier fromEnvironment();

  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&& other) noexcept;

  bool active() const { return !socket_.empty(); }
  std::chrono::microseconds watchdog() const { return watchdog_; }

  // READY=1: credentials are loaded and the loop runs.
  void ready() const { send("READY=1"); }
  // STOPPING=1: a stop was asked for; what is running is being wound up.
  void stopping() const { send("STOPPING=1"); }
  // STATUS=<text>, the one line "systemctl status" shows. Line breaks become spaces: a message is
  // one line per field. The same text twice in a row is sent once. Called from the service loop's
  // thread only (the jobs run on it too).
  void status(std::string_view text);
  // WATCHDOG=1, at most once per quarter of the watchdog time: every place where the agent waits
  // calls it, so only an agent that truly hangs misses the watchdog.
  void keepAlive(Clock::time_point now = Clock::now());
  // The longest a wait may last between two keep-alives: a quarter of the watchdog time, so that one
  // goes out at least every half of it (the rate systemd asks for) however the waits fall. Without a
  // watchdog, no limit: waits are not split up for nothing.
  Clock::duration keepAliveEvery() const;

  // One datagram; false when it could not be sent. Failures are not reported further: the agent's
  // work never depends on the service manager hearing it.
  bool send(std::string_view message) const;

 private:
  std::string socket_;
  std::chrono::microseconds watchdog_{0};
  std::atomic<Clock::rep> nextKeepAlive_{0};
  std::string lastStatus_;
};

// The process's notifier, for the loop and for every wait below it. It sends nothing until start-up
// installs the one from the environment; installing happens once, before any other thread runs.
ServiceNotifier& serviceNotifier();
void installServiceNotifier(ServiceNotifier notifier);

}  // namespace vantorel
