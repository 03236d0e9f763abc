// File-system calls with errors in the agent's form ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vantorel {

// Reads a whole file. Files larger than maxBytes are refused rather than read into memory.
[[nodiscard]] Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);

// Reads a whole file that must be a regular file reached without a symbolic link: for files in
// directories that containers share, where a planted link would copy a file from elsewhere on the
// host into the agent's keeping. A link fails with the open error ("too many levels of symbolic
// links"), anything else that is not a regular file with "not a regular file"; neither is read.
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path, size_t maxBytes = 64u << 20);

// Sets mode on fd, writes all of bytes and flushes them to disk; 0 or the errno of the failed step
// with that step's name in op.
int writeSynced(int fd, std::string_view bytes, mode_t mode, const char*& op);

// Creates a directory and any missing parents, each new one with mode (before the umask); existing
// directories keep their mode and owner.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

// Replaces path with bytes so that a reader sees either the old file or the whole new one, also
// after a crash or power loss: a temporary file in the same directory, created with exactly mode,
// written, flushed to disk and renamed over the target; the directory is flushed too. On failure
// the target is untouched and the temporary file removed. Errors name the target path.
// A target that cannot be renamed over (a file bind-mounted into place, a configuration-managed
// file on another mount) is written in place with the same bytes and mode instead, so that what
// was obtained is not lost.
[[nodiscard]] Status writeFileDurable(const std::string& path, std::string_view bytes, mode_t mode);

// Writes content to path + ".tmp", created afresh without following links, with exactly mode and
// flushed to disk, then renames it over path. The target is untouched and the temporary file gone
// on every failure. No directories are created.
[[nodiscard]] Status atomicWrite(const std::string& path, std::string_view content, mode_t mode);

// A single safe path component: ".." removed, anything but ASCII letters, digits, "-", "_" and "."
// replaced by "-", leading and trailing "-" and "." stripped. May be empty.
std::string safePath(std::string_view name);

}  // namespace vantorel
