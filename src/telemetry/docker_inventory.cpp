// The container inventory: the Docker Engine's container list, read over its Unix socket.
#include "telemetry/docker_inventory.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/json_reader.h"
#include "common/text.h"

namespace vantorel {

namespace {

using namespace std::chrono_literals;

// The host part is a placeholder: over the Unix socket nothing is resolved or dialled by name.
// No API version in the path, so the Engine answers in its current one; all=1 adds stopped
// containers.
constexpr const char* kListURL = "http://localhost/containers/json?all=1";

// A real list is a few kilobytes per container; the cap only keeps a runaway answer from
// exhausting memory. A list cut off here no longer parses and gives an empty inventory.
constexpr size_t kMaxBody = 16u << 20;

// The members of the Engine's answer that the inventory reads; everything else is ignored.
struct EnginePort {
  std::string IP;  // read for type checking only: one mapping per address family gives two texts
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;
  std::string Type;
};

struct EngineContainer {
  std::string Id;
  std::vector<std::string> Names;
  std::string Image;
  std::string State;
  std::string Status;
  std::vector<EnginePort> Ports;
};

Error wrongType(const json::Value& v, std::string_view key, std::string_view type) {
  return Error("json: cannot decode " + std::string(json::kindName(v)) + " into field \"" + std::string(key) +
               "\" of type " + std::string(type));
}

// The Engine declares ports as 16-bit unsigned integers, so anything else (a negative, fractional
// or larger number, or a number written as text) is a wrong type, as for any other member.
json::Field uint16Field(std::string_view key, uint16_t& out) {
  return {key, [key = std::string(key), &out](const json::Value& v) -> Status {
            if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT16_MAX) {
              out = static_cast<uint16_t>(v.get<uint64_t>());
              return {};
            }
            if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0 &&
                v.get<int64_t>() <= UINT16_MAX) {
              out = static_cast<uint16_t>(v.get<int64_t>());
              return {};
            }
            return fail(wrongType(v, key, "uint16"));
          }};
}

// A list of texts; a null element stays an empty text, as a null member leaves its field at zero.
json::Field textListField(std::string_view key, std::vector<std::string>& out) {
  return {key, [key = std::string(key), &out](const json::Value& v) -> Status {
            if (!v.is_array()) return fail(wrongType(v, key, "[]string"));
            out.clear();
            out.reserve(v.size());
            for (const auto& e : v) {
              if (e.is_null()) {
                out.emplace_back();
              } else if (e.is_string()) {
                out.push_back(e.get<std::string>());
              } else {
                return fail(wrongType(e, key, "string"));
              }
            }
            return {};
          }};
}

Status decodePort(const json::Value& v, EnginePort& p) {
  const std::array fields{
      json::textField("IP", p.IP),
      uint16Field("PrivatePort", p.PrivatePort),
      uint16Field("PublicPort", p.PublicPort),
      json::textField("Type", p.Type),
  };
  return json::decodeObject(v, "Port", fields);
}

json::Field portListField(std::string_view key, std::vector<EnginePort>& out) {
  return {key, [key = std::string(key), &out](const json::Value& v) -> Status {
            if (!v.is_array()) return fail(wrongType(v, key, "[]Port"));
            out.assign(v.size(), EnginePort{});
            for (size_t i = 0; i < v.size(); ++i) {
              if (Status s = decodePort(v[i], out[i]); !s) return s;
            }
            return {};
          }};
}

Status decodeContainer(const json::Value& v, EngineContainer& c) {
  const std::array fields{
      json::textField("Id", c.Id),
      textListField("Names", c.Names),
      json::textField("Image", c.Image),
      json::textField("State", c.State),
      json::textField("Status", c.Status),
      portListField("Ports", c.Ports),
  };
  return json::decodeObject(v, "Container", fields);
}

