// HTTP health probes against real loopback servers: floors, accepted codes, redirects, big bodies,
// cancellation and the failure texts.
#include "jobs/probe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "common/http.h"
#include "support/control_server.h"
#include "support/matchers.h"
#include "support/sim_time.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

Reply status(int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = code;
  r.contentType = "";
  r.headers = std::move(headers);
  return r;
}

// The client's own failure text for a URL, as a probe attempt meets it.
std::string clientError(const std::string& url) {
  HttpClient client;
  auto resp = client.send(Context::background(), HttpRequest{.url = url}, readAll(16));
  return resp ? "" : resp.error().message();
}

}  // namespace

TEST(ProbePlan, FloorsAndDefaults) {
  struct Case {
    Probe probe;
    ProbePlan want;
  };
  const Case cases[] = {
      {Probe{}, {5, 5, 3, 0, {200, 204, 301, 302}}},
      {Probe{.ExpectedStatus = {200}, .Retries = 1, .TimeoutSec = 0, .IntervalSec = 0, .StartSec = -4},
       {5, 5, 3, 0, {200}}},
      {Probe{.Retries = 7, .TimeoutSec = 9, .IntervalSec = 4, .StartSec = 2}, {7, 9, 4, 2, {200, 204, 301, 302}}},
  };
  for (const auto& c : cases) {
    const ProbePlan got = probePlan(c.probe);
    EXPECT_EQ(got.attempts, c.want.attempts);
    EXPECT_EQ(got.timeoutSec, c.want.timeoutSec);
    EXPECT_EQ(got.intervalSec, c.want.intervalSec);
    EXPECT_EQ(got.startSec, c.want.startSec);
    EXPECT_EQ(got.accepted, c.want.accepted);
  }
  // Absurd payload values saturate instead of overflowing into a negative wait.
  EXPECT_GT(probeSeconds(INT64_MAX), std::chrono::milliseconds(std::chrono::hours(24 * 365)));
  EXPECT_EQ(probeSeconds(-3), 0ms);
}

TEST(RunProbe, FailingEndpointIsTriedAtLeastFiveTimes) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return status(500); });
  const std::string url = server.url() + "/health";
  struct Case {
    int64_t retries;
    size_t attempts;
  };
  SimTime time(SimTime::Mode::AutoAdvance);
  for (const Case c : {Case{1, 5}, Case{0, 5}, Case{7, 7}}) {
    const size_t before = server.requests().size();
    auto s = runProbe(Context::background(), Probe{.URL = url, .Retries = c.retries}, time);
    ASSERT_THAT(s, FailsWith("probe " + url + " failed after " + std::to_string(c.attempts) + " attempts: HTTP 500"));
    EXPECT_EQ(server.requests().size() - before, c.attempts);
  }
}

TEST(RunProbe, RealFloorsOfFiveAttemptsThreeSecondsApart) {
  SimTime time(SimTime::Mode::AutoAdvance);
  std::mutex mu;
  std::vector<long long> atSeconds;  // when each attempt arrived, on the probe's time
  ControlServer server;
  server.setHandler([&](const RecordedRequest&) {
    std::lock_guard lock(mu);
    atSeconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(time.elapsed()).count());
    return status(500);
  });
  const std::string url = server.url() + "/";
  auto s = runProbe(Context::background(), Probe{.URL = url, .Retries = 1, .TimeoutSec = 0, .IntervalSec = 0}, time);
  ASSERT_THAT(s, FailsWith("probe " + url + " failed after 5 attempts: HTTP 500"));
  EXPECT_EQ(server.requests().size(), 5u);
  server.stop();
  EXPECT_EQ(atSeconds, (std::vector<long long>{0, 3, 6, 9, 12}));
  EXPECT_EQ(time.elapsed(), 12s) << "no pause after the last attempt";
}

