// A job as the agent runs it: the job itself, what its handler hands back, and the handler's
// signature.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json_value.h"
#include "jobs/job_record.h"
#include "jobs/job_request.h"

namespace vantorel {

struct Job {
  std::string ID;
  std::string Type;
  JobRequest request;  // empty when the job carries no payload
};

// A handler's result: a JSON object of dynamic values, held in a json::Box so that the headers of
// the handlers do not pull nlohmann's full header into every file that includes them.
using ResultMap = json::Dynamic;

// What a handler hands back: an optional result map and an optional error, possibly both.
struct HandlerResult {
  json::Box result;  // a ResultMap, or nothing
  std::optional<Error> error;
};

// A handler records what its rollback needs with the recorder before its first change to the host.
using JobHandler = std::function<HandlerResult(const Context&, const JobRequest&, JobRecorder&)>;
using JobHandlers = std::map<std::string, JobHandler, std::less<>>;

}  // namespace vantorel
