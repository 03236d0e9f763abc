// File-system calls with errors in the agent's form ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "common/error.h"

namespace vantorel {

// Reads a whole file. Files larger than maxBytes are refused rather than read into memory.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Creates a directory and any missing parents, each new one with mode (before the umask); existing
// directories keep their mode and owner.
Status makeDirs(const std::string& path, mode_t mode);

// Replaces path with bytes so that a reader sees either the old file or the whole new one, also
// after a crash or power loss: a temporary file in the same directory, created with exactly mode,
// written, flushed to disk and renamed over the target; the directory is flushed too. On failure
// the target is untouched and the temporary file removed. Errors name the target path.
Status writeFileDurable(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace vantorel
