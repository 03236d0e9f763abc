// The metrics snapshot and its arithmetic.
#include "telemetry/snapshot.h"

#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "telemetry/counters.h"
#include "telemetry/cpu_load_pressure.h"
#include "telemetry/docker_inventory.h"
#include "telemetry/identity.h"

namespace vantorel {

// The added half turns truncation into rounding to nearest for the non-negative values this file
// passes: 12.36 at one place scales to 123.6, becomes 124.1, truncates to 124 and returns 12.4.
double roundFloat(double value, int places) {
  double factor = 1.0;
  for (int i = 0; i < places; ++i) factor *= 10;
  const double scaled = value * factor + 0.5;
  // Converting an out-of-range double to an integer is undefined; such values stay as they are.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Written as a negated range test so that NaN, which fails both comparisons, also leaves here
  // before the cast.
  if (!(scaled >= -kLimit && scaled < kLimit)) return value;
  return static_cast<double>(static_cast<int64_t>(scaled)) / factor;
}

double roundTenth(double value) { return roundFloat(value, 1); }

double percent(uint64_t part, uint64_t total) {
  if (total == 0) return 0;
  return roundTenth(static_cast<double>(part) / static_cast<double>(total) * 100);
}

double componentPercent(uint64_t prev, uint64_t cur, uint64_t totalDelta) {
  // The subtraction is unsigned, so a counter that went backwards would wrap to a huge share
  // without this test.
  if (cur < prev || totalDelta == 0) return 0;
  return roundTenth(static_cast<double>(cur - prev) / static_cast<double>(totalDelta) * 100);
}

double rate(uint64_t current, uint64_t previous, double seconds) {
  if (current < previous || seconds <= 0) return 0;
  return roundFloat(static_cast<double>(current - previous) / seconds, 1);
}

CPUPercents cpuDelta(const CPUState& prev, const CPUState& cur) {
  // A zero previous total means no earlier snapshot, and the difference would then be the average
  // since boot. Equal totals would divide by zero, and smaller ones would wrap.
  if (prev.Total == 0 || cur.Total <= prev.Total) return {};
  const uint64_t totalDelta = cur.Total - prev.Total;
  // Idle already includes iowait, so waiting for I/O is not busy time. With Total going from 1000
  // to 1200 and Idle from 800 to 950, 50 of 200 ticks are busy: 25.0.
  const uint64_t idleDelta = cur.Idle < prev.Idle ? 0 : cur.Idle - prev.Idle;
  // Should a busy column ever go backwards, idle could outgrow the total: busy is then 0, never a
  // wrapped-around share.
  const uint64_t busyDelta = idleDelta > totalDelta ? 0 : totalDelta - idleDelta;
  CPUPercents p;
  p.busy = roundTenth(static_cast<double>(busyDelta) / static_cast<double>(totalDelta) * 100);
  p.user = componentPercent(prev.User, cur.User, totalDelta);
  p.system = componentPercent(prev.System, cur.System, totalDelta);
  p.iowait = componentPercent(prev.IOWait, cur.IOWait, totalDelta);
  p.steal = componentPercent(prev.Steal, cur.Steal, totalDelta);
  return p;
}

namespace {

// now - then in seconds: whole seconds plus the remaining nanoseconds, the nanosecond difference
// saturating at the int64 range.
double elapsedSeconds(WallTime then, WallTime now) {
  int64_t ns = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), then.time_since_epoch().count(), &ns)) {
    ns = now > then ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  constexpr int64_t kSecond = 1'000'000'000;
  return static_cast<double>(ns / kSecond) + static_cast<double>(ns % kSecond) / 1e9;
}

}  // namespace

Snapshot collect(const CounterState& prev, const Paths& paths, const TimeSource& time) {
  Snapshot snap;
  auto cpu = readCPU(paths.procRoot);
  if (!cpu) {
    // Keeping the old counters and capture time together lets the next successful snapshot cover
    // the whole longer interval.
    snap.state = prev;
    snap.error = cpu.error();
    return snap;
  }
  const ByteCounters net = networkBytes(paths.procRoot);
  const ByteCounters disk = diskBytes(paths.procRoot);
  // Taken right after the byte counters, before the slower readers, so the interval matches the
  // counters it divides.
  const WallTime now = time.wallNow();
  const double elapsed = elapsedSeconds(prev.Captured, now);
  // Set before statfs can fail, so that error return still hands the caller fresh counters.
  snap.state = CounterState{*cpu, net.in, net.out, disk.in, disk.out, now};

  const MemoryFacts mem = memoryStats(paths.procRoot);
  struct statfs fs {};
  if (statfs(paths.rootFs.c_str(), &fs) != 0) {
    snap.error = Error(errnoText(errno));
    return snap;
  }
  const uint64_t blocks = fs.f_blocks, avail = fs.f_bavail, bsize = fs.f_bsize;

  Metrics& m = snap.metrics;
  m.cpu = cpuDelta(prev.CPU, *cpu);
  m.memory = mem;
  m.memoryPercent = percent(mem.used, mem.total);
  // Blocks reserved for root count as used. With 1000 blocks of 4096 bytes and 300 available, used
  // is 700 * 4096 = 2867200 bytes, or 70.0 percent.
  m.disk = DiskSpace{blocks * bsize, (avail > blocks ? 0 : blocks - avail) * bsize};
  m.diskPercent = percent(m.disk.used, m.disk.total);
  m.load = loadAverage(paths.procRoot);
  m.docker = dockerInventory(paths.dockerSocket);
  m.cpuPressure = pressureAverages(PressureResource::CPU, paths.procRoot);
  m.memoryPressure = pressureAverages(PressureResource::Memory, paths.procRoot);
  m.ioPressure = pressureAverages(PressureResource::IO, paths.procRoot);
  m.diskBytes = disk;
  m.networkBytes = net;
  // Rates stay zero on the first snapshot, whose zero capture time would stretch the interval back
  // to 1970, and when the wall clock was set back.
  if (elapsed > 0 && prev.Captured != WallTime{}) {
    m.diskRates = {rate(disk.in, prev.DiskRead, elapsed), rate(disk.out, prev.DiskWrite, elapsed)};
    m.networkRates = {rate(net.in, prev.NetworkRx, elapsed), rate(net.out, prev.NetworkTx, elapsed)};
  }
  m.tcpConnections = tcpConnections(paths.procRoot);
  m.processes = processCount(paths.procRoot);
  m.uptimeSeconds = uptimeSeconds(paths.procRoot);
  m.capturedAt = now;
  return snap;
}

}  // namespace vantorel
