// The cost of a metrics snapshot next to the kernel's cost of producing the same files.
//
// "floor" opens, reads whole and closes every file collect() reads, does the same statfs, /proc
// listing and socket lookup, and parses nothing: what no reader can beat. countTCP is compared
// with a tight loop over a generated 100 000-row table. The three ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "telemetry/counters.h"
#include "telemetry/snapshot.h"

using namespace vantorel;

namespace {

char buffer[64 * 1024];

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

void floorReads(const Paths& p, bool withTCP) {
  size_t bytes = 0;
  for (const std::string* path : {&p.procStat, &p.netDev, &p.diskstats, &p.meminfo, &p.loadavg, &p.pressureCPU,
                                  &p.pressureMemory, &p.pressureIO, &p.uptime}) {
    bytes += readWhole(*path);
  }
  if (withTCP) bytes += readWhole(p.tcp4) + readWhole(p.tcp6);
  struct statfs fs {};
  statfs(p.rootFs.c_str(), &fs);
  struct stat st {};
  stat(p.dockerSocket.c_str(), &st);
  bytes += listDir(p.procDir);
  benchmark::DoNotOptimize(bytes);
}

Paths withoutTCP() {
  Paths p = systemPaths();
  p.tcp4 = p.tcp6 = "";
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

// A TCP table in the kernel's layout: a header and rows, every other one established.
std::string tcpTable() {
  static std::string path;
  if (!path.empty()) return path;
  char tmpl[] = "/tmp/vantorel-bench-tcp-XXXXXX";
  int fd = mkstemp(tmpl);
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
  path = tmpl;
  return path;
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
  const std::string path = tcpTable();
  for (auto _ : state) benchmark::DoNotOptimize(countTCP(path));
  if (countTCP(path) != 50000) state.SkipWithError("countTCP miscounted the generated table");
}
void BM_TightLoop(benchmark::State& state) {
  const std::string path = tcpTable();
  for (auto _ : state) benchmark::DoNotOptimize(tightCount(path.c_str()));
  if (tightCount(path.c_str()) != 50000) state.SkipWithError("reference loop miscounted");
}

BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CollectWithoutTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorWithoutTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CountTCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TightLoop)->Unit(benchmark::kMicrosecond);

// Prints as usual and remembers each benchmark's CPU time per iteration.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) cpu[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
  }
  std::map<std::string, double> cpu;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const char* a, const char* b) {
    if (reporter.cpu.count(a) && reporter.cpu.count(b) && reporter.cpu[b] > 0) {
      std::printf("%s: %.2f\n", name, reporter.cpu[a] / reporter.cpu[b]);
    }
  };
  ratio("ratio collect/floor", "BM_Collect", "BM_Floor");
  ratio("ratio collect/floor without tcp", "BM_CollectWithoutTCP", "BM_FloorWithoutTCP");
  ratio("ratio countTCP/tight loop", "BM_CountTCP", "BM_TightLoop");
  if (!tcpTable().empty()) unlink(tcpTable().c_str());
  benchmark::Shutdown();
  return 0;
}
