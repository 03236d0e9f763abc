// Tests of the host identity parsers on fixture texts and one-off texts, and of the readers against
// fixture roots and temp dirs.
#include "telemetry/identity.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using vantorel::testing::fixturePath;
using vantorel::testing::fixtureText;
using vantorel::testing::TempDir;


// The calling thread's affinity set, counted the plain way (this test never needs more than 1024).
int affinityOfThisThread() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, not the whole process, so two threads can get different
  // counts. A failed call gives -1, which no real count can equal.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

// Declared first so that it runs before anything else in this binary asks for the count: a reader
// that counted lazily, on first call, would see the narrowed set here.
TEST(CpuCount, IsTheAffinitySetCountedAtStartUp) {
  int atStart = affinityOfThisThread();
  ASSERT_GT(atStart, 0);
  // With a single processor the full set and the narrowed set would both count 1, so the test
  // could not tell a count made at start-up from one made on first call.
  if (atStart < 2) GTEST_SKIP() << "needs at least two usable processors to narrow the set";

  // Both start at -1, so if the thread gives up early because the affinity call failed, the
  // assertion on narrowedTo after the join reports it.
  int64_t seenNarrowed = -1;
  int narrowedTo = -1;
  // Affinity belongs to a thread, so the narrowing is done in a short-lived one. The main thread
  // keeps its full set, which the HostIdentity test later compares with CPUCores.
  std::thread t([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    // The processor the thread is running on is normally in its allowed set. A fixed number such
    // as 0 could lie outside it, for instance in a container.
    CPU_SET(static_cast<int>(sched_getcpu()), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) return;
    narrowedTo = affinityOfThisThread();
    seenNarrowed = cpuCount();
  });
  // The lambda writes to locals of this function by reference, so the join must come before they
  // are read or go out of scope.
  t.join();
  ASSERT_EQ(narrowedTo, 1) << "could not narrow the thread's affinity";
  EXPECT_EQ(seenNarrowed, atStart);
  EXPECT_EQ(cpuCount(), atStart);
}

// The values in want are bytes, in the order total, used, swap total, swap used.
struct MemCase {
  const char* name;
  std::string text;
  MemoryFacts want;
};

constexpr uint64_t KiB = 1024;

TEST(ParseMemoryStats, Table) {
  // 1 MiB of one line between the two keys: a line-length limit would lose MemAvailable.
  std::string longLine = "Padding: " + std::string(1 << 20, '7') + " kB\n";
  // Used is total minus available. In the first row 16318480 - 12055628 leaves 4262852 KiB of
  // memory, and 2097148 - 1572860 leaves 524288 KiB of swap. In the row with the double colon,
  // stripping one colon leaves "MemAvailable:", which matches no key, so all 8 KiB count as used.
  const std::vector<MemCase> cases = {
      {"ordinary machine with swap in use", fixtureText("proc/host/meminfo"),
       {16318480 * KiB, (16318480 - 12055628) * KiB, 2097148 * KiB, (2097148 - 1572860) * KiB}},
      {"no MemAvailable line: everything counts as used, no swap", fixtureText("proc/meminfo-no-memavailable/meminfo"),
       {1017796 * KiB, 1017796 * KiB, 0, 0}},
      {"free above total clamps to zero rather than wrapping", fixtureText("proc/meminfo-free-above-total/meminfo"),
       {16318480 * KiB, 0, 2097148 * KiB, 0}},
      {"value 4 means 4 KiB", "MemTotal:          4 kB\n", {4096, 4096, 0, 0}},
      {"key without a colon, and only one colon stripped",
       "MemTotal 8 kB\nMemAvailable:: 2 kB\nSwapTotal 6\nSwapFree: 1 kB\n",
       {8 * KiB, 8 * KiB, 6 * KiB, 5 * KiB}},
      {"tabs, carriage returns and leading blanks separate fields",
       "\tMemTotal:\t\t10 kB\r\n   MemAvailable: \t 4\tkB\r\n", {10 * KiB, 6 * KiB, 0, 0}},
      {"values that are not plain decimal count as zero",
       "MemTotal: 100 kB\nMemAvailable: 12x kB\nSwapTotal: +50 kB\nSwapFree: -1 kB\n",
       {100 * KiB, 100 * KiB, 0, 0}},
      {"overflowing value counts as zero; the largest one wraps when scaled",
       "MemTotal: 18446744073709551615 kB\nSwapTotal: 18446744073709551616 kB\n",
       // (2^64-1) * 1024 mod 2^64 = 2^64 - 1024
       {18446744073709550592ull, 18446744073709550592ull, 0, 0}},
      {"a later line replaces an earlier one; one-field lines are ignored",
       "MemTotal: 10 kB\nMemTotal:\nMemAvailable: 1 kB\nMemTotal: 30 kB\n",
       {30 * KiB, 29 * KiB, 0, 0}},
      {"a very long line does not stop the reading",
       "MemTotal: 64 kB\n" + longLine + "MemAvailable: 16 kB", {64 * KiB, 48 * KiB, 0, 0}},
      {"empty file", "", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseMemoryStats(c.text), c.want);
  }
}

