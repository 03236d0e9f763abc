// The process table below /proc.
#include "jobs/proc_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "common/unique_fd.h"

namespace vantorel {

// Reads process ids and stat fields from the directory tree below procRoot. readProcStat loads one
// line into a stack buffer and hands it to parseProcStat, which splits what follows the last
// parenthesis at spaces; processIds works on directory names alone. Nothing is cached, so a pid
// just listed may be gone when its stat is read, which yields nullopt.
std::optional<ProcStat> parseProcStat(std::string_view line) {
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  std::array<std::string_view, 20> fields;  // from the state (the 3rd field) to the start time
  for (auto& field : fields) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    field = rest.substr(0, rest.find(' '));
    rest.remove_prefix(field.size());
  }
  // The whole field must be consumed, so "12x" fails although from_chars would accept its leading
  // 12.
  auto number = [](std::string_view f, auto& out) {
    auto [ptr, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc() && ptr == f.data() + f.size();
  };
  ProcStat st;
  // Field n of the line sits at index n - 3: the parent is the 4th, so index 1, and the start time
  // the 22nd, so index 19.
  if (fields[0].size() != 1 || !number(fields[1], st.ppid) || !number(fields[2], st.pgrp) ||
      !number(fields[19], st.startTicks)) {
    return std::nullopt;
  }
  st.state = fields[0][0];
  return st;
}

std::optional<ProcStat> readProcStat(pid_t pid, const std::string& procRoot) {
  const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];  // the line is a few hundred bytes; the fields wanted end well before 1024
  ssize_t n;
  // A signal may interrupt the read before any data arrives; only that error is retried.
  while ((n = read(fd.get(), buf, sizeof buf)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return std::nullopt;
  return parseProcStat(std::string_view(buf, static_cast<size_t>(n)));
}

std::vector<pid_t> processIds(const std::string& procRoot) {
  std::vector<pid_t> ids;
  UniqueDir dir(opendir(procRoot.c_str()));
  if (!dir) return ids;
  while (const dirent* e = readdir(dir.get())) {
    pid_t pid = 0;
    const std::string_view name = e->d_name;
    // Entries such as "self" or "12a" fail the full-match test, and "0" fails pid > 0.
    auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && ptr == name.data() + name.size() && pid > 0) ids.push_back(pid);
  }
  return ids;
}

}  // namespace vantorel
