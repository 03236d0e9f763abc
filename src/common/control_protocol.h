// Conventions shared by every exchange with the control server.
#pragma once

#include <cstddef>
#include <string>

#include "common/http.h"

namespace vantorel {

// Bytes of an unexpected answer quoted in its error.
constexpr size_t kErrorBodyLimit = 4096;
// Replies are decoded from memory; anything larger is no reply the agent understands.
constexpr size_t kReplyLimit = 64u << 20;

// "HTTP %d %s": the status and at most the first 4096 bytes of the body, white space trimmed at
// both ends (an empty body leaves the text ending in a space).
std::string statusMessage(const HttpResponse& resp);

// The Authorization value of every call after enrollment: "Bearer " and the agent token.
std::string bearer(const std::string& agentToken);

}  // namespace vantorel
