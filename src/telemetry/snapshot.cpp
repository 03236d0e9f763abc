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

double roundFloat(double value, int places) {
  double factor = 1.0;
  for (int i = 0; i < places; ++i) factor *= 10;
  const double scaled = value * factor + 0.5;
  // Converting an out-of-range double to an integer is undefined; such values stay as they are.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!(scaled >= -kLimit && scaled < kLimit)) return value;
  return static_cast<double>(static_cast<int64_t>(scaled)) / factor;
}

double roundTenth(double value) { return roundFloat(value, 1); }

double percent(uint64_t part, uint64_t total) {
  if (total == 0) return 0;
  return roundTenth(static_cast<double>(part) / static_cast<double>(total) * 100);
}

double componentPercent(uint64_t prev, uint64_t cur, uint64_t totalDelta) {
  if (cur < prev || totalDelta == 0) return 0;
  return roundTenth(static_cast<double>(cur - prev) / static_cast<double>(totalDelta) * 100);
}

double rate(uint64_t current, uint64_t previous, double seconds) {
  if (current < previous || seconds <= 0) return 0;
  return roundFloat(static_cast<double>(current - previous) / seconds, 1);
}

CPUPercents cpuDelta(const CPUState& prev, const CPUState& cur) {
  if (prev.Total == 0 || cur.Total <= prev.Total) return {};
  const uint64_t totalDelta = cur.Total - prev.Total;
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
    snap.state = prev;
    snap.error = cpu.error();
    return snap;
  }
  const ByteCounters net = networkBytes(paths.procRoot);
  const ByteCounters disk = diskBytes(paths.procRoot);
  const WallTime now = time.wallNow();
  const double elapsed = elapsedSeconds(prev.Captured, now);
  snap.state = CounterState{*cpu, net.in, net.out, disk.in, disk.out, now};

  const CPUPercents cpuPercents = cpuDelta(prev.CPU, *cpu);
  const MemoryFacts mem = memoryStats(paths.procRoot);
  struct statfs fs {};
  if (statfs(paths.rootFs.c_str(), &fs) != 0) {
    snap.error = Error(errnoText(errno));
    return snap;
  }
  const LoadAverages load = loadAverage(paths.procRoot);
  DockerInventory docker = dockerInventory(paths.dockerSocket);
  const PressureAverages cpuPressure = pressureAverages(PressureResource::CPU, paths.procRoot);
  const PressureAverages memPressure = pressureAverages(PressureResource::Memory, paths.procRoot);
  const PressureAverages ioPressure = pressureAverages(PressureResource::IO, paths.procRoot);

  const uint64_t blocks = fs.f_blocks, avail = fs.f_bavail, bsize = fs.f_bsize;
  const uint64_t diskTotal = blocks * bsize;
  const uint64_t diskUsed = (avail > blocks ? 0 : blocks - avail) * bsize;

  Metrics& m = snap.metrics;
  m.CPUPercent = cpuPercents.busy;
  m.CPUUserPercent = cpuPercents.user;
  m.CPUSystemPercent = cpuPercents.system;
  m.CPUIOWaitPercent = cpuPercents.iowait;
  m.CPUStealPercent = cpuPercents.steal;
  m.Load1 = load.load1;
  m.Load5 = load.load5;
  m.Load15 = load.load15;
  m.MemoryTotal = mem.total;
  m.MemoryUsed = mem.used;
  m.MemoryPercent = percent(mem.used, mem.total);
  m.SwapTotal = mem.swapTotal;
  m.SwapUsed = mem.swapUsed;
  m.DiskTotal = diskTotal;
  m.DiskUsed = diskUsed;
  m.DiskPercent = percent(diskUsed, diskTotal);
  m.DiskReadBytes = disk.in;
  m.DiskWriteBytes = disk.out;
  m.NetworkRxBytes = net.in;
  m.NetworkTxBytes = net.out;
  m.CPUPressureSome = cpuPressure.some;
  m.CPUPressureFull = cpuPressure.full;
  m.MemoryPressureSome = memPressure.some;
  m.MemoryPressureFull = memPressure.full;
  m.IOPressureSome = ioPressure.some;
  m.IOPressureFull = ioPressure.full;
  m.TCPConnections = tcpConnections(paths.procRoot);
  m.Processes = processCount(paths.procRoot);
  m.UptimeSeconds = uptimeSeconds(paths.procRoot);
  m.DockerTotal = docker.total;
  m.DockerRunning = docker.running;
  m.Containers = std::move(docker.containers);
  m.CapturedAt = now;

  if (elapsed > 0 && prev.Captured != WallTime{}) {
    m.NetworkRxBytesPerSec = rate(net.in, prev.NetworkRx, elapsed);
    m.NetworkTxBytesPerSec = rate(net.out, prev.NetworkTx, elapsed);
    m.DiskReadBytesPerSec = rate(disk.in, prev.DiskRead, elapsed);
    m.DiskWriteBytesPerSec = rate(disk.out, prev.DiskWrite, elapsed);
  }
  return snap;
}

