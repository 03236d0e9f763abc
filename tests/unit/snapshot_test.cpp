// The metrics snapshot: its arithmetic, the order of its readers' results and its error paths (the
// record's wire form is tested with the agent's control_wire).
#include "telemetry/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/sim_time.h"
#include "support/temp_dir.h"

using namespace vantorel;
using vantorel::testing::SimTime;
using vantorel::testing::TempDir;
using namespace std::chrono_literals;

// The helpers share two rules: a zero or negative divisor gives 0 instead of a division, and
// results are rounded to a tenth, so 3 of 7 is 42.857 and comes out as 42.9. The exact comparisons
// on doubles hold because both sides are the double nearest to the same short decimal.
TEST(SnapshotArithmetic, RoundingPercentsAndRates) {
  EXPECT_EQ(percent(3, 7), 42.9);
  EXPECT_EQ(percent(1, 16), 6.3);  // 6.25: the half goes up
  EXPECT_EQ(percent(7, 0), 0);
  EXPECT_EQ(percent(1, 3), 33.3);
  EXPECT_EQ(percent(2, 3), 66.7);
  EXPECT_EQ(percent(5, 5), 100);

  EXPECT_EQ(rate(2000, 1000, 3), 333.3);
  EXPECT_EQ(rate(1000, 2000, 3), 0) << "a counter that went down";
  EXPECT_EQ(rate(2000, 1000, 0), 0);
  EXPECT_EQ(rate(2000, 1000, -1), 0);
  EXPECT_EQ(rate(UINT64_MAX, 0, 1), 18446744073709551615.0) << "too large to round: returned as it is";

  // The arguments are the previous value, the current value and the growth of the total. A part
  // that shrank (10 to 5) or a total that did not grow gives 0; otherwise 10 of 300 is 3.33,
  // rounded to 3.3.
  EXPECT_EQ(componentPercent(10, 5, 100), 0);
  EXPECT_EQ(componentPercent(10, 20, 0), 0);
  EXPECT_EQ(componentPercent(10, 20, 300), 3.3);

  EXPECT_EQ(roundFloat(0.05, 1), 0.1);
  EXPECT_EQ(roundFloat(1.25, 1), 1.3);
  // The double nearest to 2.675 lies just below it, yet the decimal half still has to go up.
  EXPECT_EQ(roundFloat(2.675, 2), 2.68);
  // EXPECT_EQ treats -0.0 and 0 as equal, so the sign of the zero is not pinned here.
  EXPECT_EQ(roundFloat(-0.04, 1), 0);
  EXPECT_EQ(roundFloat(1e300, 1), 1e300);
  EXPECT_TRUE(std::isnan(roundFloat(std::nan(""), 1)));
  EXPECT_EQ(roundFloat(std::numeric_limits<double>::infinity(), 1), std::numeric_limits<double>::infinity());
  EXPECT_EQ(roundTenth(99.95), 100);
}

// Each share is a column's growth over the total's growth of 200: idle grew by 100, so busy is 50;
// user 50 gives 25, system 45 gives 22.5, iowait 50 gives 25 and steal 2 gives 1. IOWait is
// already contained in Idle, so waiting for the disk does not count as busy.
TEST(SnapshotArithmetic, CPUDelta) {
  const CPUState prev{.Total = 1000, .Idle = 800, .IOWait = 100, .Steal = 10, .User = 100, .System = 90};
  const CPUState cur{.Total = 1200, .Idle = 900, .IOWait = 150, .Steal = 12, .User = 150, .System = 135};
  EXPECT_EQ(cpuDelta(prev, cur), (CPUPercents{50, 25, 22.5, 25, 1}));

  EXPECT_EQ(cpuDelta(CPUState{}, cur), CPUPercents{}) << "no previous snapshot";
  EXPECT_EQ(cpuDelta(prev, prev), CPUPercents{}) << "total did not move";
  CPUState backwards = cur;
  backwards.Total = 900;
  EXPECT_EQ(cpuDelta(prev, backwards), CPUPercents{});
  // Idle outgrowing the total (a busy column went back) gives no busy share, not a wrapped one.
  CPUState idleJump = cur;
  // Idle grows by 500 while the total grows by 200; subtracting these as unsigned numbers would
  // wrap to a huge busy share.
  idleJump.Idle = 1300;
  EXPECT_EQ(cpuDelta(prev, idleJump).busy, 0);
  CPUState idleBack = cur;
  // Idle falls from 800 to 700, which counts as no idle growth, so the whole interval is busy.
  idleBack.Idle = 700;
  EXPECT_EQ(cpuDelta(prev, idleBack).busy, 100);
}

namespace {

// A small host: every file collect reads, with values the tests set, and its clock.
struct FakeHost {
  TempDir dir;
  Paths paths;
  // Time moves only when a test moves it, so the seconds between two collects are exact and the
  // rates can be compared for equality.
  SimTime clock{SimTime::Mode::Manual, SimTime::WallTime(SimTime::kWallStart) + 12h};

