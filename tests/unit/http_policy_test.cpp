// The HTTP client's connection-free rules, case by case: URL checks and wire form, proxy choice,
// what redirects keep of a request, header checks and cause texts.
#include "common/http_policy.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "common/detail/curl_cause.h"
#include "support/matchers.h"

using namespace vantorel;
using namespace vantorel::http;
using vantorel::testing::FailsWith;

namespace {

TEST(HttpPolicy, UsableUrlsGiveTheirSchemeAndHost) {
  struct Case {
    std::string url, scheme, host;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/poll", "http", "127.0.0.1"},
      {"https://control.example.test/x?y=1#z", "https", "control.example.test"},
      {"HTTPS://Control.EXAMPLE.test:8443/", "https", "control.example.test"},  // scheme and host in any case
      {"http://agent:secret@127.0.0.1/", "http", "127.0.0.1"},                // credentials are not the host
      {"http://[::1]:9000/p", "http", "::1"},                                 // brackets taken off
      {"http://[::FFFF:127.0.0.1]/", "http", "::ffff:127.0.0.1"},
      {"http://127.0.0.1", "http", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseUrl(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->host, c.host);
  }
}

TEST(HttpPolicy, UnusableUrlsSayWhy) {
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases = {
      {"ftp://127.0.0.1/f", "unsupported protocol scheme \"ftp\""},
      {"/relative/path", "unsupported protocol scheme \"\""},
      {"127.0.0.1/x", "unsupported protocol scheme \"\""},
      {"localhost:8080/x", "unsupported protocol scheme \"localhost\""},
      {"1http://127.0.0.1/", "unsupported protocol scheme \"\""},  // a scheme starts with a letter
      {"", "unsupported protocol scheme \"\""},
      // curl would read a host out of these; they name none.
      {"http:///x", "no host in request URL"},
      {"http:x", "no host in request URL"},
      {"http:/x", "no host in request URL"},
      {"http://", "no host in request URL"},
      {"http://:8080/x", "no host in request URL"},
      {"http://user@/x", "no host in request URL"},
      {"http://user@:8080/x", "no host in request URL"},
      {"http://?q", "no host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parseUrl(c.url);
    ASSERT_THAT(parsed, FailsWith(c.error));
  }
  // What curl's parser refuses keeps curl's reason, lower-cased.
  auto bad = parseUrl("http://[::1/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid URL: ")) << bad.error().message();
  EXPECT_FALSE(std::isupper(static_cast<unsigned char>(bad.error().message()[13]))) << bad.error().message();
}

TEST(HttpPolicy, WireUrlEncodesOnlyWhatARequestTargetCannotHold) {
  struct Case {
    std::string url, wire;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/plain/path?q=1#f", "http://127.0.0.1/plain/path?q=1#f"},
      {"http://127.0.0.1/a b", "http://127.0.0.1/a%20b"},
      {"http://127.0.0.1/caf\xc3\xa9", "http://127.0.0.1/caf%C3%A9"},  // bytes, upper-case hex
      {"http://127.0.0.1/\x01\t\n\x7f", "http://127.0.0.1/%01%09%0A%7F"},
      {"http://127.0.0.1/already%20encoded/../%2e", "http://127.0.0.1/already%20encoded/../%2e"},
      {"http://127.0.0.1?q=a b", "http://127.0.0.1?q=a%20b"},
      {"http://127.0.0.1#a b", "http://127.0.0.1#a%20b"},
      {"http://a b:1", "http://a b:1"},              // the authority is left to the parser
      {"http://a b/c d", "http://a b/c%20d"},
      {"no scheme here", "no%20scheme%20here"},  // without "://" all of it is a target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(wireUrl(c.url), c.wire);
  }
}

// The fake environment the proxy cases read through chooseProxy's getter.
const std::map<std::string, std::string>* fakeEnvironment = nullptr;

const char* fakeEnv(const char* name) {
  const auto it = fakeEnvironment->find(name);
  return it == fakeEnvironment->end() ? nullptr : it->second.c_str();
}

TEST(HttpPolicy, ProxyChoiceFollowsTheEnvironment) {
  struct Case {
    const char* what;
    std::string url;
    bool unixSocket;
    std::map<std::string, std::string> env;
    std::string proxy, noProxy;
  };
  const std::string p1 = "http://proxy-one:3128", p2 = "http://proxy-two:3128";
  const std::vector<Case> cases = {
      {"nothing set", "https://control.example.test/", false, {}, "", ""},
      {"https uses HTTPS_PROXY", "https://control.example.test/", false, {{"HTTPS_PROXY", p1}}, p1, ""},
      {"upper case first", "https://control.example.test/", false, {{"HTTPS_PROXY", p1}, {"https_proxy", p2}}, p1, ""},
      {"lower case alone", "https://control.example.test/", false, {{"https_proxy", p2}}, p2, ""},
      {"empty counts as unset", "https://control.example.test/", false, {{"HTTPS_PROXY", ""}, {"https_proxy", p2}}, p2,
       ""},
      {"https ignores HTTP_PROXY", "https://control.example.test/", false, {{"HTTP_PROXY", p1}}, "", ""},
      {"http uses HTTP_PROXY", "http://control.example.test/", false, {{"HTTP_PROXY", p1}, {"HTTPS_PROXY", p2}}, p1,
       ""},
      {"http lower case", "http://control.example.test/", false, {{"http_proxy", p2}}, p2, ""},
      {"http ignores HTTPS_PROXY", "http://control.example.test/", false, {{"HTTPS_PROXY", p2}}, "", ""},
      // NO_PROXY goes to curl as written, which matches "*", domain suffixes and host:port.
      {"NO_PROXY star", "https://control.example.test/", false, {{"HTTPS_PROXY", p1}, {"NO_PROXY", "*"}}, p1, "*"},
      {"NO_PROXY suffix", "https://control.example.test/", false,
       {{"HTTPS_PROXY", p1}, {"NO_PROXY", ".example.test,10.0.0.0/8"}}, p1, ".example.test,10.0.0.0/8"},
      {"no_proxy with a port", "https://control.example.test/", false,
       {{"HTTPS_PROXY", p1}, {"no_proxy", "control.example.test:8443"}}, p1, "control.example.test:8443"},
      {"NO_PROXY before no_proxy", "https://control.example.test/", false,
       {{"HTTPS_PROXY", p1}, {"NO_PROXY", "a.test"}, {"no_proxy", "b.test"}}, p1, "a.test"},
      {"NO_PROXY without a proxy", "https://control.example.test/", false, {{"NO_PROXY", "*"}}, "", ""},
      {"a Unix socket is never proxied", "http://docker/v1.41/containers/json", true, {{"HTTP_PROXY", p1}}, "", ""},
      {"public address proxied", "http://10.1.2.3/", false, {{"HTTP_PROXY", p1}}, p1, ""},
      {"128/8 is not loopback", "http://128.0.0.1/", false, {{"HTTP_PROXY", p1}}, p1, ""},
      {"::2 is not loopback", "http://[::2]/", false, {{"HTTP_PROXY", p1}}, p1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeEnvironment = &c.env;
    auto parsed = parseUrl(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const ProxyChoice got = chooseProxy(*parsed, c.unixSocket, fakeEnv);
    EXPECT_EQ(got.proxy, c.proxy);
    EXPECT_EQ(got.noProxy, c.noProxy);
  }
  fakeEnvironment = nullptr;
}

TEST(HttpPolicy, LoopbackIsNeverProxied) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://proxy:3128"}, {"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "other.test"}};
  fakeEnvironment = &env;
  for (const char* url : {"http://localhost:8080/", "https://LOCALHOST/", "http://127.0.0.1/", "http://127.0.0.2:9/",
                          "https://127.255.255.254/", "http://[::1]/", "http://[0:0:0:0:0:0:0:1]/",
                          "http://[::ffff:127.0.0.1]/"}) {
    SCOPED_TRACE(url);
    auto parsed = parseUrl(url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(isLoopback(parsed->host));
    const ProxyChoice got = chooseProxy(*parsed, false, fakeEnv);
    EXPECT_EQ(got.proxy, "");
    EXPECT_EQ(got.noProxy, "");
  }
  fakeEnvironment = nullptr;
  // A zone does not change the address; names and neighbours that only look local are not loopback.
  EXPECT_TRUE(isLoopback("::1%lo"));
  for (const char* host : {"localhost.example.test", "126.0.0.1", "::ffff:10.0.0.1", "::", "0.0.0.0", ""}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(isLoopback(host));
  }
}

TEST(HttpPolicy, SensitiveHeadersStayWithTheOriginalHostAndItsSubdomains) {
  struct Case {
    std::string sub, parent;
    bool same;
  };
  const std::vector<Case> cases = {
      {"example.test", "example.test", true},
      {"api.example.test", "example.test", true},
      {"a.b.example.test", "example.test", true},
      {"badexample.test", "example.test", false},  // a suffix, not a subdomain
      {"example.test", "api.example.test", false},
      {"example.test.evil", "example.test", false},
      {"::1", "::1", true},
      {"::ffff:1.2.3.4", "2.3.4", false},  // IPv6 addresses have no subdomains
      {"fe80::1%lo", "lo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sub + " under " + c.parent);
    EXPECT_EQ(isDomainOrSubdomain(c.sub, c.parent), c.same);
  }

  for (const char* name : {"Authorization", "authorization", "WWW-Authenticate", "Cookie", "COOKIE2"}) {
    EXPECT_TRUE(isSensitiveHeader(name)) << name;
  }
  for (const char* name : {"Proxy-Authorization", "Set-Cookie", "X-Authorization", "Cookies", "Content-Type"}) {
    EXPECT_FALSE(isSensitiveHeader(name)) << name;
  }

  // Across hops: kept on a subdomain, dropped on another host, and not restored on the way back.
  const Headers all = {{"authorization", "Bearer t"}, {"X-Trace", "1"}, {"Cookie", "a=b"}, {"Www-Authenticate", "x"}};
  const Headers kept = {{"X-Trace", "1"}};
  const ParsedUrl origin{"https", "example.test"};
  HopRequest hop{.method = "GET", .headers = all};
  guardCredentials(hop, origin, origin);
  EXPECT_EQ(hop.headers, all);
  guardCredentials(hop, origin, {"https", "api.example.test"});
  EXPECT_EQ(hop.headers, all);
  guardCredentials(hop, origin, {"https", "other.test"});
  EXPECT_EQ(hop.headers, kept);
  EXPECT_TRUE(hop.credentialsDropped);
  guardCredentials(hop, origin, origin);
  EXPECT_EQ(hop.headers, kept) << "coming back to the original host restores nothing";

  // From https to http the headers would cross the network in the clear: dropped on the same host
  // too. Plain http from the start, or the way up to https, keeps them.
  struct Scheme {
    std::string from, to;
    bool kept;
  };
  for (const Scheme& c : std::vector<Scheme>{{"https", "http", false}, {"http", "http", true}, {"http", "https", true}}) {
    SCOPED_TRACE(c.from + " to " + c.to);
    HopRequest same{.method = "GET", .headers = all};
    guardCredentials(same, {c.from, "example.test"}, {c.to, "example.test"});
    EXPECT_EQ(same.headers, c.kept ? all : kept);
  }

  Headers headers = all;
  dropSensitiveHeaders(headers);
  EXPECT_EQ(headers, kept);
}

TEST(HttpPolicy, FirstHopDefaultsAndWhenABodyIsSent) {
  struct Case {
    std::string method, body, sentMethod;
    bool sendBody;
  };
  const std::vector<Case> cases = {
      {"", "", "GET", false},        {"GET", "", "GET", false},       {"GET", "q", "GET", true},
      {"HEAD", "", "HEAD", false},   {"POST", "", "POST", true},      {"PUT", "", "PUT", true},
      {"PATCH", "", "PATCH", true},  {"DELETE", "", "DELETE", false}, {"DELETE", "x", "DELETE", true},
      {"post", "", "post", false},  // methods are case-sensitive: only POST implies a body
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.method + "\" with body \"" + c.body + "\"");
    HttpRequest req{.method = c.method, .url = "http://127.0.0.1/", .headers = {{"X-A", "1"}}, .body = c.body};
    const HopRequest hop = firstHop(req);
    EXPECT_EQ(hop.method, c.sentMethod);
    EXPECT_EQ(hop.body, c.body);
    EXPECT_EQ(hop.sendBody, c.sendBody);
    EXPECT_EQ(hop.headers, req.headers);
    EXPECT_FALSE(hop.credentialsDropped);
  }
}

TEST(HttpPolicy, RedirectStatusDecidesTheNextMethod) {
  EXPECT_TRUE(isRedirectStatus(301) && isRedirectStatus(302) && isRedirectStatus(303) && isRedirectStatus(307) &&
              isRedirectStatus(308));
  for (long status : {300L, 304L, 305L, 306L, 200L, 309L}) EXPECT_FALSE(isRedirectStatus(status)) << status;

  struct Case {
    long status;
    std::string method;
    bool becomesGet;
  };
  const std::vector<Case> cases = {
      {301, "POST", true},  {302, "POST", true},  {303, "POST", true},  {303, "PUT", true},
      {302, "DELETE", true}, {307, "POST", false}, {308, "PUT", false}, {303, "HEAD", false},
      {301, "GET", false},  // a GET keeps even a body of its own
      {200, "POST", false},
  };
  const Headers headers = {{"content-type", "application/json"}, {"Content-Length", "7"}, {"X-Keep", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.method);
    HopRequest hop{.method = c.method, .body = "{\"a\":1}", .sendBody = true, .headers = headers};
    redirectRequest(c.status, hop);
    if (c.becomesGet) {
      EXPECT_EQ(hop.method, "GET");
      EXPECT_EQ(hop.body, "");
      EXPECT_FALSE(hop.sendBody);
      EXPECT_EQ(hop.headers, (Headers{{"X-Keep", "1"}}));
    } else {
      EXPECT_EQ(hop.method, c.method);
      EXPECT_EQ(hop.body, "{\"a\":1}");
      EXPECT_TRUE(hop.sendBody);
      EXPECT_EQ(hop.headers, headers);
    }
  }
}

TEST(HttpPolicy, HeadersThatCouldForgeOthersAreRefused) {
  struct Case {
    Headers headers;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"X-Plain", "value with spaces and : colons"}, {"X-Empty", ""}, {"a!#$%&'*+-.^_`|~9", "v"}}, std::nullopt},
      {{{"", "v"}}, "invalid header field name \"\""},
      {{{"Bad Name", "v"}}, "invalid header field name \"Bad Name\""},
      {{{"X-A:", "v"}}, "invalid header field name \"X-A:\""},
      {{{"X-A\r\nX-B", "v"}}, "invalid header field name \"X-A\r\nX-B\""},
      {{{"X-\xc3\xa9", "v"}}, "invalid header field name \"X-\xc3\xa9\""},
      {{{"a@b", "v"}}, "invalid header field name \"a@b\""},
      {{{"a(b)", "v"}}, "invalid header field name \"a(b)\""},
      {{{"X-Del\x7f", "v"}}, "invalid header field name \"X-Del\x7f\""},
      {{{"X-A", "v\r\nX-Injected: 1"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", "v\n"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", "bare\rreturn"}}, "invalid header field value for \"X-A\""},
      {{{"X-A", std::string("nul\0byte", 8)}}, "invalid header field value for \"X-A\""},
      {{{"X-Ok", "1"}, {"X-Bad", "\n"}, {"Bad Name", ""}}, "invalid header field value for \"X-Bad\""},  // first one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "none" : c.headers.front().first);
    EXPECT_EQ(invalidHeader(c.headers), c.error);
  }

  const Headers h = {{"content-TYPE", "text/plain"}, {"X-A", ""}};
  EXPECT_TRUE(hasHeader(h, "Content-Type"));
  EXPECT_TRUE(hasHeader(h, "x-a"));
  EXPECT_FALSE(hasHeader(h, "Content"));
  EXPECT_FALSE(hasHeader(h, "Accept"));

  // curl sends "Name;" as an empty header; "Name:" would take the header away instead.
  EXPECT_EQ(headerLine("X-A", "v"), "X-A: v");
  EXPECT_EQ(headerLine("X-A", ""), "X-A;");
}

TEST(HttpPolicy, CauseTexts) {
  struct OpCase {
    std::string method, op;
  };
  for (const auto& c : std::vector<OpCase>{{"", "Get"}, {"GET", "Get"}, {"post", "Post"}, {"PATCH", "Patch"},
                                           {"M-SEARCH", "M-search"}}) {
    EXPECT_EQ(errorOp(c.method), c.op) << c.method;
  }

  struct LowerCase {
    std::string in, out;
  };
  for (const auto& c : std::vector<LowerCase>{{"Couldn't connect", "couldn't connect"},
                                              {"SSL connect error", "SSL connect error"},
                                              {"URL using bad format", "URL using bad format"},
                                              {"already lower", "already lower"},
                                              {"A", "A"},
                                              {"", ""}}) {
    EXPECT_EQ(lowerFirst(c.in), c.out) << c.in;
  }

  struct CurlCase {
    CURLcode rc;
    std::string errbuf;
    long osErrno;
    std::string cause;
  };
  const std::vector<CurlCase> cases = {
      {CURLE_OPERATION_TIMEDOUT, "", 0, "timeout was reached"},
      {CURLE_OPERATION_TIMEDOUT, "Timeout was reached", 0, "timeout was reached"},  // no repetition
      // curl's trailing repetition of the generic text goes; the OS error comes at the end.
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server\n",
       ECONNREFUSED,
       "couldn't connect to server: failed to connect to 127.0.0.1 port 1 after 0 ms: connection refused"},
      // An OS error the detail already names is not repeated, whatever its case.
      {CURLE_COULDNT_CONNECT, "Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused", ECONNREFUSED,
       "couldn't connect to server: failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"},
      {CURLE_RECV_ERROR, "", ECONNRESET, "failure when receiving data from the peer: connection reset by peer"},
      {CURLE_SEND_ERROR, "", EPIPE, "failed sending data to the peer: broken pipe"},
      {CURLE_RECV_ERROR, "", 0, "failure when receiving data from the peer"},
      // Only socket-level failures carry the OS error.
      {CURLE_PEER_FAILED_VERIFICATION, "SSL certificate problem: self-signed certificate", ECONNRESET,
       "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errbuf);
    EXPECT_EQ(curlCause(c.rc, c.errbuf.c_str(), c.osErrno), c.cause);
  }

  const Error awaiting = clientTimeout(false), reading = clientTimeout(true);
  EXPECT_EQ(awaiting.message(), "context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(reading.message(),
            "context deadline exceeded (Client.Timeout or context cancellation while reading body)");
  EXPECT_TRUE(awaiting.is(ErrorCode::DeadlineExceeded));
  EXPECT_TRUE(reading.is(ErrorCode::DeadlineExceeded));
}

}  // namespace
