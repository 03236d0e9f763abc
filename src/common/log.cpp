// The process-wide logger.
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vantorel {

namespace {
std::mutex logMutex;
int logFd = STDERR_FILENO;
}  // namespace

void setLogFd(int fd) { logFd = fd; }

std::string formatLogEntry(std::string_view message, long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry = prefix;
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry += '\n';
  return entry;
}

std::string timeOfDay(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

void logLine(std::string_view message) {
  std::string entry = formatLogEntry(message, static_cast<long long>(std::time(nullptr)));
  std::lock_guard lock(logMutex);
  // One write per entry where the kernel allows it, so entries from different processes sharing
  // the descriptor do not interleave.
  const char* p = entry.data();
  size_t left = entry.size();
  while (left > 0) {
    ssize_t n = write(logFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vantorel
