// Enrollment and heartbeats.
#include "agent/control.h"

#include <nlohmann/json.hpp>

#include "agent/control_wire.h"
#include "common/json_reader.h"
#include "telemetry/identity.h"

namespace vantorel {

// Both kinds of request go through ControlClient::post, which is told the status that counts as
// success. Enrollment builds a client of its own, without an agent token, expects 201 and decodes
// the answer's JSON into credentials. Heartbeats use the caller's client and expect 200;
// sendHeartbeat is postHeartbeat with the reply reduced to success or its error.
Result<Credentials> enroll(const std::string& controlURL, const std::string& token, const EnrollOptions& options,
                      const Paths& paths) {
  std::string body = enrollmentBody(token, hostIdentity(paths));

  HttpClientOptions clientOptions;
  clientOptions.totalTimeout = options.timeout;
  clientOptions.caFile = options.caFile;
  HttpClient http(clientOptions);
  ControlClient control(http, controlURL);
  auto reply = control.post(Context::background(), "/api/agent/enroll", std::move(body), 201, kReplyLimit,
                            "enrollment failed: ");
  // Only a request without any answer gets this prefix; an answered one that failed returns its
  // error as it stands.
  if (!reply.answered) return fail(Error::wrap("enrollment request failed: ", reply.response.error()));
  if (!reply.response) return fail(reply.response.error());
  const HttpResponse& resp = *reply.response;

  auto doc = json::parseFirst(resp.body);
  // A body that broke off would look like bad JSON, so the transfer's own error, when there is
  // one, is reported first.
  if (!doc) return fail(resp.bodyError ? *resp.bodyError : doc.error());
  std::string serverID, agentToken;
  const json::Field fields[] = {
      json::textField("serverId", serverID),
      json::textField("agentToken", agentToken),
  };
  if (auto s = json::decodeObject(*doc, "enrollmentResponse", fields); !s) return fail(s.error());
  if (serverID.empty() || agentToken.empty()) return fail("control plane returned incomplete credentials");
  return Credentials{control.url(), serverID, agentToken};
}

ControlReply postHeartbeat(const Context& ctx, ControlClient& control, const Metrics& metrics) {
  // A successful answer's body is not read at all.
  return control.post(ctx, "/api/agent/heartbeat", heartbeatBody(metrics), 200, 0);
}

Status sendHeartbeat(const Context& ctx, ControlClient& control, const Metrics& metrics) {
  auto reply = postHeartbeat(ctx, control, metrics);
  if (!reply.response) return fail(reply.response.error());
  return {};
}

}  // namespace vantorel
