// The HTTP client against real loopback HTTP, HTTPS and Unix-socket servers.
#include "common/http.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/control_server.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

Reply redirectTo(int status, std::string location) {
  Reply r = reply(status, "moved", "text/plain");
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Result<HttpResponse> get(HttpClient& client, const std::string& url, BodyLimit limit = readAll(1 << 20),
                         const Context& ctx = Context::background()) {
  return client.send(ctx, HttpRequest{.method = "GET", .url = url}, limit);
}

std::vector<std::string> headerNames(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) {
    std::string n = h.first;
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string headerOf(const HttpResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Sets or removes an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A port where nothing listens any more.
int closedPort() {
  ControlServer gone;
  return gone.port();
}

}  // namespace

TEST(HttpClient, SendsExactlyTheCallersRequest) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return reply(200, "{}"); });
  HttpClient client;

  // Every byte value, past the size at which curl would otherwise ask for "100-continue".
  std::string body;
  for (int i = 0; i < 2000; ++i) body.push_back(static_cast<char>(i % 256));
  auto resp = client.send(Context::background(),
                          HttpRequest{.method = "POST",
                                      .url = server.url() + "/api/agent/x?a=1&b=%20",
                                      .headers = {{"Content-Type", "application/octet-stream"},
                                                  {"Authorization", "Bearer t"}},
                                      .body = body},
                          readAll(4096));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/agent/x?a=1&b=%20");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("User-Agent"), userAgent());
  EXPECT_TRUE(startsWith(userAgent(), "vantorel-agent/")) << userAgent();
  EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.header("Content-Length"), "2000");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.header("Authorization"), "Bearer t");
  EXPECT_EQ(r.header("Host"), server.url().substr(std::string("http://").size()));
  // Nothing else: no Accept, no Expect.
  EXPECT_EQ(headerNames(r), (std::vector<std::string>{"accept-encoding", "authorization", "content-length",
                                                       "content-type", "host", "user-agent"}));
}

TEST(HttpClient, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::string> headers;  // besides host, user-agent, accept-encoding
  };
  const Case cases[] = {
      {"GET", "", {}},
      {"POST", "", {"content-length"}},  // an empty POST still says so
      {"PUT", "", {"content-length"}},
      {"DELETE", "", {}},
      {"PATCH", "x=1", {"content-length"}},  // no form content type made up
      {"DELETE", "{}", {"content-length"}},
  };
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return reply(200, ""); });
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto resp = client.send(Context::background(), HttpRequest{.method = c.method, .url = server.url() + "/m", .body = c.body},
                            readAll(100));
    ASSERT_TRUE(resp) << resp.error().message();
    auto r = server.requests().back();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.body, c.body);
    std::vector<std::string> want = {"accept-encoding", "host", "user-agent"};
    want.insert(want.end(), c.headers.begin(), c.headers.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(headerNames(r), want);
  }
}

TEST(HttpClient, OneClientReusesItsConnection) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return reply(200, "ok"); });
  HttpClient client;
  ASSERT_TRUE(get(client, server.url() + "/1"));
  ASSERT_TRUE(get(client, server.url() + "/2"));
  // A body not wanted but short enough to drain keeps the connection too.
  ASSERT_TRUE(get(client, server.url() + "/3", readAll(0)));
  ASSERT_TRUE(get(client, server.url() + "/4"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.remotePort, reqs[0].remotePort) << r.path;

  // A second client has its own connection.
  HttpClient other;
  ASSERT_TRUE(get(other, server.url() + "/5"));
  EXPECT_NE(server.requests().back().remotePort, reqs[0].remotePort);
}

TEST(HttpClient, StatusTextAndResponseHeaders) {
  struct Case {
    int status;
    std::string text;
  };
  const Case cases[] = {{200, "OK"}, {201, "Created"}, {404, "Not Found"}, {503, "Service Unavailable"}};
  ControlServer server;
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.setHandler([&](const RecordedRequest&) {
      Reply r = reply(c.status, "body", "text/plain");
      r.headers = {{"X-Thing", "a b"}};
      return r;
    });
    auto resp = get(client, server.url() + "/s");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->statusText, c.text);
    EXPECT_EQ(headerOf(*resp, "X-Thing"), "a b");
    EXPECT_EQ(resp->body, "body");
    EXPECT_EQ(resp->finalUrl, server.url() + "/s");
  }
}

