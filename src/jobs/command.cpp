// Running a command: a time limit, the whole process group ended with it, its output in one pipe,
// and whatever it leaves behind outside its group killed with it or reaped once it ends.
#include "jobs/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/scope_guard.h"
#include "common/service_notify.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "jobs/proc_table.h"

extern char** environ;

namespace vantorel {

namespace {

// After the direct child is gone, processes it started may still hold the output pipe open; their
// output is read for this long at most (on the runner's time), so that such a process cannot hang
// a job.
constexpr auto kOrphanGrace = std::chrono::seconds(1);

constexpr size_t kConciseLimit = 1800;

// A process that leaves its command's group (setsid, setpgid) escapes the group kill. The agent is
// therefore a child subreaper: a process whose parent ends is handed to the agent, not to PID 1,
// whatever session it moved to, and the agent kills such leftovers of a killed command and reaps
// the ones that end. Three marks tell a leftover of a given command from the agent's other
// children:
// - it is not the direct child of a command in flight (those are registered below and are reaped
//   only by their own runner);
// - it is outside the agent's own process group: commands start in a group of their own, and so
//   does everything they start unless it joins the agent's group on purpose, while anything else
//   the process starts (a test's helper programs) stays in the agent's group;
// - it was born no earlier than the command's first process: a descendant is always younger than
//   its ancestors, and a daemon left running by an earlier command is older.
// The agent runs one command at a time; leftovers of commands that overlap in time (only tests run
// them side by side) cannot be told apart and a killed one takes the other's along.

// When a process was born: the kernel's start time, in clock ticks, then its id, which orders
// processes born in the same tick, as ids are handed out in increasing order. Only the ids wrapping
// round within the very tick a command starts in would misorder them.
struct Birth {
  unsigned long long ticks = 0;
  pid_t pid = 0;
  auto operator<=>(const Birth&) const = default;
};

// The agent's children are found by their parent field (processIds, readProcStat) rather than in
// /proc/self/task/*/children, which kernels built without CONFIG_PROC_CHILDREN lack.

// The direct children of commands in flight. The lock is held while a child is started and
// registered, while it is reaped and unregistered, and through a whole sweep; as nothing else reaps
// a leftover, a process a sweep has listed stays the agent's child (its id not reused) until the
// sweep itself reaps it.
struct Registry {
  std::mutex mu;
  std::vector<pid_t> children;
};

Registry& registry() {
  static Registry r;
  return r;
}

// A killed process may take a moment to die, and one stuck in the kernel (a hung mount) longer: a
// sweep gives up after this, and what it left is reaped after a later command once it has ended.
constexpr auto kSweepLimit = std::chrono::seconds(5);

// Reaps every leftover of commands that has ended. With killFrom (the birth of a killed command's
// first process), also kills every live leftover born since, and looks again until none of them is
// left: a process killed here hands its own children, which may be forking still, to the agent.
void sweepLeftovers(std::optional<Birth> killFrom, const TimeSource& time) noexcept {
  try {
    const pid_t self = getpid();
    const pid_t ownGroup = getpgrp();
    const auto giveUp = time.steadyNow() + kSweepLimit;
    std::lock_guard lock(registry().mu);
    const auto& inFlight = registry().children;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      bool seen = false, dying = false;
      for (pid_t pid : processIds()) {
        if (std::find(inFlight.begin(), inFlight.end(), pid) != inFlight.end()) continue;
        const auto st = readProcStat(pid);
        if (!st || st->ppid != self || st->pgrp == ownGroup) continue;
        if (st->state == 'Z' || st->state == 'X') {
          seen = true;
          if (waitpid(pid, nullptr, WNOHANG) != pid) dying = true;  // not reapable yet
        } else if (killFrom && Birth{st->startTicks, pid} >= *killFrom) {
          seen = true;
          kill(pid, SIGKILL);
          dying = true;
        }
      }
      // A reaped leftover's children were handed over before it died but may have been read before
      // that: only a pass that finds nothing of a killed command ends the sweep.
      if (!killFrom || !seen || time.steadyNow() >= giveUp) return;
      if (dying) {
        // No context cuts this short: a stop is what has the sweep kill, and it must see it through.
        (void)time.sleepUntil(Context::background(), time.steadyNow() + pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
      }
    }
  } catch (...) {
    // Out of memory: what is left is reaped after a later command.
  }
}

// The agent takes over the orphans of its commands. Set here, on the first command, rather than in
// main: every process that runs commands, the test programs included, has it before any command can
// leave a process behind.
void becomeSubreaper() {
  [[maybe_unused]] static const bool set = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

// Starts a command's child and registers it in one step, so that no sweep sees it unregistered.
int spawnRegistered(pid_t* pid, Birth* birth, const char* program, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  std::lock_guard lock(registry().mu);
  registry().children.reserve(registry().children.size() + 1);  // no allocation once started
  const int rc = posix_spawnp(pid, program, actions, attr, argv, envp);
  if (rc != 0) return rc;
  registry().children.push_back(*pid);
  const auto st = readProcStat(*pid);
  *birth = Birth{st ? st->startTicks : 0, *pid};
  return 0;
}

// Owns a started child until it is reaped. Leaving early by any path (an exception included) kills
// the child's whole process group and the leftovers outside it, and reaps them all, so that no job
// leaves a running command or a zombie behind; the normal path reaps through finish() and kills
// only what a killed command left.
class ChildGuard {
 public:
  ChildGuard(pid_t pid, Birth birth, const TimeSource& time) : pid_(pid), birth_(birth), time_(time) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    (void)finish(true);
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Reaps the child (blocking until it has ended), then the command's leftovers that have ended,
  // and, when the command was killed, kills and reaps the rest. Returns the child's wait status.
  int finish(bool killed) {
    const int status = wait();
    sweepLeftovers(killed ? std::optional(birth_) : std::nullopt, time_);
    return status;
  }

 private:
  // Waits for the end without reaping, then reaps and unregisters in one step: a sweep never sees
  // this child unregistered while it is still the agent's.
  int wait() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(registry().mu);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    auto& children = registry().children;
    children.erase(std::remove(children.begin(), children.end(), pid_), children.end());
    pid_ = -1;
    return status;
  }

  pid_t pid_;
  Birth birth_;
  const TimeSource& time_;
};

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int pidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Never negative: poll() would take that for no limit at all.
int pollTimeoutMs(std::optional<Clock::duration> left, int cap) {
  if (!left) return cap;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, cap));
}

