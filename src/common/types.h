// The records shared between the agent's subsystems.
#pragma once

#include <cstdint>
#include <string>

namespace vantorel {

// The credentials kept in the state directory.
struct Config {
  std::string ControlURL;
  std::string ServerID;
  std::string AgentToken;

  bool operator==(const Config&) const = default;
};

// The host description sent at enrollment.
struct Identity {
  std::string Token;
  std::string Name;
  std::string Hostname;
  std::string OSName;
  std::string Kernel;
  std::string Architecture;
  int64_t CPUCores = 0;
  uint64_t MemoryTotal = 0;
  uint64_t DiskTotal = 0;
};

}  // namespace vantorel