void writeContainer(json::Writer& w, const ContainerSummary& c) {
  w.beginObject();
  w.key("id").string(c.ID);
  w.key("names").beginArray();
  for (const auto& n : c.Names) w.string(n);
  w.endArray();
  w.key("image").string(c.Image);
  w.key("state").string(c.State);
  w.key("status").string(c.Status);
  w.key("ports");
  if (c.Ports) {
    w.beginArray();
    for (const auto& p : *c.Ports) w.string(p);
    w.endArray();
  } else {
    w.null();
  }
  w.endObject();
}

void writeMetrics(json::Writer& w, const Metrics& m) {
  w.beginObject();
  w.key("cpuPercent").number(m.CPUPercent);
  w.key("cpuUserPercent").number(m.CPUUserPercent);
  w.key("cpuSystemPercent").number(m.CPUSystemPercent);
  w.key("cpuIowaitPercent").number(m.CPUIOWaitPercent);
  w.key("cpuStealPercent").number(m.CPUStealPercent);
  w.key("load1").number(m.Load1);
  w.key("load5").number(m.Load5);
  w.key("load15").number(m.Load15);
  w.key("memoryTotal").unsignedInteger(m.MemoryTotal);
  w.key("memoryUsed").unsignedInteger(m.MemoryUsed);
  w.key("memoryPercent").number(m.MemoryPercent);
  w.key("swapTotal").unsignedInteger(m.SwapTotal);
  w.key("swapUsed").unsignedInteger(m.SwapUsed);
  w.key("diskTotal").unsignedInteger(m.DiskTotal);
  w.key("diskUsed").unsignedInteger(m.DiskUsed);
  w.key("diskPercent").number(m.DiskPercent);
  w.key("diskReadBytes").unsignedInteger(m.DiskReadBytes);
  w.key("diskWriteBytes").unsignedInteger(m.DiskWriteBytes);
  w.key("diskReadBytesPerSec").number(m.DiskReadBytesPerSec);
  w.key("diskWriteBytesPerSec").number(m.DiskWriteBytesPerSec);
  w.key("networkRxBytes").unsignedInteger(m.NetworkRxBytes);
  w.key("networkTxBytes").unsignedInteger(m.NetworkTxBytes);
  w.key("networkRxBytesPerSec").number(m.NetworkRxBytesPerSec);
  w.key("networkTxBytesPerSec").number(m.NetworkTxBytesPerSec);
  w.key("cpuPressureSome").number(m.CPUPressureSome);
  w.key("cpuPressureFull").number(m.CPUPressureFull);
  w.key("memoryPressureSome").number(m.MemoryPressureSome);
  w.key("memoryPressureFull").number(m.MemoryPressureFull);
  w.key("ioPressureSome").number(m.IOPressureSome);
  w.key("ioPressureFull").number(m.IOPressureFull);
  w.key("tcpEstablished").integer(m.TCPConnections);
  w.key("processCount").integer(m.Processes);
  w.key("uptimeSeconds").unsignedInteger(m.UptimeSeconds);
  w.key("dockerTotal").integer(m.DockerTotal);
  w.key("dockerRunning").integer(m.DockerRunning);
  w.key("containers");
  if (m.Containers) {
    w.beginArray();
    for (const auto& c : *m.Containers) writeContainer(w, c);
    w.endArray();
  } else {
    w.null();
  }
  w.key("capturedAt").time(m.CapturedAt);
  w.endObject();
}

}  // namespace vantorel
