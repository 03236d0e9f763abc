// The bodies the agent posts to the control server: the control server's JSON keys, their order and
// the form of every value are written here and nowhere else.
#pragma once

#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "telemetry/identity.h"
#include "telemetry/metrics.h"

namespace vantorel {

// The enrollment request: the single-use token, then the host's identity, as one JSON object.
std::string enrollmentBody(std::string_view token, const Identity& id);

// The metrics as the heartbeat carries them: one JSON object in the wire's key order, null for
// absent containers and for a container without ports.
void writeMetrics(json::Writer& w, const Metrics& m);

// The heartbeat request: {"metrics": writeMetrics}.
std::string heartbeatBody(const Metrics& m);

}  // namespace vantorel
