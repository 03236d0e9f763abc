// Enrollment and heartbeats.
#include "agent/control.h"

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "telemetry/identity.h"
#include "telemetry/snapshot.h"

namespace vantorel {

Result<Credentials> enroll(const std::string& controlURL, const std::string& token, const EnrollOptions& options,
                      const Paths& paths) {
  Identity id = hostIdentity(paths);
  id.Token = token;
  json::Writer w;
  writeIdentity(w, id);

  HttpClientOptions clientOptions;
  clientOptions.totalTimeout = options.timeout;
  clientOptions.caFile = options.caFile;
  HttpClient client(clientOptions);
  HttpRequest req;
  req.method = "POST";
  req.url = controlURL + "/api/agent/enroll";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = w.take();
  auto resp = client.send(Context::background(), req,
                          [](long status) { return status == 201 ? kReplyLimit : kErrorBodyLimit; });
  if (!resp) return fail(Error::wrap("enrollment request failed: ", resp.error()));
  if (resp->status != 201) return fail("enrollment failed: " + statusMessage(*resp));

  auto doc = json::parseFirst(resp->body);
  if (!doc) return fail(resp->bodyError ? *resp->bodyError : doc.error());
  std::string serverID, agentToken;
  const json::Field fields[] = {
      json::textField("serverId", serverID),
      json::textField("agentToken", agentToken),
  };
  if (auto s = json::decodeObject(*doc, "enrollmentResponse", fields); !s) return fail(s.error());
  if (serverID.empty() || agentToken.empty()) return fail("control plane returned incomplete credentials");
  return Credentials{controlURL, serverID, agentToken};
}

Status sendHeartbeat(const Context& ctx, HttpClient& client, const Credentials& cfg, const Metrics& metrics) {
  json::Writer w;
  w.beginObject().key("metrics");
  writeMetrics(w, metrics);
  w.endObject();

  HttpRequest req;
  req.method = "POST";
  req.url = cfg.ControlURL + "/api/agent/heartbeat";
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", bearer(cfg.AgentToken)}};
  req.body = w.take();
  // A successful answer's body is not read at all.
  auto resp = client.send(ctx, req, [](long status) { return status == 200 ? 0 : kErrorBodyLimit; });
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return fail(statusMessage(*resp));
  return {};
}

}  // namespace vantorel
