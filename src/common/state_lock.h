// The state directory's lock: one agent at a time works on a state directory. An agent started by
// hand beside the service would otherwise take the service's job in progress for one that a dead
// agent left behind: it would kill the job's commands, roll the job back and report it early.
#pragma once

#include <utility>

#include "common/error.h"
#include "common/state_layout.h"
#include "common/unique_fd.h"

namespace vantorel {

// An exclusive flock on the layout's lock file, held while the owner lives (and with it, for the
// process's life when the owner is kept to the end). The descriptor is close-on-exec, so no command
// the agent starts keeps the lock after the agent is gone. The file is never removed: an agent that
// removed it on its way out could let two later agents lock two different files of the same name.
class StateLock {
 public:
  // Takes the lock without waiting: the state directory is made (kRootMode) when missing, the lock
  // file is created (kLockMode) or opened without following a link, and this process's id replaces
  // its content. Fails when another process holds it, with "another vantorel-agent (process 1234)
  // is running with state directory DIR" (without the number when the file holds no process id),
  // or with the error of the step that failed, naming its path ("mkdir DIR: not a directory",
  // "open DIR/agent.lock: too many levels of symbolic links").
  // An id that cannot be written (a full disk) costs the id, not the lock: the file is left empty
  // rather than naming an earlier holder, and a second agent then says that it holds none. The full
  // disk itself is reported by the writes that need the room.
  [[nodiscard]] static Result<StateLock> acquire(const StateLayout& layout);

 private:
  explicit StateLock(UniqueFd fd) : fd_(std::move(fd)) {}

  UniqueFd fd_;
};

}  // namespace vantorel