TEST(RunProbe, StatusOfTheLastResponseDecides) {
  ControlServer server;
  server.setHandler([](const RecordedRequest& r) {
    if (r.path == "/no-content") return status(204);
    if (r.path == "/bare-302") return status(302);
    if (r.path == "/a") return status(302, {{"Location", "/b"}});
    if (r.path == "/b") return status(301, {{"Location", "/c"}});
    if (r.path == "/c") return status(307, {{"Location", "/ok"}});
    if (r.path == "/ok") return status(200);
    return status(404);
  });
  struct Case {
    std::string path;
    std::vector<int64_t> expected;
    std::string failure;  // "" when the probe passes
  };
  SimTime time(SimTime::Mode::AutoAdvance);
  const Case cases[] = {
      {"/no-content", {}, ""},
      {"/no-content", {200}, "HTTP 204"},
      {"/a", {}, ""},             // the chain is followed to its 200
      {"/a", {302}, "HTTP 200"},  // ... and only its last status counts
      {"/bare-302", {}, ""},      // nothing to follow: the 302 itself is the answer
      {"/bare-302", {200}, "HTTP 302"},
      {"/ok", {201, 200}, ""},
      {"/missing", {}, "HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " expecting " + std::to_string(c.expected.size()) + " codes");
    const std::string url = server.url() + c.path;
    auto s = runProbe(Context::background(), Probe{.URL = url, .ExpectedStatus = c.expected}, time);
    if (c.failure.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_THAT(s, FailsWith("probe " + url + " failed after 5 attempts: " + c.failure));
    }
  }
  size_t chainHops = 0;
  for (const auto& r : server.requests()) chainHops += r.path == "/b" || r.path == "/c";
  EXPECT_GT(chainHops, 0u);
}

TEST(RunProbe, HugeBodyPasses) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) {
    Reply r = status(200);
    r.body = std::string(8 << 20, 'x');
    return r;
  });
  // The real attempt limit of 5 s: room for the transfer of the body on a loaded machine; a passing
  // probe waits for nothing.
  auto s = runProbe(Context::background(), Probe{.URL = server.url() + "/big"});
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RunProbe, BlankUrlPassesWithoutWaitingOrSending) {
  // The context has already ended: a probe that honoured its start delay first would report that.
  const auto [ended, cancelEnded] = Context::withCancel(Context::background());
  cancelEnded();
  for (const std::string url : {"", "   ", "\t\n"}) {
    auto s = runProbe(ended, Probe{.URL = url, .StartSec = 60});
    EXPECT_TRUE(s) << "[" << url << "]" << ": " << s.error().message();
  }
}

TEST(RunProbe, StartDelayEndsWithTheContextsOwnError) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return status(200); });
  const Probe probe{.URL = server.url() + "/", .StartSec = 600};
  // A time nobody advances: only the context's end lets the start delay finish.
  SimTime time;

  const auto [cancelled, cancelCancelled] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    (void)waitUntil([&] { return time.sleepers() == 1; }, 30s);
    cancelCancelled();
  });
  auto s = runProbe(cancelled, probe, time);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(s.error().message(), "context canceled");

  auto late = runProbe(Context::withTimeout(Context::background(), 50ms).context, probe, time);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrorCode::DeadlineExceeded));
  EXPECT_EQ(late.error().message(), "context deadline exceeded");

  EXPECT_TRUE(server.requests().empty());
}

TEST(RunProbe, CancellationDuringAPauseEndsTheProbeAtOnce) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return status(500); });
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    server.waitForRequests(1, 30s);
    cancel();
  });
  // Ten-minute pauses on a time nobody advances: only an early end lets this test finish.
  SimTime time;
  auto s = runProbe(ctx, Probe{.URL = server.url() + "/", .IntervalSec = 600}, time);
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RunProbe, FailureTextIsTheClientsError) {
  ControlServer tls(ControlServer::Options{.tls = true});
  tls.setHandler([](const RecordedRequest&) { return status(200); });
  ControlServer plain;
  plain.setHandler([](const RecordedRequest&) { return status(200); });

  const std::string urls[] = {
      tls.url() + "/",                // a certificate no system root vouches for
      " " + plain.url() + "/ready ",  // quoted as received, blanks and all
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const std::string cause = clientError(url);
    ASSERT_FALSE(cause.empty());
    // A generous attempt limit: a slow TLS handshake must fail on the certificate, not on time.
    SimTime time(SimTime::Mode::AutoAdvance);
    auto s = runProbe(Context::background(), Probe{.URL = url, .TimeoutSec = 100}, time);
    ASSERT_THAT(s, FailsWith("probe " + url + " failed after 5 attempts: " + cause));
  }
  EXPECT_TRUE(tls.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
}
