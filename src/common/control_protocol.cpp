// Conventions shared by every exchange with the control server.
#include "common/control_protocol.h"

#include "common/text.h"

namespace vantorel {

std::string statusMessage(const HttpResponse& resp) {
  std::string_view body(resp.body);
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  return "HTTP " + std::to_string(resp.status) + " " + std::string(trimSpace(body));
}

std::string bearer(const std::string& agentToken) { return "Bearer " + agentToken; }

}  // namespace vantorel
