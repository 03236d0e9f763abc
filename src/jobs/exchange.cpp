// The job exchange.
#include "jobs/exchange.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "common/control_protocol.h"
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

PostOutcome postJobResult(const Context& ctx, HttpClient& client, const Credentials& cfg, const std::string& jobId,
                          const std::string& envelope) {
  HttpRequest req;
  req.method = "POST";
  // The id goes into the path as the control server sent it, kept within its one segment: a "#" or
  // "?" in it would otherwise send the result to another job's path.
  req.url = cfg.ControlURL + "/api/agent/jobs/" + http::pathSegment(jobId) + "/result";
  req.headers = {{"Authorization", bearer(cfg.AgentToken)}, {"Content-Type", "application/json"}};
  req.body = envelope;
  const BodyLimit limit = [](long status) { return status == 200 ? 0 : kErrorBodyLimit; };
  Result<HttpResponse> resp;
  if (ctx.done()) {
    // The agent is stopping: the result still goes out, within a limit of its own.
    const auto [stopping, cancel] = Context::withTimeout(Context::background(), kStoppingPostLimit);
    const ScopeGuard release([&cancel] { cancel(); });
    resp = client.send(stopping, req, limit);
  } else {
    resp = client.send(ctx, req, limit);
  }
  if (!resp) return {fail(resp.error()), false};
  if (resp->status != 200) return {fail("job result " + statusMessage(*resp)), true};
  return {Status{}, true};
}

Status reportJob(const Context& ctx, HttpClient& client, const Credentials& cfg, const Job& job,
                 const HandlerResult& outcome) {
  return postJobResult(ctx, client, cfg, job.ID, encodeResultEnvelope(outcome)).status;
}

Status pollAndRunJob(const Context& ctx, HttpClient& client, const Credentials& cfg, const JobHandlers& handlers,
                     const JobJournal* journal) {
  HttpRequest req;
  req.method = "GET";
  req.url = cfg.ControlURL + "/api/agent/jobs";
  req.headers = {{"Authorization", bearer(cfg.AgentToken)}};
  auto resp = client.send(ctx, req, [](long status) { return status == 200 ? kJobReplyLimit : kErrorBodyLimit; });
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("job poll " + statusMessage(*resp));
  if (resp->truncated) return fail("job poll reply is larger than " + std::to_string(kJobReplyLimit >> 20) + " MiB");

  auto env = decodeJobEnvelope(resp->body);
  if (!env) return fail(resp->bodyError ? *resp->bodyError : env.error());
  const bool large = resp->body.size() > kGiveBackAbove;
  resp->body = std::string();  // the request holds all the job needs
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

  const PostOutcome posted = postJobResult(ctx, client, cfg, job.ID, envelope);
  // A record whose result got no answer stays, and the next exchange (or the next start) posts it.
  // One that could not take the result goes whatever the answer: the job has ended, and a later
  // start must not undo what it finished.
  if (posted.answered || !resultKept) {
    if (auto s = recorder.remove(); !s) logLine("job " + quote(job.ID) + ": " + s.error().message());
  }
  return posted.status;
}

}  // namespace vantorel
