// The service loop's rhythm, its handling of long jobs and slow answers, what it logs, and its stop.
#include "agent/service_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/log.h"
#include "support/control_server.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

using Millis = std::chrono::milliseconds;

// A request as the loop test sees it: what it was and when it arrived, counted from the start.
struct Seen {
  std::string kind;  // "heartbeat", "poll", "result", "enroll"
  Millis at;
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = logDir / "log";
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    setLogFd(logFd);
    server.setHandler([this](const RecordedRequest& r) {
      Seen s{kindOf(r), std::chrono::duration_cast<Millis>(Clock::now() - start)};
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
      }
      return answer(r, s);
    });
  }
  void TearDown() override {
    setLogFd(2);
    close(logFd);
  }

  static std::string kindOf(const RecordedRequest& r) {
    if (r.path.ends_with("/heartbeat")) return "heartbeat";
    if (r.path.ends_with("/result")) return "result";
    if (r.path.ends_with("/enroll")) return "enroll";
    return "poll";
  }

  // Runs the loop for a while, then cancels it the way the signal would.
  Error runFor(Millis duration) {
    auto ctx = Context::withCancel(Context::background());
    std::thread stopper([&] {
      std::this_thread::sleep_for(duration);
      ctx.cancel();
    });
    start = Clock::now();
    Error e = runServiceLoop(ctx, Config{server.url(), "srv-1", "agt-9"}, options);
    stopper.join();
    // The request the stop cut short may still be in the server's handler, which records into this
    // fixture and may use the test's own locals: end it before either goes away.
    server.stop();
    return e;
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::vector<Seen> only(const std::string& kind) {
    std::vector<Seen> out;
    for (const auto& s : requests()) {
      if (s.kind == kind) out.push_back(s);
    }
    return out;
  }
  // The log, less a last request that the stop cut short: that one fails with the cancellation and
  // is logged like any failure.
  std::string log() const {
    std::string all = TempDir::read(logPath), kept;
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl == std::string::npos ? std::string::npos : nl + 1 - at);
      if (line.find(": context canceled") == std::string::npos) kept += line;
      at = nl == std::string::npos ? all.size() : nl + 1;
    }
    return kept;
  }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  std::function<Reply(const RecordedRequest&, const Seen&)> answer = [](const RecordedRequest& r, const Seen&) {
    Reply reply;
    reply.body = r.method == "GET" ? R"({"job":null})" : "";
    return reply;
  };

  ControlServer server;
  TempDir logDir;
  std::string logPath;
  int logFd = -1;
  LoopOptions options;
  Clock::time_point start;
  std::mutex mu;
  std::vector<Seen> seen;
};

}  // namespace

TEST_F(Loop, HeartbeatAtOnceThenBothRhythms) {
  options.heartbeatPeriod = 500ms;
  options.jobPeriod = 150ms;
  Error e = runFor(1650ms);
  EXPECT_TRUE(e.is(ErrorCode::Cancelled));

  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].kind, "heartbeat");
  auto beats = only("heartbeat");
  auto polls = only("poll");
  // Heartbeats at 0, 500, 1000 and 1500 ms; polls every 150 ms from 150 ms on. Generous slack:
  // this checks the rhythm, not the machine's speed.
  EXPECT_GE(beats.size(), 3u);
  EXPECT_LE(beats.size(), 4u);
  EXPECT_GE(polls.size(), 8u);
  EXPECT_LE(polls.size(), 11u);
  ASSERT_GE(polls.size(), 1u);
  EXPECT_GE(polls[0].at, 140ms);
  ASSERT_GE(beats.size(), 2u);
  EXPECT_GE(beats[1].at, 490ms);
  EXPECT_EQ(log(), "") << "a healthy loop logs nothing";
}

TEST_F(Loop, ALongJobLeavesOneHeartbeatAndOnePollBehindNotABacklog) {
  options.heartbeatPeriod = 1000ms;
  options.jobPeriod = 100ms;
  JobHandlers handlers;
  handlers["slow"] = [](const Context& ctx, const Payload&) {
    ctx.waitFor(2300ms);
    return HandlerResult{};
  };
  options.handlers = &handlers;
  std::atomic<bool> offered{false};
  answer = [&](const RecordedRequest& r, const Seen&) {
    Reply reply;
    if (r.method == "GET") reply.body = offered.exchange(true) ? R"({"job":null})" : R"({"job":{"id":"1","type":"slow"}})";
    return reply;
  };
  runFor(3300ms);

  auto results = only("result");
  ASSERT_EQ(results.size(), 1u);
  const Millis jobEnd = results[0].at;
  size_t beatsSoon = 0, pollsSoon = 0;
  for (const auto& s : requests()) {
    if (s.at < jobEnd || s.at > jobEnd + 300ms) continue;
    beatsSoon += s.kind == "heartbeat";
    pollsSoon += s.kind == "poll";
  }
  // One waiting heartbeat tick and one waiting job tick, then the regular 100 ms rhythm; the next
  // heartbeat tick falls at 3000 ms.
  EXPECT_EQ(beatsSoon, 1u);
  EXPECT_GE(pollsSoon, 1u);
  EXPECT_LE(pollsSoon, 4u);
  EXPECT_EQ(only("heartbeat").size(), 3u);  // at 0, after the job, at 3000 ms
}

