// One metrics record per heartbeat: every telemetry reader in a fixed order, percentages from tick
// counts and per-second rates against the previous snapshot's counters.
#pragma once

#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "common/error.h"
#include "common/paths.h"
#include "telemetry/metrics.h"

namespace vantorel {

struct Snapshot {
  Metrics metrics;            // zero when error is set; not meant to be posted then
  CounterState state;         // what the caller keeps for the next snapshot, also after an error
  std::optional<Error> error;
};

// Makes a snapshot against the previous counters. Fails only when the processor counters cannot
// be read (state is then prev, unchanged) or statfs of the root fails (state advances anyway).
// The capture time, and so the interval the rates cover, comes from time's wall clock.
Snapshot collect(const CounterState& prev, const Paths& paths = systemPaths(), const TimeSource& time = systemTime());

CPUPercents cpuDelta(const CPUState& prev, const CPUState& cur);
double componentPercent(uint64_t prev, uint64_t cur, uint64_t totalDelta);
double percent(uint64_t part, uint64_t total);
double rate(uint64_t current, uint64_t previous, double seconds);
// value * 10^places + 0.5, truncated toward zero, divided back. A value whose scaled form does not
// fit a signed 64-bit integer (or is not a number) is returned unrounded.
double roundFloat(double value, int places);
// roundFloat(value, 1): the one decimal the heartbeat gives every percentage.
double roundTenth(double value);

}  // namespace vantorel
