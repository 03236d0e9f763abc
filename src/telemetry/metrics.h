// The records a heartbeat is made of: the metrics, the containers and the counters kept between
// two snapshots.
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

// The heartbeat's metrics record, in its wire order.
struct Metrics {
  double CPUPercent = 0;
  double CPUUserPercent = 0;
  double CPUSystemPercent = 0;
  double CPUIOWaitPercent = 0;
  double CPUStealPercent = 0;
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  uint64_t MemoryTotal = 0;
  uint64_t MemoryUsed = 0;
  double MemoryPercent = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t DiskTotal = 0;
  uint64_t DiskUsed = 0;
  double DiskPercent = 0;
  uint64_t DiskReadBytes = 0;
  uint64_t DiskWriteBytes = 0;
  double DiskReadBytesPerSec = 0;
  double DiskWriteBytesPerSec = 0;
  uint64_t NetworkRxBytes = 0;
  uint64_t NetworkTxBytes = 0;
  double NetworkRxBytesPerSec = 0;
  double NetworkTxBytesPerSec = 0;
  double CPUPressureSome = 0;
  double CPUPressureFull = 0;
  double MemoryPressureSome = 0;
  double MemoryPressureFull = 0;
  double IOPressureSome = 0;
  double IOPressureFull = 0;
  int64_t TCPConnections = 0;
  int64_t Processes = 0;
  uint64_t UptimeSeconds = 0;
  int64_t DockerTotal = 0;
  int64_t DockerRunning = 0;
  std::optional<std::vector<ContainerSummary>> Containers;  // absent (null) when there are none
  WallTime CapturedAt{};

  bool operator==(const Metrics&) const = default;
};

}  // namespace vantorel