TEST_F(Loop, SlowFirstHeartbeatIsFollowedByOneOfEachTick) {
  options.heartbeatPeriod = 1000ms;
  options.jobPeriod = 700ms;  // ticks at 0.7 s and 1.4 s fall during the slow answer; the next at 2.1 s
  answer = [](const RecordedRequest& r, const Seen& s) {
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":null})";
    if (s.kind == "heartbeat" && s.at < 100ms) reply.delay = 1500ms;
    return reply;
  };
  runFor(1900ms);
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].kind, "heartbeat");
  // Right after the slow answer: the waiting heartbeat tick and the waiting job tick, once each.
  std::vector<std::string> next = {reqs[1].kind, reqs[2].kind};
  std::sort(next.begin(), next.end());
  EXPECT_EQ(next, (std::vector<std::string>{"heartbeat", "poll"}));
  EXPECT_LT(reqs[1].at, 1950ms);
  EXPECT_LT(reqs[2].at, 1950ms);
  size_t early = 0;
  for (const auto& s : reqs) early += s.at < 1950ms;
  EXPECT_EQ(early, 3u);
}

TEST_F(Loop, FailingSnapshotsSendNoHeartbeatButPollsGoOn) {
  TempDir proc;
  Paths paths;
  paths.procStat = proc.write("stat", "");
  options.paths = &paths;
  options.heartbeatPeriod = 300ms;
  options.jobPeriod = 100ms;
  runFor(700ms);
  EXPECT_TRUE(only("heartbeat").empty());
  EXPECT_GE(only("poll").size(), 4u);
  const std::string text = log();
  EXPECT_GE(count(text, " collect metrics: /proc/stat is empty\n"), 2u);
  EXPECT_EQ(count(text, "\n"), count(text, "collect metrics: ")) << text;
}

TEST_F(Loop, RejectedTokenLogsEveryTickAndNeverEnrollsAgain) {
  options.heartbeatPeriod = 300ms;
  options.jobPeriod = 100ms;
  answer = [](const RecordedRequest&, const Seen&) {
    Reply reply;
    reply.status = 401;
    reply.body = R"({"error":"invalid agent token"})";
    return reply;
  };
  runFor(750ms);
  const std::string text = log();
  // One line per request; the stop may cut the last request short after the server saw it.
  const size_t beats = count(text, R"(heartbeat failed: HTTP 401 {"error":"invalid agent token"})");
  const size_t polls = count(text, R"(job poll failed: job poll HTTP 401 {"error":"invalid agent token"})");
  EXPECT_GE(beats + 1, only("heartbeat").size());
  EXPECT_LE(beats, only("heartbeat").size());
  EXPECT_GE(polls + 1, only("poll").size());
  EXPECT_LE(polls, only("poll").size());
  EXPECT_GE(polls, 4u);
  EXPECT_TRUE(only("enroll").empty());
  EXPECT_EQ(count(text, "\n"), beats + polls) << text;
}

TEST_F(Loop, StopDuringAJobLogsTheLostResultAndReturnsTheCancellation) {
  options.heartbeatPeriod = 10s;
  options.jobPeriod = 100ms;
  JobHandlers handlers;
  std::atomic<bool> ended{false};
  handlers["wait"] = [&](const Context& ctx, const Payload&) {
    ctx.waitFor(30s);  // ends early with the stop
    ended = true;
    return HandlerResult{std::nullopt, ctx.err()};
  };
  options.handlers = &handlers;
  answer = [](const RecordedRequest& r, const Seen&) {
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":{"id":"7","type":"wait"}})";
    return reply;
  };
  Error e = runFor(500ms);
  EXPECT_TRUE(e.is(ErrorCode::Cancelled));
  EXPECT_TRUE(ended);
  EXPECT_TRUE(only("result").empty());
  const std::string text = TempDir::read(logPath);
  EXPECT_NE(text.find(" job poll failed: Post \"" + server.url() + "/api/agent/jobs/7/result\": context canceled\n"),
            std::string::npos)
      << text;
}

TEST(Ticker, KeepsAtMostOneTickWaitingOnWholePeriods) {
  const auto t0 = Clock::time_point{} + 1h;
  Ticker t(10s, t0);
  EXPECT_FALSE(t.poll(t0 + 9s));
  EXPECT_EQ(t.due(), t0 + 10s);
  EXPECT_TRUE(t.poll(t0 + 55s));  // five ticks fell due: one waits
  t.take();
  EXPECT_FALSE(t.poll(t0 + 56s));
  EXPECT_EQ(t.due(), t0 + 60s);  // still on the grid counted from creation
  EXPECT_TRUE(t.poll(t0 + 60s));
  EXPECT_TRUE(t.poll(t0 + 75s));  // a waiting tick stays one tick
  t.take();
  EXPECT_EQ(t.due(), t0 + 80s);
}
