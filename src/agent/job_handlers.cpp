// The agent's job table.
#include "agent/job_handlers.h"

#include "jobs/install.h"
#include "jobs/website.h"

namespace vantorel {

// Maps each job type's name to a handler that passes its arguments on to the jobs code; the table
// is built on the first call and shared by later ones.
const JobHandlers& dispatchTable() {
  static const JobHandlers table = {
      {"install_app", [](const Context& ctx, const JobRequest& request, JobRecorder& recorder) {
         return installApplication(ctx, request, recorder);
       }},
      {"apply_website", [](const Context& ctx, const JobRequest& request, JobRecorder& recorder) {
         return applyWebsite(ctx, request, recorder);
       }},
  };
  return table;
}

}  // namespace vantorel