  FakeHost() {
    paths.procRoot = dir / "proc";
    paths.dockerSocket = dir / "docker.sock";  // absent: no containers
    // This is a real directory, so the disk figures are those of the machine running the test and
    // can only be checked for plausibility.
    paths.rootFs = dir.path();
    // The columns add up to 1000. Idle is 700 plus the 100 of iowait, which gives the 800 expected
    // in the saved state.
    setCPU("cpu  100 0 90 700 100 0 0 10 0 0");
    setTraffic(5000, 7000);
    setDisk(8, 16);
    // Used memory is total minus available, 7 - 4 = 3 kB or 3072 bytes. MemFree differs from
    // MemAvailable, so a mix-up of the two would show.
    dir.write("proc/meminfo", "MemTotal:       7 kB\nMemFree:        1 kB\nMemAvailable:   4 kB\n"
                              "SwapTotal:      0 kB\nSwapFree:       0 kB\n");
    dir.write("proc/loadavg", "0.52 0.58 0.59 1/467 12345\n");
    // There is no proc/pressure/io, so a missing pressure file must read as 0 and not fail the
    // snapshot.
    dir.write("proc/pressure/cpu", "some avg10=1.50 avg60=0.80 avg300=0.20 total=1234\n");
    dir.write("proc/pressure/memory", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n"
                                      "full avg10=0.25 avg60=0.00 avg300=0.00 total=0\n");
    // State 0A is a listening socket and 01 an established one; only the second counts as a
    // connection.
    dir.write("proc/net/tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
              "   1: 0100007F:0CEA 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0\n");
    dir.write("proc/uptime", "3600.99 7000.00\n");
    // Processes are counted by their numbered directories, here 1 and 42; net and pressure beside
    // them must not count.
    dir.write("proc/1/stat", "1 (init)");
    dir.write("proc/42/stat", "42 (sh)");
  }
  // The cpu0 line carries other numbers, so reading it in place of the summary line would change
  // the results.
  void setCPU(const std::string& line) { dir.write("proc/stat", line + "\ncpu0 1 2 3 4 5 6 7 8 9 10\n"); }
  // Loopback has traffic of its own, 999 bytes each way, which must stay out of the sums.
  void setTraffic(uint64_t rx, uint64_t tx) {
    dir.write("proc/net/dev",
              "Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
              "  eth0: " + std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) + " 20 0 0 0 0 0 0\n"
              "    lo: 999 1 0 0 0 0 0 0 999 1 0 0 0 0 0 0\n");
  }
  void setDisk(uint64_t sectorsRead, uint64_t sectorsWritten) {
    dir.write("proc/diskstats", " 253       0 vda 100 0 " + std::to_string(sectorsRead) + " 50 200 0 " +
                                    std::to_string(sectorsWritten) + " 60 0 100 110 0 0 0 0 0 0\n");
  }
  // The host keeps no counters between calls: a test passes the state of one snapshot into the
  // next, and so chooses what the interval is measured from.
  Snapshot collect(const CounterState& prev) const { return vantorel::collect(prev, paths, clock); }
};

WallTime wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// An empty previous state means there is no interval to measure, so percentages and rates stay 0
// while the absolute counters are already filled in.
TEST(Collect, FirstSnapshotHasCountersButNoPercentsOrRates) {
  FakeHost host;
  Snapshot s = host.collect(CounterState{});
  ASSERT_FALSE(s.error) << s.error->message();
  const Metrics& m = s.metrics;
  EXPECT_EQ(m.cpu.busy, 0);
  EXPECT_EQ(m.networkRates.in, 0);
  EXPECT_EQ(m.diskRates.out, 0);
  EXPECT_EQ(m.networkBytes.in, 5000u);
  EXPECT_EQ(m.networkBytes.out, 7000u);
  // The kernel counts in sectors of 512 bytes: 8 read are 4096 bytes and 16 written are 8192.
  EXPECT_EQ(m.diskBytes.in, 4096u);
  EXPECT_EQ(m.diskBytes.out, 8192u);
  EXPECT_EQ(m.memory.total, 7168u);
  EXPECT_EQ(m.memory.used, 3072u);
  EXPECT_EQ(m.memoryPercent, 42.9);
  EXPECT_EQ(m.load.load1, 0.52);
  EXPECT_EQ(m.load.load15, 0.59);
  EXPECT_EQ(m.cpuPressure.some, 1.5);
  EXPECT_EQ(m.memoryPressure.full, 0.25);
  EXPECT_EQ(m.ioPressure.some, 0);
  EXPECT_EQ(m.tcpConnections, 1);
  EXPECT_EQ(m.processes, 2);
  EXPECT_EQ(m.uptimeSeconds, 3600u);
  EXPECT_EQ(m.docker.total, 0);
  // With no Docker socket the container list is unset, which is distinct from an empty list.
  EXPECT_FALSE(m.docker.containers.has_value());
  EXPECT_GT(m.disk.total, 0u);
  EXPECT_LE(m.disk.used, m.disk.total);
  EXPECT_EQ(m.capturedAt, host.clock.wallNow());

  EXPECT_EQ(s.state.CPU, (CPUState{.Total = 1000, .Idle = 800, .IOWait = 100, .Steal = 10, .User = 100, .System = 90}));
  EXPECT_EQ(s.state.NetworkRx, 5000u);
  EXPECT_EQ(s.state.DiskWrite, 8192u);
  EXPECT_EQ(s.state.Captured, m.capturedAt);
}

