// Running a command: a time limit, the whole process group ended with it, its output in one pipe.
#include "jobs/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "common/unique_fd.h"

extern char** environ;

namespace vantorel {

namespace {

// After the direct child is gone, processes it started may still hold the output pipe open; their
// output is read for this long at most, so that such a process cannot hang a job.
constexpr auto kOrphanGrace = std::chrono::seconds(1);

constexpr size_t kConciseLimit = 1800;

// Owns a started child until it is reaped. Leaving early by any path (an exception included) kills
// the child's whole process group and reaps the child, so that no job leaves a running command or
// a zombie behind; the normal path reaps through wait() and kills nothing.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    (void)wait();
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Reaps the child (blocking until it has ended) and returns its wait status.
  int wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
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

int pollTimeoutMs(std::optional<Clock::duration> left, int cap) {
  if (!left) return cap;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  return static_cast<int>(std::min<long long>(ms, cap));
}

Error startError(const std::string& program, int err) {
  if (err == ENOENT) return Error("exec: " + quote(program) + ": executable file not found in $PATH", ErrorCode::NotFound);
  return Error("fork/exec " + program + ": " + errnoText(err));
}

}  // namespace

CommandResult runCommand(const Context& parent, std::chrono::milliseconds limit, const std::string& program,
                         const std::vector<std::string>& args) {
  const auto [ctx, cancel] = Context::withTimeout(parent, limit);
  CommandResult result;
  // Released on every path out: a cancelled child context leaves nothing registered in its parent.
  struct Release {
    const CancelHandle& cancel;
    ~Release() { cancel(); }
  } release{cancel};

  if (auto e = ctx.err()) {
    result.error = e->is(ErrorCode::DeadlineExceeded) ? Error("command timed out", ErrorCode::DeadlineExceeded) : *e;
    return result;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    result.error = Error("pipe: " + errnoText(errno));
    return result;
  }
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  // Nothing of the agent reaches the child: not libcurl's sockets and wake-up pair, not a descriptor
  // some library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks SIGINT/SIGTERM for its own signal handling and ignores SIGPIPE; children start
  // with a clean slate.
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

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.reset();  // only the child writes; EOF comes when every writer is gone
  if (rc != 0) {
    result.error = startError(program, rc);
    return result;
  }
  ChildGuard child(pid);

  // The child is reaped only at the very end: until then its id, and so its group's id, cannot be
  // taken by another process, and signalling the group is safe. Its end is seen without reaping.
  UniqueFd exitFd(pidFd(pid));
  bool killed = false, killedChild = false, exited = false;
  std::optional<Clock::time_point> graceEnd;
  char buf[16384];
  auto killGroup = [&] {
    kill(-pid, SIGKILL);
    killed = true;
    killedChild = !exited;
  };
  auto noticeExit = [&] {
    if (exited) return;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      exited = true;
      graceEnd = Clock::now() + kOrphanGrace;
    }
  };

  for (;;) {
    noticeExit();
    if (!killed && ctx.done()) killGroup();
    const bool reading = readEnd.valid();
    if (!reading && (exited || killed)) break;  // a killed child's end is a matter of moments
    if (reading && graceEnd && Clock::now() >= *graceEnd) {
      // What still holds the pipe after the child is gone is a leftover of this command.
      if (!killed) killGroup();
      break;
    }

    pollfd p[3] = {{readEnd.get(), POLLIN, 0}, {killed ? -1 : ctx.wakeFd(), POLLIN, 0}, {exited ? -1 : exitFd.get(), POLLIN, 0}};
    int timeout = 100;  // without a process descriptor, the child's end is noticed by looking again
    if (exitFd.valid()) timeout = 60000;
    if (!killed) timeout = pollTimeoutMs(ctx.remaining(), timeout);
    if (graceEnd) timeout = pollTimeoutMs(*graceEnd - Clock::now(), timeout);
    if (poll(p, 3, timeout) < 0 && errno != EINTR) break;
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        readEnd.reset();
      }
    }
  }
  readEnd.reset();
  const int status = child.wait();

  if (ctx.err() && ctx.err()->is(ErrorCode::DeadlineExceeded)) {
    result.error = Error("command timed out", ErrorCode::DeadlineExceeded);
  } else if (killedChild) {
    result.error = *ctx.err();  // stopped by the caller's cancellation
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    std::string name = strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    result.error = Error("signal: " + name);
  }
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
  std::string_view dirs = path ? path : "";
  while (!dirs.empty() || path != nullptr) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Relative entries (the empty one means ".") would run whatever the working directory holds.
    if (!dir.empty() && dir.front() == '/' && executable(std::string(dir) + "/" + program)) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}


}  // namespace vantorel
