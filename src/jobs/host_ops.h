// Host operations shared by the job handlers: running a command under a time limit, shortening its
// output for a message, checking for Docker, replacing a file atomically, making a safe name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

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
CommandResult runCommand(const Context& ctx, std::chrono::milliseconds limit, const std::string& program,
                         const std::vector<std::string>& args);

// The trimmed output's last 1800 bytes, or the error's message when the output is blank.
std::string conciseOutput(std::string_view output, const Error& err);

// "Docker is not installed on this VPS" without docker in PATH; "Docker Compose v2 is not
// available" when `docker compose version` fails.
Status requireDocker(const Context& ctx);

// True when an executable file of that name is in PATH.
bool lookPath(const std::string& program);

// Writes content to path + ".tmp", created afresh without following links, with exactly mode and
// flushed to disk, then renames it over path. The target is untouched and the temporary file gone
// on every failure. No directories are created.
Status atomicWrite(const std::string& path, std::string_view content, mode_t mode);

// A single safe path component: ".." removed, anything but ASCII letters, digits, "-", "_" and "."
// replaced by "-", leading and trailing "-" and "." stripped. May be empty.
std::string safePath(std::string_view name);

}  // namespace vantorel