// The answer as a container list. Null is an empty list; an error object or a wrong type anywhere
// fails the whole list, since a partly read answer cannot be trusted.
Result<std::vector<EngineContainer>> decodeContainers(const json::Value& doc) {
  std::vector<EngineContainer> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return fail("json: cannot decode " + std::string(json::kindName(doc)) + " into []Container");
  }
  out.resize(doc.size());
  for (size_t i = 0; i < doc.size(); ++i) {
    if (Status s = decodeContainer(doc[i], out[i]); !s) return fail(s.error());
  }
  return out;
}

std::string portText(const EnginePort& p) {
  if (p.PublicPort > 0) {
    return std::to_string(p.PublicPort) + ":" + std::to_string(p.PrivatePort) + "/" + p.Type;
  }
  return std::to_string(p.PrivatePort) + "/" + p.Type;
}

ContainerSummary summarize(EngineContainer&& c) {
  ContainerSummary s;
  s.ID = shortID(c.Id);
  s.Names = trimNames(c.Names);
  s.Image = std::move(c.Image);
  s.State = std::move(c.State);
  s.Status = std::move(c.Status);
  if (!c.Ports.empty()) {
    std::vector<std::string> ports;
    ports.reserve(c.Ports.size());
    for (const auto& p : c.Ports) ports.push_back(portText(p));
    s.Ports = std::move(ports);
  }
  return s;
}

std::string joinedNames(const std::vector<std::string>& names) {
  std::string key;
  for (const auto& n : names) key += n;
  return key;
}

// The container list as the Engine answers it: only the first value counts, and a body that broke
// off before that value ended does not parse.
DockerInventory inventoryOf(std::string_view body) {
  auto doc = json::parseFirst(body);
  if (!doc) return {};
  auto engine = decodeContainers(*doc);
  if (!engine) return {};

  DockerInventory inv;
  std::vector<std::pair<std::string, ContainerSummary>> keyed;
  keyed.reserve(engine->size());
  for (auto& c : *engine) {
    ContainerSummary s = summarize(std::move(c));
    if (s.State == "running") ++inv.running;
    std::string key = joinedNames(s.Names);
    keyed.emplace_back(std::move(key), std::move(s));
  }
  // Byte order of the joined names; equal keys (typically unnamed containers) may come in any order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  inv.total = static_cast<int64_t>(keyed.size());
  if (!keyed.empty()) {
    std::vector<ContainerSummary> list;
    list.reserve(keyed.size());
    for (auto& [key, s] : keyed) list.push_back(std::move(s));
    inv.containers = std::move(list);
  }
  return inv;
}

DockerInventory listContainers(const std::string& socketPath) {
  // A host without Docker has no socket; don't even try to connect.
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) return {};

  // One client per inventory: its connection ends with it, so nothing piles up between heartbeats.
  auto client = dockerClient(socketPath);
  auto resp = client->send(Context::background(), HttpRequest{.method = "GET", .url = kListURL}, readAll(kMaxBody));
  if (!resp) return {};

  // The status is not looked at: an Engine error comes as an object, which fails to decode, while
  // a container list is used whatever status came with it.
  return inventoryOf(resp->body);
}

}  // namespace

std::unique_ptr<HttpClient> dockerClient(const std::string& socketPath) {
  return std::make_unique<HttpClient>(HttpClientOptions{
      .totalTimeout = 4s,
      .connectTimeout = 2s,
      .unixSocket = socketPath,
  });
}

DockerInventory dockerInventory(const std::string& socketPath) {
  // Best effort to the end: not even running out of memory on a huge list may leave here.
  try {
    return listContainers(socketPath);
  } catch (const std::exception&) {
    return {};
  }
}

DockerInventory parseContainerList(std::string_view body) {
  // Best effort, as for the list read from the Engine.
  try {
    return inventoryOf(body);
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> trimNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(n.starts_with('/') ? n.substr(1) : n);
  return out;
}

}  // namespace vantorel
