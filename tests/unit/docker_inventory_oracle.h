// The container list decoded the way the agent used to decode it: the whole reply parsed into a
// document first, then read into records. It needs memory many times the reply, which is why the
// agent reads the list as it is parsed instead; it is kept here, for tests and the fuzz target only,
// as the reference the agent must agree with on every input within ContainerListCaps. It has no caps.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_reader.h"
#include "common/text.h"
#include "telemetry/docker_inventory.h"

namespace vantorel::oracle {

namespace detail {

struct EnginePort {
  std::string IP;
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

inline Error wrongType(const json::Value& v, std::string_view key, std::string_view type) {
  return Error("json: cannot decode " + std::string(json::kindName(v)) + " into field \"" + std::string(key) +
               "\" of type " + std::string(type));
}

inline json::Field uint16Field(std::string_view key, uint16_t& out) {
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

inline json::Field textListField(std::string_view key, std::vector<std::string>& out) {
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

inline Status decodePort(const json::Value& v, EnginePort& p) {
  const std::array fields{
      json::textField("IP", p.IP),
      uint16Field("PrivatePort", p.PrivatePort),
      uint16Field("PublicPort", p.PublicPort),
      json::textField("Type", p.Type),
  };
  return json::decodeObject(v, "Port", fields);
}

inline json::Field portListField(std::string_view key, std::vector<EnginePort>& out) {
  return {key, [key = std::string(key), &out](const json::Value& v) -> Status {
            if (!v.is_array()) return fail(wrongType(v, key, "[]Port"));
            out.assign(v.size(), EnginePort{});
            for (size_t i = 0; i < v.size(); ++i) {
              if (Status s = decodePort(v[i], out[i]); !s) return s;
            }
            return {};
          }};
}

inline Status decodeContainer(const json::Value& v, EngineContainer& c) {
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

inline Result<std::vector<EngineContainer>> decodeContainers(const json::Value& doc) {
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

inline std::string portText(const EnginePort& p) {
  if (p.PublicPort > 0) {
    return std::to_string(p.PublicPort) + ":" + std::to_string(p.PrivatePort) + "/" + p.Type;
  }
  return std::to_string(p.PrivatePort) + "/" + p.Type;
}

inline ContainerSummary summarize(EngineContainer&& c) {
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

inline std::string joinedNames(const std::vector<std::string>& names) {
  std::string key;
  for (const auto& n : names) key += n;
  return key;
}

inline DockerInventory inventoryOf(std::string_view body) {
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

}  // namespace detail

// What parseContainerList gave for the body when it decoded through a document.
inline DockerInventory parseContainerList(std::string_view body) {
  try {
    return detail::inventoryOf(body);
  } catch (const std::exception&) {
    return {};
  }
}

// Whether cut is what caps leave of full, the inventory this decoder gives for the same list: the
// same counts, as many of full's containers as the cap keeps (their names and ports aside, which
// the caps may shorten), and no more names and ports than the cap.
inline bool leftByCaps(const DockerInventory& cut, const DockerInventory& full, const ContainerListCaps& caps) {
  const size_t kept = std::min(static_cast<size_t>(full.total), caps.containers);
  if (cut.total != full.total || cut.running != full.running || cut.containers.has_value() != (kept > 0)) {
    return false;
  }
  if (!cut.containers) return true;
  if (cut.containers->size() != kept) return false;
  using Texts = std::tuple<std::string, std::string, std::string, std::string>;
  std::multiset<Texts> listed;
  for (const auto& c : *full.containers) listed.emplace(c.ID, c.Image, c.State, c.Status);
  size_t texts = 0;
  for (const auto& c : *cut.containers) {
    const auto it = listed.find(Texts(c.ID, c.Image, c.State, c.Status));
    if (it == listed.end()) return false;
    listed.erase(it);
    texts += c.Names.size() + (c.Ports ? c.Ports->size() : 0);
  }
  return texts <= caps.texts;
}

}  // namespace vantorel::oracle
