// The fixed places the agent reads and writes. Production uses the defaults; tests point them at
// temporary directories and fixture files.
#pragma once

#include <string>

namespace vantorel {

struct Paths {
  std::string stateDir = "/var/lib/vantorel-agent";
  std::string configFile = "/var/lib/vantorel-agent/config.json";
  std::string gatewayCompose = "/opt/vantorel/docker-compose.yml";
  std::string dockerSocket = "/var/run/docker.sock";

  std::string procDir = "/proc";
  std::string procStat = "/proc/stat";
  std::string meminfo = "/proc/meminfo";
  std::string loadavg = "/proc/loadavg";
  std::string pressureCPU = "/proc/pressure/cpu";
  std::string pressureMemory = "/proc/pressure/memory";
  std::string pressureIO = "/proc/pressure/io";
  std::string netDev = "/proc/net/dev";
  std::string diskstats = "/proc/diskstats";
  std::string tcp4 = "/proc/net/tcp";
  std::string tcp6 = "/proc/net/tcp6";
  std::string uptime = "/proc/uptime";
  std::string osRelease = "/etc/os-release";
  std::string kernelRelease = "/proc/sys/kernel/osrelease";
  std::string rootFs = "/";
};

// The system's paths.
inline const Paths& systemPaths() {
  static const Paths paths;
  return paths;
}

}  // namespace vantorel
