// Running a command under a time limit, shortening its output for a message, finding a program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/context.h"
#include "common/error.h"

namespace vantorel {

struct CommandResult {
  std::string output;          // standard output and standard error, in the order written
  std::optional<Error> error;  // absent for exit status 0
};

// Runs program (looked up in PATH, no shell) with args under a limit derived from ctx. Standard
// input is /dev/null; stdout and stderr share one pipe, read to the end. When the limit passes or
// ctx is cancelled the child is killed with SIGKILL; a passed limit gives "command timed out",
// whatever the child's status. A non-zero exit gives "exit status N".
// The calling process becomes a child subreaper on the first call. A killed command's descendants
// are killed with it, those that left its process group too; the ones a command leaves running
// when it ends by itself run on, and are reaped after a later command once they have ended.
// The limit is real time; time measures the grace its leftovers get to close the output after it
// ended, and how long a kill's sweep goes on looking for them.
// environment, when given, is the child's whole environment ("NAME=value" entries) instead of the
// agent's own.
[[nodiscard]] CommandResult runCommand(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                         const std::vector<std::string>& args, const TimeSource& time = systemTime(),
                         const std::vector<std::string>* environment = nullptr);

// The trimmed output's last 1800 bytes, or the error's message when the output is blank.
std::string conciseOutput(std::string_view output, const Error& err);

// True when an executable file of that name is in PATH.
bool lookPath(const std::string& program);

}  // namespace vantorel
