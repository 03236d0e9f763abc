// The apply_website job: one domain published in front of one target through the reverse proxy.
#pragma once

#include "common/context.h"
#include "common/paths.h"
#include "jobs/exchange.h"

namespace vantorel {

// Reads "domain" and "target" from the payload and publishes them as one route. On success the
// result holds only publicUrl: "https://" and the domain exactly as received.
[[nodiscard]] HandlerResult applyWebsite(const Context& ctx, const Payload& payload);
[[nodiscard]] HandlerResult applyWebsite(const Context& ctx, const Payload& payload, const Paths& paths);

}  // namespace vantorel
