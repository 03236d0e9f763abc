// The service loop's rhythm, its handling of long jobs and slow answers, what it logs, and its stop.
// The loop runs on a simulated time whose waits move it and return at once, so the order and the
// time of every request is exact and no test depends on how busy the machine is.
#include "agent/service_loop.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/scope_guard.h"
#include "common/service_notify.h"
#include "support/control_server.h"
#include "support/notify_listener.h"
#include "support/sim_time.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

using Millis = std::chrono::milliseconds;

// A flag one thread raises and another waits for.
class Signal {
 public:
  void raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// A request as the loop test sees it: what it was and when it arrived on the stepped time.
struct Seen {
  std::string kind;  // "heartbeat", "poll", "result", "enroll"
  Millis at;
  std::string body;
};

class Loop : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = logDir / "log";
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    setLogFd(logFd);
    options.time = &time;
    // The loop's job records go to a state directory of the test's own.
    paths.stateDir = stateDir.path();
    options.paths = &paths;
    server.setHandler([this](const RecordedRequest& r) {
      Seen s{kindOf(r), std::chrono::duration_cast<Millis>(time.elapsed()), r.body};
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

  // Runs the loop until its simulated time reaches end (or ctx ends otherwise): a wait that would
  // pass the end cancels the loop's context there instead, the way the signal would.
  Error runUntil(Millis end) {
    time.endAt(run.cancel, end);
    Error e = runServiceLoop(ctx, Credentials{server.url(), "srv-9", "agt-9"}, options);
    // A request the stop cut short may still be in the server's handler, which records into this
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
  // Every request as "kind ms", in the order the server saw them.
  std::vector<std::string> timeline() {
    std::vector<std::string> out;
    for (const auto& s : requests()) out.push_back(s.kind + " " + std::to_string(s.at.count()));
    return out;
  }
  std::string log() const { return TempDir::read(logPath); }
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
  // Moves when the loop waits, or when a test handler stands for slow work.
  SimTime time{SimTime::Mode::AutoAdvance};
  CancellableContext run = Context::withCancel(Context::background());
  const Context& ctx = run.context;
  TempDir stateDir;
  Paths paths;
  LoopOptions options;
  std::mutex mu;
  std::vector<Seen> seen;
};

}  // namespace

TEST_F(Loop, HeartbeatAtOnceThenBothRhythms) {
  options.heartbeatPeriod = 500ms;
  options.jobPeriod = 150ms;
  Error e = runUntil(1650ms);
  EXPECT_TRUE(e.is(ErrorCode::Cancelled));

  // At 1500 ms both fall due; the polls since the last heartbeat make it the heartbeat's turn.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"heartbeat 0", "poll 150", "poll 300", "poll 450", "heartbeat 500",
                                                  "poll 600", "poll 750", "poll 900", "heartbeat 1000", "poll 1050",
                                                  "poll 1200", "poll 1350", "heartbeat 1500", "poll 1500"}));
  // The snapshot takes its capture time from the loop's time.
  auto beats = only("heartbeat");
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_NE(beats[0].body.find(R"("capturedAt":"2024-05-01T00:00:00Z")"), std::string::npos) << beats[0].body;
  EXPECT_NE(beats[1].body.find(R"("capturedAt":"2024-05-01T00:00:00.5Z")"), std::string::npos) << beats[1].body;
  EXPECT_EQ(log(), "") << "a healthy loop logs nothing";
}

TEST_F(Loop, ALongJobLeavesOneHeartbeatAndOnePollBehindNotABacklog) {
  options.heartbeatPeriod = 1000ms;
  options.jobPeriod = 100ms;
  JobHandlers handlers;
  handlers["slow"] = [&](const Context&, const JobRequest&, JobRecorder&) {
    time.advance(2300ms);
    return HandlerResult{};
  };
  options.handlers = &handlers;
  std::atomic<bool> offered{false};
  answer = [&](const RecordedRequest& r, const Seen&) {
    Reply reply;
    if (r.method == "GET") reply.body = offered.exchange(true) ? R"({"job":null})" : R"({"job":{"id":"1","type":"slow"}})";
    return reply;
  };
  runUntil(3300ms);

  // The job ends at 2400 ms, when heartbeat ticks at 1000 and 2000 ms and 22 job ticks have fallen
  // due: one heartbeat and one poll catch up (the heartbeat first, as a job ran last), then the
  // regular rhythm resumes on its grid, with the next heartbeat at 3000 ms.
  EXPECT_EQ(timeline(), (std::vector<std::string>{"heartbeat 0", "poll 100", "result 2400", "heartbeat 2400",
                                                  "poll 2400", "poll 2500", "poll 2600", "poll 2700", "poll 2800",
                                                  "poll 2900", "heartbeat 3000", "poll 3000", "poll 3100", "poll 3200"}));
}

TEST_F(Loop, SlowFirstHeartbeatIsFollowedByOneOfEachTick) {
  options.heartbeatPeriod = 1000ms;
  options.jobPeriod = 700ms;  // ticks at 0.7 s and 1.4 s fall during the slow answer; the next at 2.1 s
  answer = [&](const RecordedRequest& r, const Seen& s) {
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":null})";
    if (s.kind == "heartbeat" && s.at == 0ms) time.advance(1500ms);  // the answer takes 1.5 s
    return reply;
  };
  runUntil(2150ms);
  // Right after the slow answer: the waiting job tick and the waiting heartbeat tick, once each and
  // taking turns (a heartbeat went last); then both rhythms on the grid counted from the start.
  EXPECT_EQ(timeline(),
            (std::vector<std::string>{"heartbeat 0", "poll 1500", "heartbeat 1500", "heartbeat 2000", "poll 2100"}));
}