TEST(MemoryStats, ReadsMeminfoBelowTheRoot) {
  EXPECT_EQ(memoryStats(fixturePath("proc/host")), parseMemoryStats(fixtureText("proc/host/meminfo")));
  // Pins a literal value, since the comparison above would also hold if reader and parser both
  // gave zeros.
  EXPECT_EQ(memoryStats(fixturePath("proc/host")).total, 16318480 * KiB);
}

TEST(MemoryStats, UnreadableGivesZeros) {
  TempDir dir;
  EXPECT_EQ(memoryStats(dir.path()), MemoryFacts{}) << "no meminfo";
  std::filesystem::create_directory(dir / "meminfo");
  EXPECT_EQ(memoryStats(dir.path()), MemoryFacts{});  // a directory opens but cannot be read
}

TEST(ParseOsName, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The key must start the line and be followed directly by the equals sign, and "linux" stands in
  // only when no line matches. Double quotes are stripped from both ends until another character
  // is met. So the escaped text loses its last two quotes and ends in a bare backslash, while a
  // trailing carriage return shields the quote before it.
  const std::vector<Case> cases = {
      {"quoted", fixtureText("etc/host/os-release"), "Debian GNU/Linux 12 (bookworm)"},
      {"unquoted, not on the first line", fixtureText("etc/os-release-unquoted/os-release"), "Gentoo Linux"},
      {"no PRETTY_NAME line", fixtureText("etc/os-release-no-pretty-name/os-release"), "linux"},
      {"two quotes and nothing between is empty, not the default",
       "NAME=x\nPRETTY_NAME=\"\"\n", ""},
      {"nothing after the equals sign", "PRETTY_NAME=", ""},
      {"only quotes", "PRETTY_NAME=\"\"\"\n", ""},
      {"every quote at both ends goes, inner quotes and single quotes stay",
       "PRETTY_NAME=\"\"'My \"Box\"'\"\"\"\n", "'My \"Box\"'"},
      {"backslash escapes are left alone", "PRETTY_NAME=\"A \\\"B\\\"\"\n",
       "A \\\"B\\"},
      {"inner white space kept, nothing trimmed", "PRETTY_NAME= Arch Linux \n",
       " Arch Linux "},
      {"leading blank or lower-case key not recognised",
       " PRETTY_NAME=\"Indented\"\npretty_name=\"Lower\"\nPRETTY_NAME =\"Spaced\"\n", "linux"},
      {"carriage return stays, with the closing quote before it",
       "NAME=\"Win\"\r\nPRETTY_NAME=\"Win Linux\"\r\nID=win\r\n", "Win Linux\"\r"},
      {"first of two lines wins",
       "PRETTY_NAME=\"First\"\nPRETTY_NAME=\"Second\"\n", "First"},
      {"last line without a line feed", "ID=x\nPRETTY_NAME=\"Last\"", "Last"},
      {"empty file", "", "linux"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseOsName(c.text), c.want);
  }
}

