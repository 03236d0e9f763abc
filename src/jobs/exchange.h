// The job exchange: poll the control server for at most one job, run it through the handlers the
// caller passes, post its outcome.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/control_client.h"
#include "common/error.h"
#include "jobs/job.h"
#include "jobs/job_record.h"

namespace vantorel {

// Runs the handler for the job's type; an unknown type fails with "unsupported job type " followed
// by the type as quote() gives it. A job handed over while the agent is stopping is not started: it
// fails with the stop's error.
[[nodiscard]] HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers,
                                       JobRecorder& recorder);
// The same with a record kept in memory only.
[[nodiscard]] HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers);

// The result envelope's bytes: error (only on error), result (map or null), success.
std::string encodeResultEnvelope(const HandlerResult& outcome);

// How long a result may take to post once the agent is stopping: the service manager waits for the
// agent, and a control server that does not answer within this is asked again by the next start.
inline constexpr std::chrono::seconds kStoppingPostLimit{5};

// The error of a job that the agent's stop cut short: the step's own error inside it.
inline constexpr std::string_view kStoppingPrefix = "agent was stopping: ";

// Posts a result envelope to the job's result URL; when ctx has ended (the agent is stopping), under
// a context of its own limited to kStoppingPostLimit. A stop that comes once the post has begun lets
// it finish within the client's limit for a request. Fails without an answer (the request got none)
// or with one (the status was not 200); answered says which.
struct PostOutcome {
  Status status;
  bool answered = false;
};
[[nodiscard]] PostOutcome postJobResult(const Context& ctx, ControlClient& control, const std::string& jobId,
                                        const std::string& envelope);

// Posts a finished job's result (postJobResult), then removes the job's record with removeRecord
// once the control server has answered it, whatever the status. A record whose result got no
// answer stays, and the next exchange (or the next start) posts it; one that could not take the
// result (resultKept false) goes whatever the answer: the job has ended, and a later start must not
// undo what it finished. removal is the removal's outcome, success when none was due.
struct ResultReport {
  PostOutcome posted;
  Status removal;
};
[[nodiscard]] ResultReport reportResult(const Context& ctx, ControlClient& control, const std::string& jobId,
                                        const std::string& envelope, bool resultKept,
                                        const std::function<Status()>& removeRecord);

// One exchange: poll, run the job if there is one, report it. Returns the poll's or the report's
// failure; a job's own failure reaches the control server, not the caller. With a journal, a job
// that changes the host is recorded there until its result has been answered. When ctx ends while
// the job runs (the agent is stopping), the running command is killed, the job's rollback runs to
// its end regardless, and the result is posted within kStoppingPostLimit, its error prefixed with
// kStoppingPrefix. A job whose rollback could not reach the Docker Engine keeps its record, marked
// answered, for settleJobRecords to finish; rollbackPending then says so.
[[nodiscard]] Status pollAndRunJob(const Context& ctx, ControlClient& control, const JobHandlers& handlers,
                                   const JobJournal* journal = nullptr, bool* rollbackPending = nullptr);

}  // namespace vantorel
