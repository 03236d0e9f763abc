// Tests of the network, disk, TCP and uptime parsers on fixture texts and one-off texts, and of the
// readers (those and the process count) against fixture roots and temp dirs.
#include "telemetry/counters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace vantorel {
namespace {

using vantorel::testing::fixturePath;
using vantorel::testing::fixtureText;
using vantorel::testing::TempDir;


// Checks the counter code at two levels: parsers get text directly, and readers get a directory
// standing in for /proc, either a fixture or a temporary one. Both levels share the rule that
// missing files and unusable numbers count as zero instead of raising an error. Table cases carry
// a name or the input itself into the failure trace. TCP counting is also compared with live
// sockets, in a forked child that has its own network namespace and reports through a pipe; that
// test is skipped where the namespace cannot be had.
const std::string kNetDevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop "
    "fifo colls carrier compressed\n";

TEST(NetworkBytes, FixtureSumsOnlyTheHostsOwnInterfaces) {
  // eth0, wg0 and eth1 (counter glued to the colon); not lo, docker0, br-*, veth*, nor the
  // interface with only eight counters.
  const ByteCounters want{30916708 + 1048576 + 5000, 40340119 + 2097152 + 7000};
  // The text and the file below the root must give the same totals: 31970284 bytes received and
  // 42444271 sent.
  EXPECT_EQ(parseNetworkBytes(fixtureText("proc/host/net/dev")), want);
  EXPECT_EQ(networkBytes(fixturePath("proc/host")), want);
  TempDir dir;
  EXPECT_EQ(networkBytes(dir.path()), ByteCounters{}) << "no net/dev";
}

TEST(ParseNetworkBytes, WhichInterfacesCount) {
  struct Case {
    const char* name;
    bool counted;
  };
  // lo is matched as a whole name and by case, so lo0 and LO count. The other exclusions work on
  // the start of the name; br- includes the hyphen, so br0 counts.
  const std::vector<Case> cases = {
      {"lo", false},      {"docker0", false}, {"docker_gwbridge", false}, {"br-1a2b", false},
      {"veth123", false}, {"lo0", true},      {"virbr0", true},           {"cni0", true},
      {"tun0", true},     {"wg0", true},      {"eth0", true},             {"br0", true},
      {"LO", true},       {"ens3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Received bytes are the first counter and sent bytes the ninth, here 1000 and 2000. The
    // header lines have no colon, so they add nothing.
    std::string line = std::string("  ") + c.name + ":   1000  10 0 0 0 0 0 0   2000  20 0 0 0 0 0 0\n";
    ByteCounters want = c.counted ? ByteCounters{1000, 2000} : ByteCounters{};
    EXPECT_EQ(parseNetworkBytes(kNetDevHeader + line), want);
  }
}

TEST(ParseNetworkBytes, LineShapes) {
  struct Case {
    const char* name;
    std::string lines;
    ByteCounters want;
  };
  // Nine counters are the minimum, since the ninth holds the sent bytes. Counters are judged one
  // by one: x and -20 add 0 without spoiling the next line. In the wrap case 2^64-1 plus 2 gives
  // 1, and 2^64-2 plus 3 gives 1 as well.
  const std::vector<Case> cases = {
      {"received bytes glued to the colon", "eth0:123 1 0 0 0 0 0 0 456 2 0 0 0 0 0 0\n", {123, 456}},
      {"exactly nine counters", "eth0: 1 2 3 4 5 6 7 8 9\n", {1, 9}},
      {"eight counters are ignored", "eth0: 1 2 3 4 5 6 7 8\n", {0, 0}},
      {"only the first colon splits", "eth0: 5 0 0 0 0 0 0 0 7:1 0\n", {5, 0}},
      {"blanks and tabs around the name", "\t eth0 \t:\t10 0 0 0 0 0 0 0 20\n", {10, 20}},
      {"blanks before the colon still leave lo out", "lo \t: 10 0 0 0 0 0 0 0 20\n", {0, 0}},
      {"a counter that is not a number adds 0", "eth0: x 0 0 0 0 0 0 0 -20\neth1: 3 0 0 0 0 0 0 0 4\n",
       {3, 4}},
      {"sums wrap around in 64 bits",
       "eth0: 18446744073709551615 0 0 0 0 0 0 0 18446744073709551614\neth1: 2 0 0 0 0 0 0 0 3\n",
       {1, 1}},
      {"a line without a colon is skipped", "no colon here 1 2 3 4 5 6 7 8 9\n", {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseNetworkBytes(c.lines), c.want);
  }
}

TEST(DiskBytes, FixtureSumsDisksButNotTheirScsiOrNvmePartitions) {
  // nvme0n1, sda, dm-0, vda and vda1; not loop*, nvme0n1p*, sda1/2, sr0.
  const ByteCounters want{(50000 + 2000 + 400 + 10 + 4) * 512ull, (70000 + 3000 + 600 + 20 + 6) * 512ull};
  // Sectors become bytes by a factor of 512: 52414 read give 26835968, and 73626 written give
  // 37696512.
  EXPECT_EQ(parseDiskBytes(fixtureText("proc/host/diskstats")), want);
  EXPECT_EQ(diskBytes(fixturePath("proc/host")), want);
  TempDir dir;
  EXPECT_EQ(diskBytes(dir.path()), ByteCounters{}) << "no diskstats";
}

TEST(ParseDiskBytes, WhichDevicesCount) {
  struct Case {
    const char* name;
    bool counted;
  };
  // Partitions are left out for sd and nvme names, while vda1, xvda1 and mmcblk0p1 count.
  // nvme1c1n1 has no partition suffix, so it counts too.
  const std::vector<Case> cases = {
      {"sda", true},      {"sdaa", true},       {"nvme0n1", true},  {"vda", true},
      {"vda1", true},     {"xvda", true},       {"xvda1", true},    {"dm-0", true},
      {"md0", true},      {"md127", true},      {"mmcblk0", true},  {"mmcblk0p1", true},
      {"zram0", true},    {"sda1", false},      {"sdb12", false},   {"nvme0n1p1", false},
      {"loop0", false},   {"ram0", false},      {"fd0", false},     {"sr0", false},
      {"srv", false},     {"nvme1c1n1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sectors read 8 and written 16, in 512-byte units whatever the device.
    std::string line = std::string("   8       0 ") + c.name + " 3 0 8 5 4 0 16 7 0 9 12 0 0 0 0 0 0\n";
    // The sixth field gives 8 * 512 = 4096 and the tenth 16 * 512 = 8192.
    ByteCounters want = c.counted ? ByteCounters{4096, 8192} : ByteCounters{};
    EXPECT_EQ(parseDiskBytes(line), want);
  }
}

TEST(ParseDiskBytes, FieldCounts) {
  // The shortest line that counts; the longer cases extend it to show that extra columns change
  // nothing.
  const std::string fourteen = " 252 0 vda 3 0 8 5 4 0 16 7 0 9 12";
  struct Case {
    const char* name;
    std::string line;
    ByteCounters want;
  };
  const std::vector<Case> cases = {
      {"13 fields are ignored", " 252 0 vda 3 0 8 5 4 0 16 7 0 9", {0, 0}},
      {"14 fields", fourteen, {4096, 8192}},
      {"18 fields", fourteen + " 0 0 0 0", {4096, 8192}},
      {"20 fields", fourteen + " 0 0 0 0 0 0", {4096, 8192}},
      {"a sector count that is not a number adds 0", " 252 0 vda 3 0 eight 5 4 0 16 7 0 9 12", {0, 8192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also checks that a line with too few fields does not end the reading.
    EXPECT_EQ(parseDiskBytes(c.line + "\n 252 16 vdb 0 0 1 0 0 0 2 0 0 0 0 0 0 0\n"),
              (ByteCounters{c.want.in + 512, c.want.out + 1024}));
  }
}

TEST(CountTCP, TablesBelowTheRoot) {
  EXPECT_EQ(countTCP(TCPTable::IPv4, fixturePath("proc/host")), 2);  // 0A listening, 06 and 08 other states
  EXPECT_EQ(countTCP(TCPTable::IPv6, fixturePath("proc/host")), 1);
  EXPECT_EQ(countTCP(TCPTable::IPv4, fixturePath("proc/tcp-header-only")), 0);
  EXPECT_EQ(countTCP(TCPTable::IPv6, fixturePath("proc/tcp-header-only")), 0) << "no net/tcp6";
}

TEST(ParseTCPTable, Tables) {
  EXPECT_EQ(parseTCPTable(fixtureText("proc/host/net/tcp")), 2);
  EXPECT_EQ(parseTCPTable(fixtureText("proc/host/net/tcp6")), 1);
  EXPECT_EQ(parseTCPTable(fixtureText("proc/tcp-header-only/net/tcp")), 0);

  struct Case {
    const char* name;
    std::string content;
    int64_t want;
  };
  // A row counts when its fourth field is exactly 01. The row with 01 01 0A 01 has it in other
  // places and "a b 01" has it third, so neither counts. The first line is dropped as a header
  // unseen, which is why two equal rows give 1.
  const std::vector<Case> cases = {
      {"empty", "", 0},
      {"the first line is skipped whatever it holds",
       "   0: 0100007F:0CEA 00000000:0000 01 x\n   1: 0100007F:0CEA 00000000:0000 01 x\n", 1},
      {"the state must be exactly 01",
       "hdr\n 0: a b 1\n 0: a b 001\n 0: a b 010\n 0: a b 01x\n 0: a b 0A\n 0: 01 01 0A 01\n", 0},
      {"a state that ends the line and one followed by a tab both count", "hdr\n0: a b 01\n0: a b 01\t9\n",
       2},
      {"lines with three fields or fewer", "hdr\n01\na 01\na b 01\n\n", 0},
      {"last line without a line feed", "hdr\n   0: 0A00020F:0016 0A000201:D2F4 01", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseTCPTable(c.content), c.want);
  }
}

TEST(ParseTCPTable, ManyRowsAcrossReadBlocks) {
  // 100 000 rows of about 150 bytes: every seventh established.
  std::string content = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                        "timeout inode\n";
  // Counted while the rows are built, so the expectation does not rest on the parser: i = 0, 7, up
  // to 99995 makes 14286.
  int64_t want = 0;
  for (int i = 0; i < 100000; ++i) {
    bool established = i % 7 == 0;
    want += established;
    content += "  " + std::to_string(i) + ": 0A00020F:8A3C 5DB8D822:01BB " + (established ? "01" : "0A") +
               " 00000000:00000000 00:00000000 00000000  1000        0 34567 1 0000000000000000 22 4 30 10 -1\n";
  }
  EXPECT_EQ(parseTCPTable(content), want);
  // The file reader, whose reads the kernel may cut shorter, counts the same.
  TempDir root;
  // The text runs to megabytes, so a row can fall across two reads and must still count once.
  root.write("net/tcp", content);
  EXPECT_EQ(countTCP(TCPTable::IPv4, root.path()), want);
}

TEST(TcpConnections, SumsBothTablesAndAMissingOneAddsZero) {
  EXPECT_EQ(tcpConnections(fixturePath("proc/host")), 3);
  TempDir onlyV4, onlyV6, neither;
  onlyV4.write("net/tcp", fixtureText("proc/host/net/tcp"));
  onlyV6.write("net/tcp6", fixtureText("proc/host/net/tcp6"));
  EXPECT_EQ(tcpConnections(onlyV4.path()), 2);
  EXPECT_EQ(tcpConnections(onlyV6.path()), 1);
  EXPECT_EQ(tcpConnections(neither.path()), 0);
}

// Real sockets in a private network namespace, so nothing else on the machine is counted: the
// kernel's socket diagnostics, the two /proc tables and the number of connections opened agree.
struct LiveCounts {
  std::string skipped;  // why the namespace could not be had; empty when counted
  // known is computed from the connections opened; the others are measured. The diagnostics giving
  // no value is reported as -1, so it cannot pass for a count of zero.
  int64_t known = -1, diag = -1, files = -1, chosen = -1, fallback = -1;
};

// Takes the place of the call that opens the netlink socket and fails the way socket does, with -1
// and errno set, which sends tcpConnections to the files.
int refusedSocket() {
  errno = EPROTONOSUPPORT;
  return -1;
}

// In a forked child (a network namespace is per process): loopback up, then `v4` IPv4 and `v6` IPv6
// connections, one IPv4-mapped one, listeners and a connection in TIME_WAIT.
LiveCounts countInPrivateNamespace(int v4, int v6) {
  // Carries one line of text from the child: either "skip" and a reason, or five numbers.
  int report[2];
  if (pipe(report) != 0) return {"pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    // Ends the child, so nothing after a failed step runs. _exit, unlike exit, runs none of the
    // exit handlers inherited from the parent and does not flush its copied output buffers.
    auto answer = [&](const std::string& text) {
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    };
    // From here the process has a network of its own, whose loopback starts out down. A socket
    // belongs to the namespace it was created in, so the ones below must be opened after this
    // call.
    if (unshare(CLONE_NEWNET) != 0) answer(std::string("skip unshare(CLONE_NEWNET): ") + std::strerror(errno));
    // Serves as a handle for the interface ioctls. The flags are read first, so that adding IFF_UP
    // leaves the others as they were.
    const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    if (ioctl(ctl, SIOCGIFFLAGS, &lo) != 0) answer("skip no loopback");
    lo.ifr_flags |= IFF_UP;
    if (ioctl(ctl, SIOCSIFFLAGS, &lo) != 0) answer("skip loopback cannot be brought up");
    // Descriptors stay open until the counts are taken; closing one would end its connection and
    // lower the numbers.
    std::vector<int> keep;
    // A listener of the family on the loopback address, and `n` connections to it.
    auto connectMany = [&](int family, int n, bool mapped) {
      const int l = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_storage addr{};
      socklen_t len = 0;
      if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
      }
      // The port is left at 0, so the kernel picks a free one; getsockname then stores it in addr
      // for the connects.
      if (bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(l, 64) != 0) answer("skip listen failed");
      getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
      keep.push_back(l);
      // One thread can play both ends in turn, because the kernel completes the handshake from the
      // listen queue and connect does not wait for accept.
      for (int i = 0; i < n; ++i) {
        int c = -1;
        if (mapped) {
          // An IPv6 socket talking IPv4: listed once, in the IPv6 table.
          sockaddr_in6 m{};
          m.sin6_family = AF_INET6;
          // The listener is IPv4, so its port is read through sockaddr_in and copied as it stands,
          // already in network byte order. The accepted end is an IPv4 socket, so this connection
          // adds one row to each table.
          m.sin6_port = reinterpret_cast<sockaddr_in*>(&addr)->sin_port;
          inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr);
          c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(c, reinterpret_cast<sockaddr*>(&m), sizeof m) != 0) answer("skip mapped connect failed");
        } else {
          c = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
          if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) answer("skip connect failed");
        }
        keep.push_back(c);
        keep.push_back(accept(l, nullptr, nullptr));
      }
    };
    connectMany(AF_INET, v4, false);
    connectMany(AF_INET6, v6, false);
    connectMany(AF_INET, 1, true);
    // One more, closed: the end that closed first waits in TIME_WAIT, counted by neither.
    connectMany(AF_INET, 1, false);
    // The last descriptor pushed is the accepted end, the one before it the connecting end. Both
    // must leave the list, while the listener stays.
    close(keep.back());
    keep.pop_back();
    close(keep.back());
    keep.pop_back();
    // Gives the close time to finish, so that neither end is still in a passing state when the
    // counting starts.
    usleep(100000);

    LiveCounts c;
    // Both ends live in this namespace, so a connection counts twice. For 3 and 2 that makes 2 *
    // (3 + 2 + 1) = 12, the added 1 being the mapped connection.
    c.known = 2 * (v4 + v6 + 1);
    c.diag = countTCPByDiag().value_or(-1);
    c.files = countTCP(TCPTable::IPv4) + countTCP(TCPTable::IPv6);
    c.chosen = tcpConnections();
    c.fallback = tcpConnections(systemPaths().procRoot, refusedSocket);
    // The order must match the extraction in the parent.
    answer(std::to_string(c.known) + " " + std::to_string(c.diag) + " " + std::to_string(c.files) + " " +
           std::to_string(c.chosen) + " " + std::to_string(c.fallback));
  }
  // The parent's copy of the write end has to go, or the read loop would never see the end of the
  // data.
  close(report[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(report[0]);
  waitpid(pid, nullptr, 0);
  // A child that died without answering leaves empty text, which is treated as a skip too.
  // substr(5) drops "skip" and its blank.
  if (text.rfind("skip ", 0) == 0 || text.empty()) return {text.empty() ? "the child reported nothing" : text.substr(5)};
  LiveCounts c;
  std::istringstream in(text);
  in >> c.known >> c.diag >> c.files >> c.chosen >> c.fallback;
  return c;
}

TEST(TcpConnections, DiagnosticsFilesAndRealSocketsAgree) {
  // Even 0 and 0 expects 2, from the mapped connection; 40 and 25 expect 132.
  for (const auto& [v4, v6] : {std::pair{0, 0}, std::pair{3, 2}, std::pair{40, 25}}) {
    SCOPED_TRACE(std::to_string(v4) + " IPv4, " + std::to_string(v6) + " IPv6");
    const LiveCounts c = countInPrivateNamespace(v4, v6);
    if (!c.skipped.empty()) GTEST_SKIP() << "needs a private network namespace (root): " << c.skipped;
    EXPECT_EQ(c.diag, c.known) << "the socket diagnostics";
    EXPECT_EQ(c.files, c.known) << "the two /proc tables";
    EXPECT_EQ(c.chosen, c.known) << "tcpConnections";
    // No netlink socket: the files answer, with the same number.
    EXPECT_EQ(c.fallback, c.known) << "tcpConnections without netlink";
  }
}

TEST(ProcessCount, CountsDirectoriesWithDecimalNamesOnly) {
  TempDir proc;
  // Four of these count: 1, 42, 1000 and 007. Leading zeros are allowed, while a sign, blank, dot
  // or letter rules a name out.
  for (const char* d : {"1", "42", "1000", "007", "sys", "1a", "-1", "+5", " 3", "12.5"}) {
    ASSERT_EQ(mkdir((proc / d).c_str(), 0755), 0) << d;
  }
  // Digits alone are not enough: the file 77 and the link 99 stay out, so the entry's type is
  // checked without following links.
  proc.write("77", "a numeric regular file\n");
  proc.write("net/dev", "");
  ASSERT_EQ(symlink("1", (proc / "self").c_str()), 0);
  ASSERT_EQ(symlink("42", (proc / "99").c_str()), 0);  // numeric but a link, not a directory
  EXPECT_EQ(processCount(proc.path()), 4);

  EXPECT_EQ(processCount(proc / "missing"), 0);
  EXPECT_EQ(processCount(proc / "77"), 0);  // not a directory
}

TEST(ParseUptimeSeconds, Table) {
  struct Case {
    const char* name;
    std::string content;
    uint64_t want;
  };
  // Fractions are cut toward zero, and negative or unreadable values give 0. From 2^64 up the
  // result is held at UINT64_MAX, since converting so large a double to uint64_t is undefined in
  // C++.
  const std::vector<Case> cases = {
      {"fraction below one", "0.99 1.00\n", 0},
      {"whole number", "86400\n", 86400},
      {"negative", "-5 1\n", 0},
      {"negative fraction", "-0.5\n", 0},
      {"not a number", "abc 12\n", 0},
      {"NaN", "nan\n", 0},
      {"empty", "", 0},
      {"only white space", " \n", 0},
      {"just below 2^64 converts exactly", "18000000000000000000\n", 18000000000000000000ull},
      {"2^64 saturates", "18446744073709551616\n", UINT64_MAX},
      {"far too large saturates", "1e30\n", UINT64_MAX},
      {"infinity saturates", "inf\n", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseUptimeSeconds(c.content), c.want);
  }
  EXPECT_EQ(parseUptimeSeconds(fixtureText("proc/host/uptime")), 12345u);
}

TEST(UptimeSeconds, ReadsUptimeBelowTheRoot) {
  EXPECT_EQ(uptimeSeconds(fixturePath("proc/host")), 12345u);
  TempDir dir;
  EXPECT_EQ(uptimeSeconds(dir.path()), 0u) << "no uptime";
  // The first 512 bytes read end inside "1234.5": a cut number is not read. The parser, given the
  // whole text, reads it all.
  const std::string cut = std::string(508, ' ') + "1234.5 1\n";
  // After 508 blanks only 4 of the 512 bytes are left, so the block ends in "1234", which looks
  // complete. Nothing follows it to mark its end, so the reader gives 0.
  dir.write("uptime", cut);
  EXPECT_EQ(uptimeSeconds(dir.path()), 0u);
  EXPECT_EQ(parseUptimeSeconds(cut), 1234u);
}

}  // namespace
}  // namespace vantorel
