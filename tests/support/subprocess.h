// Runs a program with arguments (no shell), collecting its standard error and exit status.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace vantorel::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  bool timedOut = false;
};

// A started program whose output is collected in the background.
class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();  // kills the process if it still runs
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t pid() const { return pid_; }
  void sendSignal(int sig) const;
  // Waits until standard error contains text, `times` times over; false when the process ended or
  // time ran out.
  bool waitForStderr(const std::string& text, std::chrono::milliseconds timeout, size_t times = 1);
  // Waits for the end (killing the process after timeout) and returns everything it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout);

 private:
  void pump(int timeoutMs);
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  ProcessResult result_;
  bool reaped_ = false;
};

// The process ids a script wrote to a file, one per line.
std::vector<pid_t> pidsInFile(const std::string& file);

// True when the process is gone within the timeout. A zombie counts as gone: a process left behind
// by a test's child is reparented, and this machine's init may never reap it.
bool processGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Starts a program and waits for its end.
ProcessResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace vantorel::testing
