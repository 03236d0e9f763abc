// Puts the fake docker first on PATH for the life of the object.
#include "support/fake_docker.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vantorel::testing {

// Gives a test a private fake docker and the means to steer and inspect it. The constructor copies
// the executable into a temporary directory, puts that first on PATH and passes the control files'
// paths in FAKE_DOCKER_* variables, which child processes inherit. From then on the two sides
// share only files: rules are appended for the fake to read at each call, and the query methods
// parse the logs it has written so far. These variables belong to the whole process, so two live
// objects would overwrite each other's settings.
FakeDocker::FakeDocker() {
  binDir_ = dir_ / "bin";
  std::filesystem::create_directories(binDir_);
  std::filesystem::copy_file(VANTOREL_FAKE_DOCKER, binDir_ + "/docker");
  log_ = dir_ / "calls.log";
  rules_ = dir_.write("rules", "");
  files_ = dir_ / "files.log";
  overlaps_ = dir_ / "overlaps.log";
  environments_ = dir_ / "env.log";
  // The text is copied at once, because the setenv below may invalidate the pointer. hadPath_
  // tells an unset PATH from an empty one, so the destructor can restore either.
  if (const char* p = std::getenv("PATH")) {
    hadPath_ = true;
    oldPath_ = p;
  }
  setenv("PATH", (binDir_ + (hadPath_ ? ":" + oldPath_ : "")).c_str(), 1);
  setenv("FAKE_DOCKER_LOG", log_.c_str(), 1);
  setenv("FAKE_DOCKER_RULES", rules_.c_str(), 1);
  setenv("FAKE_DOCKER_FILES", files_.c_str(), 1);
  setenv("FAKE_DOCKER_OVERLAP", overlaps_.c_str(), 1);
  setenv("FAKE_DOCKER_ENV", environments_.c_str(), 1);
}

FakeDocker::~FakeDocker() {
  // Opened first, so that a fake still waiting on the gate can answer and exit.
  openGate();
  unsetenv("FAKE_DOCKER_GATE");
  if (hadPath_) {
    setenv("PATH", oldPath_.c_str(), 1);
  } else {
    unsetenv("PATH");
  }
  unsetenv("FAKE_DOCKER_LOG");
  unsetenv("FAKE_DOCKER_RULES");
  unsetenv("FAKE_DOCKER_FILES");
  unsetenv("FAKE_DOCKER_PLANT");
  unsetenv("FAKE_DOCKER_OVERLAP");
  unsetenv("FAKE_DOCKER_ENV");
}

std::vector<std::string> FakeDocker::environments() const {
  std::vector<std::string> out;
  std::istringstream in(TempDir::read(environments_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> FakeDocker::overlaps() const {
  std::vector<std::string> out;
  std::istringstream in(TempDir::read(overlaps_));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::pair<std::string, std::string>> FakeDocker::filesRead() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(TempDir::read(files_));
  for (std::string line; std::getline(in, line);) {
    // Only the first separator splits the line, so the content may hold further \x1f bytes.
    const size_t sep = line.find('\x1f');
    if (sep == std::string::npos) continue;
    std::string bytes;
    for (size_t i = sep + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // Undoes the fake's escaping, which keeps each file on one log line: the two characters \n
        // become a newline, and a doubled backslash becomes one.
        bytes += line[++i] == 'n' ? '\n' : line[i];
      } else {
        bytes += line[i];
      }
    }
    out.emplace_back(line.substr(0, sep), std::move(bytes));
  }
  return out;
}

void FakeDocker::plantOnEveryCall(const std::string& path, const std::string& content) {
  // The fake reads this file anew at each call, so a later plant replaces the earlier one.
  const std::string spec = dir_.write("plant", path + '\x1f' + content);
  setenv("FAKE_DOCKER_PLANT", spec.c_str(), 1);
}

void FakeDocker::rule(const std::string& glob, int exitCode, const std::string& output,
                      std::chrono::milliseconds sleep, const std::string& stderrText) {
  addRule(glob, exitCode, output, std::to_string(sleep.count()), stderrText);
}

void FakeDocker::gatedRule(const std::string& glob, int exitCode, const std::string& output) {
  // Gated rules share one gate. After openGate() the descriptor is -1 again, so the next gated
  // rule shuts it anew, also for earlier gated rules.
  if (gateFd_ < 0) {
    // The fake takes a shared lock on the gate file before it answers; this exclusive one keeps it
    // waiting. Close-on-exec, so that the program under test never holds the gate shut itself.
    const std::string gate = dir_ / "gate";
    gateFd_ = open(gate.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (gateFd_ < 0 || flock(gateFd_, LOCK_EX) != 0) std::abort();
    setenv("FAKE_DOCKER_GATE", gate.c_str(), 1);
  }
  addRule(glob, exitCode, output, "gate", "");
}

void FakeDocker::openGate() {
  // Closing the descriptor drops the exclusive lock, and the kernel then grants the shared lock to
  // all waiters. FAKE_DOCKER_GATE stays set, so later gated calls get theirs without waiting.
  if (gateFd_ >= 0) close(gateFd_);
  gateFd_ = -1;
}

void FakeDocker::addRule(const std::string& glob, int exitCode, const std::string& output, const std::string& wait,
                         const std::string& stderrText) {
  // A rule must stay on one line, so newlines are escaped, and backslashes too, or a literal \n in
  // the text would come back as a newline.
  auto escape = [](const std::string& text) {
    std::string escaped;
    for (char c : text) {
      if (c == '\n') {
        escaped += "\\n";
      } else if (c == '\t') {
        escaped += "\\t";
      } else if (c == '\\') {
        escaped += "\\\\";
      } else {
        escaped += c;
      }
    }
    return escaped;
  };
  // The temporary stream closes at the end of the statement, so the rule is on disk before this
  // returns. The glob is written unescaped and must hold no newline or \x1f. For example, glob
  // "ps*", exit 1 and output "up" give ps*, 1, 0, up and an empty last field.
  std::ofstream(rules_, std::ios::app) << glob << '\x1f' << exitCode << '\x1f' << wait << '\x1f'
                                       << escape(output) << '\x1f' << escape(stderrText) << '\n';
}

void FakeDocker::clearRules() { std::ofstream(rules_, std::ios::trunc).flush(); }

std::vector<std::vector<std::string>> FakeDocker::calls() const {
  std::vector<std::vector<std::string>> out;
  std::istringstream in(TempDir::read(log_));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t sep; (sep = line.find('\x1f', start)) != std::string::npos; start = sep + 1) {
      args.push_back(line.substr(start, sep - start));
    }
    args.push_back(line.substr(start));
    // A call without arguments logs an empty line, which the split above turns into one empty
    // string.
    if (line.empty()) args.clear();
    out.push_back(std::move(args));
  }
  return out;
}

std::vector<std::string> FakeDocker::callLines() const {
  std::vector<std::string> out;
  for (const auto& args : calls()) {
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    out.push_back(joined);
  }
  return out;
}

NoDocker::NoDocker() {
  const char* p = std::getenv("PATH");
  oldPath_ = p ? p : "";
  std::string kept;
  std::istringstream in(oldPath_);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An executable docker in a directory hides everything else in that directory too, since the
    // whole entry is dropped.
    if (!dir.empty() && access((dir + "/docker").c_str(), X_OK) == 0) continue;
    kept += (kept.empty() ? "" : ":") + dir;
  }
  setenv("PATH", kept.c_str(), 1);
}

NoDocker::~NoDocker() { setenv("PATH", oldPath_.c_str(), 1); }

}  // namespace vantorel::testing
