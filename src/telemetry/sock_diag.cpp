// Established TCP connections from the kernel's socket diagnostics.
#include "telemetry/sock_diag.h"

#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"

namespace vantorel {

namespace {

constexpr uint32_t kEstablishedOnly = 1u << 1;  // TCP_ESTABLISHED is state 1
// Room for the kernel to queue a whole dump batch while the agent reads the previous one.
constexpr int kReceiveBuffer = 1 << 20;
// A dump that stalls this long counts as broken off; the files answer instead.
constexpr time_t kReceiveTimeoutSec = 1;

enum class Outcome { Counted, Refused, Broken };

struct Dump {
  Outcome outcome;
  int64_t count = 0;
};

// Sends one dump request and counts the sockets in the answer, which come back as messages of the
// request's own type.
Dump dump(int fd, const void* request, size_t length, uint16_t type) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(length)) return {Outcome::Refused};

  // The kernel fills at most 32 KiB per read of a dump.
  alignas(nlmsghdr) char buffer[32 * 1024];
  int64_t count = 0;
  bool answered = false;
  for (;;) {
    iovec iov{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    // No answer in time, or one cut short: broken off, not refused.
    if (n <= 0 || (msg.msg_flags & MSG_TRUNC) != 0) return {Outcome::Broken};
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return {Outcome::Counted, count};
      // An error before any socket is the kernel refusing the request (no such request type, no
      // diagnostics module); after some, the dump broke off.
      if (h->nlmsg_type == NLMSG_ERROR) return {answered ? Outcome::Broken : Outcome::Refused};
      // The kernel marks a dump whose table changed in a way it could not follow.
      if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return {Outcome::Broken};
      if (h->nlmsg_type == type) ++count;
      answered = true;
    }
  }
}

template <typename Body>
struct Request {
  nlmsghdr header;
  Body body;
};

// A dump request of the given type for established sockets; the caller fills in the family.
template <typename Body>
Request<Body> establishedRequest(uint16_t type, uint32_t seq) {
  Request<Body> request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = seq;
  request.body.idiag_states = kEstablishedOnly;
  return request;
}

Dump combinedDump(int fd) {
  const CombinedDiagRequest request = combinedDiagRequest();
  return dump(fd, &request, sizeof request, TCPDIAG_GETSOCK);
}

Dump familyDump(int fd, uint8_t family) {
  auto request = establishedRequest<inet_diag_req_v2>(SOCK_DIAG_BY_FAMILY, family == AF_INET ? 2 : 3);
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  return dump(fd, &request, sizeof request, SOCK_DIAG_BY_FAMILY);
}

}  // namespace

CombinedDiagRequest combinedDiagRequest() {
  const auto request = establishedRequest<inet_diag_req>(TCPDIAG_GETSOCK, 1);
  return CombinedDiagRequest{request.header, request.body};
}

int openDiagSocket() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

std::optional<int64_t> countTCPByDiag(DiagSocketOpener open) {
  // A kernel without the diagnostics (no module: every refused request makes it try to load one)
  // or a process not allowed the socket stays that way: after one such answer the system socket is
  // not asked again, and the heartbeat reads the files at once. A dump that broke off is not that.
  static std::atomic<bool> systemUnavailable{false};
  const bool system = open == openDiagSocket;
  if (system && systemUnavailable.load(std::memory_order_relaxed)) return std::nullopt;
  auto unavailable = [&]() -> std::optional<int64_t> {
    if (system) systemUnavailable.store(true, std::memory_order_relaxed);
    return std::nullopt;
  };

  UniqueFd s(open());
  if (!s.valid()) return unavailable();
  const int size = kReceiveBuffer;
  (void)setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  const timeval timeout{kReceiveTimeoutSec, 0};
  (void)setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

  const Dump combined = combinedDump(s.get());
  if (combined.outcome == Outcome::Counted) return combined.count;
  if (combined.outcome == Outcome::Broken) return std::nullopt;

  const Dump v4 = familyDump(s.get(), AF_INET);
  if (v4.outcome == Outcome::Refused) return unavailable();
  if (v4.outcome != Outcome::Counted) return std::nullopt;
  const Dump v6 = familyDump(s.get(), AF_INET6);
  if (v6.outcome != Outcome::Counted) return std::nullopt;
  return v4.count + v6.count;
}

}  // namespace vantorel
