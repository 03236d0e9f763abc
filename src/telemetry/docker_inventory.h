// The host's containers as the Docker Engine lists them, for every heartbeat. Best effort: any
// failure gives an empty inventory.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

struct DockerInventory {
  int64_t total = 0;
  int64_t running = 0;
  std::optional<std::vector<ContainerSummary>> containers;  // absent when there are none
  bool operator==(const DockerInventory&) const = default;
};

// A client for the Engine: every connection goes to the Unix socket, 2 s to connect, 4 s for the
// whole exchange including the body.
std::unique_ptr<HttpClient> dockerClient(const std::string& socketPath = systemPaths().dockerSocket);

// Lists all containers (GET /containers/json?all=1), sorted by their joined names: the answer's
// body, whatever its status, through parseContainerList.
DockerInventory dockerInventory(const std::string& socketPath = systemPaths().dockerSocket);

// The inventory of a container list as the Engine answers it (only its first JSON value counts);
// empty when that is not a list of containers.
DockerInventory parseContainerList(std::string_view body);

// The names with one leading "/" removed from each.
std::vector<std::string> trimNames(const std::vector<std::string>& names);

}  // namespace vantorel