TEST(HttpClient, GzipAnswerIsDecompressed) {
  std::string json = "[";
  for (int i = 0; i < 500; ++i) json += R"({"n":)" + std::to_string(i) + "},";
  json.back() = ']';
  ControlServer server;
  server.setHandler([&](const RecordedRequest&) { return reply(200, json); });
  HttpClient client;
  auto resp = get(client, server.url() + "/z");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(headerOf(*resp, "Content-Encoding"), "gzip");  // it really was compressed on the wire
  EXPECT_EQ(resp->body, json);
}

TEST(HttpClient, BodyLimitIsChosenByStatus) {
  struct Case {
    std::string name;
    size_t size;
    std::string contentType;  // JSON goes compressed, octet-stream plain
    size_t limit;
    size_t want;
    bool truncated;
  };
  const Case cases[] = {
      {"longer, plain", 10000, "application/octet-stream", 4096, 4096, true},
      {"longer, compressed", 10000, "application/json", 4096, 4096, true},
      {"exactly the limit", 4096, "application/octet-stream", 4096, 4096, false},
      {"exactly the limit, compressed", 4096, "application/json", 4096, 4096, false},
      {"shorter", 100, "application/octet-stream", 4096, 100, false},
      {"not wanted", 100, "application/octet-stream", 0, 0, true},
      {"empty", 0, "application/octet-stream", 4096, 0, false},
  };
  ControlServer server;
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (size_t i = 0; i < c.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
    server.setHandler([&](const RecordedRequest&) { return reply(418, body, c.contentType); });
    std::vector<long> seen;
    auto resp = get(client, server.url() + "/b", [&](long status) {
      seen.push_back(status);
      return c.limit;
    });
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(seen, std::vector<long>{418});
    EXPECT_EQ(resp->body, body.substr(0, c.want));
    EXPECT_EQ(resp->truncated, c.truncated);
    EXPECT_FALSE(resp->bodyError) << resp->bodyError->message();
  }
  // The client is still usable after stopping transfers part-way.
  server.setHandler([](const RecordedRequest&) { return reply(200, "fine"); });
  auto after = get(client, server.url() + "/after");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->body, "fine");
}

TEST(HttpClient, UnwantedBodyIsNotWaitedFor) {
  // Headers come at once, the long body only after a minute. The time limit is far away, so a
  // client that waited for the body would end with a body error instead.
  ControlServer server;
  server.setHandler([](const RecordedRequest&) {
    Reply r = reply(500, std::string(100000, 'x'), "application/octet-stream");
    r.stall = 60s;
    return r;
  });
  HttpClient client(HttpClientOptions{.totalTimeout = 20s});
  auto resp = get(client, server.url() + "/slow", readAll(0));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "");
  EXPECT_TRUE(resp->truncated);
  EXPECT_FALSE(resp->bodyError) << resp->bodyError->message();
}

namespace {

// Bytes that arrived on the connections to 127.0.0.1:port and are not read yet; -1 when there is
// no such connection.
long unreadFromPort(int port) {
  std::ifstream in("/proc/self/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  long unread = -1;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = remote.find(':');
    if (colon == std::string::npos || remote.substr(0, colon) != "0100007F" ||
        std::stoi(remote.substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    const auto split = queues.find(':');
    unread = std::max(unread, 0L) + std::stol(queues.substr(split + 1), nullptr, 16);
  }
  return unread;
}

}  // namespace

TEST(HttpClient, BodyFailureAfterTheStatusKeepsWhatArrived) {
  ControlServer server;
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  server.setHandler([&](const RecordedRequest&) {
    Reply r = reply(200, std::string(1000, 'a') + std::string(9000, 'b'), "application/octet-stream");
    r.stall = 60s;
    r.stallAfter = 1000;
    r.onStall = [&] {
      std::lock_guard lock(mu);
      stalled = true;
      cv.notify_all();
    };
    return r;
  });
  {
    SCOPED_TRACE("client time limit");
    HttpClient client(HttpClientOptions{.totalTimeout = 500ms});
    auto resp = get(client, server.url() + "/partial");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, std::string(1000, 'a'));
    ASSERT_TRUE(resp->bodyError);
    EXPECT_TRUE(resp->bodyError->is(ErrorCode::DeadlineExceeded)) << resp->bodyError->message();
  }
  {
    SCOPED_TRACE("context cancelled while reading");
    HttpClient client;
    const auto [ctx, cancel] = Context::withCancel(Context::background());
    {
      std::lock_guard lock(mu);
      stalled = false;
    }
    std::thread canceller([&] {
      // The first 1000 bytes are in the client's socket once the server stalls; the cancel comes
      // once the client has read them out of it.
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 20s, [&] { return stalled; });
      }
      (void)waitUntil([&] { return unreadFromPort(server.port()) == 0; }, 20s);
      cancel();
    });
    auto resp = get(client, server.url() + "/partial", readAll(1 << 20), ctx);
    canceller.join();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, std::string(1000, 'a'));
    ASSERT_TRUE(resp->bodyError);
    EXPECT_TRUE(resp->bodyError->is(ErrorCode::Cancelled)) << resp->bodyError->message();
  }
}

