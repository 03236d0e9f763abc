// The process table as /proc shows it: which processes exist, and the fields of their stat line
// that tell whose a process is and whether it still runs. Shared by the command runner, which finds
// what its commands leave behind, and by the start-up after a crash, which finds commands an earlier
// agent left running.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// The fields of /proc/<pid>/stat that tell whose leftover a process is.
struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  unsigned long long startTicks = 0;
};

// Parses one /proc/<pid>/stat line. The command name sits in parentheses and may hold anything,
// spaces and parentheses included, so the fields are counted from the last ')'.
std::optional<ProcStat> parseProcStat(std::string_view line);

// parseProcStat of procRoot/<pid>/stat; nothing when it cannot be read or parsed.
std::optional<ProcStat> readProcStat(pid_t pid, const std::string& procRoot = "/proc");

// Every process id below procRoot. The listing runs in id order, so a process that exists
// throughout it is listed: an unreaped child, dead or alive, always is.
std::vector<pid_t> processIds(const std::string& procRoot = "/proc");

}  // namespace vantorel
