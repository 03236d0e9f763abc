// HTTP client on libcurl: one instance keeps its connections alive and reuses them; every request
// has a total time limit and is bound to a context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http_types.h"

namespace vantorel {

// "vantorel-agent/VERSION", sent as User-Agent on every request.
const std::string& userAgent();

struct HttpClientOptions {
  // Limit for the whole exchange, from connecting to the end of the body; zero means none.
  std::chrono::milliseconds totalTimeout{0};
  // Limit for establishing the connection; zero means libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // When set, every request goes over this Unix domain socket instead of TCP.
  std::optional<std::string> unixSocket;
  // Extra CA bundle to trust instead of the system's roots (tests only).
  std::optional<std::string> caFile;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  // A moved-from client may only be destroyed or assigned to.
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends the request and follows redirects (at most 10). A request that gets no response fails
  // with an error reading `Method "URL": cause` (method as Post/Get), whose cause is the context's
  // error when the context ended first. Not thread-safe: one request at a time per client.
  [[nodiscard]] Result<HttpResponse> send(const Context& ctx, const HttpRequest& req, const BodyLimit& limit);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantorel
