// Processor ticks, load averages and pressure stall averages from /proc.
#pragma once

#include <string>

#include "common/error.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

// The aggregate "cpu" line of /proc/stat. Fails with the open error, "/proc/stat is empty" or
// "unexpected /proc/stat format"; on error the state is all zero.
[[nodiscard]] Result<CPUState> readCPU(const std::string& path = systemPaths().procStat);

struct LoadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
  bool operator==(const LoadAverages&) const = default;
};
// Zeros when the file cannot be read or is short.
LoadAverages loadAverage(const std::string& path = systemPaths().loadavg);

struct PressureAverages {
  double some = 0, full = 0;
  bool operator==(const PressureAverages&) const = default;
};
// The 10-second "some" and "full" averages of one pressure file; zeros when it cannot be read.
PressureAverages pressureAverages(const std::string& path);

}  // namespace vantorel
