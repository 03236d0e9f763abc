// The agent's side of the control server's API: enrollment (and, later, heartbeats).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/http.h"
#include "common/paths.h"
#include "common/types.h"

namespace vantorel {

// Bytes of an unexpected answer quoted in the error.
constexpr size_t kErrorBodyLimit = 4096;
// Replies are decoded from memory; anything larger than this is no reply the agent understands.
constexpr size_t kReplyLimit = 64u << 20;

struct EnrollOptions {
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  std::optional<std::string> caFile;         // tests only: trust this CA instead of the system's
};

// Trades the single-use enrollment token for credentials. controlURL has no trailing "/".
Result<Config> enroll(const std::string& controlURL, const std::string& token, const EnrollOptions& options = {},
                      const Paths& paths = systemPaths());

// "HTTP %d %s": the status and the start of the body, trimmed.
std::string statusMessage(const HttpResponse& resp);

}  // namespace vantorel
