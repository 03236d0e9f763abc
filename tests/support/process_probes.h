// What tests look at on the file system and in /proc: a file's permission bits, whether a path is
// there at all, the process's open descriptors and threads, the system call a process waits in.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace vantorel::testing {

// The permission bits (with set-id and sticky bits) of what path names, following links; 0 when it
// cannot be looked at.
inline mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// True when anything is at path, a dangling link included.
inline bool pathExists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

inline size_t entriesOf(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

inline size_t openDescriptorCount() { return entriesOf("/proc/self/fd"); }
inline size_t threadCount() { return entriesOf("/proc/self/task"); }

// True when the process's main thread is blocked in the system call numbered call right now: the
// kernel names that call first in /proc/<pid>/syscall ("running" for a thread that is not blocked).
inline bool mainThreadBlockedIn(pid_t pid, long call) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  return in >> number && number == call;
}

}  // namespace vantorel::testing
