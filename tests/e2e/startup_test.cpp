// The real binary's start-up: options, stored credentials, enrollment, exit codes and messages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <regex>

#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/private_mounts.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

extern char** environ;

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {


// One log entry: the local date and time, a blank, the message.
std::string entry(const std::string& message) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + message + "\n";
}

bool matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

ProcessResult agent(std::vector<std::string> args) {
  args.insert(args.begin(), VANTOREL_AGENT_BIN);
  return runProcess(args, 30s);
}

// Waits until a request for path arrives among those after the first `skip`.
bool waitForRequest(const ControlServer& server, size_t skip, const std::string& path,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (size_t n = skip + 1;; ++n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !server.waitForRequests(n, left)) return false;
    if (server.requests()[n - 1].path == path) return true;
  }
}

// Waits until the process's main thread is blocked in a futex wait: that is how the service loop
// waits for its next tick (on a condition variable); while a request is under way it waits in poll.
bool waitBetweenTicks(pid_t pid, std::chrono::milliseconds timeout) {
  return waitUntil([pid] { return mainThreadBlockedIn(pid, SYS_futex); }, timeout);
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_SANDBOX();
    std::filesystem::remove_all(kStateDir);
    server.setHandler([this](const RecordedRequest& r) {
      Reply reply;
      if (r.path.ends_with("/api/agent/enroll")) {
        reply.status = enrollStatus;
        reply.body = enrollBody;
      } else {
        reply.status = 200;
        reply.body = R"({"job":null})";
      }
      return reply;
    });
  }

  void storeCredentials(const std::string& content) {
    std::filesystem::create_directories(kStateDir);
    std::ofstream(kConfig) << content;
  }

  ControlServer server;
  int enrollStatus = 201;
  std::string enrollBody = R"({"serverId":"srv-7","agentToken":"agt-secret"})";
};

}  // namespace

TEST_F(Startup, WithoutCredentialsBothOptionsAreRequired) {
  const std::vector<std::vector<std::string>> argSets = {
      {},
      {"--control", server.url()},
      {"-control=", "-token", "t"},
      {"-token", "t"},
      // A non-option ends option parsing: what follows is not read.
      {"run", "--control", server.url(), "--token", "t"},
  };
  for (const auto& args : argSets) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = agent(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(matches(r.err, entry(R"(agent is not enrolled; --control and --token are required)"))) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(kStateDir));
}

