// The install_app job: deploy or redeploy one application from its Compose file, verify it, publish
// its domains, and roll back when a step after the file write fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/paths.h"
#include "jobs/job.h"
#include "jobs/readiness.h"

namespace vantorel {

// The job records what its rollback needs with recorder before it writes anything; without one the
// record is kept in memory only.
[[nodiscard]] HandlerResult installApplication(const Context& ctx, const JobRequest& request, JobRecorder& recorder);
[[nodiscard]] HandlerResult installApplication(const Context& ctx, const JobRequest& request, const Paths& paths,
                                 const WaitTiming& timing = {}, JobRecorder* recorder = nullptr);

// Every port must lie in 1..65535 and be free for a listener on 127.0.0.1 (address reuse on, so
// connections in TIME_WAIT do not count). The first offending port ends the check.
[[nodiscard]] Status checkReservedPorts(const std::vector<int64_t>& ports);

// The application's directory below the state directory, named by safePath of the id.
std::string applicationDir(const Paths& paths, std::string_view id);

}  // namespace vantorel
