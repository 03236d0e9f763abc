// One agent per state directory, with the real binary: a second agent started beside a running one
// leaves at once, naming it, and the job under way goes on untouched; what changes nothing (-check,
// -version, -h, -enroll-only with stored credentials) runs beside it as it runs alone.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/agent_with_jobs.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kLockFile = kStateDir + "/agent.lock";
const std::string kShopProject = "compose --project-directory " + kStateDir + "/apps/shop --env-file /dev/null -f " + kStateDir +
                                 "/deployed/apps/shop.yaml";
const std::string kShopPull = kShopProject + " pull";

// The message of a run's only log entry (after its date and time), or what the run wrote instead.
std::string onlyLogEntry(const std::string& err) {
  static const std::regex kEntry(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*)\n)");
  std::smatch m;
  return std::regex_match(err, m, kEntry) ? m[1].str() : "not one log entry: " + err;
}

std::string heldBy(const std::string& holder) {
  return "another vantorel-agent " + holder + "is running with state directory " + kStateDir;
}

// Each check's status and name, without what it found (times and sizes differ from run to run).
std::vector<std::string> checkVerdicts(const std::string& out) {
  std::vector<std::string> verdicts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) verdicts.push_back(line.substr(0, line.find(": ")));
  return verdicts;
}

class OneAgentPerStateDir : public AgentWithJobs {
 protected:
  void TearDown() override { unsetenv("FAKE_DOCKER_FDS"); }

  static ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VANTOREL_AGENT_BIN);
    return runProcess(args, 120s);
  }

  FakeDocker docker;
  TempDir tmp;
};

}  // namespace

// The case that needs the lock: a job's pull is under way (held there by the test) when a second
// agent starts. Without the lock it would take the job for one a dead agent left, kill the pull,
// roll the job back and report it.
TEST_F(OneAgentPerStateDir, ASecondAgentLeavesAtOnceAndTheJobUnderWayGoesOn) {
  docker.gatedRule(kShopPull, 0);
  docker.rule(kShopProject + " ps --all -q", 0, "4f1c2a9b7d3e\n");
  docker.rule("inspect *", 0, "running|healthy\n");
  const ProcessResult checkAlone = run({"-check"});
  ASSERT_FALSE(checkAlone.timedOut);

  queueJob("job-1", "install_app",
           nlohmann::json{{"appInstanceId", "shop"}, {"composeYaml", "services:\n  web:\n    image: shop:1\n"}}.dump());
  setenv("FAKE_DOCKER_FDS", (tmp / "fds").c_str(), 1);
  Subprocess first({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto lines = docker.callLines();
        return std::find(lines.begin(), lines.end(), kShopPull) != lines.end();
      },
      60s))
      << "the job never reached its pull";
  EXPECT_EQ(TempDir::read(kLockFile), std::to_string(first.pid()) + "\n");
  EXPECT_EQ(modeOf(kLockFile), 0600u);

  // Told to enroll too: with stored credentials the options are ignored, and it would run.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"--control", server.url(), "--token", "t"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProcessResult second = run(args);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(onlyLogEntry(second.err), heldBy("(process " + std::to_string(first.pid()) + ") "));
  }

  // What changes nothing runs beside it as it runs alone.
  const ProcessResult version = run({"-version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "vantorel-agent " VANTOREL_VERSION "\n");
  EXPECT_EQ(version.err, "");
  const ProcessResult help = run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err.rfind("Usage of ", 0), 0u) << help.err;
  const ProcessResult enrollOnly = run({"--control", server.url(), "--token", "t", "-enroll-only"});
  EXPECT_EQ(enrollOnly.exitCode, 0);
  EXPECT_EQ(enrollOnly.err, "");
  const ProcessResult check = run({"-check"});
  EXPECT_EQ(check.exitCode, checkAlone.exitCode) << check.out;
  EXPECT_EQ(checkVerdicts(check.out), checkVerdicts(checkAlone.out)) << check.out;
  EXPECT_EQ(check.err, "");

  EXPECT_TRUE(posted().empty()) << "the job was reported while its pull still ran";
  docker.openGate();
  ASSERT_TRUE(waitForResults(1, 60s)) << "the job never finished";
  first.sendSignal(SIGTERM);
  const ProcessResult stopped = first.wait(30s);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.err.find("job \"job-1\""), std::string::npos) << stopped.err;

  const auto reported = posted();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].path, "/api/agent/jobs/job-1/result");
  EXPECT_EQ(nlohmann::json::parse(reported[0].body).value("success", false), true) << reported[0].body;
  for (const auto& line : docker.callLines()) {
    EXPECT_EQ(line.find(" down"), std::string::npos) << "rolled back: " << line;
  }
  // No command the agent ran, the pull it waited on included, held the lock's descriptor.
  std::istringstream fds(TempDir::read(tmp / "fds"));
  size_t calls = 0;
  for (std::string line; std::getline(fds, line); ++calls) EXPECT_EQ(line, "0 1 2");
  EXPECT_GT(calls, 0u);
  EXPECT_EQ(TempDir::read(kLockFile), std::to_string(first.pid()) + "\n") << "the file is kept, not removed";
}

// An agent about to enroll takes the lock before its request: while another holds it, the token is
// not spent and nothing is written. The holder here is this test, by its own flock on the file.
TEST_F(OneAgentPerStateDir, AnEnrollmentBesideAnotherAgentSpendsNoToken) {
  std::filesystem::remove_all(kStateDir);
  server.setHandler([](const RecordedRequest&) {
    return Reply{.status = 201, .body = R"({"serverId":"srv-7","agentToken":"agt-7"})"};
  });
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {std::to_string(getpid()) + "\n", heldBy("(process " + std::to_string(getpid()) + ") ")},
      {"", heldBy("") + " (" + kLockFile + " holds no process id)"},
  };
  std::filesystem::create_directories(kStateDir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::ofstream(kLockFile, std::ios::trunc) << c.content;
    const int held = open(kLockFile.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const ProcessResult r = run({"--control", server.url(), "--token", "t", "--enroll-only"});
    close(held);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(onlyLogEntry(r.err), c.message);
    EXPECT_EQ(TempDir::read(kLockFile), c.content);
  }
  EXPECT_TRUE(server.requests().empty()) << "the enrollment token was spent";
  EXPECT_FALSE(pathExists(kConfig));

  // Once the holder is gone, the same command enrolls.
  const ProcessResult enrolled = run({"--control", server.url(), "--token", "t", "--enroll-only"});
  EXPECT_EQ(enrolled.exitCode, 0) << enrolled.err;
  EXPECT_EQ(onlyLogEntry(enrolled.err), "enrolled server srv-7");
  EXPECT_EQ(server.requests().size(), 1u);
}
