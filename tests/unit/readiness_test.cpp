// The readiness wait with the fake docker: container verdicts, the deadline and its probe budget,
// and the probes once the containers are ready.
#include "jobs/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

#include "jobs/docker_commands.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/matchers.h"
#include "support/sim_time.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

// The two paths here appear word for word in kPs below, and the fake docker's calls are compared
// as full command lines, so changing one means changing the other.
const docker::Project kShopProject{"/srv/apps/shop", "/srv/deployed/apps/shop.yaml"};
const std::string kPs = "compose --project-directory /srv/apps/shop --env-file /dev/null -f /srv/deployed/apps/shop.yaml ps --all -q";
// 64 characters, like a full container id; the failure message shows its first 12, "0123456789ab".
const std::string kId64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string inspect(const std::string& id) { return std::string("inspect -f ") + docker::kStateFormat + " " + id; }
std::string logs(const std::string& id) { return "logs --tail 80 " + id; }

struct Rule {
  std::string glob;
  int exitCode;
  std::string output;
  std::string stderrText = "";
};

// Real Compose 2.26 output of `ps --all -q` for a file with a `version:` key and an unset variable,
// standard error and standard output as they share the pipe: two warnings, then the one id.
const std::string kRealPs = TempDir::read(VANTOREL_FIXTURES "/compose/ps-all-q-with-warnings.txt");
const std::string kRealId = "a294467dd8700466f3bd03816fcbd9cc6dc2824298a0e8cc6b4d1331b926164c";
// Everything in front of the id, which leaves the two warnings alone. This needs kRealPs and
// kRealId to be initialised first, as their order of definition in one file ensures.
const std::string kWarnings = kRealPs.substr(0, kRealPs.find(kRealId));

// Each poll runs the ps command once, so the number of its calls is the number of polls; inspect
// and logs calls are left out.
size_t pollsOf(const FakeDocker& docker) {
  size_t polls = 0;
  for (const auto& line : docker.callLines()) polls += line == kPs;
  return polls;
}

}  // namespace

// The verdict takes three forms here. {} means not ready yet, ask again; {true, "", false} means
// ready; {false, message, true} is a final failure that quotes the container's logs. The expected
// count is a minimum: two running containers satisfy 1, but two do not satisfy 3, and then nothing
// is inspected.
TEST(ComposeReady, VerdictsOfOnePoll) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    int64_t expected;
    ReadyState want;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"ps fails", {{kPs, 1, "Cannot connect to the Docker daemon\n"}}, 1, {}, {kPs}},
      {"fewer containers than expected", {{kPs, 0, "aaa\nbbb\n"}}, 3, {}, {kPs}},
      {"Compose's warnings are no containers", {{kPs, 0, kRealPs}, {inspect(kRealId), 0, "running|"}}, 1,
       {true, "", false}, {kPs, inspect(kRealId)}},
      {"warnings on standard error beside the ids", {{kPs, 0, "aaa\n", kWarnings}, {inspect("aaa"), 0, "running|"}}, 1,
       {true, "", false}, {kPs, inspect("aaa")}},
      {"warnings alone are not enough containers", {{kPs, 0, "", kWarnings}}, 1, {}, {kPs}},
      {"running without a health check, and healthy",
       {{kPs, 0, "aaa\n\n  bbb \r\n"}, {inspect("aaa"), 0, "running|\n"}, {inspect("bbb"), 0, " running | healthy \n"}},
       2,
       {true, "", false},
       {kPs, inspect("aaa"), inspect("bbb")}},
      {"more containers than expected",
       {{kPs, 0, "aaa\nbbb"}, {"inspect *", 0, "running|"}},
       1,
       {true, "", false},
       {kPs, inspect("aaa"), inspect("bbb")}},
      {"every id is inspected after one is not ready",
       {{kPs, 0, "aaa\nbbb\nccc\nddd\neee\nfff\n"},
        {inspect("aaa"), 0, "running|starting"},
        {inspect("bbb"), 1, "Error: No such object: bbb"},
        {inspect("ccc"), 0, "paused||0"},
        {inspect("ddd"), 0, "created"},
        {inspect("eee"), 0, ""},
        {inspect("fff"), 0, "running|"}},
       1,
       {},
       {kPs, inspect("aaa"), inspect("bbb"), inspect("ccc"), inspect("ddd"), inspect("eee"), inspect("fff")}},
      {"exited after a container still starting is final",
       {{kPs, 0, "aaa\n" + kId64 + "\n"},
        {inspect("aaa"), 0, "created|"},
        {inspect(kId64), 0, "exited|"},
        {logs(kId64), 0, "migrating...\ndone, exit 0\n\n"}},
       2,
       {false, "container 0123456789ab is exited: migrating...\ndone, exit 0", true},
       {kPs, inspect("aaa"), inspect(kId64), logs(kId64)}},
      {"dead with empty logs", {{kPs, 0, "abc\n"}, {inspect("abc"), 0, "dead|"}}, 1,
       {false, "container abc is dead: ", true}, {kPs, inspect("abc"), logs("abc")}},
      {"unhealthy quotes whatever the logs command printed",
       {{kPs, 0, "abc\n"}, {inspect("abc"), 0, "running|unhealthy\n"}, {logs("abc"), 1, "Error response from daemon: gone\n"}},
       1,
       {false, "container abc is unhealthy: Error response from daemon: gone", true},
       {kPs, inspect("abc"), logs("abc")}},
      {"restarting is final",
       {{kPs, 0, "abc\n"}, {inspect("abc"), 0, "restarting||4\n"}, {logs("abc"), 0, "starting\nno database\n"}},
       1,
       {false, "container abc is restarting: starting\nno database", true},
       {kPs, inspect("abc"), logs("abc")}},
      {"a restart count at the first poll is no restart", {{kPs, 0, "abc\n"}, {inspect("abc"), 0, "running||7\n"}}, 1,
       {true, "", false}, {kPs, inspect("abc")}},
      {"the first failing container in the list decides",
       {{kPs, 0, "aaa\nbbb\n"}, {inspect("aaa"), 0, "running|unhealthy"}, {inspect("bbb"), 0, "exited|"}},
       1,
       {false, "container aaa is unhealthy: ", true},
       {kPs, inspect("aaa"), logs("aaa")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    for (const auto& r : c.rules) docker.rule(r.glob, r.exitCode, r.output, 0ms, r.stderrText);
    // Fresh for each case, so there is no earlier restart count to compare with: a count of 7 at
    // this first poll is taken as the starting point, not as a restart.
    RestartCounts seen;
    EXPECT_EQ(composeReady(Context::background(), kShopProject, c.expected, seen), c.want);
    // The exact call list shows where the poll stops: a container that is merely not ready does
    // not end it, while a final one does, right after its logs are read. In the last case bbb is
    // never inspected.
    EXPECT_EQ(docker.callLines(), c.calls);
  }
}

