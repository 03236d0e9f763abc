// The request and response of one HTTP exchange, and how much of a body to read: the types that
// the request policy, the exchange state machine and the curl driver share.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vantorel {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added to what the client sets itself
  std::string body;                                          // sent when non-empty or when method is POST/PUT/PATCH
};

struct HttpResponse {
  long status = 0;
  std::string statusText;  // the reason phrase, possibly empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most the limit the caller chose for this status
  bool truncated = false;           // the body went on past the limit and was not read further
  std::optional<Error> bodyError;   // reading the body failed part-way; body holds what arrived
  std::string finalUrl;             // after redirects
};

// How much of the body to read, decided once the status is known. 0 means the body is not
// wanted: the exchange ends as soon as the headers are in (a short body already announced by
// Content-Length is still drained so the connection can be reused).
using BodyLimit = std::function<size_t(long status)>;
inline BodyLimit readAll(size_t cap) {
  return [cap](long) { return cap; };
}

}  // namespace vantorel
