// Faults outside the process, met by the real binary: a control server that refuses and then
// serves garbage before it recovers, and a state directory on a file system that is full.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/agent_with_jobs.h"
#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/fault_server.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;
using Mode = FaultServer::Mode;

namespace {

size_t entriesOf(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// A process's open descriptors and threads, once two looks a moment apart agree.
struct Footprint {
  size_t fds = 0;
  size_t threads = 0;
  bool operator==(const Footprint&) const = default;

  static Footprint of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint last{entriesOf(proc + "/fd"), entriesOf(proc + "/task")};
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(200ms);
      const Footprint now{entriesOf(proc + "/fd"), entriesOf(proc + "/task")};
      if (now == last) return now;
      last = now;
    }
    return last;
  }
};

std::ostream& operator<<(std::ostream& os, const Footprint& f) {
  return os << f.fds << " descriptors, " << f.threads << " threads";
}

// A tiny tmpfs mounted over a directory of the sandbox for the life of the object, so that writes
// below it run out of space. fill() takes whatever space is left.
class TinyTmpfs {
 public:
  explicit TinyTmpfs(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    ok_ = mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=4k,mode=0750") == 0;
    if (!ok_) why_ = std::strerror(errno);
  }
  ~TinyTmpfs() {
    if (ok_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

  // Writes a filler file until the file system is full; removes it again when nothing fitted.
  // True when the file system reported that it is full.
  bool fill() const {
    const std::string filler = dir_ + "/filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(1024, 'f');
    size_t written = 0;
    int err = 0;
    for (;;) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) {
        err = errno;
        break;
      }
      written += static_cast<size_t>(n);
    }
    close(fd);
    if (written == 0) std::filesystem::remove(filler);
    return err == ENOSPC;
  }

 private:
  std::string dir_;
  bool ok_ = false;
  std::string why_;
};

// The messages of log entries, time stamps removed.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(std::regex_replace(line, stamp, ""));
  }
  return out;
}

size_t countSeen(const std::vector<FaultServer::Seen>& seen, Mode mode, const std::string& method) {
  size_t n = 0;
  for (const auto& s : seen) n += s.mode == mode && s.method == method;
  return n;
}

}  // namespace

// The real periods (heartbeat 10 s, poll 3 s): the server refuses for the first heartbeat and two
// polls, then serves, then answers two polls with 10 MiB of garbage, then serves again. Each
// failure is one log entry, the agent recovers by itself, and its descriptors and threads after the
// faults are what they were before them.
TEST(FaultsE2E, ControlServerThatRefusesThenSendsGarbageIsSurvived) {
  REQUIRE_SANDBOX();
  FaultServer server;
  server.setMode(Mode::Refuse);
  std::filesystem::remove_all(kStateDir);
  std::filesystem::create_directories(kStateDir);
  std::ofstream(kStateDir + "/config.json")
      << R"({"controlUrl":")" << server.url() << R"(","serverId":"srv-1","agentToken":"agt-1"})";

  Subprocess agent({VANTOREL_AGENT_BIN});
  // The heartbeat at 0 s and the polls at 3 s and 6 s meet a closed port; the server comes back once
  // the agent has logged all three.
  ASSERT_TRUE(agent.waitForStderr("heartbeat failed: ", 30s)) << "the refused heartbeat was not logged";
  ASSERT_TRUE(agent.waitForStderr("job poll failed: ", 30s, 2)) << "the refused polls were not logged";
  server.setMode(Mode::Healthy);
  auto sawHealthy = [&](size_t posts, size_t gets) {
    return server.waitFor(
        [&](const auto& seen) {
          return countSeen(seen, Mode::Healthy, "POST") >= posts && countSeen(seen, Mode::Healthy, "GET") >= gets;
        },
        30s);
  };
  ASSERT_TRUE(sawHealthy(1, 1)) << "no recovery after the server came back";
  const Footprint before = Footprint::of(agent.pid());

  server.setMode(Mode::Garbage);
  ASSERT_TRUE(server.waitFor([](const auto& seen) { return countSeen(seen, Mode::Garbage, "GET") >= 2; }, 30s));
  server.setMode(Mode::Healthy);
  // The next poll, and the heartbeat at 20 s, go through again.
  ASSERT_TRUE(sawHealthy(2, countSeen(server.requests(), Mode::Healthy, "GET") + 1)) << "no recovery after the garbage";
  const Footprint after = Footprint::of(agent.pid());
  EXPECT_EQ(after, before) << "descriptors or threads left behind by the faults";

  agent.sendSignal(SIGTERM);
  const ProcessResult r = agent.wait(20s);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);

  const auto seen = server.requests();
  const std::string url = server.url();
  size_t refusedBeats = 0, refusedPolls = 0, garbagePolls = 0;
  for (const auto& m : messages(r.err)) {
    if (m.starts_with("heartbeat failed: Post \"" + url + "/api/agent/heartbeat\": ") && m.ends_with(": connection refused")) {
      ++refusedBeats;
    } else if (m.starts_with("job poll failed: Get \"" + url + "/api/agent/jobs\": ") && m.ends_with(": connection refused")) {
      ++refusedPolls;
    } else if (m == "job poll failed: job poll reply is larger than 8 MiB") {
      ++garbagePolls;
    } else {
      ADD_FAILURE() << "unexpected log entry: " << m;
    }
  }
  EXPECT_EQ(refusedBeats, 1u);
  // Two polls fell due while the port was closed; a very slow start may push the second past it.
  EXPECT_GE(refusedPolls, 1u);
  EXPECT_LE(refusedPolls, 2u);
  EXPECT_EQ(garbagePolls, countSeen(seen, Mode::Garbage, "GET")) << "one entry per poll that met the garbage";
}

