// Host identity (node name, OS, kernel, architecture, processors, memory and root disk size) and
// the /proc/meminfo reader; the parsers are hand-written because each file is a few lines of text.
#include "telemetry/identity.h"

#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "common/fs.h"
#include "common/text.h"
#include "telemetry/proc_file.h"

namespace vantorel {

namespace {

uint64_t saturatingSub(uint64_t a, uint64_t b) { return b > a ? 0 : a - b; }

// Size of the calling thread's affinity set. A kernel built for more than CPU_SETSIZE processors
// rejects the fixed-size set with EINVAL, so the set grows until the kernel accepts it.
int64_t affinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  if (errno == EINVAL) {
    for (int cpus = 2 * CPU_SETSIZE; cpus <= (1 << 22); cpus *= 2) {
      cpu_set_t* big = CPU_ALLOC(cpus);
      if (big == nullptr) break;
      size_t size = CPU_ALLOC_SIZE(cpus);
      CPU_ZERO_S(size, big);
      int rc = sched_getaffinity(0, size, big);
      int err = errno;
      int64_t count = rc == 0 ? CPU_COUNT_S(size, big) : 0;
      CPU_FREE(big);
      if (rc == 0) return count;
      if (err != EINVAL) break;
    }
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? online : 1;
}

// Counted on first use; the initializer below makes that first use happen while the program loads,
// before any thread could have narrowed its affinity.
int64_t startupCpuCount() {
  static const int64_t count = affinityCount();
  return count;
}
[[maybe_unused]] const int64_t primedCpuCount = startupCpuCount();

MemoryFacts memoryStatsFrom(proc::LineReader& reader) {
  // Only four of the file's fifty-odd keys matter, so each line is matched against them in place.
  uint64_t memTotal = 0, memAvailable = 0, swapTotal = 0, swapFree = 0;
  std::string_view line;
  while (reader.next(line)) {
    proc::Fields fields(line);
    std::string_view key, value;
    if (!fields.next(key) || !fields.next(value)) continue;
    if (key.ends_with(':')) key.remove_suffix(1);
    uint64_t* slot = key == "MemTotal"       ? &memTotal
                     : key == "MemAvailable" ? &memAvailable
                     : key == "SwapTotal"    ? &swapTotal
                     : key == "SwapFree"     ? &swapFree
                                             : nullptr;
    // The file counts in KiB. A value near the uint64 limit wraps around on this multiplication;
    // that is defined for unsigned arithmetic, and no real kernel reports such a figure.
    if (slot != nullptr) *slot = proc::parseU64(value) * 1024;
  }

  MemoryFacts facts;
  facts.total = memTotal;
  facts.used = saturatingSub(memTotal, memAvailable);
  facts.swapTotal = swapTotal;
  facts.swapUsed = saturatingSub(swapTotal, swapFree);
  return facts;
}

}  // namespace

MemoryFacts parseMemoryStats(std::string_view text) { return proc::parseLines(text, memoryStatsFrom); }

MemoryFacts memoryStats(const std::string& procRoot) {
  return proc::parseFileLines(procRoot + "/meminfo", memoryStatsFrom);
}

std::string parseOsName(std::string_view text) {
  constexpr std::string_view prefix = "PRETTY_NAME=";
  std::string_view rest = text;
  // Lines end at "\n" only: a carriage return stays part of the line and so of the value.
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with(prefix)) {
      std::string_view value = line.substr(prefix.size());
      size_t first = value.find_first_not_of('"');
      if (first == std::string_view::npos) return "";
      value = value.substr(first, value.find_last_not_of('"') - first + 1);
      return std::string(value);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "linux";
}

std::string osName(const std::string& etcRoot) {
  auto content = readFile(etcRoot + "/os-release");
  if (!content) return "linux";
  return parseOsName(*content);
}

std::string parseKernelVersion(std::string_view text) { return std::string(trimSpace(text)); }

std::string kernelVersion(const std::string& procRoot) {
  auto content = readFile(procRoot + "/sys/kernel/osrelease");
  if (!content) return "";
  return parseKernelVersion(*content);
}

int64_t cpuCount() { return startupCpuCount(); }

std::string_view buildArchitecture() {
#if defined(__x86_64__) && !defined(__ILP32__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips64) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "mips64le";
#else
  return "unknown";
#endif
}

Identity hostIdentity(const Paths& paths) {
  std::string host;
  struct utsname uts {};
  if (uname(&uts) == 0) host = uts.nodename;

  uint64_t diskTotal = 0;
  struct statfs fs {};
  if (statfs(paths.rootFs.c_str(), &fs) == 0) {
    diskTotal = static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_bsize);
  }

  uint64_t memoryTotal = memoryStats(paths.procRoot).total;
  std::string os = osName(paths.etcRoot);
  std::string kernel = kernelVersion(paths.procRoot);

  Identity id;
  id.Name = host;
  id.Hostname = host;
  id.OSName = std::move(os);
  id.Kernel = std::move(kernel);
  id.Architecture = std::string(buildArchitecture());
  id.CPUCores = cpuCount();
  id.MemoryTotal = memoryTotal;
  id.DiskTotal = diskTotal;
  return id;
}

}  // namespace vantorel
