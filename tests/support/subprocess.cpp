// Runs a program with arguments (no shell), collecting its output and exit status.
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

// Starts a child with posix_spawnp, gathers its two output streams through pipes and collects its
// exit status. The pipes are read only by pump, on the caller's thread inside waitForStderr and
// wait; between those calls a child that fills a pipe blocks. A descriptor of -1 marks a stream
// that has ended, and reaped_ a pid that may no longer be signalled or waited for.
extern char** environ;

namespace vantorel::testing {

Subprocess::Subprocess(const std::vector<std::string>& argv) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The pipe ends are close-on-exec, but the copies made at 1 and 2 are not, so the child keeps
  // just those.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signal mask and ignored signals survive exec; resetting them lets a SIGTERM from
  // sendSignal act even if the test process blocks or ignores it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // While the parent held a write end, read could not return 0 and wait would run into its
  // timeout.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    close(outFd_);
    close(errFd_);
    throw std::runtime_error("cannot start " + argv[0]);
  }
}

Subprocess::~Subprocess() {
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

void Subprocess::sendSignal(int sig) const {
  if (!reaped_) kill(pid_, sig);
}

// Reads whatever is available from the pipes still open (poll ignores a closed one, fd -1),
// waiting at most timeoutMs for the first bytes.
void Subprocess::pump(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    int& fd = i == 0 ? outFd_ : errFd_;
    if (fd < 0 || fds[i].revents == 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      close(fd);
      fd = -1;
    }
  }
}

bool Subprocess::waitForStderr(const std::string& text, std::chrono::milliseconds timeout, size_t times) {
  auto end = std::chrono::steady_clock::now() + timeout;
  auto found = [&] {
    size_t n = 0;
    // The search resumes one character after a hit, so overlaps count: "aa" is found twice in
    // "aaa".
    for (size_t at = result_.err.find(text); at != std::string::npos && n < times; at = result_.err.find(text, at + 1)) {
      ++n;
    }
    return n >= times;
  };
  while (!found()) {
    if (errFd_ < 0 || std::chrono::steady_clock::now() >= end) return false;
    pump(50);
  }
  return true;
}

// The end of both streams is awaited before the exit status, so a descendant that inherited a pipe
// keeps this waiting after the child itself has exited. After a timeout, output still in the pipes
// is not collected.
ProcessResult Subprocess::wait(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() >= end) {
      result_.timedOut = true;
      kill(pid_, SIGKILL);
      break;
    }
    pump(50);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  reaped_ = true;
  // A child ended by SIGKILL leaves exitCode at -1 and sets signal to 9.
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
  return result_;
}

ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Subprocess p(argv);
  return p.wait(timeout);
}

std::vector<pid_t> pidsInFile(const std::string& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

bool processGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the command name, which is in parentheses and may hold anything.
    const auto close = line.rfind(')');
    // In "42 (a) b) Z 1" the last parenthesis is at 8, so close + 2 is 10, where the Z stands.
    if (close != std::string::npos && line.compare(close + 2, 1, "Z") == 0) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vantorel::testing
