// The job exchange.
#include "jobs/exchange.h"

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "common/control_protocol.h"
#include "common/http_policy.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "jobs/install.h"
#include "jobs/website.h"

namespace vantorel {

namespace {

// No real job comes near this. The reply is read straight into the job's request, whose lists are
// capped, so a reply of this size costs a few times its size in memory at most (bench/poll_memory).
constexpr size_t kJobReplyLimit = 8u << 20;

// The heap keeps what a large reply freed for the process unless asked to give it back; a job of
// ordinary size is not worth the walk over the heap.
constexpr size_t kGiveBackAbove = 1u << 20;

}  // namespace

const JobHandlers& dispatchTable() {
  static const JobHandlers table = {
      {"install_app", [](const Context& ctx, const JobRequest& request) { return installApplication(ctx, request); }},
      {"apply_website", [](const Context& ctx, const JobRequest& request) { return applyWebsite(ctx, request); }},
  };
  return table;
}

HandlerResult executeJob(const Context& ctx, const Job& job, const JobHandlers& handlers) {
  auto it = handlers.find(job.Type);
  if (it == handlers.end()) return HandlerResult{std::nullopt, Error("unsupported job type " + quote(job.Type))};
  return it->second(ctx, job.request);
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

Status reportJob(const Context& ctx, HttpClient& client, const Config& cfg, const Job& job,
                 const HandlerResult& outcome) {
  HttpRequest req;
  req.method = "POST";
  // The id goes into the path as the control server sent it, kept within its one segment: a "#" or
  // "?" in it would otherwise send the result to another job's path.
  req.url = cfg.ControlURL + "/api/agent/jobs/" + http::pathSegment(job.ID) + "/result";
  req.headers = {{"Authorization", bearer(cfg.AgentToken)}, {"Content-Type", "application/json"}};
  req.body = encodeResultEnvelope(outcome);
  auto resp = client.send(ctx, req, [](long status) { return status == 200 ? 0 : kErrorBodyLimit; });
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail("job result " + statusMessage(*resp));
  return {};
}

Status pollAndRunJob(const Context& ctx, HttpClient& client, const Config& cfg, const JobHandlers& handlers) {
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
  HandlerResult outcome = executeJob(ctx, *env->Job, handlers);
  return reportJob(ctx, client, cfg, *env->Job, outcome);
}

}  // namespace vantorel
