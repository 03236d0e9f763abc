// The credentials file.
#include "agent/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/fs.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/state_layout.h"
#include "common/text.h"
#include "common/unique_fd.h"

namespace vantorel {

namespace {
// Far beyond any real enrollment token.
constexpr size_t kMaxTokenFileBytes = 4096;

// Far beyond any real credentials file; refusing more keeps a corrupt file from eating memory.
constexpr size_t kMaxConfigBytes = 1 << 20;

// The credentials of one file; any failure (missing, unreadable, malformed, incomplete) is an error.
Result<Credentials> loadConfigFile(const std::string& path) {
  auto bytes = readFile(path, kMaxConfigBytes);
  if (!bytes) return fail(bytes.error());
  auto doc = json::parseOnly(*bytes);
  if (!doc) return fail(doc.error());
  Credentials cfg;
  const json::Field fields[] = {
      json::textField("controlUrl", cfg.ControlURL),
      json::textField("serverId", cfg.ServerID),
      json::textField("agentToken", cfg.AgentToken),
  };
  if (auto s = json::decodeObject(*doc, "Config", fields); !s) return fail(s.error());
  if (cfg.ControlURL.empty() || cfg.AgentToken.empty()) return fail("agent config is incomplete");
  return cfg;
}

}  // namespace

Result<Credentials> loadConfig(const std::string& path) {
  auto cfg = loadConfigFile(path);
  if (cfg) return cfg;
  // A save that could write the credentials neither by rename nor in place kept them beside the
  // file; the enrollment token is spent by then, so they are the only ones this host has.
  if (auto kept = loadConfigFile(keptPath(path))) return kept;
  return cfg;
}

Result<std::string> readTokenFile(const std::string& path) {
  const std::string prefix = "read " + path + ": ";
  // Opened without waiting, so a FIFO nobody writes to reads as empty instead of holding the
  // start-up; reads then wait as usual, so a pipe from a process substitution is read whole.
  UniqueFd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) return fail(prefix + errnoText(errno));
  const int flags = fcntl(f.get(), F_GETFL);
  if (flags < 0 || fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(prefix + errnoText(errno));
  std::string bytes;
  char buf[1024];
  for (;;) {
    const ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(prefix + errnoText(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kMaxTokenFileBytes) {
      return fail(prefix + "larger than " + std::to_string(kMaxTokenFileBytes) + " bytes, not a token");
    }
  }
  const std::string_view token = trimSpace(bytes);
  if (token.empty()) return fail(prefix + "the file holds no token");
  return std::string(token);
}

std::string encodeConfig(const Credentials& cfg) {
  json::Writer w(2);
  w.beginObject();
  w.key("controlUrl").string(cfg.ControlURL);
  w.key("serverId").string(cfg.ServerID);
  w.key("agentToken").string(cfg.AgentToken);
  w.endObject();
  return w.take();
}

Status saveConfig(const Credentials& cfg, const std::string& path) {
  if (auto s = makeDirs(parentOf(path), StateLayout::kRootMode); !s) return s;
  return writeFileDurable(path, encodeConfig(cfg), StateLayout::kConfigMode);
}

}  // namespace vantorel
