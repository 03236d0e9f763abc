// Faults injected in-process: the service loop against a control server that misbehaves in every
// way a network can, a docker that hangs or leaves a process holding its output pipe, and a Docker
// Engine that accepts and never answers. Each must be survived without a hang or a leak.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "agent/service_loop.h"
#include "common/log.h"
#include "jobs/command.h"
#include "jobs/docker_commands.h"
#include "jobs/install.h"
#include "support/fake_docker.h"
#include "support/fault_server.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/job_request.h"
#include "support/wait.h"
#include "telemetry/docker_inventory.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;
using Mode = FaultServer::Mode;

namespace {

// The process's open descriptors and threads.
struct Footprint {
  size_t fds = 0;
  size_t threads = 0;
  bool operator==(const Footprint&) const = default;
  static Footprint now() { return {openDescriptorCount(), threadCount()}; }
};

std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << f.fds << " descriptors, " << f.threads << " threads";
}

// Threads and descriptors of finished work may take a moment to go; a leak never does.
Footprint settledFootprint(const Footprint& want) {
  Footprint f = Footprint::now();
  for (int i = 0; i < 100 && f != want; ++i) {
    std::this_thread::sleep_for(50ms);
    f = Footprint::now();
  }
  return f;
}

bool initial(const FaultServer::Seen& s) { return s.target.find('?') == std::string::npos; }

// Requests of the given method (redirect hops left out) that arrived in the given mode.
size_t countSeen(const std::vector<FaultServer::Seen>& seen, Mode mode, const std::string& method, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < seen.size(); ++i) {
    n += seen[i].mode == mode && seen[i].method == method && initial(seen[i]);
  }
  return n;
}

// Exchanges of the given method that met nothing but the given mode: a request and the redirect
// hops that follow it (the loop makes one request at a time, so they arrive together).
size_t countExchanges(const std::vector<FaultServer::Seen>& seen, Mode mode, const std::string& method) {
  size_t n = 0;
  for (size_t i = 0; i < seen.size();) {
    size_t end = i + 1;
    bool all = seen[i].mode == mode;
    for (; end < seen.size() && !initial(seen[end]); ++end) all = all && seen[end].mode == mode;
    n += all && seen[i].method == method;
    i = end;
  }
  return n;
}

// How the agent must log one tick that met the fault: a regex for the message after the time
// stamp, or "" where that request succeeds despite the fault.
struct FaultCase {
  Mode mode;
  std::string heartbeatLine;
  std::string pollLine;
  // Only for a reset: a heartbeat does not read its answer's body, so it fails only when the reset
  // overtakes the status line.
  bool heartbeatMayPass = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << modeName(c.mode); }

std::string escapeRegex(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

class LoopUnderFault : public ::testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    // libcurl and OpenSSL set themselves up on first use and keep that; do it before counting.
    {
      FaultServer warm;
      HttpClient client;
      (void)client.send(Context::background(), HttpRequest{.method = "GET", .url = warm.url() + "/"}, readAll(1024));
    }
    logPath = logDir / "log";
    logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    setLogFd(logFd);
    paths.dockerSocket = logDir / "docker.sock";  // no Engine: the heartbeat has no containers
    paths.stateDir = logDir / "state";
  }
  void TearDown() override {
    setLogFd(2);
    close(logFd);
  }

  // Log messages without their time stamps, less those of a request cut short by the stop.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> out;
    std::istringstream in(TempDir::read(logPath));
    const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      line = std::regex_replace(line, stamp, "");
      if (line.find(": context canceled") == std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Waits until at least n log lines hold the text.
  bool logShowsWithin(std::chrono::milliseconds limit, const std::string& text, size_t n) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      std::istringstream in(TempDir::read(logPath));
      size_t found = 0;
      for (std::string line; std::getline(in, line);) found += line.find(text) != std::string::npos;
      if (found >= n) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  TempDir logDir;
  std::string logPath;
  int logFd = -1;
  Paths paths;
};

}  // namespace

// Healthy, then the fault, then healthy again: every request that met the fault is logged exactly
// once, nothing else is logged, the loop recovers by itself, and it leaves nothing behind.
TEST_P(LoopUnderFault, LogsEachFailedTickOnceAndRecovers) {
  const FaultCase& c = GetParam();
  const Footprint before = Footprint::now();
  {
    FaultServer server;
    LoopOptions options;
    options.heartbeatPeriod = 150ms;
    options.jobPeriod = 50ms;
    // Only the silent server needs the limit to strike; elsewhere a generous one keeps a loaded
    // machine (10 MiB of garbage under a sanitizer) from turning the fault into a time-out.
    options.requestTimeout = c.mode == Mode::Silent ? 600ms : 10s;
    options.paths = &paths;
    const auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread loop([&] { runServiceLoop(ctx, Credentials{server.url(), "srv-1", "agt-1"}, options); });

    auto healthySince = [&](size_t from, size_t posts, size_t gets) {
      return server.waitFor(
          [&](const auto& seen) {
            return countSeen(seen, Mode::Healthy, "POST", from) >= posts && countSeen(seen, Mode::Healthy, "GET", from) >= gets;
          },
          30s);
    };
    EXPECT_TRUE(healthySince(0, 1, 1)) << "the loop never reached the healthy server";

    server.setMode(c.mode);
    if (c.mode == Mode::Refuse) {
      // Nothing reaches a server that is gone: the log shows the ticks that failed.
      EXPECT_TRUE(logShowsWithin(30s, "heartbeat failed: ", 1) && logShowsWithin(30s, "job poll failed: ", 2))
          << "too few ticks failed against the server that is gone";
    } else {
      EXPECT_TRUE(server.waitFor(
          [&](const auto& seen) { return countSeen(seen, c.mode, "GET") >= 3 && countSeen(seen, c.mode, "POST") >= 2; },
          30s))
          << "too few requests met the fault";
    }

    const size_t back = server.requests().size();
    server.setMode(Mode::Healthy);
    EXPECT_TRUE(healthySince(back, 1, 2)) << "the loop did not recover";
    cancel();
    loop.join();

    const auto seen = server.requests();
    const std::string url = escapeRegex(server.url());
    const std::regex heartbeatLine("heartbeat failed: " + std::regex_replace(c.heartbeatLine, std::regex("URL"), url));
    const std::regex pollLine("job poll failed: " + std::regex_replace(c.pollLine, std::regex("URL"), url));
    size_t heartbeats = 0, polls = 0, refused = 0;
    for (const auto& m : logMessages()) {
      refused += m.ends_with(": connection refused");
      if (!c.heartbeatLine.empty() && std::regex_match(m, heartbeatLine)) {
        ++heartbeats;
      } else if (std::regex_match(m, pollLine)) {
        ++polls;
      } else {
        ADD_FAILURE() << "unexpected log entry: " << m;
      }
    }
    const size_t faultPosts = countExchanges(seen, c.mode, "POST"), faultGets = countExchanges(seen, c.mode, "GET");
    if (c.mode == Mode::Refuse) {
      // The server cannot count what never reached it.
      EXPECT_GE(heartbeats, 1u);
      EXPECT_GE(polls, 2u);
      EXPECT_GE(refused, heartbeats + polls - 1) << "only a request under way as the server went may fail otherwise";
    } else {
      EXPECT_EQ(polls, faultGets) << "one entry per poll that met the fault";
      if (c.heartbeatLine.empty()) {
        EXPECT_EQ(heartbeats, 0u);
      } else if (c.heartbeatMayPass) {
        EXPECT_LE(heartbeats, faultPosts);
      } else {
        EXPECT_EQ(heartbeats, faultPosts) << "one entry per heartbeat that met the fault";
      }
    }
  }
  EXPECT_EQ(settledFootprint(before), before) << "descriptors or threads left behind";
}

INSTANTIATE_TEST_SUITE_P(
    ControlServer, LoopUnderFault,
    ::testing::Values(
        // Also the server that goes away and comes back: it was healthy before and is after.
        FaultCase{Mode::Refuse, R"(Post "URL/api/agent/heartbeat": .+)", R"(Get "URL/api/agent/jobs": .+)"},
        FaultCase{Mode::Silent,
                  R"(Post "URL/api/agent/heartbeat": context deadline exceeded \(Client\.Timeout exceeded while awaiting headers\))",
                  R"(Get "URL/api/agent/jobs": context deadline exceeded \(Client\.Timeout exceeded while awaiting headers\))"},
        // The reset either overtakes the status line (no response: the URL is named) or cuts the
        // body short (the reading of the answer fails).
        FaultCase{Mode::ResetMidBody, R"(Post "URL/api/agent/heartbeat": .*reset by peer)",
                  R"((Get "URL/api/agent/jobs": )?.*reset by peer)", true},
        // 10 MiB: refused unparsed, past the 8 MiB a job reply may take.
        FaultCase{Mode::Garbage, "", R"(job poll reply is larger than 8 MiB)"},
        // The error names the original method and the last Location as the server sent it.
        FaultCase{Mode::RedirectLoop, R"(Post "/api/agent/heartbeat\?again": stopped after 10 redirects)",
                  R"(Get "/api/agent/jobs\?again": stopped after 10 redirects)"},
        FaultCase{Mode::TruncatedJSON, "", "unexpected end of JSON input"},
        FaultCase{Mode::WrongTypeJSON, "", R"(json: cannot decode number 17 into field "id" of type string)"}),
    [](const ::testing::TestParamInfo<FaultCase>& c) { return std::string(modeName(c.param.mode)); });

// ---------------------------------------------------------------------------------------------

