// The cost of a metrics snapshot next to the kernel's cost of producing the same data.
//
// "floor" opens, reads whole and closes every file collect() reads, does the same statfs, /proc
// listing and socket lookup, asks the kernel for the one socket-diagnostics dump of established TCP
// connections, and parses nothing: what no reader can beat. countTCP is compared with a tight loop
// over a generated 100 000-row table, and the diagnostics count with reading the two TCP tables.
//
// The ratios at the end do not come from the separate runs above but from interleaved rounds
// (bench/ratio.h), which hold on a busy machine too. Last, a table of one snapshot against the floor
// as the number of established connections grows, in a private network namespace.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ratio.h"
#include "telemetry/counters.h"
#include "telemetry/snapshot.h"
#include "telemetry/sock_diag.h"

using namespace vantorel;
using vantorel::bench::medianRatio;
using vantorel::bench::perCall;

namespace {

alignas(nlmsghdr) char buffer[64 * 1024];

size_t readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(n);
  close(fd);
  return total;
}

size_t listDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The kernel's own cost of the established-TCP count: one combined dump, its answer read and not
// looked at beyond finding its end.
size_t bareDump() {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return 0;
  const CombinedDiagRequest request = combinedDiagRequest();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  size_t total = 0;
  if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) > 0) {
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      total += static_cast<size_t>(n);
      const auto* last = reinterpret_cast<const nlmsghdr*>(buffer);
      auto left = static_cast<unsigned int>(n);
      while (NLMSG_OK(last, left) && last->nlmsg_type != NLMSG_DONE && last->nlmsg_type != NLMSG_ERROR) {
        last = NLMSG_NEXT(last, left);
      }
      if (NLMSG_OK(last, left)) break;
    }
  }
  close(fd);
  return total;
}

// The files collect() reads below the proc root, but for the TCP tables.
constexpr const char* kProcFiles[] = {"/stat",         "/net/dev",         "/diskstats",   "/meminfo", "/loadavg",
                                      "/pressure/cpu", "/pressure/memory", "/pressure/io", "/uptime"};

void floorReads(const Paths& p, bool withTCP) {
  size_t bytes = 0;
  for (const char* file : kProcFiles) bytes += readWhole(p.procRoot + file);
  if (withTCP) bytes += bareDump();
  struct statfs fs {};
  statfs(p.rootFs.c_str(), &fs);
  struct stat st {};
  stat(p.dockerSocket.c_str(), &st);
  bytes += listDir(p.procRoot);
  benchmark::DoNotOptimize(bytes);
}

// A proc root that is the system's without its TCP tables: a temporary directory with a link to
// every entry of /proc but net, and a net directory holding only a link to /proc/net/dev. Not being
// /proc, it is not asked over netlink either, so collect() counts no connections at all. Its listing
// has as many entries as /proc's (the process count finds only links there, so 0).
std::string procWithoutTCP() {
  static std::string root;
  if (!root.empty()) return root;
  char tmpl[] = "/tmp/vantorel-bench-proc-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return root = "/nonexistent";
  }
  root = tmpl;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || name == "net") continue;
      if (symlink(("/proc/" + name).c_str(), (root + "/" + name).c_str()) != 0) std::perror("symlink");
    }
    closedir(d);
  }
  if (mkdir((root + "/net").c_str(), 0755) != 0 || symlink("/proc/net/dev", (root + "/net/dev").c_str()) != 0) {
    std::perror("net/dev");
  }
  return root;
}

Paths withoutTCP() {
  Paths p = systemPaths();
  p.procRoot = procWithoutTCP();
  return p;
}

void BM_Collect(benchmark::State& state) {
  CounterState prev;
  for (auto _ : state) prev = collect(prev).state;
}
void BM_Floor(benchmark::State& state) {
  for (auto _ : state) floorReads(systemPaths(), true);
}
void BM_CollectWithoutTCP(benchmark::State& state) {
  const Paths p = withoutTCP();
  CounterState prev;
  for (auto _ : state) prev = collect(prev, p).state;
}
void BM_FloorWithoutTCP(benchmark::State& state) {
  const Paths p = withoutTCP();
  for (auto _ : state) floorReads(p, false);
}

