// The CPU floor that bench/footprint compares the agent with: a bare client doing the work that the
// wire and the host's metrics require of any agent at rest, and nothing else. Every 3 s a job poll
// (GET <url>/api/agent/jobs); every 10 s the kernel reads behind a heartbeat and a heartbeat-sized
// POST to <url>/api/agent/heartbeat. The reads are those the agent makes for one metrics snapshot,
// with nothing parsed:
//   - one socket-diagnostics dump (NETLINK_SOCK_DIAG) of the established TCP sockets of both address
//     families, counted;
//   - /proc/stat, meminfo, loadavg, uptime, net/dev, diskstats and pressure/{cpu,memory,io}, each
//     opened, read whole and closed;
//   - the numeric directories of /proc counted (the process count);
//   - statvfs("/") and a stat of the Engine's socket (a host without Docker has none, and the agent
//     asks for no container list then).
// Both requests offer gzip, as the agent's must, and go over ONE libcurl easy handle, set up once,
// whose connection stays open between them (the polls come well inside a server's usual
// keep-alive), so a TLS handshake is paid once and not per request as bench/min_client pays it. One thread; one absolute-deadline sleep
// (clock_nanosleep, TIMER_ABSTIME on CLOCK_MONOTONIC) to whichever request is due next. It links
// libcurl alone: nothing of the agent's own code.
// Certificates: the system's hashed directory, as the agent takes them (the bundle file left out),
// so a CA added there, as bench/footprint adds the devserver's, is trusted.
// Usage: wire_floor URL TOKEN   (URL: the control server's base URL; TOKEN: an enrolled agent token)
// Ends on SIGINT or SIGTERM and prints what it did to stderr.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

constexpr time_t kPollPeriod = 3;
constexpr time_t kHeartbeatPeriod = 10;

volatile sig_atomic_t stopping = 0;

void onStop(int) { stopping = 1; }

size_t discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// Room for a whole kernel file in one read, and for one batch of a netlink dump (at most 32 KiB).
alignas(nlmsghdr) char buffer[64 * 1024];

size_t readWhole(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);) {
    if (n > 0) total += static_cast<size_t>(n);
  }
  close(fd);
  return total;
}

// The files behind a heartbeat's metrics.
constexpr const char* kProcFiles[] = {"/proc/stat",         "/proc/meminfo",         "/proc/loadavg",
                                      "/proc/uptime",       "/proc/net/dev",         "/proc/diskstats",
                                      "/proc/pressure/cpu", "/proc/pressure/memory", "/proc/pressure/io"};

int64_t countProcesses() {
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return 0;
  int64_t count = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_type != DT_DIR || e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const char* c = e->d_name;
    while (*c >= '0' && *c <= '9') ++c;
    if (*c == '\0') ++count;
  }
  closedir(dir);
  return count;
}

// One dump request through the diagnostics socket; the sockets in its answer counted, -1 when the
// kernel refused it or the answer broke off.
int64_t dump(int fd, const void* request, size_t length, uint16_t type) {
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request, length, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(length)) {
    return -1;
  }
  int64_t count = 0;
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    auto left = static_cast<unsigned int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) return count;
      if (h->nlmsg_type == NLMSG_ERROR || (h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) return -1;
      if (h->nlmsg_type == type) ++count;
    }
  }
}

constexpr uint32_t kEstablished = 1u << 1;  // TCP_ESTABLISHED is state 1

// Established TCP sockets, IPv4 and IPv6. TCPDIAG_GETSOCK in the old request layout asks for every
// family in one walk of the kernel's table; a kernel that refuses it is asked once per family. The
// socket stays open from one heartbeat to the next; after a failed dump it is closed, so nothing
// left of that answer is read as the next one's.
int64_t countEstablished(int& fd) {
  if (fd < 0) {
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return -1;
    const timeval timeout{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  struct {
    nlmsghdr header;
    inet_diag_req body;
  } combined{};
  combined.header.nlmsg_len = sizeof combined;
  combined.header.nlmsg_type = TCPDIAG_GETSOCK;
  combined.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  combined.header.nlmsg_seq = 1;
  combined.body.idiag_states = kEstablished;
  int64_t count = dump(fd, &combined, sizeof combined, TCPDIAG_GETSOCK);
  if (count < 0) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 body;
    } family{};
    family.header.nlmsg_len = sizeof family;
    family.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    family.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    family.body.sdiag_protocol = IPPROTO_TCP;
    family.body.idiag_states = kEstablished;
    family.header.nlmsg_seq = 2;
    family.body.sdiag_family = AF_INET;
    const int64_t v4 = dump(fd, &family, sizeof family, SOCK_DIAG_BY_FAMILY);
    family.header.nlmsg_seq = 3;
    family.body.sdiag_family = AF_INET6;
    const int64_t v6 = v4 < 0 ? -1 : dump(fd, &family, sizeof family, SOCK_DIAG_BY_FAMILY);
    count = v4 < 0 || v6 < 0 ? -1 : v4 + v6;
  }
  if (count < 0) {
    close(fd);
    fd = -1;
  }
  return count;
}

// What the host's metrics cost the kernel, read and not looked at.
struct Reads {
  size_t bytes = 0;
  int64_t tcp = 0, processes = 0;
};

