// The job exchange: poll the control server for at most one job, run it through the dispatch table,
// post its outcome.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/credentials.h"
#include "common/error.h"
#include "common/http.h"
#include "common/json_value.h"
#include "jobs/payload.h"

namespace vantorel {

// A handler's result: a JSON object of dynamic values, held in a json::Box so that the headers of
// the handlers do not pull nlohmann's full header into every file that includes them.
using ResultMap = json::Dynamic;

// What a handler hands back: an optional result map and an optional error, possibly both.
struct HandlerResult {
  json::Box result;  // a ResultMap, or nothing
  std::optional<Error> error;
};

using JobHandler = std::function<HandlerResult(const Context&, const JobRequest&)>;
using JobHandlers = std::map<std::string, JobHandler, std::less<>>;

// The agent's handlers by job type.
const JobHandlers& dispatchTable();

// Runs the handler for the job's type; an unknown type fails with "unsupported job type %q".
[[nodiscard]] HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers = dispatchTable());

// The result envelope's bytes: error (only on error), result (map or null), success.
std::string encodeResultEnvelope(const HandlerResult& outcome);

// Posts the outcome to the job's result URL.
[[nodiscard]] Status reportJob(const Context& ctx, HttpClient& client, const Config& cfg, const Job& job,
                 const HandlerResult& outcome);

// One exchange: poll, run the job if there is one, report it. Returns the poll's or the report's
// failure; a job's own failure reaches the control server, not the caller.
[[nodiscard]] Status pollAndRunJob(const Context& ctx, HttpClient& client, const Config& cfg,
                     const JobHandlers& handlers = dispatchTable());

}  // namespace vantorel
