// The host's identity (sent once at enrollment) and the memory figures every heartbeat repeats.
// Each file has a parser over its text and a reader that finds the file below a proc or etc root.
// None of these readers fail: what cannot be read falls back to zero, an empty text or a default.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

// The host description sent at enrollment, beside the enrollment token.
struct Identity {
  std::string Name;
  std::string Hostname;
  std::string OSName;
  std::string Kernel;
  std::string Architecture;
  int64_t CPUCores = 0;
  uint64_t MemoryTotal = 0;
  uint64_t DiskTotal = 0;
};

// The figures of /proc/meminfo, its lines read as proc::LineReader reads them (a line of 64 KiB or
// more is skipped, as in the file).
MemoryFacts parseMemoryStats(std::string_view text);
// parseMemoryStats of procRoot/meminfo; zeros when it cannot be read.
MemoryFacts memoryStats(const std::string& procRoot = systemPaths().procRoot);
// PRETTY_NAME of an os-release text, or "linux" when it has none.
std::string parseOsName(std::string_view text);
// parseOsName of etcRoot/os-release, or "linux" when it cannot be read.
std::string osName(const std::string& etcRoot = systemPaths().etcRoot);
// The kernel release (/proc/sys/kernel/osrelease) with surrounding white space removed.
std::string parseKernelVersion(std::string_view text);
// parseKernelVersion of procRoot/sys/kernel/osrelease, or "" when it cannot be read.
std::string kernelVersion(const std::string& procRoot = systemPaths().procRoot);
// The number of processors in the process's affinity set, counted once at process start.
int64_t cpuCount();
// The processor family the binary was built for, in the control server's naming ("amd64").
std::string_view buildArchitecture();

// Gathers the identity.
Identity hostIdentity(const Paths& paths = systemPaths());

}  // namespace vantorel
