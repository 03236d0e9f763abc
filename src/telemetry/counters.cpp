// Network and disk byte counters, established TCP connections, the process count and the uptime;
// hand-parsed in place because /proc/net/tcp alone can run to 100 000 lines every heartbeat.
#include "telemetry/counters.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "common/text.h"
#include "common/unique_fd.h"
#include "telemetry/proc_file.h"

namespace vantorel {

namespace {


// Loopback and the virtual links container networking creates, which would count traffic twice.
bool isVirtualInterface(std::string_view name) {
  return name == "lo" || name.starts_with("veth") || name.starts_with("br-") ||
         name.starts_with("docker");
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Devices whose bytes are not the host's own disk traffic, or are already counted in their disk.
bool isSkippedDevice(std::string_view name) {
  if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("fd") ||
      name.starts_with("sr")) {
    return true;
  }
  if (name.starts_with("sd") && isDigit(name.back())) return true;  // sda1
  if (name.starts_with("nvme") && name.find('p') != std::string_view::npos) return true;  // nvme0n1p1
  return false;
}

bool isAllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (!isDigit(*s)) return false;
  }
  return true;
}

// The parsers below take their lines from a reader over a file or over text.
ByteCounters networkBytesFrom(proc::LineReader& reader) {
  ByteCounters sum;
  std::string_view line;
  while (reader.next(line)) {
    line = trimASCII(line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    if (isVirtualInterface(trimASCII(line.substr(0, colon)))) continue;

    // Receive: bytes packets errs drop fifo frame compressed multicast, then transmit bytes.
    proc::Fields fields(line.substr(colon + 1));
    std::string_view field, rx, tx;
    int n = 0;
    while (n < 9 && fields.next(field)) {
      if (++n == 1) rx = field;
    }
    if (n < 9) continue;
    tx = field;
    sum.in += proc::parseU64(rx);
    sum.out += proc::parseU64(tx);
  }
  return sum;
}

ByteCounters diskBytesFrom(proc::LineReader& reader) {
  ByteCounters sum;
  std::string_view line;
  while (reader.next(line)) {
    // major minor name reads merged sectors_read ms writes merged sectors_written ms in_flight
    // io_ms weighted_ms, then discard and flush columns on newer kernels.
    proc::Fields fields(line);
    std::string_view field, name, read, written;
    int n = 0;
    while (n < 14 && fields.next(field)) {
      switch (++n) {
        case 3: name = field; break;
        case 6: read = field; break;
        case 10: written = field; break;
        default: break;
      }
    }
    if (n < 14 || isSkippedDevice(name)) continue;
    // The kernel counts these in 512-byte units whatever the device's own sector size.
    sum.in += proc::parseU64(read) * 512;
    sum.out += proc::parseU64(written) * 512;
  }
  return sum;
}

int64_t tcpTableFrom(proc::LineReader& reader) {
  std::string_view line;
  if (!reader.next(line)) return 0;  // the header, whatever it holds
  // Rows look like "   0: 0100007F:0CEA 00000000:0000 01 ..."; a table can hold 100 000 of them,
  // so each is scanned only as far as its fourth field, the state.
  int64_t count = 0;
  while (reader.next(line)) {
    const char* p = line.data();
    const char* end = p + line.size();
    // Anything up to the blank separates fields: white space, and control characters, which a
    // kernel table never holds. One comparison per byte instead of six.
    auto separator = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    for (int f = 0; f < 3; ++f) {
      while (p < end && separator(*p)) ++p;
      while (p < end && !separator(*p)) ++p;
    }
    while (p < end && separator(*p)) ++p;
    if (end - p >= 2 && p[0] == '0' && p[1] == '1' && (end - p == 2 || proc::isSpace(p[2]))) ++count;
  }
  return count;
}

const char* tcpFile(TCPTable table) { return table == TCPTable::IPv6 ? "/net/tcp6" : "/net/tcp"; }

}  // namespace

ByteCounters parseNetworkBytes(std::string_view text) { return proc::parseLines(text, networkBytesFrom); }

ByteCounters networkBytes(const std::string& procRoot) {
  return proc::parseFileLines(procRoot + "/net/dev", networkBytesFrom);
}

ByteCounters parseDiskBytes(std::string_view text) { return proc::parseLines(text, diskBytesFrom); }

ByteCounters diskBytes(const std::string& procRoot) { return proc::parseFileLines(procRoot + "/diskstats", diskBytesFrom); }

int64_t parseTCPTable(std::string_view text) { return proc::parseLines(text, tcpTableFrom); }

int64_t countTCP(TCPTable table, const std::string& procRoot) {
  return proc::parseFileLines(procRoot + tcpFile(table), tcpTableFrom);
}

int64_t tcpConnections(const std::string& procRoot, DiagSocketOpener openDiag) {
  // The diagnostics see exactly what the system's own tables list; a fixture tree is only files.
  if (procRoot == systemPaths().procRoot) {
    if (auto n = countTCPByDiag(openDiag)) return *n;
  }
  return countTCP(TCPTable::IPv4, procRoot) + countTCP(TCPTable::IPv6, procRoot);
}

int64_t processCount(const std::string& procRoot) {
  const UniqueDir dir(opendir(procRoot.c_str()));
  if (!dir) return 0;
  int64_t count = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) count = 0;  // a listing that broke off is not a count
      break;
    }
    if (!isAllDigits(entry->d_name)) continue;
    bool isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      // Some file systems leave the type out of the listing; a symlink is still not a directory.
      struct stat st;
      isDir = fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) ++count;
  }
  return count;
}

uint64_t parseUptimeSeconds(std::string_view text) {
  std::string_view first;
  proc::Fields fields(text);
  if (!fields.next(first)) return 0;
  double seconds = proc::parseDouble(first);
  // Converting a negative, NaN or out-of-range double to an integer is undefined, so those are
  // pinned first: nothing below zero, and anything past the largest count is that count.
  if (!(seconds >= 0)) return 0;
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(seconds);
}

uint64_t uptimeSeconds(const std::string& procRoot) {
  return proc::parseTinyFile(procRoot + "/uptime", parseUptimeSeconds);
}

}  // namespace vantorel
