// The records a heartbeat is made of: each reader's record, the metrics they make up, the
// containers and the counters kept between two snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

// Cumulative processor ticks since boot, summed over all processors.
struct CPUState {
  uint64_t Total = 0;   // the first ten columns of the aggregate line
  uint64_t Idle = 0;    // idle + iowait
  uint64_t IOWait = 0;  // iowait
  uint64_t Steal = 0;   // steal
  uint64_t User = 0;    // user + nice
  uint64_t System = 0;  // system + irq + softirq

  bool operator==(const CPUState&) const = default;
};

// Wall-clock time in UTC to the nanosecond.
using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The cumulative counters of the previous snapshot; all zero (and the zero time) before the first.
struct CounterState {
  CPUState CPU;
  uint64_t NetworkRx = 0;
  uint64_t NetworkTx = 0;
  uint64_t DiskRead = 0;
  uint64_t DiskWrite = 0;
  WallTime Captured{};

  bool operator==(const CounterState&) const = default;
};

// One container as the heartbeat reports it.
struct ContainerSummary {
  std::string ID;
  std::vector<std::string> Names;  // always a list, possibly empty
  std::string Image;
  std::string State;
  std::string Status;
  std::optional<std::vector<std::string>> Ports;  // absent (null) when the Engine listed none

  bool operator==(const ContainerSummary&) const = default;
};

// Processor time since the previous snapshot, in percent of all ticks: busy (all but idle and
// iowait), and four of its parts.
struct CPUPercents {
  double busy = 0, user = 0, system = 0, iowait = 0, steal = 0;
  bool operator==(const CPUPercents&) const = default;
};

// /proc/loadavg.
struct LoadAverages {
  double load1 = 0, load5 = 0, load15 = 0;
  bool operator==(const LoadAverages&) const = default;
};

// The 10-second averages of one pressure file.
struct PressureAverages {
  double some = 0, full = 0;
  bool operator==(const PressureAverages&) const = default;
};

// Byte counts from /proc/meminfo.
struct MemoryFacts {
  uint64_t total = 0;
  uint64_t used = 0;  // total minus MemAvailable, never below zero
  uint64_t swapTotal = 0;
  uint64_t swapUsed = 0;  // swap total minus SwapFree, never below zero

  bool operator==(const MemoryFacts&) const = default;
};

// Cumulative bytes of the network interfaces or the block devices.
struct ByteCounters {
  uint64_t in = 0;   // received / read
  uint64_t out = 0;  // sent / written
  bool operator==(const ByteCounters&) const = default;
};

// The same, per second over the interval since the previous snapshot.
struct ByteRates {
  double in = 0;
  double out = 0;
  bool operator==(const ByteRates&) const = default;
};

// The root file system's size in bytes.
struct DiskSpace {
  uint64_t total = 0;
  uint64_t used = 0;  // total minus what is available to unprivileged users
  bool operator==(const DiskSpace&) const = default;
};

struct DockerInventory {
  // Every container the Engine listed, and those of them running, also when the list is longer
  // than the containers kept (ContainerListCaps): then total exceeds the list's length.
  int64_t total = 0;
  int64_t running = 0;
  std::optional<std::vector<ContainerSummary>> containers;  // absent when there are none
  bool operator==(const DockerInventory&) const = default;
};

// The heartbeat's metrics: the readers' records of one snapshot. The heartbeat's wire form (its
// keys and their order) is written by the agent.
struct Metrics {
  CPUPercents cpu;
  LoadAverages load;
  MemoryFacts memory;
  double memoryPercent = 0;  // used of total, rounded to a tenth
  DiskSpace disk;
  double diskPercent = 0;  // used of total, rounded to a tenth
  ByteCounters diskBytes;
  ByteRates diskRates;
  ByteCounters networkBytes;
  ByteRates networkRates;
  PressureAverages cpuPressure;
  PressureAverages memoryPressure;
  PressureAverages ioPressure;
  int64_t tcpConnections = 0;  // established
  int64_t processes = 0;
  uint64_t uptimeSeconds = 0;
  DockerInventory docker;
  WallTime capturedAt{};

  bool operator==(const Metrics&) const = default;
};

}  // namespace vantorel