// The two clock readings bracket the call, since the exact capture time cannot be known.
TEST(Collect, WithoutATimeOfItsOwnReadsTheSystemWallClock) {
  FakeHost host;
  const WallTime before = wallNow();
  Snapshot s = collect(CounterState{}, host.paths);
  const WallTime after = wallNow();
  ASSERT_FALSE(s.error) << s.error->message();
  EXPECT_GE(s.metrics.capturedAt, before);
  EXPECT_LE(s.metrics.capturedAt, after);
}

TEST(Collect, SecondSnapshotComputesAgainstThePrevious) {
  FakeHost host;
  Snapshot first = host.collect(CounterState{});
  ASSERT_FALSE(first.error);
  host.clock.advance(2500ms);  // the fraction of a second counts too

  // The columns now add up to 1200, the 3 in the ninth included, and idle plus iowait to 900: the
  // total grew by 200 and idle by 100.
  host.setCPU("cpu  150 0 135 750 150 0 0 12 3 0");
  host.setTraffic(5000 + 3000, 6000);  // sent bytes went down: a reset counter
  host.setDisk(8 + 16, 16);
  Snapshot second = host.collect(first.state);
  ASSERT_FALSE(second.error);
  const Metrics& m = second.metrics;
  EXPECT_EQ(m.cpu.busy, 50);
  EXPECT_EQ(m.cpu.user, 25);
  EXPECT_EQ(m.cpu.system, 22.5);
  EXPECT_EQ(m.cpu.iowait, 25);
  EXPECT_EQ(m.cpu.steal, 1);
  EXPECT_EQ(m.networkRates.in, 1200);  // 3000 bytes in 2.5 s
  EXPECT_EQ(m.networkRates.out, 0);
  EXPECT_EQ(m.diskRates.in, 3276.8);  // 16 sectors of 512 bytes in 2.5 s
  EXPECT_EQ(m.diskRates.out, 0);
  EXPECT_EQ(second.state.Captured, first.state.Captured + 2500ms);
}

TEST(Collect, ClockSetBackGivesNoRatesButPercents) {
  FakeHost host;
  CounterState prev = host.collect(CounterState{}).state;
  host.clock.stepWall(-1h);
  // The received bytes now appear to have grown by 4999, so a rate of 0 can only come from the
  // negative elapsed time. The processor shares are ratios of counters and need no clock.
  prev.NetworkRx = 1;
  host.setCPU("cpu  150 0 135 750 150 0 0 12 3 0");
  Snapshot s = host.collect(prev);
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.metrics.networkRates.in, 0);
  EXPECT_EQ(s.metrics.diskRates.in, 0);
  EXPECT_EQ(s.metrics.cpu.busy, 50);
}

TEST(Collect, FailedProcessorReadKeepsThePreviousState) {
  FakeHost host;
  CounterState prev = host.collect(CounterState{}).state;

  for (auto [content, message] : {std::pair{"", "/proc/stat is empty"},
                                  std::pair{"cpu0 1 2 3 4 5 6 7\n", "unexpected /proc/stat format"}}) {
    host.clock.advance(1s);
    host.dir.write("proc/stat", content);
    Snapshot failed = host.collect(prev);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->message(), message);
    // The caller gets its old state back unchanged, so it can store the returned state after a
    // failure without losing the starting point.
    EXPECT_EQ(failed.state, prev);
    EXPECT_EQ(failed.metrics, Metrics{});
  }

  // The next good snapshot spans the whole interval since the last good one: 3 s, not the last 1 s.
  host.clock.advance(1s);
  host.setCPU("cpu  150 0 135 750 150 0 0 12 3 0");
  // 3000 more bytes over 3 s give 1000 per second; measured from the last failed attempt it would
  // be 3000.
  host.setTraffic(5000 + 3000, 7000);
  Snapshot next = host.collect(prev);
  ASSERT_FALSE(next.error);
  EXPECT_EQ(next.metrics.cpu.busy, 50);
  EXPECT_EQ(next.metrics.networkRates.in, 1000);

  std::filesystem::remove(host.paths.procRoot + "/stat");
  Snapshot missing = host.collect(prev);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "open " + host.paths.procRoot + "/stat: no such file or directory");
}

// Unlike a failed processor read, this failure returns the new counters and capture time though
// the metrics are empty, so the next interval starts here.
TEST(Collect, FailedStatfsAdvancesTheCounters) {
  FakeHost host;
  CounterState prev = host.collect(CounterState{}).state;
  host.clock.advance(10s);
  host.setTraffic(9000, 9000);
  host.paths.rootFs = host.dir / "no-such-mount";
  Snapshot s = host.collect(prev);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message(), "no such file or directory");
  EXPECT_EQ(s.metrics, Metrics{});
  EXPECT_EQ(s.state.NetworkRx, 9000u);
  EXPECT_EQ(s.state.Captured, prev.Captured + 10s);
}
