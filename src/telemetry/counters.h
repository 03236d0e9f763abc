// Network and disk byte counters, established TCP connections, processes and uptime from /proc.
// Each file has a parser over its text and a reader that finds the file below a proc root and parses
// what it reads. None of these fail: what cannot be read counts as 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/paths.h"
#include "telemetry/metrics.h"
#include "telemetry/sock_diag.h"

namespace vantorel {

// The parsers over many lines read them as proc::LineReader does: a line of 64 KiB or more is
// skipped, so a parser given a file's text gives what the reader of that file gives.

// Bytes received and sent over the host's own interfaces (not lo, veth*, br-*, docker*), from
// /proc/net/dev.
ByteCounters parseNetworkBytes(std::string_view text);
// parseNetworkBytes of procRoot/net/dev.
ByteCounters networkBytes(const std::string& procRoot = systemPaths().procRoot);

// Bytes read and written over the block devices, without loop/ram/fd/sr devices and the
// partitions of sdX and NVMe disks, from /proc/diskstats; sectors are always 512 bytes.
ByteCounters parseDiskBytes(std::string_view text);
// parseDiskBytes of procRoot/diskstats.
ByteCounters diskBytes(const std::string& procRoot = systemPaths().procRoot);

// Established connections (state 01) in one TCP table, /proc/net/tcp or /proc/net/tcp6.
int64_t parseTCPTable(std::string_view text);
enum class TCPTable { IPv4, IPv6 };  // procRoot/net/tcp, procRoot/net/tcp6
// parseTCPTable of one table below procRoot; 0 when it cannot be read.
int64_t countTCP(TCPTable table, const std::string& procRoot = systemPaths().procRoot);
// Established connections of this network namespace, IPv4 and IPv6. For the system's own /proc the
// kernel's socket diagnostics answer (one walk of the TCP table, see sock_diag.h); when they cannot,
// and for any other root, countTCP of the IPv4 table plus countTCP of the IPv6 table.
int64_t tcpConnections(const std::string& procRoot = systemPaths().procRoot,
                       DiagSocketOpener openDiag = openDiagSocket);

// Entries of the procRoot directory that are directories with an all-decimal name. A directory
// listing, so there is no text to parse.
int64_t processCount(const std::string& procRoot = systemPaths().procRoot);

// Whole seconds since boot: the first field of /proc/uptime.
uint64_t parseUptimeSeconds(std::string_view text);
// parseUptimeSeconds of procRoot/uptime, read as proc::readTiny does.
uint64_t uptimeSeconds(const std::string& procRoot = systemPaths().procRoot);

}  // namespace vantorel
