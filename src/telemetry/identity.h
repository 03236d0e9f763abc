// The host's identity (sent once at enrollment) and the memory figures every heartbeat repeats.
// None of these readers fail: what cannot be read falls back to zero, an empty text or a default.
#pragma once

#include <cstdint>
#include <string>

#include "common/json_writer.h"
#include "common/paths.h"

namespace vantorel {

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

// Byte counts from /proc/meminfo, in this order.
struct MemoryFacts {
  uint64_t total = 0;
  uint64_t used = 0;  // total minus MemAvailable, never below zero
  uint64_t swapTotal = 0;
  uint64_t swapUsed = 0;  // swap total minus SwapFree, never below zero

  bool operator==(const MemoryFacts&) const = default;
};

MemoryFacts memoryStats(const std::string& meminfoPath = systemPaths().meminfo);
// PRETTY_NAME of os-release, or "linux".
std::string osName(const std::string& osReleasePath = systemPaths().osRelease);
// The kernel release with surrounding white space removed, or "".
std::string kernelVersion(const std::string& osreleasePath = systemPaths().kernelRelease);
// The number of processors in the process's affinity set, counted once at process start.
int64_t cpuCount();
// The processor family the binary was built for, in the control server's naming ("amd64").
std::string_view buildArchitecture();

// Gathers the identity; Token is left empty for the caller to fill.
Identity hostIdentity(const Paths& paths = systemPaths());

// Writes the record as a JSON object with its keys in declared order.
void writeIdentity(json::Writer& w, const Identity& id);

}  // namespace vantorel