// Enrollment succeeds but the credentials cannot be stored: the file system's error ends start-up,
// and neither a partial credentials file nor a temporary file is left.
TEST(FaultsE2E, CredentialsOnAFullFileSystem) {
  REQUIRE_SANDBOX();
  std::filesystem::remove_all(kStateDir);
  TinyTmpfs disk(kStateDir);
  ASSERT_TRUE(disk.ok()) << disk.why();
  ASSERT_TRUE(disk.fill());
  const auto entriesBefore = entriesOf(kStateDir);

  ControlServer server;
  server.setHandler([](const RecordedRequest&) {
    return Reply{.status = 201, .body = R"({"serverId":"srv-9","agentToken":"agt-9"})"};
  });
  const ProcessResult r = runProcess({VANTOREL_AGENT_BIN, "--control", server.url(), "--token", "t", "--enroll-only"}, 30s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"write " + kStateDir + "/config.json: no space left on device"});
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(kStateDir + "/config.json"));
  // The lock file is the one new entry: it needs an inode, no room.
  EXPECT_TRUE(std::filesystem::exists(kStateDir + "/agent.lock"));
  EXPECT_EQ(entriesOf(kStateDir), entriesBefore + 1) << "a temporary file was left behind";
}

// A redeploy and a website job whose new files do not fit: each job fails with the file system's
// error before anything is started or activated, and the previous Compose and site files stay whole.
TEST_F(AgentWithJobs, ComposeAndSiteWritesOnAFullFileSystemKeepThePreviousFiles) {
  const std::string appDir = kStateDir + "/apps/shop";
  const std::string sitesDir = kStateDir + "/edge/sites";
  const std::string oldCompose = "services:\n  web:\n    image: shop:1\n";
  const std::string oldSite = "example.com {\n  reverse_proxy web:8080\n}\n";

  TinyTmpfs apps(appDir);
  ASSERT_TRUE(apps.ok()) << apps.why();
  std::ofstream(appDir + "/compose.yaml") << oldCompose;
  apps.fill();
  TinyTmpfs sites(sitesDir);
  ASSERT_TRUE(sites.ok()) << sites.why();
  std::ofstream(sitesDir + "/example.com.caddy") << oldSite;
  sites.fill();

  FakeDocker docker;
  queueJob("j1", "install_app",
           R"({"appInstanceId":"shop","composeYaml":")" + std::string(8192, '#') + R"(\nservices: {}\n"})");
  queueJob("j2", "apply_website", R"({"domain":"example.com","target":"web:9090"})");
  runAgent(2);

  const auto posts = posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].path, "/api/agent/jobs/j1/result");
  EXPECT_EQ(posts[0].body, R"({"error":"write )" + appDir +
                                 R"(/compose.yaml.tmp: no space left on device","result":null,"success":false})");
  EXPECT_EQ(posts[1].path, "/api/agent/jobs/j2/result");
  EXPECT_EQ(posts[1].body, R"({"error":"write )" + sitesDir +
                                 R"(/example.com.caddy.tmp: no space left on device","result":null,"success":false})");

  EXPECT_EQ(TempDir::read(appDir + "/compose.yaml"), oldCompose);
  EXPECT_EQ(TempDir::read(sitesDir + "/example.com.caddy"), oldSite);
  // Only the Docker checks ran: nothing was validated, started or reloaded.
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{"compose version", "compose version"}));
}
