// The agent's side of the control server's API: enrollment and heartbeats.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/control_client.h"
#include "common/credentials.h"
#include "common/error.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

struct EnrollOptions {
  std::chrono::milliseconds timeout{20000};  // the whole exchange
  std::optional<std::string> caFile;         // tests only: trust this CA instead of the system's
};

// Trades the single-use enrollment token for credentials, whose control URL is controlURL without
// trailing "/".
[[nodiscard]] Result<Credentials> enroll(const std::string& controlURL, const std::string& token, const EnrollOptions& options = {},
                      const Paths& paths = systemPaths());

// Posts one heartbeat carrying the metrics record. Success is status 200 exactly; anything else is
// "HTTP %d %s". A request that gets no answer returns the client's error unchanged.
[[nodiscard]] Status sendHeartbeat(const Context& ctx, ControlClient& control, const Metrics& metrics);

// The heartbeat as sendHeartbeat posts it, with the whole reply: whether the control server answered
// at all (the service loop's status line) and the answer's headers (its body is not read) for the
// self-check, which reads the control server's clock from its Date.
[[nodiscard]] ControlReply postHeartbeat(const Context& ctx, ControlClient& control, const Metrics& metrics);

}  // namespace vantorel
