// The response state machine fed directly with the header lines and body chunks curl would pass.
#include "common/http_exchange.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vantorel;
using namespace vantorel::http;

namespace {

// Feeds a response head line by line; the result of the last line (the blank one) is returned.
bool feedHead(http::Exchange& ex, const std::vector<std::string>& lines) {
  bool ok = true;
  for (const auto& line : lines) ok = ex.onHeaderLine(line + "\r\n");
  return ok;
}

TEST(HttpExchange, HeadersAfterInterimResponsesFoldingAndTrailers) {
  http::Exchange ex;
  EXPECT_TRUE(feedHead(ex, {"HTTP/1.1 100 Continue", "", "HTTP/1.1 103 Early Hints", "Link: </s.css>", ""}));
  EXPECT_FALSE(ex.headersDone);
  EXPECT_TRUE(feedHead(ex, {"HTTP/1.1 201 Created Here ", "Content-Type:  text/plain ", "X-Long: first",
                            "\tsecond", "not a header line", "Location: /a", "location: /b", ""}));
  EXPECT_TRUE(ex.headersDone);
  EXPECT_EQ(ex.status, 201);
  EXPECT_EQ(ex.statusText, "Created Here");
  EXPECT_EQ(ex.headers, (std::vector<std::pair<std::string, std::string>>{
                            {"Content-Type", "text/plain"}, {"X-Long", "first second"}, {"Location", "/a"},
                            {"location", "/b"}}));
  EXPECT_EQ(ex.location, "/a");
  EXPECT_FALSE(ex.redirect);  // 201 is no redirect, whatever Location says

  // Trailers of a chunked body change nothing.
  EXPECT_TRUE(ex.onHeaderLine("X-Trailer: t\r\n"));
  EXPECT_EQ(ex.headers.size(), 4u);

  http::Exchange bare;
  EXPECT_TRUE(feedHead(bare, {"HTTP/2 204", ""}));
  EXPECT_EQ(bare.status, 204);
  EXPECT_EQ(bare.statusText, "");
}

// What happens to the body once the headers are in, by status, announced length and limit.
TEST(HttpExchange, BodyDecisionAtTheEndOfTheHeaders) {
  struct Case {
    const char* what;
    std::vector<std::string> head;
    size_t limit;
    bool isHead;
    bool goesOn, redirect, drain, truncated;
  };
  const std::string big = "Content-Length: " + std::to_string(kDrainLimit + 1);
  const std::string small = "Content-Length: " + std::to_string(kDrainLimit);
  const std::vector<Case> cases = {
      {"wanted body", {"HTTP/1.1 200 OK", "Content-Length: 5", ""}, 100, false, true, false, false, false},
      {"redirect drains", {"HTTP/1.1 302 Found", "Location: /n", small, ""}, 100, false, true, true, true, false},
      {"large redirect body is not read", {"HTTP/1.1 301 M", "Location: /n", big, ""}, 100, false, false, true, true,
       false},
      {"large but empty for HEAD", {"HTTP/1.1 308 P", "Location: /n", big, ""}, 100, true, true, true, true, false},
      {"redirect without Location is the response", {"HTTP/1.1 302 Found", big, ""}, 100, false, true, false, false,
       false},
      {"unwanted short body drains", {"HTTP/1.1 500 E", small, ""}, 0, false, true, false, true, true},
      {"unwanted long body is not read", {"HTTP/1.1 500 E", big, ""}, 0, false, false, false, false, true},
      {"unwanted body of unknown length is not read", {"HTTP/1.1 500 E", ""}, 0, false, false, false, false, true},
      {"unwanted but empty", {"HTTP/1.1 204 N", ""}, 0, false, true, false, false, false},
      {"unwanted but HEAD", {"HTTP/1.1 200 OK", big, ""}, 0, true, true, false, false, false},
      {"unwanted but zero length", {"HTTP/1.1 200 OK", "Content-Length: 0", ""}, 0, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BodyLimit limit = readAll(c.limit);
    http::Exchange ex;
    ex.limit = &limit;
    ex.head = c.isHead;
    EXPECT_EQ(feedHead(ex, c.head), c.goesOn);
    EXPECT_TRUE(ex.headersDone);
    EXPECT_EQ(ex.stopped, !c.goesOn);
    EXPECT_EQ(ex.redirect, c.redirect);
    EXPECT_EQ(ex.drain, c.drain);
    EXPECT_EQ(ex.truncated, c.truncated);
  }
}

TEST(HttpExchange, BodyIsKeptWithinTheLimitForItsStatus) {
  const BodyLimit limit = [](long status) -> size_t { return status == 200 ? 4 : 1; };
  {
    SCOPED_TRACE("chunks past the limit");
    http::Exchange ex;
    ex.limit = &limit;
    ASSERT_TRUE(feedHead(ex, {"HTTP/1.1 200 OK", ""}));
    EXPECT_EQ(ex.onBody("ab", 2), 2u);
    EXPECT_EQ(ex.onBody("cdef", 4), CURL_WRITEFUNC_ERROR);
    EXPECT_EQ(ex.body, "abcd");
    EXPECT_TRUE(ex.truncated && ex.stopped);
  }
  {
    SCOPED_TRACE("the announced length says more follows");
    http::Exchange ex;
    ex.limit = &limit;
    ASSERT_TRUE(feedHead(ex, {"HTTP/1.1 200 OK", "Content-Length: 9", ""}));
    EXPECT_EQ(ex.onBody("abcd", 4), CURL_WRITEFUNC_ERROR);
    EXPECT_EQ(ex.body, "abcd");
    EXPECT_TRUE(ex.truncated && ex.stopped);
  }
  {
    SCOPED_TRACE("an encoded body's length says nothing of the decoded one");
    http::Exchange ex;
    ex.limit = &limit;
    ASSERT_TRUE(feedHead(ex, {"HTTP/1.1 200 OK", "Content-Length: 9", "Content-Encoding: gzip", ""}));
    EXPECT_EQ(ex.onBody("abcd", 4), 4u);
    EXPECT_FALSE(ex.truncated || ex.stopped);
  }
  {
    SCOPED_TRACE("exactly the limit");
    http::Exchange ex;
    ex.limit = &limit;
    ASSERT_TRUE(feedHead(ex, {"HTTP/1.1 404 Not Found", "Content-Length: 1", ""}));
    EXPECT_EQ(ex.onBody("x", 1), 1u);
    EXPECT_EQ(ex.body, "x");
    EXPECT_FALSE(ex.truncated || ex.stopped);
  }
  {
    SCOPED_TRACE("a redirect's body is drained up to the drain limit");
    http::Exchange ex;
    ex.limit = &limit;
    ASSERT_TRUE(feedHead(ex, {"HTTP/1.1 302 Found", "Location: /next", ""}));
    const std::string chunk(kDrainLimit, 'r');
    EXPECT_EQ(ex.onBody(chunk.data(), chunk.size()), chunk.size());
    EXPECT_EQ(ex.onBody("r", 1), CURL_WRITEFUNC_ERROR);
    EXPECT_TRUE(ex.body.empty());
    EXPECT_TRUE(ex.stopped);
  }
}

}  // namespace
