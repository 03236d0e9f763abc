// The job exchange.
#include "jobs/exchange.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "common/http_policy.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/scope_guard.h"
#include "common/text.h"
#include "jobs/payload.h"

namespace vantorel {

namespace {

// No real job comes near this. The reply is read straight into the job's request, whose lists are
// capped, so a reply of this size costs a few times its size in memory at most (bench/poll_memory).
constexpr size_t kJobReplyLimit = 8u << 20;

// The heap keeps what a large reply freed for the process unless asked to give it back; a job of
// ordinary size is not worth the walk over the heap.
constexpr size_t kGiveBackAbove = 1u << 20;

}  // namespace

HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers, JobRecorder& recorder) {
  auto it = handlers.find(job.Type);
  if (it == handlers.end()) return HandlerResult{std::nullopt, Error("unsupported job type " + quote(job.Type))};
  // A stop that came with the poll's answer: nothing of the job is begun.
  if (auto e = ctx.err()) return HandlerResult{std::nullopt, *e};
  return it->second(ctx, job.request, recorder);
}

HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers) {
  JobRecorder memoryOnly(nullptr, job.ID, job.Type);
  return executeJob(ctx, job, handlers, memoryOnly);
}

std::string encodeResultEnvelope(const HandlerResult& outcome) {
  json::Writer w;
  w.beginObject();
  if (outcome.error) w.key("error").string(outcome.error->message());
  w.key("result");
  if (outcome.result) {
    w.value(*outcome.result);
  } else {
    w.null();
  }
  w.key("success").boolean(!outcome.error.has_value());
  w.endObject();
  return w.take();
}

PostOutcome postJobResult(const Context& ctx, ControlClient& control, const std::string& jobId,
                          const std::string& envelope) {
  // The id goes into the path as the control server sent it, kept within its one segment: a "#" or
  // "?" in it would otherwise send the result to another job's path.
  const std::string path = "/api/agent/jobs/" + http::pathSegment(jobId) + "/result";
  const auto post = [&](const Context& within) {
    return control.post(within, path, envelope, 200, 0, "job result ");
  };
  ControlReply reply;
  if (ctx.done()) {
    // The agent is stopping: the result still goes out, within a limit of its own.
    const auto [stopping, cancel] = Context::withTimeout(Context::background(), kStoppingPostLimit);
    const ScopeGuard release([&cancel] { cancel(); });
    reply = post(stopping);
  } else {
    // A stop that comes while the result is on its way does not cut it off: the post ends with its
    // answer or the client's own limit for a request. Cut off, a result that no record keeps would
    // be lost, and a recorded one sent again by the next start.
    reply = post(Context::background());
  }
  if (!reply.response) return {fail(reply.response.error()), reply.answered};
  return {Status{}, true};
}

ResultReport reportResult(const Context& ctx, ControlClient& control, const std::string& jobId,
                          const std::string& envelope, bool resultKept,
                          const std::function<Status()>& removeRecord) {
  ResultReport report{postJobResult(ctx, control, jobId, envelope), Status{}};
  if (report.posted.answered || !resultKept) report.removal = removeRecord();
  return report;
}

Status pollAndRunJob(const Context& ctx, ControlClient& control, const JobHandlers& handlers,
                     const JobJournal* journal, bool* rollbackPending) {
  auto reply = control.get(ctx, "/api/agent/jobs", 200, kJobReplyLimit, "job poll ");
  if (!reply.response) return fail(reply.response.error());
  HttpResponse& resp = *reply.response;
  if (resp.truncated) return fail("job poll reply is larger than " + std::to_string(kJobReplyLimit >> 20) + " MiB");

  auto env = decodeJobEnvelope(resp.body);
  if (!env) return fail(resp.bodyError ? *resp.bodyError : env.error());
  const bool large = resp.body.size() > kGiveBackAbove;
  resp.body = std::string();  // the request holds all the job needs
  if (large) malloc_trim(0);
  if (!env->Job) return {};
  const Job& job = *env->Job;

  JobRecorder recorder(journal, job.ID, job.Type);
  HandlerResult outcome = executeJob(ctx, job, handlers, recorder);
  // The stop killed the running command and the job has rolled back what it had begun; the result
  // says so.
  const bool stopping = ctx.done();
  if (stopping && outcome.error) {
    // The journal is the operator's one view of a stop: say which job it cut short.
    logLine("job " + quote(job.ID) + " was cut short by the agent's stop: " + outcome.error->message());
    outcome.error = Error::wrap(kStoppingPrefix, std::move(*outcome.error));
  }
  const std::string envelope = encodeResultEnvelope(outcome);
  // From here on a start after a crash reports the job instead of undoing it.
  bool resultKept = true;
  if (auto s = recorder.recordResult(envelope); !s) {
    logLine("job " + quote(job.ID) + ": " + s.error().message());
    resultKept = false;
  }

  const ResultReport report =
      reportResult(ctx, control, job.ID, envelope, resultKept, [&recorder, resultKept] {
        // Called without an answer only for a record that could not take the result: it goes.
        return resultKept ? recorder.answered() : recorder.remove();
      });
  if (!report.removal) logLine("job " + quote(job.ID) + ": " + report.removal.error().message());
  if (rollbackPending != nullptr) *rollbackPending = report.removal && recorder.record().resultAnswered;
  return report.posted.status;
}

}  // namespace vantorel