namespace {

// A directory holding an executable shell script named docker, first on PATH while it lives.
class DockerScript {
 public:
  explicit DockerScript(const std::string& body) {
    path_ = dir_.write("docker", "#!/bin/sh\n" + body + "\n");
    chmod(path_.c_str(), 0755);
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~DockerScript() { setenv("PATH", oldPath_.c_str(), 1); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string path_, oldPath_;
};

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

}  // namespace

TEST(DockerFaults, AHangingDockerIsKilledAtItsLimit) {
  TempDir tmp;
  const std::string pidFile = tmp / "pid";
  DockerScript docker("echo $$ > '" + pidFile + "'; echo pulling; exec sleep 60");
  const CommandResult r = runCommand(Context::background(), 1s, "docker", {"compose", "pull"});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "command timed out");
  EXPECT_EQ(r.output, "pulling\n");
  const auto pids = pidsInFile(pidFile);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(alive(pids[0])) << "the hanging docker still runs";
}

// docker runs its Compose plug-in as a child of its own. At the limit, and when the agent stops,
// the plug-in must die with docker, or it goes on creating containers while the rollback runs.
TEST(DockerFaults, APluginChildDiesWithItsDocker) {
  TempDir tmp;
  const std::string pidFile = tmp / "plugin";
  DockerScript docker("sh -c 'echo $$ >> \"" + pidFile + "\"; echo creating; exec sleep 60' & wait");
  const CommandResult timedOut = runCommand(Context::background(), 1s, "docker", {"compose", "up", "-d"});
  ASSERT_TRUE(timedOut.error);
  EXPECT_EQ(timedOut.error->message(), "command timed out");
  EXPECT_EQ(timedOut.output, "creating\n");

  const auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread stopper([&] {
    // Stop once the second plug-in runs.
    (void)waitUntil([&] { return pidsInFile(pidFile).size() >= 2; }, 30s);
    cancel();
  });
  const CommandResult cancelled = runCommand(ctx, 60s, "docker", {"compose", "up", "-d"});
  stopper.join();
  ASSERT_TRUE(cancelled.error);
  EXPECT_TRUE(cancelled.error->is(ErrorCode::Cancelled));

  const auto plugins = pidsInFile(pidFile);
  ASSERT_EQ(plugins.size(), 2u);
  for (pid_t p : plugins) EXPECT_TRUE(processGone(p)) << "plug-in " << p << " outlived its docker";
}

// A docker whose pull leaves a background process holding the shared output pipe: the install job
// goes on once docker itself has ended instead of waiting for the pipe to close, and the leftover
// is killed with the command's process group.
TEST(DockerFaults, AGrandchildHoldingTheOutputPipeDoesNotHangTheJob) {
  FakeDocker fake;
  fake.rule("compose * ps --all -q", 0, "aaa\n");
  fake.rule("inspect *", 0, "running|\n");
  TempDir tmp;
  const std::string pidFile = tmp / "grandchildren";
  DockerScript docker("case \"$*\" in *\" pull\") sleep 60 & echo $! >> '" + pidFile + "';; esac\n" +
                      "exec '" VANTOREL_FAKE_DOCKER "' \"$@\"");
  Paths paths;
  paths.stateDir = tmp / "state";
  paths.gatewayCompose = tmp / "no-gateway.yml";

  const Payload payload = {{"appInstanceId", "shop"}, {"composeYaml", "services: {}\n"}};
  const HandlerResult r = installApplication(Context::background(), request(payload), paths,
                                             WaitTiming{.base = 5s, .pause = 20ms, .stability = 0ms});
  const auto grandchildren = pidsInFile(pidFile);
  ASSERT_EQ(grandchildren.size(), 1u);
  // The job went on after a bounded read of the pipe, and the leftover went with its command.
  EXPECT_TRUE(processGone(grandchildren[0])) << "the process holding the pipe outlived its command";

  EXPECT_FALSE(r.error) << r.error->message();
  const auto lines = fake.callLines();
  const std::string compose = "--project-directory " + paths.stateDir + "/apps/shop --env-file /dev/null -f " + paths.stateDir +
                              "/deployed/apps/shop.yaml";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "compose version",
                       "compose " + compose + " config -q",
                       "compose " + compose + " pull",
                       "compose " + compose + " up -d --remove-orphans",
                       "compose " + compose + " ps --all -q",
                       "inspect -f " + std::string(docker::kStateFormat) + " aaa",
                       "compose " + compose + " ps",
                   }));
}

// An Engine that takes the connection and the request and then says nothing: the heartbeat's
// container list gives up at its limit (about 4 s) and reports no containers.
TEST(EngineFaults, ASilentEngineGivesAnEmptyInventory) {
  (void)dockerInventory("/nonexistent/docker.sock");  // libcurl's one-time set-up, before counting
  const Footprint before = Footprint::now();
  TempDir tmp;
  const std::string socketPath = tmp / "docker.sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(listen(listener, 8), 0);
  std::vector<int> accepted;
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) accepted.push_back(fd);
      }
    }
  });

  EXPECT_EQ(dockerInventory(socketPath), DockerInventory{});
  stop = true;
  acceptor.join();
  EXPECT_EQ(accepted.size(), 1u) << "the Engine was asked once";
  for (int fd : accepted) close(fd);
  close(listener);
  EXPECT_EQ(settledFootprint(before), before);
}
