// The response state machine behind curl's header and write callbacks.
#include "common/http_exchange.h"

#include <curl/curl.h>

#include <charconv>
#include <limits>

#include "common/http_policy.h"
#include "common/text.h"

namespace vantorel::http {

const std::string* Exchange::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return &v;
  }
  return nullptr;
}

bool Exchange::onHeaderLine(std::string_view line) {
  if (headersDone) return true;  // trailers of a chunked body
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): start over.
    headers.clear();
    location.clear();
    statusText.clear();
    status = 0;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      std::from_chars(rest.data(), rest.data() + rest.size(), status);
      const auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) statusText = std::string(trimASCII(rest.substr(sp2 + 1)));
    }
    return true;
  }
  if (trimASCII(line).empty()) return endOfHeaders();
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // Obsolete line folding continues the previous value.
    headers.back().second.append(" ").append(trimASCII(line));
    return true;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  headers.emplace_back(std::string(trimASCII(line.substr(0, colon))), std::string(trimASCII(line.substr(colon + 1))));
  if (equalFold(headers.back().first, "Location") && location.empty()) location = headers.back().second;
  return true;
}

// Decides what becomes of the body: kept up to the caller's limit for this status, drained (a
// redirect's, or a short unwanted one, so the connection stays reusable), or not read at all.
bool Exchange::endOfHeaders() {
  if (status >= 100 && status < 200) return true;  // interim response; the final one follows
  headersDone = true;
  if (const auto* cl = header("Content-Length")) {
    unsigned long long n = 0;
    const auto v = trimASCII(*cl);
    if (auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n); ec == std::errc() && p == v.data() + v.size()) {
      contentLength = n;
    }
  }
  if (const auto* ce = header("Content-Encoding")) encoded = !equalFold(trimASCII(*ce), "identity");
  const bool noBody = head || status == 204 || status == 304 || contentLength == 0ULL;

  if (isRedirectStatus(status) && !location.empty()) {
    redirect = true;
    drain = true;
    if (!noBody && contentLength && *contentLength > kDrainLimit) return stop();
    return true;
  }
  cap = (limit != nullptr && *limit) ? (*limit)(status) : std::numeric_limits<size_t>::max();
  if (cap > 0 || noBody) return true;
  truncated = true;
  if (contentLength && *contentLength <= kDrainLimit) {
    drain = true;
    return true;
  }
  return stop();
}

bool Exchange::stop() {
  stopped = true;
  return false;
}

size_t Exchange::stopBody() {
  stopped = true;
  return CURL_WRITEFUNC_ERROR;
}

size_t Exchange::onBody(const char* data, size_t n) {
  if (drain) {
    drained += n;
    if (drained > (redirect ? kDrainLimit : kDrainDecodedLimit)) return stopBody();
    return n;
  }
  const size_t room = cap - body.size();
  if (n > room) {
    body.append(data, room);
    truncated = true;
    return stopBody();
  }
  body.append(data, n);
  // The announced length already says more follows: no need to wait for it.
  if (body.size() == cap && contentLength && !encoded && *contentLength > cap) {
    truncated = true;
    return stopBody();
  }
  return n;
}

}  // namespace vantorel::http
