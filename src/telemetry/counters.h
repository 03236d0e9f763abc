// Network and disk byte counters, established TCP connections, processes and uptime from /proc.
// None of these fail: what cannot be read counts as 0.
#pragma once

#include <cstdint>
#include <string>

#include "common/paths.h"
#include "telemetry/sock_diag.h"

namespace vantorel {

struct ByteCounters {
  uint64_t in = 0;   // received / read
  uint64_t out = 0;  // sent / written
  bool operator==(const ByteCounters&) const = default;
};

// Bytes received and sent over the host's own interfaces (not lo, veth*, br-*, docker*).
ByteCounters networkBytes(const std::string& path = systemPaths().netDev);
// Bytes read and written over the block devices, without loop/ram/fd/sr devices and the
// partitions of sdX and NVMe disks; sectors are always 512 bytes.
ByteCounters diskBytes(const std::string& path = systemPaths().diskstats);
// Established connections (state 01) in one TCP table; 0 when it cannot be read.
int64_t countTCP(const std::string& path);
// Established connections of this network namespace, IPv4 and IPv6. For the system's own tables the
// kernel's socket diagnostics answer (one walk of the TCP table, see sock_diag.h); when they cannot,
// and for any other paths, countTCP of the IPv4 table plus countTCP of the IPv6 table.
int64_t tcpConnections(const Paths& paths = systemPaths(), DiagSocketOpener openDiag = openDiagSocket);
// Entries of the /proc directory that are directories with an all-decimal name.
int64_t processCount(const std::string& procDir = systemPaths().procDir);
// Whole seconds since boot.
uint64_t uptimeSeconds(const std::string& path = systemPaths().uptime);

}  // namespace vantorel
