// The control-server client.
#include "common/control_client.h"

#include <utility>

#include "common/text.h"

namespace vantorel {

// Builds each request from the trimmed base URL, the path and the optional bearer header, then
// sorts the outcome into three cases. A transport failure is passed on with answered false, an
// unexpected status becomes an error quoting the start of its body, and the expected status hands
// back the response. get() and post() differ only in what they put in the request before send().
std::string statusMessage(const HttpResponse& resp) {
  std::string_view body(resp.body);
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  return "HTTP " + std::to_string(resp.status) + " " + std::string(trimSpace(body));
}

ControlClient::ControlClient(HttpClient& http, std::string controlURL, std::string agentToken)
    : http_(http), url_(std::move(controlURL)) {
  while (!url_.empty() && url_.back() == '/') url_.pop_back();
  if (!agentToken.empty()) authorization_ = "Bearer " + agentToken;
}

ControlReply ControlClient::get(const Context& ctx, std::string_view path, long expected, size_t bodyLimit,
                                std::string_view errorPrefix) {
  HttpRequest req;
  req.method = "GET";
  return send(ctx, path, std::move(req), expected, bodyLimit, errorPrefix);
}

ControlReply ControlClient::post(const Context& ctx, std::string_view path, std::string body, long expected,
                                 size_t bodyLimit, std::string_view errorPrefix) {
  HttpRequest req;
  req.method = "POST";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  return send(ctx, path, std::move(req), expected, bodyLimit, errorPrefix);
}

ControlReply ControlClient::send(const Context& ctx, std::string_view path, HttpRequest req, long expected,
                                 size_t bodyLimit, std::string_view errorPrefix) {
  // Nothing is inserted between the two, so path has to bring its own leading "/".
  req.url = url_;
  req.url += path;
  if (!authorization_.empty()) req.headers.emplace_back("Authorization", authorization_);
  // The limit is chosen by status, so a large bodyLimit for good replies does not apply to error
  // pages.
  auto resp = http_.send(ctx, req, [expected, bodyLimit](long status) {
    return status == expected ? bodyLimit : kErrorBodyLimit;
  });
  if (!resp) return {fail(resp.error()), false};
  if (resp->status != expected) return {fail(std::string(errorPrefix) + statusMessage(*resp)), true};
  return {std::move(resp), true};
}

}  // namespace vantorel
