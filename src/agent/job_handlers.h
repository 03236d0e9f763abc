// The job types this agent carries out, and the handler of each: what the service loop passes to
// the job exchange.
#pragma once

#include "jobs/job.h"

namespace vantorel {

// install_app and apply_website, on the system's paths.
const JobHandlers& dispatchTable();

}  // namespace vantorel
