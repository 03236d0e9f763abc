// Enrollment against a real loopback control server.
#include "agent/control.h"

#include <gtest/gtest.h>

#include <regex>

#include "agent/control_wire.h"
#include "common/json_writer.h"
#include "support/control_server.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

// Drives the agent's enrollment and heartbeat calls over real loopback connections and checks both
// ends of the exchange: what the server recorded and what the caller got back. A test installs a
// reply handler, makes the call, then inspects the result and, where the request matters, the
// recorded requests. Failure messages are part of the contract, so they are compared whole or by a
// prefix that stops before the transport's own wording. Enrollment takes its time limit and CA
// file as options, while a heartbeat goes through a client built beforehand.
TEST(Enroll, SendsTheIdentityAndReturnsTheCredentials) {
  ControlServer server;
  // The reply has an unknown key and text after the closing brace; both must be tolerated, so
  // decoding ends with the first JSON value.
  server.setHandler([](const RecordedRequest&) {
    return reply(201, R"({"serverId":"srv-1","agentToken":"agt-9","extra":1} trailing text, ignored)");
  });
  // The base URL has a path of its own: the endpoint is appended to it, and the credentials hand
  // back the base without the endpoint.
  auto cfg = enroll(server.url() + "/prefix", "tok<&>");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(*cfg, (Credentials{server.url() + "/prefix", "srv-1", "agt-9"}));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/prefix/api/agent/enroll");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  // The identity record, compact, keys in order, the token escaped.
  const std::regex shape(
      R"(\{"token":"tok\\u003c\\u0026\\u003e","name":"[^"]*","hostname":"[^"]*","osName":"[^"]*",)"
      R"("kernel":"[^"]*","architecture":"[a-z0-9]+","cpuCores":[1-9][0-9]*,"memoryTotal":[0-9]+,)"
      R"("diskTotal":[0-9]+\})");
  // regex_match must cover the whole body, so an extra key or a stray blank fails. Values that
  // depend on the machine are checked by shape alone.
  EXPECT_TRUE(std::regex_match(reqs[0].body, shape)) << reqs[0].body;
}

TEST(Enroll, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string big(10000, 'x');
  // Only 201 is success, so a 200 with good credentials still fails. An error body is cut to 4096
  // bytes first and trimmed afterwards: 4090 spaces and ten letters leave "abcdef", where trimming
  // first would leave all ten. Line breaks inside the text stay.
  const Case cases[] = {
      {201, R"({"serverId":"srv-1"})", "control plane returned incomplete credentials"},
      {201, R"({"serverId":"srv-1","agentToken":""})", "control plane returned incomplete credentials"},
      {200, R"({"serverId":"srv-1","agentToken":"a"})", R"(enrollment failed: HTTP 200 {"serverId":"srv-1","agentToken":"a"})"},
      {403, "", "enrollment failed: HTTP 403 "},
      {500, big, "enrollment failed: HTTP 500 " + big.substr(0, 4096)},
      {500, std::string(4090, ' ') + "abcdefghij", "enrollment failed: HTTP 500 abcdef"},
      {400, "\n\n  token already used \r\n\n", "enrollment failed: HTTP 400 token already used"},
      {401, "line one\nline two\n", "enrollment failed: HTTP 401 line one\nline two"},
  };
  ControlServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.setHandler([&](const RecordedRequest&) { return reply(c.status, c.body); });
    auto cfg = enroll(server.url(), "t");
    ASSERT_THAT(cfg, FailsWith(c.want));
  }
}

TEST(Enroll, UndecodableSuccessIsTheDecodersErrorAlone) {
  ControlServer server;
  for (std::string body : {"", "not json", "[1,2]", R"({"serverId":5,"agentToken":"a"})"}) {
    SCOPED_TRACE(body);
    server.setHandler([&](const RecordedRequest&) { return reply(201, body); });
    auto cfg = enroll(server.url(), "t");
    ASSERT_FALSE(cfg);
    // rfind with start 0 can match at the beginning only, so npos means the decoder's text arrives
    // without an enrollment prefix.
    EXPECT_EQ(cfg.error().message().rfind("enrollment", 0), std::string::npos) << cfg.error().message();
    EXPECT_NE(cfg.error().message(), "control plane returned incomplete credentials");
  }
}

TEST(Enroll, NoResponseIsARequestFailureNamingTheURL) {
  // A port that was just free: nothing listens there.
  int port;
  {
    // The inner scope destroys the server before enroll runs, which frees the port; the number
    // alone outlives it.
    ControlServer gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  auto cfg = enroll(url, "t");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message().rfind("enrollment request failed: Post \"" + url + "/api/agent/enroll\": ", 0), 0u)
      << cfg.error().message();
}

