// The credentials file.
#include "agent/config.h"

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace vantorel {

namespace {
// Far beyond any real credentials file; refusing more keeps a corrupt file from eating memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}
}  // namespace

Result<Config> loadConfig(const std::string& path) {
  auto bytes = readFile(path, kMaxConfigBytes);
  if (!bytes) return fail(bytes.error());
  auto doc = json::parseOnly(*bytes);
  if (!doc) return fail(doc.error());
  Config cfg;
  const json::Field fields[] = {
      json::textField("controlUrl", cfg.ControlURL),
      json::textField("serverId", cfg.ServerID),
      json::textField("agentToken", cfg.AgentToken),
  };
  if (auto s = json::decodeObject(*doc, "Config", fields); !s) return fail(s.error());
  if (cfg.ControlURL.empty() || cfg.AgentToken.empty()) return fail("agent config is incomplete");
  return cfg;
}

std::string encodeConfig(const Config& cfg) {
  json::Writer w(2);
  w.beginObject();
  w.key("controlUrl").string(cfg.ControlURL);
  w.key("serverId").string(cfg.ServerID);
  w.key("agentToken").string(cfg.AgentToken);
  w.endObject();
  return w.take();
}

Status saveConfig(const Config& cfg, const std::string& path) {
  if (auto s = makeDirs(parentDir(path), 0700); !s) return s;
  return writeFileDurable(path, encodeConfig(cfg), 0600);
}

}  // namespace vantorel
