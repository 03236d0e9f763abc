// Error helpers that need the C library.
#include "common/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vantorel {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(errnoText(err));
  return Error(std::move(msg), err == ENOENT ? ErrorCode::NotFound : ErrorCode::None);
}

}  // namespace vantorel
