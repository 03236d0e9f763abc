// Established TCP connections counted by the kernel's socket diagnostics (NETLINK_SOCK_DIAG).
//
// Reading /proc/net/tcp and /proc/net/tcp6 makes the kernel walk its whole TCP hash table for
// every read of each file, and again for the read that finds the end: milliseconds per snapshot on
// a host with a large table even when it holds no connection. One diagnostics dump filtered to
// ESTABLISHED walks the table once for both address families and sends only the matches.
#pragma once

#include <linux/inet_diag.h>
#include <linux/netlink.h>

#include <cstdint>
#include <optional>

namespace vantorel {

// TCPDIAG_GETSOCK with the old request layout asks for every address family, so one walk of the
// table gives IPv4 and IPv6 together. This is that request for established sockets, as it goes on
// the wire (the benchmarks send the same bytes as the kernel's floor).
struct CombinedDiagRequest {
  nlmsghdr header;
  inet_diag_req body;
};
CombinedDiagRequest combinedDiagRequest();

// Opens the netlink socket a dump goes through; -1 with errno set when it cannot.
using DiagSocketOpener = int (*)();

// socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG).
int openDiagSocket();

// ESTABLISHED TCP sockets of this network namespace, IPv4 and IPv6 (an IPv4-mapped socket once), as
// the two /proc tables count them: one combined dump, else one dump per family. Empty when netlink
// cannot answer (no socket, the requests refused, a dump that breaks off part-way). Once the system
// socket is refused or cannot be had, it is not tried again for the life of the process.
std::optional<int64_t> countTCPByDiag(DiagSocketOpener open = openDiagSocket);

}  // namespace vantorel
