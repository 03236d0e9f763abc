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
// readRegularFile of name below an open directory; path is what errors call it.
[[nodiscard]] Result<std::string> readRegularFileAt(int dir, const std::string& name, const std::string& path,
                                                    size_t maxBytes = 64u << 20);

// The directory part of a path ("." without one, "/" for a name at the root) and its last name.
std::string parentOf(const std::string& path);
std::string baseOf(const std::string& path);

// Creates a directory and any missing parents, each new one with mode (before the umask); existing
// directories keep their mode and owner.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

// How replaceFile names and makes its temporary file, always in the target's own directory.
enum class TemporaryName {
  // path + ".tmp": whatever is at that name is removed and the file created afresh, exclusively
  // and without following links, so that a link planted there by a container sharing the
  // directory is never written through. Errors name the temporary file and the failed step:
  // "open P.tmp: ...", "chmod|write|sync|close P.tmp: ...", "rename P.tmp P: ...".
  FixedExclusive,
  // path + ".tmp-" and six random characters, created exclusively: two writers never share it.
  // Errors name the target, as the only name the reader knows: "open P: ...", "close P: ...",
  // and "write P: ..." for every other step, the rename and the in-place fallback included.
  Unique,
};

struct ReplaceOptions {
  TemporaryName temporary = TemporaryName::Unique;
  // When the rename over the target is refused (EBUSY, EXDEV, EROFS, EPERM: a file bind-mounted
  // into place, a file on a mount of its own), the bytes are written into the target instead:
  // space reserved first, then written from the start, cut to length and flushed, so that a full
  // file system fails before the old content is touched. Not atomic, so the new bytes are first
  // kept beside the target as keptPath(path), removed once the in-place write succeeded; on any
  // failure they stay there (the error is returned as usual), and a reader that finds the target
  // missing or damaged takes them from there. Any successful replace removes a kept file left by
  // an earlier failure, since it is older than what was just written.
  bool inPlaceFallback = false;
  // Flushes the directory after the rename, so that the new name survives a crash or power loss.
  bool syncDirectory = false;
};

// Replaces path with bytes so that a reader sees either the old file or the whole new one: a
// temporary file in the same directory, created with exactly mode, written, flushed to disk and
// renamed over the target (a link at the target is replaced, never followed). All steps work below
// one descriptor of the directory, so a path component swapped half-way cannot redirect them. On
// failure the target is untouched and the temporary file removed (but see inPlaceFallback). No
// directories are created.
[[nodiscard]] Status replaceFile(const std::string& path, std::string_view bytes, mode_t mode,
                                 const ReplaceOptions& options);

// replaceFile below an open directory: name is the file's name in dir, path what errors call it.
// Nothing is resolved above dir, so a link planted at one of its parents cannot redirect the write.
[[nodiscard]] Status replaceFileAt(int dir, const std::string& name, const std::string& path, std::string_view bytes,
                                   mode_t mode, const ReplaceOptions& options);

// atomicWriteAt in two steps, for a caller that must not take a step it cannot undo before the file
// is ready (a rollback stops the running version only once the file that starts the previous one is
// on disk). stageFileAt writes and flushes the bytes beside the target, under name + suffix (created
// as atomicWriteAt creates its temporary file: whatever is at that name goes, then an exclusive
// create that follows no link), and returns that name; every failure for want of space or quota
// happens here ("open|write|sync P<suffix>: ..."). commitStagedAt renames name + suffix over the
// target, which takes no new space; on failure the staged file goes ("rename P<suffix> P: ...").
[[nodiscard]] Result<std::string> stageFileAt(int dir, const std::string& name, const std::string& path,
                                              std::string_view bytes, mode_t mode, std::string_view suffix);
[[nodiscard]] Status commitStagedAt(int dir, const std::string& name, const std::string& path,
                                    std::string_view suffix);

// Where replaceFile with inPlaceFallback keeps bytes it could not write into path: path + ".new".
std::string keptPath(const std::string& path);

// replaceFile for files the agent must not lose (the credentials): unique temporary name, in-place
// fallback, directory flushed.
[[nodiscard]] Status writeFileDurable(const std::string& path, std::string_view bytes, mode_t mode);

// replaceFile for files in directories containers share: path + ".tmp" created exclusively without
// following links, no fallback (the target is untouched and the temporary file gone on every
// failure), no directory flush.
[[nodiscard]] Status atomicWrite(const std::string& path, std::string_view content, mode_t mode);
// atomicWrite below an open directory (see replaceFileAt).
[[nodiscard]] Status atomicWriteAt(int dir, const std::string& name, const std::string& path, std::string_view content,
                                   mode_t mode);

// A single safe path component: ".." removed, anything but ASCII letters, digits, "-", "_" and "."
// replaced by "-", leading and trailing "-" and "." stripped. May be empty.
std::string safePath(std::string_view name);

}  // namespace vantorel
