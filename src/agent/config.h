// The credentials file: the control URL, server id and agent token received at enrollment.
#pragma once

#include <string>

#include "common/credentials.h"
#include "common/error.h"
#include "common/paths.h"

namespace vantorel {

// Reads the credentials; any failure (missing, unreadable, malformed, incomplete) is an error.
// When path itself fails, the credentials a failed save kept beside it (keptPath(path)) are read
// instead; when they fail too, the error is path's own.
[[nodiscard]] Result<Credentials> loadConfig(const std::string& path = systemPaths().configFile);

// Writes the credentials in their five-line form, creating the directory (0700) when missing. The
// file is replaced atomically and always ends up 0600, so a failed write never leaves a truncated
// file behind and the token is never readable by other users. A file that cannot be renamed over
// (bind-mounted into place) is written in place; when even that fails the credentials stay in
// keptPath(path), which loadConfig falls back to and the next good save removes.
[[nodiscard]] Status saveConfig(const Credentials& cfg, const std::string& path = systemPaths().configFile);

// The enrollment token kept in a file (so that it shows neither in the process list nor in a shell's
// history), surrounding white space removed. Errors read "read PATH: why": the file cannot be
// opened or read, holds nothing but white space, or is larger than any token (so that /dev/zero
// or a log file named by mistake is refused rather than read for ever).
[[nodiscard]] Result<std::string> readTokenFile(const std::string& path);

// The file's exact bytes for a record.
std::string encodeConfig(const Credentials& cfg);

}  // namespace vantorel
