// The job exchange against a real loopback control server: polls, dispatch, result envelopes.
#include "jobs/exchange.h"

#include <gtest/gtest.h>

#include "agent/job_handlers.h"
#include "common/json_writer.h"
#include "support/control_server.h"
#include "support/matchers.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {

struct Exchange : ::testing::Test {
  ControlServer server;
  HttpClient client;
  ControlClient control{client, server.url(), "agt-9"};
  std::string pollBody = R"({"job":null})";
  int pollStatus = 200;
  int resultStatus = 200;
  std::string resultBody;
  JobHandlers handlers;
  int runs = 0;

  void SetUp() override {
    server.setHandler([this](const RecordedRequest& r) {
      Reply reply;
      if (r.method == "GET") {
        reply.status = pollStatus;
        reply.body = pollBody;
      } else {
        reply.status = resultStatus;
        reply.body = resultBody;
      }
      return reply;
    });
  }

  std::vector<RecordedRequest> results() const {
    std::vector<RecordedRequest> out;
    for (const auto& r : server.requests()) {
      if (r.method == "POST") out.push_back(r);
    }
    return out;
  }
};

}  // namespace

TEST_F(Exchange, NothingToDoPostsNothing) {
  for (std::string body : {R"({"job":null})", "{}", "null", R"({"job":null} and more)", R"({"JOB":null,"x":1})"}) {
    pollBody = body;
    auto s = pollAndRunJob(Context::background(), control, handlers);
    EXPECT_TRUE(s) << body << ": " << s.error().message();
  }
  EXPECT_TRUE(results().empty());
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/agent/jobs");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer agt-9");
  EXPECT_EQ(reqs[0].body, "");
}

