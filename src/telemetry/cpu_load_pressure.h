// Processor ticks, load averages and pressure stall averages from /proc. Each file has a parser over
// its text and a reader that finds the file below a proc root and parses what it reads.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

// The aggregate "cpu" line, the first line of /proc/stat. Fails with "/proc/stat is empty" or
// "unexpected /proc/stat format". Lines are read as proc::LineReader reads them.
[[nodiscard]] Result<CPUState> parseCPU(std::string_view text);
// parseCPU of procRoot/stat; fails also with the open error.
[[nodiscard]] Result<CPUState> readCPU(const std::string& procRoot = systemPaths().procRoot);

// The first three fields of /proc/loadavg; zeros when there are fewer.
LoadAverages parseLoadAverage(std::string_view text);
// parseLoadAverage of procRoot/loadavg, read as proc::readTiny does; zeros when it cannot be read.
LoadAverages loadAverage(const std::string& procRoot = systemPaths().procRoot);

// The resources with a pressure file: /proc/pressure/cpu, memory and io.
enum class PressureResource { CPU, Memory, IO };
// The 10-second "some" and "full" averages of one pressure file.
PressureAverages parsePressureAverages(std::string_view text);
// parsePressureAverages of procRoot/pressure/<resource>, read as proc::readTiny does; zeros when it
// cannot be read.
PressureAverages pressureAverages(PressureResource resource, const std::string& procRoot = systemPaths().procRoot);

}  // namespace vantorel