TEST(HttpClient, RedirectedPostContinuesAsTheStatusSays) {
  struct Case {
    int status;
    std::string method;  // of the second request
    bool keepsBody;
  };
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false}, {307, "POST", true}, {308, "POST", true}};
  ControlServer server;
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.setHandler([&](const RecordedRequest& r) {
      return r.path == "/start" ? redirectTo(c.status, "/next?x=1") : reply(200, "done");
    });
    const size_t before = server.requests().size();
    auto resp = client.send(Context::background(),
                            HttpRequest{.method = "POST",
                                        .url = server.url() + "/start",
                                        .headers = {{"Content-Type", "application/json"}, {"X-Extra", "1"}},
                                        .body = R"({"a":1})"},
                            readAll(100));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "done");
    EXPECT_EQ(resp->finalUrl, server.url() + "/next?x=1");

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), before + 2);
    const auto& second = reqs.back();
    EXPECT_EQ(second.path, "/next?x=1");
    EXPECT_EQ(second.method, c.method);
    EXPECT_EQ(second.header("X-Extra"), "1");
    if (c.keepsBody) {
      EXPECT_EQ(second.body, R"({"a":1})");
      EXPECT_EQ(second.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(second.body, "");
      EXPECT_FALSE(second.hasHeader("Content-Type"));
      EXPECT_FALSE(second.hasHeader("Content-Length"));
    }
  }
}

TEST(HttpClient, FollowsTenRedirectsButNotEleven) {
  ControlServer server;
  std::atomic<int> allowed = 0;
  server.setHandler([&](const RecordedRequest& r) {
    const int n = std::stoi(r.path.substr(2));
    return n < allowed ? redirectTo(302, server.url() + "/r" + std::to_string(n + 1)) : reply(200, "end");
  });
  HttpClient client;

  allowed = 10;
  auto ok = get(client, server.url() + "/r0");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->body, "end");
  EXPECT_EQ(ok->finalUrl, server.url() + "/r10");
  EXPECT_EQ(server.requests().size(), 11u);

  allowed = 11;
  auto tooMany = client.send(Context::background(), HttpRequest{.method = "POST", .url = server.url() + "/r0"}, readAll(100));
  ASSERT_THAT(tooMany, FailsWith("Post \"" + server.url() + "/r11\": stopped after 10 redirects"));
  EXPECT_EQ(server.requests().size(), 22u);
}

TEST(HttpClient, RedirectWithoutLocationIsTheResponse) {
  ControlServer server;
  server.setHandler([](const RecordedRequest&) { return reply(302, "no location here", "text/plain"); });
  HttpClient client;
  auto resp = get(client, server.url() + "/x");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "no location here");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, AuthorizationStaysOnTheHost) {
  std::unique_ptr<ControlServer> v6;
  try {
    v6 = std::make_unique<ControlServer>(ControlServer::Options{.host = "::1"});
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  ControlServer v4;
  v4.setHandler([&](const RecordedRequest& r) {
    if (r.path == "/same") return redirectTo(307, "/landed");
    if (r.path == "/away") return redirectTo(307, v6->url() + "/landed");
    if (r.path == "/back") return redirectTo(302, v6->url() + "/return");
    return reply(200, "v4");
  });
  v6->setHandler([&](const RecordedRequest& r) {
    return r.path == "/return" ? redirectTo(302, v4.url() + "/home") : reply(200, "v6");
  });
  HttpClient client;
  auto send = [&](const std::string& path) {
    return client.send(Context::background(),
                       HttpRequest{.method = "GET", .url = v4.url() + path,
                                   .headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}}},
                       readAll(100));
  };

  ASSERT_TRUE(send("/same"));
  EXPECT_EQ(v4.requests().back().header("Authorization"), "Bearer secret");

  auto away = send("/away");
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "v6");
  ASSERT_EQ(v6->requests().size(), 1u);
  EXPECT_FALSE(v6->requests().back().hasHeader("Authorization"));
  EXPECT_EQ(v6->requests().back().header("X-Other"), "kept");

  // Coming back to the first host does not bring the credentials back.
  auto back = send("/back");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(v4.requests().back().path, "/home");
  EXPECT_FALSE(v4.requests().back().hasHeader("Authorization"));
}

