// The service manager's datagrams, received on a socket of the test's own: what each message says,
// which address forms reach it, the watchdog's rate, and what the environment hands over.
#include "common/service_notify.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/scope_guard.h"
#include "common/http.h"
#include "jobs/command.h"
#include "support/control_server.h"
#include "support/notify_listener.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using vantorel::testing::ControlServer;
using vantorel::testing::RecordedRequest;
using vantorel::testing::Reply;
using vantorel::testing::TempDir;

using Listener = vantorel::testing::NotifyListener;

using Messages = std::vector<std::string>;

TEST(ServiceNotifier, SendsEachMessageToAPathOrAnAbstractName) {
  TempDir dir;
  const std::string abstractName = "@vantorel-notify-test-" + std::to_string(getpid());
  for (const std::string& name : {dir.path() + "/notify", abstractName}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    ServiceNotifier notifier(name, 0us);
    ASSERT_TRUE(notifier.active());
    notifier.ready();
    notifier.status("install_app shop: health wait");
    notifier.stopping();
    EXPECT_EQ(manager.received(), (Messages{"READY=1", "STATUS=install_app shop: health wait", "STOPPING=1"}));
  }
}

TEST(ServiceNotifier, AStatusIsOneLineAndSentOnlyWhenItChanges) {
  TempDir dir;
  Listener manager(dir.path() + "/notify");
  ServiceNotifier notifier(dir.path() + "/notify", 0us);
  notifier.status("idle; last heartbeat 12:00:03 ok");
  notifier.status("idle; last heartbeat 12:00:03 ok");
  notifier.status("control server unreachable since 12:01:10: HTTP 502 bad\ngateway\r");
  notifier.status("idle; last heartbeat 12:00:03 ok");
  EXPECT_EQ(manager.received(), (Messages{"STATUS=idle; last heartbeat 12:00:03 ok",
                                          "STATUS=control server unreachable since 12:01:10: HTTP 502 bad gateway ",
                                          "STATUS=idle; last heartbeat 12:00:03 ok"}));
}

TEST(ServiceNotifier, KeepsTheWatchdogAtAQuarterOfItsTime) {
  TempDir dir;
  Listener manager(dir.path() + "/notify");
  ServiceNotifier notifier(dir.path() + "/notify", 120s);
  EXPECT_EQ(notifier.keepAliveEvery(), 30s);
  const Clock::time_point t0 = Clock::now();
  notifier.keepAlive(t0);            // the first call sends at once
  notifier.keepAlive(t0 + 10s);      // within a quarter of the watchdog time: nothing
  notifier.keepAlive(t0 + 29999ms);  // still within
  EXPECT_EQ(manager.received(), Messages{"WATCHDOG=1"});
  notifier.keepAlive(t0 + 30s);
  notifier.keepAlive(t0 + 31s);
  EXPECT_EQ(manager.received(), Messages{"WATCHDOG=1"});

  // Without a watchdog, keep-alives are not sent at all.
  ServiceNotifier noWatchdog(dir.path() + "/notify", 0us);
  noWatchdog.keepAlive();
  EXPECT_EQ(noWatchdog.keepAliveEvery(), Clock::duration::max());
  noWatchdog.ready();
  EXPECT_EQ(manager.received(), Messages{"READY=1"});
}

// The process's notifier feeds the watchdog from the real clock's waits and the command runner's:
// a long health wait or image pull is no hang.
TEST(ServiceNotifier, LongWaitsKeepTheWatchdogFed) {
  TempDir dir;
  Listener manager(dir.path() + "/notify");
  installServiceNotifier(ServiceNotifier(manager.name(), 400ms));  // a keep-alive every 100 ms
  const ScopeGuard restore([] { installServiceNotifier(ServiceNotifier()); });
  const auto watchdogs = [&manager] {
    const auto got = manager.received();
    return std::count(got.begin(), got.end(), "WATCHDOG=1");
  };

  EXPECT_TRUE(systemTime().sleepUntil(Context::background(), Clock::now() + 500ms));
  EXPECT_GE(watchdogs(), 4);

  const CommandResult r = runCommand(Context::background(), 10s, "sleep", {"0.5"});
  EXPECT_FALSE(r.error);
  EXPECT_GE(watchdogs(), 4);

  // A request waiting for a slow answer.
  ControlServer slow;
  slow.setHandler([](const RecordedRequest&) {
    std::this_thread::sleep_for(500ms);
    return Reply{};
  });
  HttpClient client;
  auto answer = client.send(Context::background(), HttpRequest{.method = "GET", .url = slow.url() + "/"},
                            [](long) { return size_t{0}; });
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_GE(watchdogs(), 4);

  // A stop still ends the wait at once, and a wait without a watchdog is one wait.
  auto [stopped, stop] = Context::withCancel(Context::background());
  stop();
  EXPECT_FALSE(systemTime().sleepUntil(stopped, Clock::now() + 10s));
  installServiceNotifier(ServiceNotifier(manager.name(), 0us));
  EXPECT_TRUE(systemTime().sleepUntil(Context::background(), Clock::now() + 200ms));
  EXPECT_EQ(watchdogs(), 0);
}

TEST(ServiceNotifier, OutsideAServiceManagerNothingIsSent) {
  ServiceNotifier none;
  EXPECT_FALSE(none.active());
  EXPECT_FALSE(none.send("READY=1"));
  none.status("idle");
  none.keepAlive();

  // Neither a relative name nor one longer than a socket address holds is a socket to send to.
  TempDir dir;
  EXPECT_FALSE(ServiceNotifier("notify", 0us).send("READY=1"));
  EXPECT_FALSE(ServiceNotifier("/" + std::string(200, 'x'), 0us).send("READY=1"));
  // A socket that is gone fails the send and nothing else.
  EXPECT_FALSE(ServiceNotifier(dir.path() + "/gone", 0us).send("READY=1"));
}

TEST(ServiceNotifier, TakesItsSettingsFromTheEnvironmentAndClearsThem) {
  struct Case {
    const char* name;
    const char* usec;
    std::string pid;
    std::chrono::microseconds want;
  };
  const std::string self = std::to_string(getpid());
  const Case cases[] = {
      {"watchdog for this process", "120000000", self, 120s},
      {"no pid named", "5000000", "", 5s},
      {"watchdog for another process", "120000000", std::to_string(getpid() + 1), 0us},
      {"not a number", "2min", self, 0us},
      {"no watchdog", nullptr, "", 0us},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("NOTIFY_SOCKET", "@vantorel-env-test", 1);
    if (c.usec != nullptr) setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    const ServiceNotifier notifier = ServiceNotifier::fromEnvironment();
    EXPECT_TRUE(notifier.active());
    EXPECT_EQ(notifier.watchdog(), c.want);
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_USEC"), nullptr);
    EXPECT_EQ(std::getenv("WATCHDOG_PID"), nullptr);
  }
  EXPECT_FALSE(ServiceNotifier::fromEnvironment().active());
}

}  // namespace
}  // namespace vantorel