TEST(WaitDeadline, ProbeBudgetsRaiseTheBase) {
  struct Case {
    Probe probe;
    // In seconds. The 210 agrees with 100 of start, ten rounds of 10 and a last 10. The row with
    // the negative start does not fall under the 20 of a default probe, and the huge values stop
    // at INT64_MAX instead of wrapping round.
    int64_t budget;
  };
  const Case cases[] = {
      {Probe{}, 20},
      {Probe{.Retries = 10, .TimeoutSec = 10, .IntervalSec = 10, .StartSec = 100}, 210},
      {Probe{.Retries = 2, .TimeoutSec = 1, .IntervalSec = 1, .StartSec = -5}, 20},
      {Probe{.Retries = INT64_MAX, .IntervalSec = INT64_MAX}, INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(probeBudget(c.probe), c.budget);

  const Probe slow{.URL = "http://127.0.0.1:1/", .Retries = 10, .TimeoutSec = 10, .IntervalSec = 10, .StartSec = 100};
  struct Deadline {
    std::vector<Probe> probes;
    std::chrono::seconds want;
  };
  // The longest single budget counts, not the sum: 20, 210 and 20 give 210 s, not 250 s. A default
  // probe's 20 s stays under the base of 120 s and changes nothing.
  const Deadline deadlines[] = {
      {{}, 120s},
      {{Probe{}}, 120s},
      {{Probe{}, slow, Probe{}}, 210s},
  };
  SimTime time;
  // Moves the simulated clock off its start, so a deadline counted from that start or from the
  // real clock would not match.
  time.advance(42s);
  for (const auto& d : deadlines) {
    EXPECT_EQ(waitDeadline(d.probes, WaitTiming{.time = &time}), time.steadyNow() + d.want);
  }
  // Without a time of its own the wait counts from the real clock.
  const auto before = Clock::now();
  const auto deadline = waitDeadline({}, WaitTiming{});
  const auto after = Clock::now();
  EXPECT_GE(deadline, before + 120s);
  EXPECT_LE(deadline, after + 120s);
}

TEST(WaitForCompose, ContainersThatNeverGetReadyTimeOut) {
  struct Case {
    std::string name;
    std::vector<Rule> rules;
    int64_t expected;
  };
  const Case cases[] = {
      {"health stays starting", {{kPs, 0, "aaa\n"}, {inspect("aaa"), 0, "running|starting\n"}}, 1},
      {"too few containers", {{kPs, 0, "aaa\nbbb\n"}, {"inspect *", 0, "running|"}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    for (const auto& r : c.rules) docker.rule(r.glob, r.exitCode, r.output);
    // The real pause of 2 s on a deadline of 9 s and the window's 10 s: polls at 0, 2, ..., 18 s,
    // the end at 20 s.
    SimTime time(SimTime::Mode::AutoAdvance);
    // The deadline of 9 + 10 = 19 s lies between two polls, so the result does not hang on how a
    // poll exactly at the deadline is treated.
    auto s = waitForCompose(Context::background(), kShopProject, c.expected, {}, WaitTiming{.base = 9s, .time = &time});
    ASSERT_THAT(s, FailsWith("containers did not become healthy before the timeout"));
    const size_t polls = pollsOf(docker);
    EXPECT_GE(polls, 2u) << "the wait polls again after a not-ready verdict";
    EXPECT_EQ(polls, 10u);
    EXPECT_EQ(time.elapsed(), 20s);
  }
}

TEST(WaitForCompose, PausesRunOnTheInjectedTimeAndAStopCutsThemShort) {
  FakeDocker docker;
  docker.rule(kPs, 0, "aaa\n");
  docker.rule(inspect("aaa"), 0, "running|starting\n");
  SimTime time;
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  Status s;
  std::thread waiter([&, ctx = ctx] { s = waitForCompose(ctx, kShopProject, 1, {}, WaitTiming{.time = &time}); });

  // One sleeper means the first poll is over and the wait sits in its pause; advancing sooner
  // would move the time before the pause began. The 30 s are real time, a limit for a wait that
  // hangs.
  const bool firstPause = waitUntil([&] { return time.sleepers() == 1; }, 30s);
  // An ASSERT would return with the thread still joinable, and its destructor would then end the
  // whole test program.
  EXPECT_TRUE(firstPause) << "the wait does not pause on the injected time";
  EXPECT_EQ(pollsOf(docker), 1u);
  // The pause ends when the time has moved by 2 s, and the next poll follows.
  time.advance(1s);
  time.advance(1s);
  // Both conditions are needed: the ps call can be counted while its poll is still running, and
  // the sleeper shows that the second pause has begun, so the cancel below lands in a pause.
  EXPECT_TRUE(waitUntil([&] { return pollsOf(docker) == 2 && time.sleepers() == 1; }, 30s));
  cancel();
  waiter.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_EQ(pollsOf(docker), 2u);
  EXPECT_EQ(time.elapsed(), 2s);
}

TEST(WaitForCompose, FinalFailureEndsTheWaitAtOnce) {
  FakeDocker docker;
  docker.rule(kPs, 0, "abc\n");
  docker.rule(inspect("abc"), 0, "exited|\n");
  docker.rule(logs("abc"), 0, "listening on :8080\npanic: no database\n");
  // The real two-minute deadline: only the final verdict ends this wait before its first pause.
  SimTime time(SimTime::Mode::AutoAdvance);
  auto s = waitForCompose(Context::background(), kShopProject, 1, {}, WaitTiming{.time = &time});
  ASSERT_THAT(s, FailsWith("container abc is exited: listening on :8080\npanic: no database"));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{kPs, inspect("abc"), logs("abc")}));
  EXPECT_EQ(time.elapsed(), 0s);
}

TEST(WaitForCompose, ProbesRunInOrderOnceReady) {
  // unreached would answer 200 if asked, so its empty request list shows that the run stops at the
  // first probe that fails.
  ControlServer healthy, failing, unreached;
  healthy.setHandler([](const RecordedRequest&) { return Reply{.status = 200}; });
  failing.setHandler([](const RecordedRequest&) { return Reply{.status = 503}; });
  unreached.setHandler([](const RecordedRequest&) { return Reply{.status = 200}; });
  FakeDocker docker;
  docker.rule(kPs, 0, "abc\n");
  docker.rule(inspect("abc"), 0, "running|healthy\n");
  // The probes' pauses pass on the simulated time; their attempts keep the real limit of 5 s.
  SimTime time(SimTime::Mode::AutoAdvance);
  const WaitTiming timing{.time = &time};

  EXPECT_TRUE(waitForCompose(Context::background(), kShopProject, 1, {}, timing));
  EXPECT_TRUE(waitForCompose(Context::background(), kShopProject, 1, {Probe{.URL = healthy.url() + "/"}}, timing));
  EXPECT_EQ(healthy.requests().size(), 1u);
  // The three waits share one simulated clock, so elapsed times add up: 10 + 10 = 20 s here and 3
  // * 10 + 12 = 42 s at the end.
  EXPECT_EQ(time.elapsed(), 2 * kStabilityWindow) << "each wait is the window, the probe passes at once";

  const std::vector<Probe> probes = {
      Probe{.URL = healthy.url() + "/a"}, Probe{.URL = failing.url() + "/b"}, Probe{.URL = unreached.url() + "/c"}};
  auto s = waitForCompose(Context::background(), kShopProject, 1, probes, timing);
  ASSERT_THAT(s, FailsWith("probe " + failing.url() + "/b failed after 5 attempts: HTTP 503"));
  EXPECT_EQ(healthy.requests().size(), 2u);
  EXPECT_EQ(failing.requests().size(), 5u);
  EXPECT_TRUE(unreached.requests().empty());
  EXPECT_EQ(time.elapsed(), 3 * kStabilityWindow + 12s) << "four pauses of 3 s between the failing probe's attempts";
}

// Ready is ready only once it has lasted the window: a healthy project is polled at the usual pause
// until the window ends; a container the Engine restarts meanwhile (its count grew) fails the wait at
// the poll that sees it, and one that stops being ready starts the window again.
TEST(WaitForCompose, ReadyMustLastTheWindowWithoutARestart) {
  {
    FakeDocker docker;
    docker.rule(kPs, 0, "aaa\n");
    docker.rule(inspect("aaa"), 0, "running|healthy|2\n");
    SimTime time(SimTime::Mode::AutoAdvance);
    EXPECT_TRUE(waitForCompose(Context::background(), kShopProject, 1, {}, WaitTiming{.time = &time}));
    EXPECT_EQ(time.elapsed(), kStabilityWindow);
    EXPECT_EQ(pollsOf(docker), 6u) << "at 0, 2, 4, 6, 8 and 10 s";
  }
  struct Step {
    std::string inspected;  // from this poll on
    std::string want;       // the wait's outcome once this poll is done, or "" while it goes on
  };
  struct Case {
    std::string name;
    std::vector<Step> polls;
    // Two seconds for each step after the first: 3 polls end at 4 s, 2 at 2 s, 8 at 14 s. In the
    // last case the poll at 2 s is not ready, so the window runs anew from 4 s to 14 s.
    std::chrono::seconds elapsed;
  };
  const Case cases[] = {
      {"restarted between two polls",
       {{"running||0", ""}, {"running||0", ""}, {"running||1", "container aaa is restarting: bye"}}, 4s},
      {"seen restarting", {{"running||0", ""}, {"restarting||1", "container aaa is restarting: bye"}}, 2s},
      {"not ready for a poll starts the window again",
       {{"running|healthy|0", ""}, {"running|starting|0", ""}, {"running|healthy|0", ""}, {"running|healthy|0", ""},
        {"running|healthy|0", ""}, {"running|healthy|0", ""}, {"running|healthy|0", ""}, {"running|healthy|0", "ready"}},
       14s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    docker.rule(kPs, 0, "aaa\n");
    docker.rule(logs("aaa"), 0, "bye\n");
    SimTime time;
    // Written by the waiter and read after the join. done is set after it and is atomic because
    // the test polls it while the waiter runs.
    std::optional<Status> s;
    std::atomic<bool> done{false};
    std::thread waiter;
    for (size_t i = 0; i < c.polls.size(); ++i) {
      // Clearing drops the ps and logs answers too, so all three are laid again. From the second
      // step on this happens while the waiter sleeps, so no poll meets a half-filled set.
      docker.clearRules();
      docker.rule(kPs, 0, "aaa\n");
      docker.rule(logs("aaa"), 0, "bye\n");
      docker.rule(inspect("aaa"), 0, c.polls[i].inspected);
      if (i == 0) {
        waiter = std::thread([&] {
          s = waitForCompose(Context::background(), kShopProject, 1, {}, WaitTiming{.time = &time});
          done = true;
        });
      } else {
        time.advance(2s);
      }
      // Holds the step until poll i + 1 is done and the waiter is asleep again or finished.
      // Without done, the last step would wait for a sleeper that never comes.
      ASSERT_TRUE(waitUntil([&] { return pollsOf(docker) == i + 1 && (time.sleepers() == 1 || done); }, 30s));
      if (c.polls[i].want.empty()) continue;
      waiter.join();
      if (c.polls[i].want == "ready") {
        EXPECT_TRUE(*s);
      } else {
        EXPECT_THAT(*s, FailsWith(c.polls[i].want));
      }
    }
    EXPECT_EQ(time.elapsed(), c.elapsed);
    // A step with an outcome has joined already, and joining twice would throw, hence the check.
    if (waiter.joinable()) waiter.join();
  }
}

TEST(WaitForCompose, CancelledContextEndsBeforeAnyPoll) {
  FakeDocker docker;
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  // No timing is passed, so this wait has no simulated time; it still returns at once, because the
  // context is looked at before the first poll.
  auto s = waitForCompose(ctx, kShopProject, 1, {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(s.error().message(), "context canceled");
  EXPECT_TRUE(docker.calls().empty());
}
