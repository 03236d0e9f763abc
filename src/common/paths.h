// The fixed places the agent reads and writes. Production uses the defaults; tests point them at
// temporary directories and fixture trees.
#pragma once

#include <string>

#include "common/state_layout.h"

namespace vantorel {

struct Paths {
  std::string stateDir = "/var/lib/vantorel-agent";
  std::string configFile = stateDir + "/" + StateLayout::configFile();
  std::string gatewayCompose = "/opt/vantorel/docker-compose.yml";
  std::string dockerSocket = "/var/run/docker.sock";

  // The roots the kernel's and the system's text files are read below, as in Prometheus's procfs:
  // each reader knows its file's place under the root (procRoot + "/stat", "/meminfo", "/loadavg",
  // "/pressure/{cpu,memory,io}", "/net/dev", "/diskstats", "/net/tcp", "/net/tcp6", "/uptime",
  // "/sys/kernel/osrelease", and procRoot itself for the process count; etcRoot + "/os-release").
  std::string procRoot = "/proc";
  std::string etcRoot = "/etc";
  std::string rootFs = "/";
};

// The system's paths.
inline const Paths& systemPaths() {
  static const Paths paths;
  return paths;
}

}  // namespace vantorel
