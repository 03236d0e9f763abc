// Fuzzes the container inventory: dockerInventory() against a fake Engine on a Unix socket that
// answers the container list request with the input as its body, so the real request, decoding,
// summarising and sorting all run.
//
// Properties beyond not crashing: the counts agree with the list (total is its length below the
// cap on containers, running the containers whose state is "running"), a non-empty inventory comes
// from a first JSON value that is an array of total elements, ids are cut to 12 bytes, the list is
// sorted by joined names, and a container's ports are absent rather than an empty list. And the
// list, read as it is parsed, comes out exactly as the document decoder the agent used before gives
// it (kept with the unit tests as the reference), and with small caps as much of that as they leave.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "../tests/unit/docker_inventory_oracle.h"
#include "common/json_reader.h"
#include "support.h"
#include "telemetry/docker_inventory.h"

using namespace vantorel;

namespace {

std::string joined(const ContainerSummary& c) {
  std::string key;
  for (const auto& n : c.Names) key += n;
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::ReplyServer& engine = fuzz::ReplyServer::unixSocket();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  engine.setReply(200, std::string(input));

  const DockerInventory inv = dockerInventory(engine.address());
  // The default caps cannot be reached by an input this short (3 bytes a container, {}, or a
  // name, "", with its comma), which every input is at the fuzz script's max_len.
  if (size / 3 < ContainerListCaps{}.containers) {
    const DockerInventory reference = oracle::parseContainerList(input);
    FUZZ_CHECK(inv == reference, input);
    constexpr ContainerListCaps kSmall{.containers = 2, .texts = 3};
    FUZZ_CHECK(oracle::leftByCaps(parseContainerList(input, kSmall), reference, kSmall), input);
  }
  FUZZ_CHECK(inv.total >= 0 && inv.running >= 0 && inv.running <= inv.total, input);
  if (!inv.containers) {
    FUZZ_CHECK(inv.total == 0 && inv.running == 0, input);
    return 0;
  }
  const auto& list = *inv.containers;
  FUZZ_CHECK(!list.empty(), "an empty list is written as absent");
  FUZZ_CHECK(inv.total == static_cast<int64_t>(list.size()) || list.size() == ContainerListCaps{}.containers, input);

  auto doc = json::parseFirst(input);
  FUZZ_CHECK(doc.has_value() && doc->is_array() && doc->size() == static_cast<size_t>(inv.total), input);

  int64_t running = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const ContainerSummary& c = list[i];
    if (c.State == "running") ++running;
    FUZZ_CHECK(c.ID.size() <= 12, c.ID);
    FUZZ_CHECK(!c.Ports || !c.Ports->empty(), input);
    if (i > 0) FUZZ_CHECK(joined(list[i - 1]) <= joined(c), input);
  }
  FUZZ_CHECK(running == inv.running, input);
  return 0;
}
