// Soak run of the service loop: the agent's own loop, in this process, with short periods
// (heartbeat 0.2 s, poll 0.06 s) against the development control server, which hands out a steady
// mix of jobs run against the fake docker. Runs inside private namespaces (root), so the jobs write
// to a tmpfs and nothing reaches the host. Prints descriptors, threads and RSS at the start and the
// end, the requests served, and the growth.   Usage: soak [SECONDS] (default 600)
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/service_loop.h"
#include "common/http.h"
#include "common/json_reader.h"
#include "common/log.h"
#include "support/fake_docker.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

bool enterSandbox() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/var/lib", "/opt", "/run"}) {
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) == 0);
  if (s >= 0) close(s);
  return up;
}

struct Sample {
  long fds = 0, threads = 0, rssKiB = 0;
};

// Descriptors and threads come and go with each job (a command's pipe, a request's connection), so
// the figure is the smallest of many quick looks: what the process holds between activities.
Sample sample() {
  Sample s{1 << 30, 1 << 30, 0};
  for (int i = 0; i < 100; ++i) {
    long fds = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++fds;
    s.fds = std::min(s.fds, fds);
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) s.threads = std::min(s.threads, std::atol(line.c_str() + 8));
      if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return s;
}


const char* kJobs[] = {
    R"({"type":"apply_website","payload":{"domain":"soak.example.test","target":"127.0.0.1:8080"}})",
    R"({"type":"install_app","payload":{"appInstanceId":"soak-app","composeYaml":"services:\n  web:\n    image: busybox\n",)"
    R"("serviceCount":1,"routes":[{"domain":"app.example.test","target":"127.0.0.1:9000"}],"publicUrl":"https://app.example.test"}})",
    R"({"type":"install_app","payload":{"appInstanceId":"broken","composeYaml":"services: {}\n"}})",
    R"({"type":"no_such_type","payload":{}})",
};

}  // namespace

int main(int argc, char** argv) {
  const long seconds = argc > 1 ? std::atol(argv[1]) : 600;
  if (geteuid() != 0 || !enterSandbox()) {
    std::fprintf(stderr, "soak: needs root to run in private namespaces\n");
    return 1;
  }
  // Jobs and their commands: the fake docker answers as a healthy host, except that validating the
  // "broken" application fails, so rollbacks run too.
  FakeDocker docker;
  docker.rule("compose -f */apps/broken/compose.yaml config -q", 1, "services must not be empty\n");
  docker.rule("compose -f * ps --all -q", 0, "soak0000000001\n");
  docker.rule("inspect *", 0, "running|\n");
  setenv("FAKE_DOCKER_LOG", "/dev/null", 1);

  TempDir work;
  // The devserver prints a line per request; it writes to a file, since a pipe nobody reads during
  // the run would fill up and stall it.
  const std::string served = work / "devserver.out";
  Subprocess devserver({"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh", served, VANTOREL_DEVSERVER_BIN,
                        "--url-file", work / "url", "--token", "soak"});
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    url = TempDir::read(work / "url");
  }
  while (!url.empty() && url.back() == '\n') url.pop_back();
  if (url.empty()) {
    std::fprintf(stderr, "soak: the devserver did not start\n");
    return 1;
  }

  // Enroll against the devserver, then run the loop until the time is up, feeding it jobs.
  auto cfg = [&]() -> Result<Credentials> {
    HttpClient client;
    HttpRequest req{.method = "POST", .url = url + "/api/agent/enroll", .headers = {{"Content-Type", "application/json"}},
                    .body = R"({"token":"soak","hostname":"soak"})"};
    auto resp = client.send(Context::background(), req, readAll(4096));
    if (!resp || resp->status != 201) return fail("enrollment failed");
    auto doc = json::parseFirst(resp->body);
    if (!doc) return fail(doc.error());
    return Credentials{url, (*doc)["serverId"].get<std::string>(), (*doc)["agentToken"].get<std::string>()};
  }();
  if (!cfg) {
    std::fprintf(stderr, "soak: %s\n", cfg.error().message().c_str());
    return 1;
  }
  int logFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  setLogFd(logFd);

  const auto [stop, cancelStop] = Context::withCancel(Context::background());
  LoopOptions options;
  options.heartbeatPeriod = 200ms;
  options.jobPeriod = 60ms;
  std::thread loop([&] { runServiceLoop(stop, *cfg, options); });

  HttpClientOptions adminOptions;
  adminOptions.totalTimeout = 5s;
  HttpClient admin(adminOptions);
  size_t queued = 0;
  auto queueJob = [&] {
    HttpRequest req{.method = "POST", .url = url + "/dev/jobs", .body = kJobs[queued % std::size(kJobs)]};
    if (admin.send(Context::background(), req, readAll(1024))) ++queued;
  };
  for (int i = 0; i < 20; ++i) {  // warm-up: first connections, first files, allocator pools
    queueJob();
    std::this_thread::sleep_for(250ms);
  }
  const Sample start = sample();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    queueJob();
    std::this_thread::sleep_for(250ms);
  }
  const Sample finish = sample();
  cancelStop();
  loop.join();
  devserver.sendSignal(SIGTERM);
  devserver.wait(10s);

  const std::string lines = TempDir::read(served);
  size_t heartbeats = 0, polls = 0, results = 0;
  for (size_t at = 0; (at = lines.find("devserver: ", at)) != std::string::npos; ++at) {
    std::string_view line(lines.data() + at, std::min<size_t>(64, lines.size() - at));
    heartbeats += line.find("heartbeat from") != std::string_view::npos;
    polls += line.find("handed to") != std::string_view::npos;
    results += line.find("job result from") != std::string_view::npos;
  }
  std::printf("soak (in-process loop, heartbeat 0.2 s, poll 0.06 s): %ld s\n", seconds);
  std::printf("  served: %zu heartbeats, %zu jobs handed out, %zu results (%zu queued)\n", heartbeats, polls, results,
              queued);
  std::printf("  descriptors: %ld -> %ld (growth %+ld)\n", start.fds, finish.fds, finish.fds - start.fds);
  std::printf("  threads:     %ld -> %ld (growth %+ld)\n", start.threads, finish.threads, finish.threads - start.threads);
  std::printf("  RSS KiB:     %ld -> %ld (growth %+ld)\n", start.rssKiB, finish.rssKiB, finish.rssKiB - start.rssKiB);
  return 0;
}