// A proc root holding one TCP table, net/tcp, in the kernel's layout: a header and rows, every
// other one established.
std::string tcpTableRoot() {
  static std::string root;
  if (!root.empty()) return root;
  char tmpl[] = "/tmp/vantorel-bench-tcp-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || mkdir((std::string(tmpl) + "/net").c_str(), 0755) != 0) std::perror("mkdir");
  root = tmpl;
  const std::string path = root + "/net/tcp";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  char row[256];
  for (int i = 0; i < 100000; ++i) {
    int n = std::snprintf(row, sizeof row,
                          "%4d: 0100007F:%04X 0100007F:%04X %s 00000000:00000000 00:00000000 00000000     0        0 "
                          "%d 1 0000000000000000 20 4 30 10 -1\n",
                          i, 1024 + i % 60000, 2048 + i % 50000, i % 2 == 0 ? "01" : "0A", 100000 + i);
    text.append(row, static_cast<size_t>(n));
  }
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::perror("write");
  close(fd);
  return root;
}

// The reference: 64 KiB reads, lines found with memchr, the fourth field compared with "01" in place.
int64_t tightCount(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  int64_t count = 0;
  size_t kept = 0;
  bool header = true;
  for (ssize_t n; (n = read(fd, buffer + kept, sizeof buffer - kept)) > 0;) {
    const char* p = buffer;
    const char* end = buffer + kept + n;
    for (const char* nl; (nl = static_cast<const char*>(std::memchr(p, '\n', end - p))) != nullptr; p = nl + 1) {
      if (header) {
        header = false;
        continue;
      }
      const char* c = p;
      for (int field = 0; field < 3; ++field) {
        while (c < nl && *c == ' ') ++c;
        while (c < nl && *c != ' ') ++c;
      }
      while (c < nl && *c == ' ') ++c;
      if (nl - c >= 2 && c[0] == '0' && c[1] == '1' && (nl - c == 2 || c[2] == ' ')) ++count;
    }
    kept = static_cast<size_t>(end - p);
    std::memmove(buffer, p, kept);
  }
  close(fd);
  return count;
}

void BM_CountTCP(benchmark::State& state) {
  const std::string root = tcpTableRoot();
  for (auto _ : state) benchmark::DoNotOptimize(countTCP(TCPTable::IPv4, root));
  if (countTCP(TCPTable::IPv4, root) != 50000) state.SkipWithError("countTCP miscounted the generated table");
}
void BM_TightLoop(benchmark::State& state) {
  const std::string path = tcpTableRoot() + "/net/tcp";
  for (auto _ : state) benchmark::DoNotOptimize(tightCount(path.c_str()));
  if (tightCount(path.c_str()) != 50000) state.SkipWithError("reference loop miscounted");
}

BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectWithoutTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorWithoutTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TightLoop)->Unit(benchmark::kMicrosecond);

void BM_TCPByDiag(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(countTCPByDiag());
  if (!countTCPByDiag()) state.SkipWithError("socket diagnostics are not available here");
}
void BM_TCPFiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(countTCP(TCPTable::IPv4) + countTCP(TCPTable::IPv6));
}
BENCHMARK(BM_TCPByDiag)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TCPFiles)->Unit(benchmark::kMicrosecond);

// Loopback up in this (private) network namespace.
bool loopbackUp() {
  const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq lo{};
  std::strcpy(lo.ifr_name, "lo");
  const bool ok = ioctl(ctl, SIOCGIFFLAGS, &lo) == 0 && ((lo.ifr_flags |= IFF_UP), ioctl(ctl, SIOCSIFFLAGS, &lo) == 0);
  close(ctl);
  return ok;
}