Error startError(const std::string& program, int err) {
  if (err == ENOENT) return Error("exec: " + quote(program) + ": executable file not found in $PATH", ErrorCode::NotFound);
  return Error("fork/exec " + program + ": " + errnoText(err));
}

// The spawn attributes and file actions of one command, destroyed with their owner.
class SpawnSetup {
 public:
  // Standard input from /dev/null, standard output and error into output, nothing else inherited;
  // a clean signal state; a process group of its own.
  explicit SpawnSetup(int output) {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    // Nothing of the agent reaches the child: not libcurl's sockets and wake-up pair, not a
    // descriptor some library opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The agent blocks SIGINT/SIGTERM for its own signal handling and ignores SIGPIPE; children
    // start with a clean slate.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // A process group of its own: docker runs its Compose plug-in as a child, and a kill must reach
    // that too, or the plug-in goes on creating containers while the rollback runs.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

struct Started {
  pid_t pid = -1;
  Birth birth;
};

// Starts program with args, its output into output, in a process group of its own.
Result<Started> spawnCommand(const std::string& program, const std::vector<std::string>& args, int output,
                             const std::vector<std::string>* environment) {
  const SpawnSetup setup(output);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (environment != nullptr) {
    for (const auto& e : *environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  Started started;
  const int rc = spawnRegistered(&started.pid, &started.birth, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                                 environment != nullptr ? envp.data() : environ);
  if (rc != 0) return fail(startError(program, rc));
  return started;
}

struct Drained {
  bool killed = false;       // the group was killed: the limit, a cancellation or a leftover
  bool killedChild = false;  // ... while the child itself still ran
};

// Reads the command's output until the child has ended and the pipe is closed, killing the group
// when ctx ends. What still holds the pipe kOrphanGrace after the child ended is a leftover of the
// command, killed with its group. The child is not reaped here: until it is, its id, and so its
// group's id, cannot be taken by another process, and signalling the group is safe.
// The grace is measured on time, while poll() waits on the descriptors in real time: each wait
// lasts at most what is left of the grace, and the grace is looked at again after it.
Drained drainUntilExit(const Context& ctx, pid_t pid, UniqueFd readEnd, std::string& output, const TimeSource& time) {
  const UniqueFd exitFd(pidFd(pid));
  Drained d;
  bool exited = false;
  std::optional<Clock::time_point> graceEnd;
  char buf[16384];
  auto killGroup = [&] {
    kill(-pid, SIGKILL);
    d.killed = true;
    d.killedChild = !exited;
  };
  auto noticeExit = [&] {
    if (exited) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      graceEnd = time.steadyNow() + kOrphanGrace;
    }
  };

  for (;;) {
    noticeExit();
    if (!d.killed && ctx.done()) killGroup();
    const bool reading = readEnd.valid();
    if (!reading && (exited || d.killed)) break;  // a killed child's end is a matter of moments
    if (reading && graceEnd && time.steadyNow() >= *graceEnd) {
      if (!d.killed) killGroup();
      break;
    }

    pollfd p[3] = {{readEnd.get(), POLLIN, 0}, {d.killed ? -1 : ctx.wakeFd(), POLLIN, 0}, {exited ? -1 : exitFd.get(), POLLIN, 0}};
    int timeout = 100;  // without a process descriptor, the child's end is noticed by looking again
    if (exitFd.valid()) timeout = 60000;
    if (!d.killed) timeout = pollTimeoutMs(ctx.remaining(), timeout);
    if (graceEnd) timeout = pollTimeoutMs(*graceEnd - time.steadyNow(), timeout);
    // A long command (an image pull) is a wait like any other: the watchdog hears from the agent.
    timeout = pollTimeoutMs(serviceNotifier().keepAliveEvery(), timeout);
    serviceNotifier().keepAlive();
    if (poll(p, 3, timeout) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readEnd.reset();
      }
    }
  }
  return d;
}

// The error a command's end stands for: its limit, the caller's cancellation, a non-zero exit
// status or a signal; nothing for a clean exit.
std::optional<Error> exitError(const Context& ctx, int status, bool killedChild) {
  if (ctx.err() && ctx.err()->is(ErrorCode::DeadlineExceeded)) return Error("command timed out", ErrorCode::DeadlineExceeded);
  if (killedChild) return *ctx.err();  // stopped by the caller's cancellation
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return Error("signal: " + name);
  }
  return std::nullopt;
}

}  // namespace