Reads readMetrics(int& diagFd) {
  Reads r;
  r.tcp = countEstablished(diagFd);
  for (const char* path : kProcFiles) r.bytes += readWhole(path);
  r.processes = countProcesses();
  struct statvfs fs {};
  statvfs("/", &fs);
  struct stat st {};
  stat("/var/run/docker.sock", &st);
  return r;
}

// A heartbeat body as the agent writes it: the same members in the same order, and
// about the same size (815 bytes; the agent's were 795 to 817 bytes on a Debian 12 host of 24 GiB
// and 252 GiB of disk, depending on the digits of the values). The bytes on the wire are what costs;
// what they say is not looked at.
constexpr char kBody[] =
    R"({"metrics":{"cpuPercent":3.1,"cpuUserPercent":2.4,"cpuSystemPercent":0.7,"cpuIowaitPercent":0,)"
    R"("cpuStealPercent":0,"load1":0.29,"load5":0.47,"load15":0.54,"memoryTotal":25275899904,)"
    R"("memoryUsed":1440870400,"memoryPercent":5.7,"swapTotal":0,"swapUsed":0,"diskTotal":270553174016,)"
    R"("diskUsed":210158202880,"diskPercent":77.7,"diskReadBytes":34000688128,"diskWriteBytes":123162112000,)"
    R"("diskReadBytesPerSec":34813.5,"diskWriteBytesPerSec":1709958.9,"networkRxBytes":0,"networkTxBytes":0,)"
    R"("networkRxBytesPerSec":0,"networkTxBytesPerSec":0,"cpuPressureSome":16.66,"cpuPressureFull":0,)"
    R"("memoryPressureSome":0,"memoryPressureFull":0,"ioPressureSome":0,"ioPressureFull":0,)"
    R"("tcpEstablished":2,"processCount":100,"uptimeSeconds":36130,"dockerTotal":0,"dockerRunning":0,)"
    R"("containers":null,"capturedAt":"2026-12-18T02:43:51.583149319Z"}})";

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The next deadline after now on the period's grid from where it stands: ticks missed while a request
// hung are skipped, not made up in a burst.
void advance(timespec& deadline, time_t period, const timespec& now) {
  do deadline.tv_sec += period;
  while (!before(now, deadline));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL TOKEN\n", argv[0]);
    return 2;
  }
  const std::string base = argv[1];
  const std::string pollURL = base + "/api/agent/jobs", beatURL = base + "/api/agent/heartbeat";

  // Without SA_RESTART the sleep below returns at once on a signal.
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    std::fprintf(stderr, "wire_floor: curl_global_init failed\n");
    return 1;
  }
  CURL* easy = curl_easy_init();
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  curl_slist* pollHeaders = curl_slist_append(nullptr, auth.c_str());
  curl_slist* beatHeaders = curl_slist_append(nullptr, auth.c_str());
  beatHeaders = beatHeaders == nullptr ? nullptr : curl_slist_append(beatHeaders, "Content-Type: application/json");
  if (easy == nullptr || pollHeaders == nullptr || beatHeaders == nullptr) {
    std::fprintf(stderr, "wire_floor: out of memory\n");
    return 1;
  }
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  // Every request offers gzip and takes the answer decompressed, as the agent's wire requires; a
  // server that compresses its small answers costs both the same.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The hashed directory alone (libcurl's default one: /etc/ssl/certs on Debian), as the agent reads
  // the system's certificates: OpenSSL then loads the one root a handshake needs instead of parsing
  // the whole bundle.
  curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);

  long polls = 0, beats = 0, failed = 0;
  Reads last;
  int diagFd = -1;
  auto request = [&](const char* what, long n) {
    const CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      ++failed;
      std::fprintf(stderr, "wire_floor: %s %ld: %s, status %ld\n", what, n, curl_easy_strerror(rc), status);
    }
  };

  timespec now{}, nextBeat{}, nextPoll{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  nextBeat = nextPoll = now;
  while (!stopping) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!before(now, nextBeat)) {
      last = readMetrics(diagFd);
      curl_easy_setopt(easy, CURLOPT_URL, beatURL.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, beatHeaders);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof kBody - 1));
      request("heartbeat", ++beats);
      advance(nextBeat, kHeartbeatPeriod, now);
    }
    if (!before(now, nextPoll)) {
      curl_easy_setopt(easy, CURLOPT_URL, pollURL.c_str());
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, pollHeaders);
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
      request("job poll", ++polls);
      advance(nextPoll, kPollPeriod, now);
    }
    const timespec& wake = before(nextBeat, nextPoll) ? nextBeat : nextPoll;
    while (!stopping && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
  if (diagFd >= 0) close(diagFd);
  curl_slist_free_all(pollHeaders);
  curl_slist_free_all(beatHeaders);
  curl_easy_cleanup(easy);
  curl_global_cleanup();
  std::fprintf(stderr,
               "wire_floor: %ld heartbeats (%zu bytes of body each), %ld job polls, %ld failed; last read: %zu bytes "
               "of /proc files, %lld established TCP connections, %lld processes\n",
               beats, sizeof kBody - 1, polls, failed, last.bytes, static_cast<long long>(last.tcp),
               static_cast<long long>(last.processes));
  return 0;
}
