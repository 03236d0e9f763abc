// The control-server client against a real loopback server: how each request is spelt, and how
// an answer with another status differs from no answer at all.
#include "common/control_client.h"

#include <gtest/gtest.h>

#include "support/control_server.h"
#include "support/matchers.h"

using namespace vantorel;
using namespace vantorel::testing;

TEST(ControlClient, SpellsEveryRequestOneWay) {
  struct Case {
    std::string suffix;  // after the server's URL, as an operator might type it
    std::string token;
    bool post;
    std::string path;
  };
  const Case cases[] = {
      {"///", "", true, "/api/agent/enroll"},
      {"/base/", "agt-9", false, "/base/api/agent/enroll"},
      {"/base", "agt-9", true, "/base/api/agent/enroll"},
  };
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return Reply{}; });
  HttpClient http;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix + (c.post ? " post" : " get"));
    ControlClient control(http, server.url() + c.suffix, c.token);
    EXPECT_EQ(control.url() + "/api/agent/enroll", server.url() + c.path);
    const ControlReply reply = c.post ? control.post(Context::background(), "/api/agent/enroll", "{}", 200, 0)
                                      : control.get(Context::background(), "/api/agent/enroll", 200, 0);
    ASSERT_TRUE(reply.response) << reply.response.error().message();

    const RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.method, c.post ? "POST" : "GET");
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.post ? "{}" : "");
    // No token (enrollment): no Authorization at all; a get has no body to type.
    EXPECT_EQ(r.hasHeader("Authorization"), !c.token.empty());
    EXPECT_EQ(r.header("Authorization"), c.token.empty() ? "" : "Bearer " + c.token);
    EXPECT_EQ(r.hasHeader("Content-Type"), c.post);
    EXPECT_EQ(r.header("Content-Type"), c.post ? "application/json" : "");
  }
}

TEST(ControlClient, AnotherStatusIsAnAnswerNoReplyIsNot) {
  ControlServer server;
  int status = 200;
  const std::string body = "  " + std::string(5000, 'e') + "\n";
  server.setHandler([&](const RecordedRequest&) {
    Reply r;
    r.status = status;
    r.body = body;
    return r;
  });
  HttpClient http;
  ControlClient control(http, server.url(), "t");

  // The expected status: its body read up to the caller's limit, or not at all.
  auto read = control.get(Context::background(), "/x", 200, kReplyLimit, "poll ");
  ASSERT_TRUE(read.response);
  EXPECT_TRUE(read.answered);
  EXPECT_EQ(read.response->body, body);
  auto unread = control.post(Context::background(), "/x", "{}", 200, 0, "post ");
  ASSERT_TRUE(unread.response);
  EXPECT_EQ(unread.response->body, "");

  // Any other status: answered, its error the caller's prefix and the status with the start of the
  // body.
  for (int other : {201, 404, 503}) {
    status = other;
    auto reply = control.post(Context::background(), "/x", "{}", 200, kReplyLimit, "job result ");
    EXPECT_TRUE(reply.answered);
    EXPECT_THAT(reply.response,
                FailsWith("job result HTTP " + std::to_string(other) + " " + std::string(4096 - 2, 'e')));
  }

  // No answer: the transport's own error, unchanged and without the prefix.
  server.stop();
  auto none = control.post(Context::background(), "/x", "{}", 200, 0, "job result ");
  EXPECT_FALSE(none.answered);
  ASSERT_FALSE(none.response);
  EXPECT_EQ(none.response.error().message().rfind("Post \"" + server.url() + "/x\": ", 0), 0u)
      << none.response.error().message();
}