CommandResult runCommand(const Context& parent, std::chrono::milliseconds limit, const std::string& program,
                         const std::vector<std::string>& args, const TimeSource& time,
                         const std::vector<std::string>* environment) {
  const auto [ctx, cancel] = Context::withTimeout(parent, limit);
  // Released on every path out: a cancelled child context leaves nothing registered in its parent.
  const ScopeGuard release([&cancel] { cancel(); });
  CommandResult result;
  if (auto e = ctx.err()) {
    result.error = e->is(ErrorCode::DeadlineExceeded) ? Error("command timed out", ErrorCode::DeadlineExceeded) : *e;
    return result;
  }
  becomeSubreaper();

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = Error("pipe: " + errnoText(errno));
    return result;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto started = spawnCommand(program, args, writeEnd.get(), environment);
  writeEnd.reset();  // only the child writes; EOF comes when every writer is gone
  if (!started) {
    result.error = started.error();
    return result;
  }
  ChildGuard child(started->pid, started->birth, time);
  const Drained drained = drainUntilExit(ctx, started->pid, std::move(readEnd), result.output, time);
  const int status = child.finish(drained.killed);
  result.error = exitError(ctx, status, drained.killedChild);
  return result;
}

std::string conciseOutput(std::string_view output, const Error& err) {
  std::string_view text = trimSpace(output);
  if (text.size() > kConciseLimit) text = text.substr(text.size() - kConciseLimit);
  return text.empty() ? err.message() : std::string(text);
}

bool lookPath(const std::string& program) {
  auto executable = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  if (program.find('/') != std::string::npos) return executable(program);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view dirs = path;
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Relative entries (the empty one means ".") would run whatever the working directory holds.
    if (!dir.empty() && dir.front() == '/' && executable(std::string(dir) + "/" + program)) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace vantorel