TEST_F(Loop, FailingSnapshotsSendNoHeartbeatButPollsGoOn) {
  TempDir proc;
  proc.write("stat", "");
  paths.procRoot = proc.path();
  options.heartbeatPeriod = 300ms;
  options.jobPeriod = 100ms;
  runUntil(700ms);
  EXPECT_TRUE(only("heartbeat").empty());
  EXPECT_EQ(timeline(), (std::vector<std::string>{"poll 100", "poll 200", "poll 300", "poll 400", "poll 500", "poll 600"}));
  const std::string text = log();
  // One failed snapshot per heartbeat tick: at 0, 300 and 600 ms.
  EXPECT_EQ(count(text, " collect metrics: /proc/stat is empty\n"), 3u) << text;
  EXPECT_EQ(count(text, "\n"), 3u) << text;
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
  runUntil(750ms);
  EXPECT_EQ(timeline(), (std::vector<std::string>{"heartbeat 0", "poll 100", "poll 200", "heartbeat 300", "poll 300",
                                                  "poll 400", "poll 500", "heartbeat 600", "poll 600", "poll 700"}));
  const std::string text = log();
  // One line per request.
  EXPECT_EQ(count(text, R"(heartbeat failed: HTTP 401 {"error":"invalid agent token"})"), 3u) << text;
  EXPECT_EQ(count(text, R"(job poll failed: job poll HTTP 401 {"error":"invalid agent token"})"), 7u) << text;
  EXPECT_EQ(count(text, "\n"), 10u) << text;
  EXPECT_TRUE(only("enroll").empty());
}

// The line "systemctl status" shows: sent to a service manager's socket of the test's own, in UTC.
TEST_F(Loop, TheStatusLineSaysWhenTheLastHeartbeatWentThroughOrSinceWhenTheyFail) {
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  TempDir managerDir;
  NotifyListener manager(managerDir.path() + "/notify");
  installServiceNotifier(ServiceNotifier(manager.name(), 0us));
  const ScopeGuard restore([&] {
    installServiceNotifier(ServiceNotifier());
    if (oldTz != nullptr) setenv("TZ", savedTz.c_str(), 1); else unsetenv("TZ");
    tzset();
  });

  options.heartbeatPeriod = 2s;
  options.jobPeriod = 1500ms;
  JobHandlers handlers;
  handlers["step"] = [&](const Context&, const JobRequest&, JobRecorder&) {
    serviceNotifier().status("step shop: health wait");
    return HandlerResult{};
  };
  options.handlers = &handlers;
  answer = [&](const RecordedRequest& r, const Seen& s) {
    Reply reply;
    // One job, at 1.5 s; heartbeats from 4 s on are refused.
    if (r.method == "GET") reply.body = s.at == 1500ms ? R"({"job":{"id":"1","type":"step"}})" : R"({"job":null})";
    if (s.kind == "heartbeat" && s.at >= 4s) {
      reply.status = 503;
      reply.body = "maintenance";
    }
    return reply;
  };
  runUntil(6500ms);
  // The job's step replaced the line while it ran; the loop put its own back after the exchange.
  // The refusals at 4 s and 6 s count from the first; the same line is not sent twice.
  EXPECT_EQ(manager.received(), (std::vector<std::string>{
                                    "STATUS=idle; last heartbeat 00:00:00 ok",
                                    "STATUS=step shop: health wait",
                                    "STATUS=idle; last heartbeat 00:00:00 ok",
                                    "STATUS=idle; last heartbeat 00:00:02 ok",
                                    "STATUS=control server refuses heartbeats since 00:00:04: HTTP 503 maintenance",
                                }));

  // No answer at all: the server is gone.
  const std::string url = server.url();
  server.stop();
  const CancellableContext again = Context::withCancel(Context::background());
  time.endAt(again.cancel, time.elapsed() + 100ms);
  runServiceLoop(again.context, Credentials{url, "srv-9", "agt-9"}, options);
  const auto lines = manager.received();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("STATUS=control server unreachable since 00:00:06: "));
}

TEST_F(Loop, StopDuringAJobReportsItAndReturnsTheCancellation) {
  options.heartbeatPeriod = 10s;
  options.jobPeriod = 100ms;
  JobHandlers handlers;
  Signal running;
  std::atomic<bool> cutShort{false};
  handlers["wait"] = [&](const Context& jobCtx, const JobRequest&, JobRecorder&) {
    running.raise();
    cutShort = !jobCtx.waitFor(30s);  // ends early with the stop
    return HandlerResult{std::nullopt, jobCtx.err()};
  };
  options.handlers = &handlers;
  answer = [](const RecordedRequest& r, const Seen&) {
    Reply reply;
    if (r.method == "GET") reply.body = R"({"job":{"id":"7","type":"wait"}})";
    return reply;
  };
  // The stop comes from another thread, as the signal's does, once the job runs.
  std::atomic<bool> sawJob{false};
  std::thread stopper([&] {
    sawJob = running.waitFor(20s);
    run.cancel();
  });
  Error e = runUntil(10s);  // the end of the simulated time only keeps a broken loop from running on
  running.raise();          // lets the stopper go should the job never have run
  stopper.join();
  EXPECT_TRUE(sawJob) << "the job never ran";
  EXPECT_TRUE(e.is(ErrorCode::Cancelled));
  EXPECT_TRUE(cutShort) << "the job did not see the stop";
  // The result goes out after the stop, under a limit of its own; the log names the job.
  const auto results = only("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, R"({"error":"agent was stopping: context canceled","result":null,"success":false})");
  const std::string text = log();
  EXPECT_TRUE(text.ends_with(" job \"7\" was cut short by the agent's stop: context canceled\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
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
