// The control-server client: every request the agent makes to the control server goes through it,
// so the URL of each call, its headers and the handling of an unexpected status are spelt here once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/http_types.h"

namespace vantorel {

// Bytes of an unexpected answer quoted in its error.
constexpr size_t kErrorBodyLimit = 4096;
// Replies are decoded from memory; anything larger is no reply the agent understands.
constexpr size_t kReplyLimit = 64u << 20;

// "HTTP %d %s": the status and at most the first 4096 bytes of the body, white space trimmed at
// both ends (an empty body leaves the text ending in a space).
std::string statusMessage(const HttpResponse& resp);

// What one call got. The response is there when the status was the one expected; otherwise the
// error is the transport's own, unchanged, when no answer came (answered false), or
// prefix + statusMessage when the control server answered with another status.
struct ControlReply {
  Result<HttpResponse> response;
  bool answered = false;
};

class ControlClient {
 public:
  // controlURL may end in "/" (as typed by an operator): the slashes are dropped here, and every
  // path is appended to what is left. Without an agent token (enrollment) requests carry no
  // Authorization; with one, "Bearer " and the token.
  ControlClient(HttpClient& http, std::string controlURL, std::string agentToken = {});

  // The control URL without trailing "/", as the credentials keep it.
  const std::string& url() const { return url_; }

  // A request for url() + path. The expected status's body is read up to bodyLimit bytes (0: not
  // read at all); any other status's up to kErrorBodyLimit, for its error. A post sends its body
  // as JSON; a get sends no Content-Type.
  [[nodiscard]] ControlReply get(const Context& ctx, std::string_view path, long expected, size_t bodyLimit,
                                 std::string_view errorPrefix = {});
  [[nodiscard]] ControlReply post(const Context& ctx, std::string_view path, std::string body, long expected,
                                  size_t bodyLimit, std::string_view errorPrefix = {});

 private:
  [[nodiscard]] ControlReply send(const Context& ctx, std::string_view path, HttpRequest req, long expected,
                                  size_t bodyLimit, std::string_view errorPrefix);

  HttpClient& http_;
  std::string url_;
  std::string authorization_;  // empty before enrollment
};

}  // namespace vantorel