TEST_F(Exchange, BadPollAnswersAreErrorsAndRunNothing) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" when only "some error" matters
  };
  const Case cases[] = {
      {204, "", "job poll HTTP 204 "},
      {401, "{\"error\":\"invalid agent token\"}\n", R"(job poll HTTP 401 {"error":"invalid agent token"})"},
      {200, "", "unexpected end of JSON input"},
      {200, "[1]", "json: cannot decode array into JobEnvelope"},
      {200, R"({"job":"install_app"})", "json: cannot decode string into Job"},
      {200, R"({"job":{"id":5,"type":"install_app"}})", "json: cannot decode number 5 into field \"id\" of type string"},
      {200, R"({"job":{"id":"1","type":"install_app","payload":[1]}})",
       "json: cannot decode array into field \"payload\" of type map"},
      {200, R"({"job":{"id":"1","type":"install_app","payload":"x"}})",
       "json: cannot decode string into field \"payload\" of type map"},
      // A syntax error after a member of the wrong kind is what the reply is refused for.
      {200, R"({"job":{"id":5,"type":"install_app"},})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    pollStatus = c.status;
    pollBody = c.body;
    auto s = pollAndRunJob(Context::background(), control, handlers);
    ASSERT_FALSE(s);
    if (!c.want.empty()) {
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  EXPECT_TRUE(results().empty());
}

TEST_F(Exchange, UnsupportedTypeIsReportedAsAFailure) {
  pollBody = R"({"job":{"id":"job-7","type":"Install_App","payload":{"a":1}}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  auto posted = results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, "/api/agent/jobs/job-7/result");
  EXPECT_EQ(posted[0].header("Authorization"), "Bearer agt-9");
  EXPECT_EQ(posted[0].header("Content-Type"), "application/json");
  EXPECT_EQ(posted[0].body, R"({"error":"unsupported job type \"Install_App\"","result":null,"success":false})");
}

TEST_F(Exchange, HandlersGetThePayloadAndTheirOutcomeIsReported) {
  JobRequest seen;
  handlers["install_app"] = [&](const Context&, const JobRequest& req, JobRecorder&) {
    seen = req;
    ++runs;
    ResultMap r = {{"url", "https://a.test"}, {"ok", true}, {"port", 80.0}, {"nested", {{"z", 1}, {"a", nullptr}}}};
    return HandlerResult{r, std::nullopt};
  };
  handlers["fails"] = [&](const Context&, const JobRequest&, JobRecorder&) {
    return HandlerResult{ResultMap{{"rolledBack", true}}, Error("step <one> & two failed")};
  };
  handlers["bare"] = [&](const Context&, const JobRequest& r, JobRecorder&) {
    seen = r;
    return HandlerResult{std::nullopt, std::nullopt};
  };

  pollBody = R"({"job":{"id":"a","type":"install_app","payload":{"serviceCount":3,"reservedPorts":[1,2.5],)"
             R"("appInstanceId":"web","other":[{}]}}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  EXPECT_EQ(seen.serviceCount, 3);
  EXPECT_EQ(seen.reservedPorts, (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(seen.appInstanceId, "web");

  pollBody = R"({"job":{"id":"b","type":"fails"}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  pollBody = R"({"job":{"id":"","type":"bare","payload":null}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  EXPECT_EQ(seen.appInstanceId, "");
  EXPECT_EQ(seen.serviceCount, 0);
  EXPECT_TRUE(seen.reservedPorts.empty());

  // The same job offered again runs again.
  pollBody = R"({"job":{"id":"a","type":"install_app","payload":{}}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  EXPECT_EQ(runs, 2);

  auto posted = results();
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].body,
            R"({"result":{"nested":{"a":null,"z":1},"ok":true,"port":80,"url":"https://a.test"},"success":true})");
  EXPECT_EQ(posted[1].path, "/api/agent/jobs/b/result");
  EXPECT_EQ(posted[1].body,
            R"({"error":"step \u003cone\u003e \u0026 two failed","result":{"rolledBack":true},"success":false})");
  EXPECT_EQ(posted[2].path, "/api/agent/jobs//result");
  EXPECT_EQ(posted[2].body, R"({"result":null,"success":true})");
}

// Job ids are joined into the result URL as text and must reach the server as given: no dot
// segment removed, bytes that cannot stand in a request target percent-encoded, and "#" and "?"
// encoded so that the result goes to that job's own path on the same server.
TEST_F(Exchange, JobIdsGoIntoTheResultPathAsGiven) {
  const std::pair<std::string, std::string> cases[] = {
      {"..", "/api/agent/jobs/../result"},
      {"./x", "/api/agent/jobs/./x/result"},
      {"a b", "/api/agent/jobs/a%20b/result"},
      {"caf\u00e9\t1", "/api/agent/jobs/caf%C3%A9%091/result"},
      {"50%", "/api/agent/jobs/50%/result"},
      {"a#b", "/api/agent/jobs/a%23b/result"},
      {"a?b=1", "/api/agent/jobs/a%3Fb=1/result"},
      {"../../x?#", "/api/agent/jobs/../../x%3F%23/result"},
  };
  for (const auto& [id, path] : cases) {
    SCOPED_TRACE(id);
    json::Writer w;
    w.beginObject().key("job").beginObject().key("id").string(id).key("type").string("nope").endObject().endObject();
    pollBody = w.take();
    auto s = pollAndRunJob(Context::background(), control, handlers);
    ASSERT_TRUE(s) << s.error().message();
    auto posted = results();
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back().path, path);
  }
}

// A lone surrogate escape anywhere in the reply reads as U+FFFD: the job runs and is reported
// instead of failing every poll while the server keeps offering it.
TEST_F(Exchange, ALoneSurrogateDoesNotStopTheJob) {
  JobRequest seen;
  handlers["install_app"] = [&](const Context&, const JobRequest& r, JobRecorder&) {
    seen = r;
    return HandlerResult{std::nullopt, std::nullopt};
  };
  pollBody = R"({"job":{"id":"j\ud800","type":"install_app","payload":{"appInstanceId":"x\udfff"}}})";
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  EXPECT_EQ(seen.appInstanceId, "x\xEF\xBF\xBD");
  auto posted = results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, "/api/agent/jobs/j%EF%BF%BD/result");
}

// No real job comes near 8 MiB; past that a poll reply is refused unread.
TEST_F(Exchange, APollReplyOver8MiBIsRefused) {
  handlers["install_app"] = [&](const Context&, const JobRequest&, JobRecorder&) {
    ++runs;
    return HandlerResult{std::nullopt, std::nullopt};
  };
  const std::string head = R"({"job":{"id":"big","type":"install_app","payload":{"pad":")", tail = R"("}}})";
  pollBody = head + std::string((8u << 20) - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(pollBody.size(), 8u << 20);
  ASSERT_TRUE(pollAndRunJob(Context::background(), control, handlers));
  EXPECT_EQ(runs, 1);

  pollBody.insert(head.size(), "x");
  auto s = pollAndRunJob(Context::background(), control, handlers);
  ASSERT_THAT(s, FailsWith("job poll reply is larger than 8 MiB"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(results().size(), 1u);
}

TEST_F(Exchange, RejectedResultIsAnError) {
  resultStatus = 500;
  resultBody = "  oops\n";
  pollBody = R"({"job":{"id":"x","type":"nope"}})";
  auto s = pollAndRunJob(Context::background(), control, handlers);
  ASSERT_THAT(s, FailsWith("job result HTTP 500 oops"));
}

// A stop while the job runs: the handler's rollback has run, and its result still reaches the
// control server, marked as cut short by the stop. A job handed over as the stop came is not begun.
TEST_F(Exchange, AStopDuringAJobStillReportsItsOutcome) {
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  handlers["install_app"] = [&](const Context& c, const JobRequest&, JobRecorder&) {
    ++runs;
    cancel();  // the stop signal arrives while the job runs
    EXPECT_FALSE(c.waitFor(std::chrono::seconds(10)));
    return HandlerResult{ResultMap{{"rolledBack", true}}, Error::wrap("image pull failed: ", *c.err())};
  };
  pollBody = R"({"job":{"id":"x","type":"install_app"}})";
  ASSERT_TRUE(pollAndRunJob(ctx, control, handlers));
  // Handed over just as the stop came: the handler is not called.
  const HandlerResult late = executeJob(ctx, Job{"y", "install_app", {}}, handlers);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->message(), "context canceled");
  EXPECT_EQ(runs, 1);

  auto posted = results();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].path, "/api/agent/jobs/x/result");
  EXPECT_EQ(posted[0].body,
            R"({"error":"agent was stopping: image pull failed: context canceled","result":{"rolledBack":true},"success":false})");
}

// A stop that comes while the result is on its way lets the post finish: cut off, the outcome of a
// job that left no record would be lost.
TEST_F(Exchange, AStopDuringTheResultPostLetsItFinish) {
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  handlers["install_app"] = [&](const Context&, const JobRequest&, JobRecorder&) {
    return HandlerResult{ResultMap{{"ok", true}}, std::nullopt};
  };
  server.setHandler([&](const RecordedRequest& r) {
    Reply reply;
    reply.body = R"({"job":{"id":"x","type":"install_app"}})";
    if (r.method == "POST") {
      cancel();  // the stop signal arrives while the control server works on the result
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      reply.body = "";
    }
    return reply;
  });
  auto s = pollAndRunJob(ctx, control, handlers);
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_TRUE(ctx.done());
  ASSERT_EQ(results().size(), 1u);
}

TEST(Dispatch, TableHoldsBothJobTypes) {
  const auto& table = dispatchTable();
  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.count("install_app"));
  EXPECT_TRUE(table.count("apply_website"));
  Job job{"1", "INSTALL_APP", {}};
  auto outcome = executeJob(Context::background(), job, table);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->message(), "unsupported job type \"INSTALL_APP\"");
  EXPECT_FALSE(outcome.result);
}
