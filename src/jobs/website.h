// The apply_website job: one domain published in front of one target through the reverse proxy.
#pragma once

#include "common/context.h"
#include "common/paths.h"
#include "jobs/job.h"

namespace vantorel {

// Publishes the request's domain and target them as one route. On success the
// result holds only publicUrl: "https://" and the domain exactly as received.
[[nodiscard]] HandlerResult applyWebsite(const Context& ctx, const JobRequest& request, JobRecorder& recorder);
[[nodiscard]] HandlerResult applyWebsite(const Context& ctx, const JobRequest& request, const Paths& paths,
                                         JobRecorder* recorder = nullptr);

}  // namespace vantorel
