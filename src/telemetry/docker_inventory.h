// The host's containers as the Docker Engine lists them, for every heartbeat. Best effort: any
// failure gives an empty inventory.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/http.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

// The largest container list read from the Engine. A real list is a few kilobytes per container;
// the cap only keeps a runaway answer from exhausting memory. A list cut off here no longer parses
// and gives an empty inventory.
inline constexpr size_t kMaxContainerListBody = 16u << 20;

// The most one inventory keeps of a list, so that no list within kMaxContainerListBody, however
// it is shaped, costs more than a few times its own size. A list the Engine writes reaches neither:
// 16 MiB over 65536 containers is 256 bytes each, less than its entry for any container (the ids
// of the container and of its image alone take 135), and over 2^20 texts 16 bytes each, less than
// it writes for any port (30 at least), while names come one per container and one more per
// legacy link to it. Past a cap the list is still read to its end and checked as a whole; only
// what lies beyond is not kept.
struct ContainerListCaps {
  // Containers kept, the first ones in the Engine's order. The counts take in every container.
  size_t containers = 65536;
  // Names and ports kept, together, across the list: the first ones in the order of the text.
  size_t texts = 1u << 20;
};

// A client for the Engine: every connection goes to the Unix socket, 2 s to connect, 4 s for the
// whole exchange including the body.
std::unique_ptr<HttpClient> dockerClient(const std::string& socketPath = systemPaths().dockerSocket);

// Lists all containers (GET /containers/json?all=1), sorted by their joined names: the answer's
// body, whatever its status, through parseContainerList.
DockerInventory dockerInventory(const std::string& socketPath = systemPaths().dockerSocket);

// The container list for a caller that must say why there is none (the self-check), where the
// heartbeat's inventory stays best effort: the transport's error, "HTTP %d BODY" for an answer other
// than 200 (the body's first 200 bytes), or a 200 whose body is not a container list.
[[nodiscard]] Result<DockerInventory> checkedContainerList(const Context& ctx,
                                                           const std::string& socketPath = systemPaths().dockerSocket);

// The inventory of a container list as the Engine answers it (only its first JSON value counts);
// empty when that is not a list of containers. The list is read straight into the inventory, with
// no document of the whole body, and after a large body the memory freed is handed back.
DockerInventory parseContainerList(std::string_view body, const ContainerListCaps& caps = {});

// The names with one leading "/" removed from each.
std::vector<std::string> trimNames(const std::vector<std::string>& names);

}  // namespace vantorel
