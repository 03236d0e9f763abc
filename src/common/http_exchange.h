// One request/response exchange as curl's header and write callbacks see it: the status line and
// headers as they arrive, the decision on the body once they are in, and the body within its limit.
// It holds no handle, so tests can feed it lines and chunks directly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_types.h"

namespace vantorel::http {

// Up to this many bytes of an unwanted body are still read so the connection can be reused.
inline constexpr size_t kDrainLimit = 16384;
// Decoded bytes discarded at most while draining (a small gzip body may inflate).
inline constexpr size_t kDrainDecodedLimit = 4 * kDrainLimit;

struct Exchange {
  const BodyLimit* limit = nullptr;
  bool head = false;

  long status = 0;
  std::string statusText;
  std::vector<std::pair<std::string, std::string>> headers;
  bool headersDone = false;
  bool redirect = false;    // a redirect that will be followed: its body is only drained
  std::string location;     // raw Location header
  std::string redirectUrl;  // Location resolved against the request's URL (the driver fills it)

  bool drain = false;  // read and discard the body instead of keeping it
  size_t cap = 0;
  size_t drained = 0;
  std::optional<unsigned long long> contentLength;
  bool encoded = false;

  std::string body;
  bool truncated = false;
  bool stopped = false;  // we ended the transfer on purpose; not a failure

  // The first header of that name (any case), or nullptr.
  const std::string* header(std::string_view name) const;

  // Takes one header line as curl passes it (line end included). False ends the transfer.
  bool onHeaderLine(std::string_view line);

  // Takes a chunk of the (decoded) body. Returns n when it was taken; anything else ends the
  // transfer (curl's CURL_WRITEFUNC_ERROR, with `stopped` set when that was on purpose).
  size_t onBody(const char* data, size_t n);

 private:
  bool endOfHeaders();
  bool stop();
  size_t stopBody();
};

}  // namespace vantorel::http
