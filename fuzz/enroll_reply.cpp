// Fuzzes the enrollment reply: enroll() against a loopback server that answers 201 with the input
// as its body, so the real request, status check and decoding all run.
//
// Properties beyond not crashing: enrollment succeeds only with a non-empty server id and agent
// token, keeps the control URL it was given, and takes the id and token from the reply's first
// JSON value when that value names them once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/control.h"
#include "common/json_reader.h"
#include "support.h"

using namespace vantorel;

namespace {

// The one member whose name folds to key (ASCII case), or null when there are none or several.
// Names with other bytes are left to the unit tests (two non-ASCII letters fold to "k" and "s"),
// so any such name makes this give up.
const json::Value* onlyMember(const json::Value& doc, std::string_view key) {
  const json::Value* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    for (char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return nullptr;
    }
    if (name.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != key[i]) same = false;
    }
    if (!same) continue;
    if (found != nullptr) return nullptr;
    found = &it.value();
  }
  return found;
}

Paths quietHost() {
  // The identity sent with the request is not under test; roots that do not exist keep it cheap.
  Paths p;
  p.procRoot = p.etcRoot = "/nonexistent/vantorel-fuzz";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ReplyServer& server = fuzz::ReplyServer::loopback();
  static const Paths paths = quietHost();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  server.setReply(201, std::string(input));

  auto cfg = enroll(server.address(), "enrollment-token", EnrollOptions{.timeout = std::chrono::seconds(10)}, paths);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message().empty(), "a refused reply needs a reason");
    // The transport itself must not be what failed: the server always answers.
    FUZZ_CHECK(!cfg.error().message().starts_with("enrollment request failed"), cfg.error().message());
    return 0;
  }
  FUZZ_CHECK(cfg->ControlURL == server.address(), cfg->ControlURL);
  FUZZ_CHECK(!cfg->ServerID.empty() && !cfg->AgentToken.empty(), input);

  auto doc = json::parseFirst(input);
  FUZZ_CHECK(doc.has_value() && doc->is_object(), input);
  if (const json::Value* id = onlyMember(*doc, "serverid")) FUZZ_CHECK(id->is_string() && *id == cfg->ServerID, input);
  if (const json::Value* token = onlyMember(*doc, "agenttoken")) {
    FUZZ_CHECK(token->is_string() && *token == cfg->AgentToken, input);
  }
  return 0;
}