TEST(OsName, ReadsOsReleaseBelowTheEtcRoot) {
  EXPECT_EQ(osName(fixturePath("etc/host")), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osName(fixturePath("etc/os-release-unquoted")), "Gentoo Linux");
  TempDir dir;
  EXPECT_EQ(osName(dir.path()), "linux") << "no os-release";
  std::filesystem::create_directory(dir / "os-release");
  EXPECT_EQ(osName(dir.path()), "linux") << "a directory";
  // An empty PRETTY_NAME is read as it is.
  TempDir empty;
  // This needs a second temp dir, because the first now holds a directory called os-release where
  // the file would go.
  empty.write("os-release", "PRETTY_NAME=\"\"\n");
  EXPECT_EQ(osName(empty.path()), "");
}

TEST(KernelVersion, TrimsWhiteSpaceAndFallsBackToEmpty) {
  EXPECT_EQ(parseKernelVersion(fixtureText("proc/host/sys/kernel/osrelease")), "6.1.0-18-amd64");
  // Only the ends are trimmed: the leading blank and tab and the trailing carriage return and line
  // feeds go, but the blanks inside stay.
  EXPECT_EQ(parseKernelVersion(" \t5.15.0-91-generic #101 SMP\r\n\n"), "5.15.0-91-generic #101 SMP");
  EXPECT_EQ(parseKernelVersion(""), "");

  EXPECT_EQ(kernelVersion(fixturePath("proc/host")), "6.1.0-18-amd64");
  TempDir dir;
  EXPECT_EQ(kernelVersion(dir.path()), "") << "no sys/kernel/osrelease";
  // The plural form also creates the missing parents sys and sys/kernel.
  std::filesystem::create_directories(dir / "sys/kernel/osrelease");
  EXPECT_EQ(kernelVersion(dir.path()), "") << "a directory";
}

TEST(HostIdentity, GathersEveryFactFromTheGivenPaths) {
  TempDir root;
  Paths paths;
  paths.procRoot = fixturePath("proc/host");
  paths.etcRoot = fixturePath("etc/host");
  // The disk size comes from a live filesystem, not a fixture, so this must be a directory that
  // exists.
  paths.rootFs = root.path();

  struct utsname uts {};
  ASSERT_EQ(uname(&uts), 0);
  struct statfs st {};
  ASSERT_EQ(statfs(root.path().c_str(), &st), 0);

  Identity id = hostIdentity(paths);
  EXPECT_EQ(id.Name, uts.nodename);
  EXPECT_EQ(id.Hostname, id.Name);
  EXPECT_EQ(id.OSName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(id.Kernel, "6.1.0-18-amd64");
  EXPECT_EQ(id.MemoryTotal, 16318480 * KiB);
  // Both factors are widened before multiplying. For example, 4194304 blocks of 4096 bytes make
  // 2^34, which would not fit in 32 bits.
  EXPECT_EQ(id.DiskTotal, static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize));
  EXPECT_GT(id.DiskTotal, 0u);
  EXPECT_GE(id.CPUCores, 1);
  // This holds because the CpuCount test narrowed only its own thread, leaving this one with the
  // set it had at start-up.
  EXPECT_EQ(id.CPUCores, affinityOfThisThread());
  EXPECT_EQ(id.Architecture, buildArchitecture());
#if defined(__x86_64__) && !defined(__ILP32__)
  // The build's family in the control server's naming, not the kernel's machine name x86_64.
  EXPECT_EQ(id.Architecture, "amd64");
#elif defined(__aarch64__)
  // The kernel's own machine name here would be aarch64.
  EXPECT_EQ(id.Architecture, "arm64");
#endif
}

TEST(HostIdentity, UnreadableSourcesFallBack) {
  TempDir dir;
  Paths paths;
  paths.procRoot = dir / "proc";
  paths.etcRoot = dir / "etc";
  // Neither proc nor etc is created in the temp dir, and this path does not exist either, so each
  // source that depends on a path fails.
  paths.rootFs = dir.path() + "/no-such-mount";

  Identity id = hostIdentity(paths);
  EXPECT_EQ(id.MemoryTotal, 0u);
  EXPECT_EQ(id.DiskTotal, 0u);
  EXPECT_EQ(id.OSName, "linux");
  EXPECT_EQ(id.Kernel, "");
  // The host name does not come from the given paths, so only the agreement of the two fields is
  // checked. The processor count below is likewise unaffected by them.
  EXPECT_EQ(id.Hostname, id.Name);
  EXPECT_GE(id.CPUCores, 1);
}

}  // namespace
}  // namespace vantorel