TEST(HttpClient, ARedirectFromHttpsToHttpOnTheSameHostCarriesNoToken) {
  ControlServer plain;
  plain.setHandler([](const RecordedRequest&) { return reply(200, "plain"); });
  ControlServer secure(ControlServer::Options{.tls = true});
  secure.setHandler([&](const RecordedRequest&) { return redirectTo(302, plain.url() + "/landed"); });
  ASSERT_TRUE(secure.url().starts_with("https://127.0.0.1:") && plain.url().starts_with("http://127.0.0.1:"));

  HttpClient client(HttpClientOptions{.caFile = secure.caFile()});
  auto resp = client.send(Context::background(),
                          HttpRequest{.method = "GET", .url = secure.url() + "/start",
                                      .headers = {{"Authorization", "Bearer secret"}, {"X-Other", "kept"}}},
                          readAll(100));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "plain");
  EXPECT_EQ(secure.requests().back().header("Authorization"), "Bearer secret");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests().back().hasHeader("Authorization"));
  EXPECT_EQ(plain.requests().back().header("X-Other"), "kept");
}

TEST(HttpClient, TotalTimeLimitAgainstASilentServer) {
  SilentServer silent;
  HttpClient client(HttpClientOptions{.totalTimeout = 300ms});
  const std::string url = silent.url() + "/api/agent/heartbeat";
  auto resp = client.send(Context::background(), HttpRequest{.method = "POST", .url = url, .body = "{}"}, readAll(10));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(startsWith(resp.error().message(), "Post \"" + url + "\": ")) << resp.error().message();
  EXPECT_NE(resp.error().message().find("Client.Timeout"), std::string::npos) << resp.error().message();
  EXPECT_TRUE(resp.error().is(ErrorCode::DeadlineExceeded));
  EXPECT_FALSE(resp.error().is(ErrorCode::Cancelled));

  // A context deadline ends it the same way, reported as the context's.
  HttpClient unlimited;
  const auto [ctx, cancel] = Context::withTimeout(Context::background(), 200ms);
  auto viaCtx = get(unlimited, url, readAll(10), ctx);
  ASSERT_THAT(viaCtx, FailsWith("Get \"" + url + "\": context deadline exceeded"));
  EXPECT_TRUE(viaCtx.error().is(ErrorCode::DeadlineExceeded));
}

TEST(HttpClient, CancellationEndsAWaitingRequest) {
  SilentServer silent;
  // The time limit only keeps a broken client from hanging the test.
  HttpClient client(HttpClientOptions{.totalTimeout = 30s});
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    silent.waitForConnections(1, 10s);
    cancel();
  });
  auto resp = get(client, silent.url() + "/wait", readAll(10), ctx);
  canceller.join();
  ASSERT_THAT(resp, FailsWith("Get \"" + silent.url() + "/wait\": context canceled"));
  EXPECT_TRUE(resp.error().is(ErrorCode::Cancelled));
}

TEST(HttpClient, CancelledContextSendsNothing) {
  ControlServer server;
  SilentServer silent;
  HttpClient client;
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  cancel();
  for (const std::string& url : {server.url() + "/x", silent.url() + "/x"}) {
    auto resp = get(client, url, readAll(10), ctx);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().is(ErrorCode::Cancelled));
  }
  EXPECT_FALSE(server.waitForRequests(1, 300ms));
  EXPECT_EQ(silent.connections(), 0u);
}

TEST(HttpClient, RequestsThatGetNoResponse) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  struct Case {
    std::string method;
    std::string url;
    std::string want;  // whole message, or the prefix when it ends in ": "
  };
  const Case cases[] = {
      {"POST", refused, "Post \"" + refused + "\": "},
      {"GET", "", "Get \"\": unsupported protocol scheme \"\""},
      {"GET", "127.0.0.1:80/x", "Get \"127.0.0.1:80/x\": unsupported protocol scheme \"\""},
      {"DELETE", "ftp://127.0.0.1/x", "Delete \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      // curl alone would read these as naming the host 127.0.0.1.
      {"GET", "http:///127.0.0.1/x", "Get \"http:///127.0.0.1/x\": no host in request URL"},
      {"GET", "http:127.0.0.1/x", "Get \"http:127.0.0.1/x\": no host in request URL"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resp = client.send(Context::background(), HttpRequest{.method = c.method, .url = c.url}, readAll(10));
    ASSERT_FALSE(resp);
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(startsWith(resp.error().message(), c.want)) << resp.error().message();
      EXPECT_NE(resp.error().message().find("connection refused"), std::string::npos) << resp.error().message();
    } else {
      EXPECT_EQ(resp.error().message(), c.want);
    }
  }
}