TEST(Enroll, ServerThatNeverAnswersFailsAtTheTimeLimit) {
  SilentServer silent;
  auto start = Clock::now();
  EnrollOptions shortLimit;
  shortLimit.timeout = 300ms;
  auto cfg = enroll(silent.url(), "t", shortLimit);
  ASSERT_FALSE(cfg);
  // A lower bound only: giving up early is an error, while a slow machine may take longer without
  // failing the test.
  EXPECT_GE(Clock::now() - start, 300ms);
  EXPECT_EQ(cfg.error().message().rfind("enrollment request failed: Post \"" + silent.url() + "/api/agent/enroll\": ", 0), 0u)
      << cfg.error().message();
  EXPECT_TRUE(cfg.error().is(ErrorCode::DeadlineExceeded));
}

TEST(Enroll, OverTLSNeedsATrustedCertificate) {
  ControlServer::Options tls;
  tls.tls = true;
  ControlServer server(tls);
  server.setHandler([](const RecordedRequest&) { return reply(201, R"({"serverId":"s","agentToken":"a"})"); });
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u);

  // The default options do not name the test CA, so the handshake fails, and that surfaces as a
  // request failure without an HTTP status.
  auto untrusted = enroll(server.url(), "t");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message().rfind("enrollment request failed: Post \"" + server.url() + "/api/agent/enroll\": ", 0), 0u)
      << untrusted.error().message();

  EnrollOptions trustTestCA;
  trustTestCA.caFile = server.caFile();
  auto trusted = enroll(server.url(), "t", trustTestCA);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->AgentToken, "a");
}

namespace {

// Sets a few fields and a fixed capture time, so the JSON is the same on every run. The rest keep
// their defaults, which is why cpuUserPercent is expected as 0 and containers as null.
Metrics fixedMetrics() {
  Metrics m;
  m.cpu.busy = 12.5;
  m.memory.total = 8u << 30;
  m.processes = 99;
  m.capturedAt = WallTime(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1)) + std::chrono::hours(13) +
                 std::chrono::minutes(7) + std::chrono::seconds(42);
  return m;
}

}  // namespace

TEST(Heartbeat, PostsTheMetricsWithTheAgentToken) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return reply(200, R"({"ok":true})"); });
  HttpClient client;
  ControlClient control(client, server.url() + "/base", "agt-9");
  Metrics m = fixedMetrics();
  ASSERT_TRUE(sendHeartbeat(Context::background(), control, m));

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/base/api/agent/heartbeat");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer agt-9");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // The expected body is built with writeMetrics itself, so equality proves the wrapping and that
  // nothing is added. The literal start and end below pin part of the text independently of the
  // writer.
  json::Writer w;
  w.beginObject().key("metrics");
  writeMetrics(w, m);
  w.endObject();
  EXPECT_EQ(reqs[0].body, w.str());
  EXPECT_EQ(reqs[0].body.rfind(R"({"metrics":{"cpuPercent":12.5,"cpuUserPercent":0,)", 0), 0u);
  EXPECT_TRUE(reqs[0].body.ends_with(R"("containers":null,"capturedAt":"2024-05-01T13:07:42Z"}})")) << reqs[0].body;
}

TEST(Heartbeat, AnyStatusButOKIsAFailure) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // Only 200 passes here; even 201, the status enrollment needs, fails. The body is trimmed and
  // cut to 4096 bytes, but the message has no enrollment prefix.
  const Case cases[] = {
      {204, "", "HTTP 204 "},
      {201, "", "HTTP 201 "},
      {401, "  {\"error\":\"invalid agent token\"}\n", R"(HTTP 401 {"error":"invalid agent token"})"},
      {503, std::string(5000, 'e'), "HTTP 503 " + std::string(4096, 'e')},
  };
  ControlServer server;
  HttpClient client;
  ControlClient control(client, server.url(), "agt-9");
  for (const auto& c : cases) {
    server.setHandler([&](const RecordedRequest&) { return reply(c.status, c.body); });
    auto s = sendHeartbeat(Context::background(), control, fixedMetrics());
    ASSERT_THAT(s, FailsWith(c.want));
  }
}

TEST(Heartbeat, CancelledContextSendsNothing) {
  ControlServer server;
  HttpClient client;
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  ControlClient control(client, server.url(), "t");
  auto s = sendHeartbeat(ctx, control, fixedMetrics());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::Cancelled));
  EXPECT_EQ(s.error().message(), "Post \"" + server.url() + "/api/agent/heartbeat\": context canceled");
  EXPECT_TRUE(server.requests().empty());
}

TEST(Heartbeat, ServerThatNeverAnswersFailsAtTheClientLimit) {
  SilentServer silent;
  HttpClientOptions options;
  // The limit sits on the client here. The background context has no deadline, so DeadlineExceeded
  // has to come from the client.
  options.totalTimeout = 300ms;
  HttpClient client(options);
  ControlClient control(client, silent.url(), "t");
  auto s = sendHeartbeat(Context::background(), control, fixedMetrics());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(ErrorCode::DeadlineExceeded));
  EXPECT_EQ(s.error().message().rfind("Post \"" + silent.url() + "/api/agent/heartbeat\": ", 0), 0u);
}
