// Enrollment with the control server.
#include "agent/control.h"

#include "common/json.h"
#include "common/text.h"
#include "telemetry/identity.h"

namespace vantorel {

std::string statusMessage(const HttpResponse& resp) {
  std::string_view body(resp.body);
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  return "HTTP " + std::to_string(resp.status) + " " + std::string(trimSpace(body));
}

Result<Config> enroll(const std::string& controlURL, const std::string& token, const EnrollOptions& options,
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
  return Config{controlURL, serverID, agentToken};
}

}  // namespace vantorel