TEST(HttpClient, HeaderTextCannotForgeHeaders) {
  ControlServer server;
  HttpClient client;
  auto resp = client.send(Context::background(),
                          HttpRequest{.url = server.url() + "/x", .headers = {{"X-A", "1\r\nX-Injected: 1"}}}, readAll(10));
  ASSERT_THAT(resp, FailsWith("Get \"" + server.url() + "/x\": invalid header field value for \"X-A\""));
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, HttpsVerifiesTheCertificate) {
  ControlServer server(ControlServer::Options{.tls = true});
  server.setHandler([](const RecordedRequest&) { return reply(200, "secure"); });
  ASSERT_TRUE(startsWith(server.url(), "https://127.0.0.1:"));

  HttpClient untrusting;
  auto refused = get(untrusting, server.url() + "/t");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(startsWith(refused.error().message(), "Get \"" + server.url() + "/t\": ")) << refused.error().message();
  EXPECT_TRUE(server.requests().empty());

  HttpClient trusting(HttpClientOptions{.caFile = server.caFile()});
  auto resp = get(trusting, server.url() + "/t");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, "secure");
  ASSERT_TRUE(get(trusting, server.url() + "/t2"));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
}

TEST(HttpClient, UnixSocketMode) {
  TempDir dir;
  ControlServer server(ControlServer::Options{.unixSocket = dir / "engine.sock"});
  server.setHandler([](const RecordedRequest&) { return reply(200, R"([{"Id":"abc"}])"); });
  HttpClient client(HttpClientOptions{.totalTimeout = 4s, .connectTimeout = 2s, .unixSocket = dir / "engine.sock"});
  auto resp = get(client, "http://localhost/v1.41/containers/json?all=1");
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->body, R"([{"Id":"abc"}])");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1.41/containers/json?all=1");
  EXPECT_EQ(reqs[0].header("Host"), "localhost");

  HttpClient missing(HttpClientOptions{.unixSocket = dir / "absent.sock"});
  auto failed = get(missing, "http://localhost/_ping");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(startsWith(failed.error().message(), "Get \"http://localhost/_ping\": ")) << failed.error().message();
}

TEST(HttpClient, LoopbackIsNeverProxied) {
  ControlServer proxy;
  proxy.setHandler([](const RecordedRequest&) { return reply(200, "from the proxy"); });
  ScopedEnv a("HTTP_PROXY", proxy.url().c_str());
  ScopedEnv b("http_proxy", proxy.url().c_str());
  ScopedEnv c("NO_PROXY", nullptr);
  ScopedEnv d("no_proxy", nullptr);

  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(host);
    ControlServer target(ControlServer::Options{.host = host});
    target.setHandler([](const RecordedRequest&) { return reply(200, "direct"); });
    HttpClient client;
    auto resp = get(client, target.url() + "/p");
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->body, "direct");
    EXPECT_EQ(target.requests().size(), 1u);
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(HttpClient, ReleasesEveryDescriptor) {
  const size_t before = openDescriptorCount();
  {
    ControlServer server;
    server.setHandler([](const RecordedRequest&) {
      Reply r = reply(200, std::string(50000, 'x'), "application/octet-stream");
      r.stall = 60s;
      r.stallAfter = 20000;
      return r;
    });
    SilentServer silent;
    HttpClient client(HttpClientOptions{.totalTimeout = 300ms});
    ASSERT_TRUE(get(client, server.url() + "/truncated", readAll(100)));
    ASSERT_TRUE(get(client, server.url() + "/unwanted", readAll(0)));
    auto partial = get(client, server.url() + "/partial");
    ASSERT_TRUE(partial);
    EXPECT_TRUE(partial->bodyError);
    EXPECT_FALSE(get(client, silent.url() + "/timeout"));
    const auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    EXPECT_FALSE(get(client, server.url() + "/cancelled", readAll(10), ctx));
  }
  EXPECT_EQ(openDescriptorCount(), before);
}