// A child process holding `count` established loopback connections, both ends, spread over
// listeners on 127.0.0.1 to 127.0.0.9 so that no address pair runs out of ports; several of them
// make up large counts within a per-process descriptor limit. True once they are all open; the
// child then waits until `release` closes.
bool holdConnections(int count, const int release[2]) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);  // the end is seen when the parent, the last writer, closes it
    std::vector<int> listeners;
    std::vector<sockaddr_in> addrs;
    for (uint32_t i = 1; i <= 9; ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(0x7F000000u + i);
      socklen_t len = sizeof a;
      const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (bind(l, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(l, 64) != 0) _exit(1);
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
      listeners.push_back(l);
      addrs.push_back(a);
    }
    for (int i = 0; i < count; ++i) {
      const size_t k = static_cast<size_t>(i) % addrs.size();
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c < 0 || connect(c, reinterpret_cast<const sockaddr*>(&addrs[k]), sizeof addrs[k]) != 0) _exit(1);
      if (accept4(listeners[k], nullptr, nullptr, SOCK_CLOEXEC) < 0) _exit(1);
    }
    (void)!write(ready[1], "k", 1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool ok = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  return ok;
}

// One snapshot against the floor as the host's connection count grows, in a private network
// namespace of a child process so that only these connections exist. Both ends of a connection are
// established sockets, so N connections are 2N in the count.
void scaleTable() {
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid != 0) {
    waitpid(pid, nullptr, 0);
    return;
  }
  if (unshare(CLONE_NEWNET) != 0 || !loopbackUp()) {
    std::printf("cost as connections grow: not measured (needs root for a private network namespace)\n");
    _exit(0);
  }
  std::printf("%12s %12s %12s %14s %8s\n", "connections", "counted", "collect us", "floor us", "ratio");
  int release[2];
  if (pipe(release) != 0) _exit(1);
  constexpr int kPerHolder = 5000;
  int have = 0;
  CounterState prev;
  for (int want : {0, 1000, 10000, 30000}) {
    bool ok = true;
    while (ok && have < want) {
      const int add = std::min(kPerHolder, want - have);
      ok = holdConnections(add, release);
      if (ok) have += add;
    }
    if (!ok) {
      std::printf("%12d only %d connections could be opened\n", want, have);
      break;
    }
    const double collectUs = perCall([&] { prev = collect(prev).state; }, 50) * 1e6;
    const double floorUs = perCall([] { floorReads(systemPaths(), true); }, 50) * 1e6;
    const double ratio = medianRatio([&] { prev = collect(prev).state; }, [] { floorReads(systemPaths(), true); }, 11);
    std::printf("%12d %12lld %12.1f %14.1f %8.2f\n", want, static_cast<long long>(tcpConnections()), collectUs,
                floorUs, ratio);
  }
  close(release[1]);
  while (wait(nullptr) > 0) {
  }
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  const Paths noTCP = withoutTCP();
  const std::string tableRoot = tcpTableRoot();
  const std::string table = tableRoot + "/net/tcp";
  CounterState prev, prevNoTCP;
  auto ratio = [](const char* name, double value) { std::printf("%s: %.2f\n", name, value); };
  ratio("ratio collect/floor", medianRatio([&] { prev = collect(prev).state; }, [] { floorReads(systemPaths(), true); }));
  ratio("ratio collect/floor without tcp",
        medianRatio([&] { prevNoTCP = collect(prevNoTCP, noTCP).state; }, [&] { floorReads(noTCP, false); }));
  ratio("ratio countTCP/tight loop", medianRatio([&] { benchmark::DoNotOptimize(countTCP(TCPTable::IPv4, tableRoot)); },
                                                 [&] { benchmark::DoNotOptimize(tightCount(table.c_str())); }));
  if (countTCPByDiag()) {
    ratio("ratio tcp netlink/files",
          medianRatio([] { benchmark::DoNotOptimize(countTCPByDiag()); },
                      [] { benchmark::DoNotOptimize(countTCP(TCPTable::IPv4) + countTCP(TCPTable::IPv6)); }));
  } else {
    std::printf("ratio tcp netlink/files: not measured (socket diagnostics are not available here)\n");
  }
  // Links and all, never what they point to.
  std::filesystem::remove_all(tableRoot);
  std::filesystem::remove_all(noTCP.procRoot);
  scaleTable();
  benchmark::Shutdown();
  return 0;
}