TEST_F(Startup, EnrollOnlySavesCredentialsWithTrailingSlashesRemoved) {
  auto r = agent({"-control", server.url() + "///", "--token=tok-1", "--enroll-only"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(matches(r.err, entry("enrolled server srv-7"))) << r.err;
  EXPECT_EQ(r.out, "");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/agent/enroll");
  EXPECT_NE(reqs[0].body.find(R"("token":"tok-1","name":"e2e-host","hostname":"e2e-host")"), std::string::npos)
      << reqs[0].body;

  EXPECT_EQ(TempDir::read(kConfig), "{\n  \"controlUrl\": \"" + server.url() +
                                        "\",\n  \"serverId\": \"srv-7\",\n  \"agentToken\": \"agt-secret\"\n}");
  EXPECT_EQ(modeOf(kConfig), 0600u);
  EXPECT_EQ(modeOf(kStateDir), 0700u);
}

TEST_F(Startup, StoredCredentialsMakeTheOptionsIrrelevant) {
  const std::string stored = R"({"controlUrl":"http://127.0.0.1:1","serverId":"s","agentToken":"t"})";
  storeCredentials(stored);
  auto r = agent({"--control", server.url(), "--token", "new", "--enroll-only"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(TempDir::read(kConfig), stored);
}

// The token can come from a file, so it shows neither in the process list nor in a shell's history.
TEST_F(Startup, TokenFromAFile) {
  TempDir tmp;
  const std::string file = tmp.write("token", "\n  tok-from-file \r\n\t");
  auto r = agent({"--control", server.url(), "--token-file", file, "--enroll-only"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(matches(r.err, entry("enrolled server srv-7"))) << r.err;
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("token":"tok-from-file",)"), std::string::npos) << reqs[0].body;
}

TEST_F(Startup, TokenFileErrorsComeBeforeAnyRequest) {
  TempDir tmp;
  const std::string blank = tmp.write("blank", " \n\t\n");
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string why;
  };
  const Case cases[] = {
      {tmp / "missing", "no such file or directory"},
      {blank, "the file holds no token"},
      {tmp.path(), "is a directory"},
      {"/dev/zero", "larger than 4096 bytes, not a token"},
      {fifo, "the file holds no token"},  // nobody writes to it: empty, not a hang
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = agent({"--control", server.url(), "-token-file=" + c.path});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(matches(r.err, entry("read " + c.path + ": " + c.why))) << r.err;
  }

  // Both ways of giving the token at once is an option error, whatever the values.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--token", "t", "--token-file", blank}, {"-token-file", tmp / "missing", "-token="}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = agent(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("-token and -token-file cannot be used together\nUsage of ", 0), 0u) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(kStateDir));

  // With stored credentials the file is not read, like every other option.
  const std::string stored = R"({"controlUrl":"http://127.0.0.1:1","serverId":"s","agentToken":"t"})";
  storeCredentials(stored);
  auto ignored = agent({"--token-file", tmp / "missing", "--enroll-only"});
  EXPECT_EQ(ignored.exitCode, 0);
  EXPECT_EQ(ignored.err, "");
  EXPECT_EQ(TempDir::read(kConfig), stored);
}

TEST_F(Startup, VersionPrintsItselfAndDoesNothingElse) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version", "--control", server.url(), "--token", "t", "--token-file", "/nonexistent"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = agent(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "vantorel-agent " VANTOREL_VERSION "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(kStateDir));

  // The usage lists the options by name.
  auto help = agent({"-h"});
  const auto at = [&](const std::string& line) { return help.err.find("\n  " + line + "\n"); };
  for (const char* line : {"-control string", "-enroll-only", "-token string", "-token-file string", "-version"}) {
    EXPECT_NE(at(line), std::string::npos) << line << " missing from\n" << help.err;
  }
  EXPECT_LT(at("-enroll-only"), at("-token string"));
  EXPECT_LT(at("-token string"), at("-token-file string"));
  EXPECT_LT(at("-token-file string"), at("-version"));
}

TEST_F(Startup, UnusableCredentialsAreReplacedByANewEnrollment) {
  for (std::string bad : {"{not json", R"({"controlUrl":"http://x"})", "[]"}) {
    SCOPED_TRACE(bad);
    storeCredentials(bad);
    auto r = agent({"--control", server.url(), "--token", "t", "--enroll-only"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(TempDir::read(kConfig).find("agt-secret"), std::string::npos);
  }
}

TEST_F(Startup, EnrollmentFailureIsFatal) {
  enrollStatus = 403;
  enrollBody = "";
  auto r = agent({"--control", server.url(), "--token", "used", "--enroll-only"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matches(r.err, entry("enrollment failed: HTTP 403 "))) << r.err;
  EXPECT_FALSE(std::filesystem::exists(kConfig));
}

// Without a CA file of its own the agent trusts what the system trusts: a control server whose CA is
// not among the system's certificates is refused, and one whose CA has been added the way
// update-ca-certificates adds it (a hashed name in /etc/ssl/certs) is accepted.
TEST_F(Startup, TrustsTheSystemCertificates) {
  ControlServer tls(ControlServer::Options{.tls = true});
  tls.setHandler([this](const RecordedRequest&) { return Reply{.status = 201, .body = enrollBody}; });

  auto refused = agent({"--control", tls.url(), "--token", "t", "--enroll-only"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_TRUE(matches(refused.err, entry("enrollment request failed: Post \"" + tls.url() + "/api/agent/enroll\": .*")))
      << refused.err;
  EXPECT_FALSE(std::filesystem::exists(kConfig));

  TempDir certs;
  for (const auto& e : std::filesystem::directory_iterator("/etc/ssl/certs")) {
    std::filesystem::copy(e.path(), certs / e.path().filename().string(), std::filesystem::copy_options::copy_symlinks);
  }
  auto hash = runProcess({"openssl", "x509", "-hash", "-noout", "-in", tls.caFile()}, 10s);
  ASSERT_EQ(hash.exitCode, 0) << hash.err;
  std::filesystem::copy_file(tls.caFile(), certs / (hash.out.substr(0, hash.out.find('\n')) + ".0"));
  ASSERT_EQ(mount(certs.path().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto accepted = agent({"--control", tls.url(), "--token", "t", "--enroll-only"});
  umount2("/etc/ssl/certs", MNT_DETACH);
  EXPECT_EQ(accepted.exitCode, 0) << accepted.err;
  EXPECT_TRUE(matches(accepted.err, entry("enrolled server srv-7"))) << accepted.err;
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST_F(Startup, CredentialsThatCannotBeWrittenAreFatal) {
  std::ofstream(kStateDir) << "a file where the state directory belongs";
  auto r = agent({"--control", server.url(), "--token", "t", "--enroll-only"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(matches(r.err, entry("mkdir /var/lib/vantorel-agent: not a directory"))) << r.err;
  // The directory is made for the agent's lock, before the enrollment request: the token is not spent.
  EXPECT_TRUE(server.requests().empty());
  std::filesystem::remove(kStateDir);
}

TEST_F(Startup, OptionErrorsAndHelp) {
  auto bad = agent({"--bogus"});
  EXPECT_EQ(bad.exitCode, 2);
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of " VANTOREL_AGENT_BIN ":\n", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("  -control string\n    \tVantorel control URL\n"), std::string::npos);

  auto missing = agent({"-enroll-only=maybe"});
  EXPECT_EQ(missing.exitCode, 2);

  for (std::string help : {"-h", "--help"}) {
    auto r = agent({help});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.rfind("Usage of ", 0), 0u);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Startup, EnrolledAgentRunsUntilSignalledAndExitsCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove_all(kStateDir);
    const size_t before = server.requests().size();
    Subprocess p({VANTOREL_AGENT_BIN, "--control", server.url(), "--token", "t"});
    ASSERT_TRUE(p.waitForStderr("enrolled server srv-7\n", 20s));
    // The agent keeps running after the enrollment. Its signal handling is in place before its
    // first heartbeat; the signal goes once that heartbeat has arrived and been answered, so that
    // no request is under way for the stop to cut short (which would be logged).
    ASSERT_TRUE(waitForRequest(server, before, "/api/agent/heartbeat", 20s)) << "no heartbeat";
    ASSERT_TRUE(waitBetweenTicks(p.pid(), 20s)) << "the agent never went back to waiting for its next tick";
    p.sendSignal(sig);
    auto r = p.wait(20s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(matches(r.err, entry("enrolled server srv-7"))) << r.err;
  }
}

// config.json bind-mounted into place (an agent run in a container, a file managed by configuration
// tooling) cannot be renamed over. The token is spent by then: the credentials are written into the
// mounted file in place rather than lost.
TEST_F(Startup, CredentialsAreSavedIntoABindMountedFile) {
  TempDir outside;
  const std::string source = outside.write("config.json", "");
  chmod(source.c_str(), 0644);
  std::filesystem::create_directories(kStateDir);
  std::ofstream(kConfig).close();
  ASSERT_EQ(mount(source.c_str(), kConfig.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  auto r = agent({"--control", server.url(), "--token", "t", "--enroll-only"});
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(kStateDir)) entries.push_back(e.path().filename());
  umount2(kConfig.c_str(), MNT_DETACH);
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(matches(r.err, entry("enrolled server srv-7"))) << r.err;
  EXPECT_EQ(TempDir::read(source), "{\n  \"controlUrl\": \"" + server.url() +
                                       "\",\n  \"serverId\": \"srv-7\",\n  \"agentToken\": \"agt-secret\"\n}");
  EXPECT_EQ(modeOf(source), 0600u);
  EXPECT_EQ(entries, (std::vector<std::string>{"agent.lock", "config.json"})) << "a temporary file was left behind";
}

// config.json bind-mounted from a file system with no room left: the token is spent, the save fails
// as before (status 1, the write error logged), but the mounted file keeps its old bytes whole
// (never emptied, never cut off) and the credentials stay in config.json.new, which the next start
// uses without enrolling again. The second case is one that a truncate-then-write would leave with
// 4096 bytes of cut-off JSON: the old page freed and written again, the second page refused.
TEST_F(Startup, CredentialsOutliveAFullFileSystem) {
  struct Case {
    const char* name;
    size_t fsSize;
    std::string oldBytes;
    size_t tokenLength;
  };
  const Case cases[] = {
      {"empty file, no room at all", 4096, "", 40},
      {"unusable old content, room for less than the new", 4096,
       R"({"controlUrl":"http://127.0.0.1:1","padding":")" + std::string(3000, 'p') + "\"}", 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(kStateDir);
    const std::string agentToken = "agt-" + std::string(c.tokenLength, 'k');
    // The control server takes the enrollment token once, like the real one.
    std::atomic<int> enrollments = 0;
    server.setHandler([&](const RecordedRequest& r) {
      if (!r.path.ends_with("/api/agent/enroll")) return Reply{.status = 200, .body = R"({"job":null})"};
      if (++enrollments > 1) return Reply{.status = 403, .body = R"({"error":"invalid enrollment token"})"};
      return Reply{.status = 201, .body = R"({"serverId":"srv-full","agentToken":")" + agentToken + "\"}"};
    });
    const size_t before = server.requests().size();

    TempDir outside;
    std::filesystem::create_directory(outside / "fs");
    ScopedMount fs = ScopedMount::tmpfs(outside / "fs", c.fsSize);
    ASSERT_EQ(fs.error(), "");
    const std::string source = outside.write("fs/config.json", c.oldBytes);
    ASSERT_EQ(fillUp(outside / "fs"), "");
    storeCredentials("");
    ScopedMount bind(source, kConfig);
    ASSERT_EQ(bind.error(), "");

    auto enrolled = agent({"--control", server.url(), "--token", "tok-once", "--enroll-only"});
    EXPECT_EQ(enrolled.exitCode, 1);
    EXPECT_TRUE(matches(enrolled.err, entry("write " + kConfig + ": no space left on device"))) << enrolled.err;
    EXPECT_EQ(TempDir::read(source), c.oldBytes) << "the mounted file was emptied or cut off";
    const std::string want = "{\n  \"controlUrl\": \"" + server.url() +
                             "\",\n  \"serverId\": \"srv-full\",\n  \"agentToken\": \"" + agentToken + "\"\n}";
    EXPECT_EQ(TempDir::read(kConfig + ".new"), want);
    EXPECT_EQ(modeOf(kConfig + ".new"), 0600u);

    // The next start has credentials: no token needed, no second enrollment.
    auto again = agent({"--enroll-only"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(enrollments, 1);

    // And the agent runs with them: its heartbeat carries the agent token the enrollment gave.
    Subprocess running({VANTOREL_AGENT_BIN});
    ASSERT_TRUE(waitForRequest(server, before, "/api/agent/heartbeat", 20s)) << "no heartbeat";
    std::string authorization;
    for (const auto& r : server.requests()) {
      if (r.path == "/api/agent/heartbeat") authorization = r.header("Authorization");
    }
    EXPECT_EQ(authorization, "Bearer " + agentToken);
    ASSERT_TRUE(waitBetweenTicks(running.pid(), 20s));
    running.sendSignal(SIGTERM);
    auto stopped = running.wait(20s);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_EQ(enrollments, 1);
  }
}

// A standard error whose reader is gone (a journal restarted, a terminal closed) turns each log
// line into a failed write, never into the end of the agent.
TEST_F(Startup, AClosedStandardErrorDoesNotEndTheAgent) {
  storeCredentials(R"({"controlUrl":")" + server.url() + R"(","serverId":"s","agentToken":"t"})");
  server.setHandler([](const RecordedRequest&) { return Reply{.status = 500, .body = "down"}; });
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  const char* argv[] = {VANTOREL_AGENT_BIN, nullptr};
  pid_t pid = -1;
  close(fds[0]);  // nobody will ever read what the agent logs
  const int rc = posix_spawn(&pid, VANTOREL_AGENT_BIN, &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  ASSERT_EQ(rc, 0);

  // The failed heartbeat at once and the failed poll 3 s later each log a line.
  const bool polled = waitUntil(
      [&] {
        const auto reqs = server.requests();
        return std::any_of(reqs.begin(), reqs.end(), [](const auto& req) { return req.method == "GET"; });
      },
      10s);
  EXPECT_TRUE(polled) << "the agent never polled for a job";
  // Back in its wait for the next tick, the agent has written the failed poll's line.
  EXPECT_TRUE(waitBetweenTicks(pid, 20s)) << "the agent did not get past logging the failed poll";
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the agent ended, signal " << WTERMSIG(status);
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}
