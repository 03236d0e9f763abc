// A stand-in for the docker command line tool in tests, installed as "docker" first on PATH.
// Each call appends its arguments to $FAKE_DOCKER_LOG (one line, arguments separated by \x1f) and
// answers from the first matching rule of $FAKE_DOCKER_RULES: lines "GLOB\x1fEXIT\x1fSLEEP_MS\x1fOUTPUT"
// where GLOB is matched (fnmatch) against the arguments joined by single spaces and OUTPUT takes
// \n, \t and \\ escapes; an optional fifth field "\x1fSTDERR" is written to standard error first, the
// way Compose prints its warnings before its answer. Without a matching rule it prints nothing and
// exits 0. It sleeps in its own process, so a kill of this process ends the whole command. With
// $FAKE_DOCKER_FDS set, it appends the numbers of the descriptors it was started with to that file,
// one line per call, so tests can see what the agent let a child inherit. With $FAKE_DOCKER_PLANT
// naming a file "PATH\x1fCONTENT", it first writes CONTENT over PATH, the way a container that
// shares a directory with the agent may write while Compose runs. With $FAKE_DOCKER_FILES set, a
// Compose call with "-f FILE" appends "FILE\x1fBYTES" to that file (BYTES with \n and \\ escaped): what
// Compose would have read. With $FAKE_DOCKER_OVERLAP set, a call that starts while another call of
// the fake still runs appends its arguments (joined by spaces) to that file: the agent runs one
// command at a time, and a rollback must never race a command a previous agent left running. A rule
// whose SLEEP_MS is "gate" waits instead until it gets a shared lock on $FAKE_DOCKER_GATE, which the
// test holds exclusively for as long as the step is to last.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// A file's bytes; what cannot be read (a directory in place of a file, say) reads as nothing.
std::string readAll(const char* path) {
  std::string out;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

}  // namespace

// The descriptors open at start, apart from the one that lists them.
std::string openDescriptors() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
    out += out.empty() ? "" : " ";
    out += e->d_name;
  }
  closedir(dir);
  return out;
}

extern char** environ;

int main(int argc, char** argv) {
  // Taken before this program opens anything of its own.
  const std::string inherited = openDescriptors();
  // The rules are read before the call is logged: a test that changes them once it sees the call
  // cannot change how this call answers.
  const char* rules = std::getenv("FAKE_DOCKER_RULES");
  const std::string ruleText = rules != nullptr ? readAll(rules) : std::string();
  std::string logLine, joined;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) {
      logLine += '\x1f';
      joined += ' ';
    }
    logLine += argv[i];
    joined += argv[i];
  }
  if (const char* log = std::getenv("FAKE_DOCKER_LOG")) {
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, logLine + "\n");
      close(fd);
    }
  }
  if (const char* overlap = std::getenv("FAKE_DOCKER_OVERLAP")) {
    // Held until this process ends, however it ends: the kernel lets go of the lock with it.
    const int lock = open((std::string(overlap) + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) != 0) {
      int fd = open(overlap, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        writeAll(fd, joined + "\n");
        close(fd);
      }
    }
  }
  if (const char* envLog = std::getenv("FAKE_DOCKER_ENV")) {
    // The variables that steer Compose or mark the agent's commands, as this call got them.
    std::string seen;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry = *e;
      if (!entry.starts_with("COMPOSE_") && !entry.starts_with("VANTOREL_")) continue;
      seen += seen.empty() ? "" : " ";
      seen += entry;
    }
    int fd = open(envLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, seen + "\n");
      close(fd);
    }
  }
  if (const char* fds = std::getenv("FAKE_DOCKER_FDS")) {
    int fd = open(fds, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, inherited + "\n");
      close(fd);
    }
  }
  if (const char* plant = std::getenv("FAKE_DOCKER_PLANT")) {
    const std::string spec = readAll(plant);
    const size_t sep = spec.find('\x1f');
    if (sep != std::string::npos) std::ofstream(spec.substr(0, sep), std::ios::binary | std::ios::trunc) << spec.substr(sep + 1);
  }
  const char* files = std::getenv("FAKE_DOCKER_FILES");
  if (files != nullptr && argc > 1 && std::string(argv[1]) == "compose") {
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::string(argv[i]) != "-f") continue;
      const std::string bytes = readAll(argv[i + 1]);
      std::string escaped;
      for (char c : bytes) escaped += c == '\n' ? std::string("\\n") : c == '\\' ? std::string("\\\\") : std::string(1, c);
      int fd = open(files, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        writeAll(fd, std::string(argv[i + 1]) + '\x1f' + escaped + "\n");
        close(fd);
      }
    }
  }
  std::istringstream in(ruleText);
  for (std::string line; std::getline(in, line);) {
    std::string fields[5];
    size_t start = 0;
    for (int f = 0; f < 5; ++f) {
      size_t sep = f < 4 ? line.find('\x1f', start) : std::string::npos;
      fields[f] = line.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
    if (fields[0].empty() || fnmatch(fields[0].c_str(), joined.c_str(), 0) != 0) continue;
    writeAll(2, unescape(fields[4]));
    writeAll(1, unescape(fields[3]));
    if (fields[2] == "gate") {
      const char* gate = std::getenv("FAKE_DOCKER_GATE");
      const int fd = gate != nullptr ? open(gate, O_RDONLY | O_CLOEXEC) : -1;
      while (fd >= 0 && flock(fd, LOCK_SH) != 0 && errno == EINTR) {
      }
      return std::atoi(fields[1].c_str());
    }
    long ms = std::atol(fields[2].c_str());
    if (ms > 0) {
      timespec ts{ms / 1000, (ms % 1000) * 1000000};
      while (nanosleep(&ts, &ts) != 0) {
      }
    }
    return std::atoi(fields[1].c_str());
  }
  return 0;
}
