// The real binary as a service with its real periods: heartbeats every 10 s, polls every 3 s, and a
// clean stop on SIGTERM, also in the middle of a job.
#include <signal.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "e2e/agent_with_jobs.h"
#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/notify_listener.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

TEST(ServiceLoopE2E, RealPeriodsThenSilentStop) {
  REQUIRE_SANDBOX();
  ControlServer server;
  std::mutex mu;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
  server.setHandler([&](const RecordedRequest& r) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(r.path, std::chrono::steady_clock::now());
    }
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":null})";
    return reply;
  });
  storeCredentials(server.url());

  Subprocess agent({VANTOREL_AGENT_BIN});
  // The stop comes once the heartbeats at 0, 10 and 20 s and the polls at 3 to 24 s have arrived
  // and the agent is back to waiting for its next tick (the loop sleeps in a futex; a request waits
  // in poll), well before the poll at 27 s.
  auto arrived = [&](size_t heartbeats, size_t polls) {
    std::lock_guard lock(mu);
    const auto beats = static_cast<size_t>(
        std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == "/api/agent/heartbeat"; }));
    return beats >= heartbeats && seen.size() - beats >= polls;
  };
  ASSERT_TRUE(waitUntil([&] { return arrived(3, 8); }, 60s)) << "the agent did not keep its rhythm";
  ASSERT_TRUE(waitUntil([&] { return mainThreadBlockedIn(agent.pid(), SYS_futex); }, 20s))
      << "the agent did not go back to waiting for its next tick";
  const auto stopAt = std::chrono::steady_clock::now();
  agent.sendSignal(SIGTERM);
  auto result = agent.wait(10s);
  const auto stopTook = std::chrono::steady_clock::now() - stopAt;
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "") << "a healthy agent and its stop log nothing";
  EXPECT_LT(stopTook, 1s);

  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].first, "/api/agent/heartbeat");
  const auto t0 = seen[0].second;
  std::vector<double> beats, polls;
  for (const auto& [path, at] : seen) {
    double s = std::chrono::duration<double>(at - t0).count();
    (path == "/api/agent/heartbeat" ? beats : polls).push_back(s);
  }
  // Heartbeats at 0, 10 and 20 s; polls at 3, 6, ... 24 s. The slack is generous: this checks the
  // rhythm, not the machine's speed.
  ASSERT_EQ(beats.size(), 3u);
  for (size_t i = 0; i < beats.size(); ++i) EXPECT_NEAR(beats[i], 10.0 * static_cast<double>(i), 1.2) << "heartbeat " << i;
  ASSERT_EQ(polls.size(), 8u);
  for (size_t i = 0; i < polls.size(); ++i) EXPECT_NEAR(polls[i], 3.0 * static_cast<double>(i + 1), 1.2) << "poll " << i;
}

// Under a service manager (a socket of the test's own in NOTIFY_SOCKET, a one-second watchdog): ready
// once the loop runs, the status line, keep-alives while it idles, and the stop announced.
TEST(ServiceLoopE2E, TellsTheServiceManagerItIsReadyAliveAndStopping) {
  REQUIRE_SANDBOX();
  ControlServer server;
  server.setHandler([](const RecordedRequest& r) {
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":null})";
    return reply;
  });
  storeCredentials(server.url());
  TempDir dir;
  NotifyListener manager(dir.path() + "/notify");

  Subprocess agent({"/usr/bin/env", "NOTIFY_SOCKET=" + manager.name(), "WATCHDOG_USEC=1000000", VANTOREL_AGENT_BIN});
  ASSERT_TRUE(manager.waitFor("READY=1", 20s)) << "received: " << ::testing::PrintToString(manager.history());
  ASSERT_TRUE(manager.waitFor([](const std::string& m) { return m.starts_with("STATUS=idle; last heartbeat "); }, 20s))
      << "received: " << ::testing::PrintToString(manager.history());
  // A keep-alive at least every half second while the loop waits for its 3 s and 10 s ticks.
  const auto firstWatchdog = manager.history().size();
  ASSERT_TRUE(waitUntil([&] {
    manager.waitFor("WATCHDOG=1", 1s);
    const auto& h = manager.history();
    return std::count(h.begin() + static_cast<long>(firstWatchdog), h.end(), "WATCHDOG=1") >= 6;
  }, 20s)) << "received: " << ::testing::PrintToString(manager.history());

  agent.sendSignal(SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1", 10s)) << "received: " << ::testing::PrintToString(manager.history());
  const auto result = agent.wait(10s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
}

TEST(ServiceLoopE2E, StopDuringAJobKillsItsCommandRollsBackAndReportsIt) {
  REQUIRE_SANDBOX();
  FakeDocker docker;
  // Silent: what the stop reports then does not depend on whether the pull had printed yet.
  docker.rule("compose * pull", 0, "", std::chrono::minutes(5));
  ControlServer server;
  std::atomic<bool> handedOut{false};
  server.setHandler([&](const RecordedRequest& r) {
    Reply reply;
    if (r.method == "GET") {
      reply.body = handedOut.exchange(true)
                       ? R"({"job":null})"
                       : R"({"job":{"id":"j1","type":"install_app","payload":{"appInstanceId":"shop",)"
                         R"("composeYaml":"services:\n  web:\n    image: nginx\n"}}})";
    }
    return reply;
  });
  storeCredentials(server.url());

  Subprocess agent({VANTOREL_AGENT_BIN});
  // Wait until the pull is under way.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto lines = docker.callLines();
        return !lines.empty() && lines.back().ends_with(" pull");
      },
      10s));
  agent.sendSignal(SIGTERM);
  auto result = agent.wait(20s);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  // The one line says which job the stop cut short.
  EXPECT_TRUE(std::regex_match(result.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d job "j1" was cut short by the agent's stop: image pull failed: context canceled\n)")))
      << result.err;
  // The pull was killed, and the rollback ran to its end all the same: the new containers went.
  const auto calls = docker.callLines();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_TRUE(calls[calls.size() - 2].ends_with(" pull"));
  EXPECT_TRUE(calls.back().ends_with(" down --remove-orphans")) << calls.back();
  // The control server heard of it before the agent ended, and no record of the job is left.
  std::vector<std::string> results;
  for (const auto& r : server.requests()) {
    if (r.path.ends_with("/result")) results.push_back(r.body);
  }
  EXPECT_EQ(results, std::vector<std::string>{
                         R"({"error":"agent was stopping: image pull failed: context canceled","result":{"composePath":")" +
                         kStateDir + R"(/apps/shop/compose.yaml","rollbackMessage":"new containers were stopped and removed",)"
                         R"("rolledBack":true},"success":false})"});
  EXPECT_TRUE(std::filesystem::is_empty(kStateDir + "/jobs"));
}
