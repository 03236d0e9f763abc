// The real binary stopped (SIGTERM) or killed (SIGKILL) in the middle of a redeploy, at each step
// that takes time: afterwards the previous version is on disk and started again, the control
// server has heard of the job exactly once, and no two docker commands ever ran at once.

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "e2e/agent_with_jobs.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/private_mounts.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kV1 = "services:\n  web:\n    image: shop:1\n";
const std::string kV2 = "services:\n  web:\n    image: shop:2\n";
const std::string kPublished = kStateDir + "/apps/shop/compose.yaml";
const std::string kDeployed = kStateDir + "/deployed/apps/shop.yaml";
const std::string kJobs = kStateDir + "/jobs";
const std::string kProject = "compose --project-directory " + kStateDir + "/apps/shop --env-file /dev/null -f " + kDeployed;
const std::string kPull = kProject + " pull";
const std::string kUp = kProject + " up -d --remove-orphans";
const std::string kDown = kProject + " down --remove-orphans";
const std::string kRestored = R"("result":{"composePath":")" + kPublished +
                              R"(","rollbackMessage":"previous Compose version restored","rolledBack":true},"success":false})";

enum class Step { Pull, Up, HealthWait };

struct Interruption {
  Step step;
  int signal;
  std::string stepError;  // the interrupted step's own error, as a stop reports it
};

void PrintTo(const Interruption& c, std::ostream* os) {
  *os << (c.step == Step::Pull ? "pull" : c.step == Step::Up ? "up" : "health wait") << " "
      << (c.signal == SIGTERM ? "SIGTERM" : "SIGKILL");
}

void writePrivate(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

std::vector<std::string> jobRecords() {
  std::vector<std::string> names;
  if (!std::filesystem::exists(kJobs)) return names;
  for (const auto& e : std::filesystem::directory_iterator(kJobs)) names.push_back(e.path().filename());
  return names;
}

class Lifecycle : public AgentWithJobs {
 protected:
  // shop v1 as an earlier install left it: published, and the private copy Compose reads.
  void deployV1() {
    std::filesystem::create_directories(kStateDir + "/apps/shop");
    std::filesystem::create_directories(kStateDir + "/deployed/apps");
    writePrivate(kPublished, kV1);
    writePrivate(kDeployed, kV1);
  }

  // Every command answers at once; the container is healthy.
  void answerAtOnce() {
    docker.rule(kProject + " ps --all -q", 0, "4f1c2a9b7d3e\n");
    docker.rule("inspect *", 0, "running|healthy\n");
  }

  // The step takes ten minutes: only the stop or the kill ends it.
  void stallAt(Step step) {
    if (step == Step::Pull) docker.rule(kPull, 0, "", 10min);
    if (step == Step::Up) docker.rule(kUp, 0, "", 10min);
    if (step == Step::HealthWait) docker.rule("inspect *", 0, "running|starting\n");
    answerAtOnce();
  }

  static bool isStepCall(Step step, const std::string& line) {
    return step == Step::Pull ? line == kPull : step == Step::Up ? line == kUp : line.starts_with("inspect ");
  }

  // Waits until the step's command has been called.
  bool reached(Step step) {
    return waitUntil(
        [&] {
          const auto lines = docker.callLines();
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return isStepCall(step, l); });
        },
        60s);
  }

  void queueV2() {
    queueJob("job-2", "install_app", nlohmann::json{{"appInstanceId", "shop"}, {"composeYaml", kV2}}.dump());
  }

  std::vector<std::string> callsSince(size_t from) {
    const auto lines = docker.callLines();
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end());
  }

  // Leaves what an agent killed during a redeploy's pull leaves: v2 in place and the job's record.
  // From then on every command answers at once.
  void killInRedeploy() {
    deployV1();
    stallAt(Step::Pull);
    queueV2();
    Subprocess agent({VANTOREL_AGENT_BIN});
    ASSERT_TRUE(reached(Step::Pull));
    docker.clearRules();
    answerAtOnce();
    agent.sendSignal(SIGKILL);
    agent.wait(30s);
  }

  // The state every interrupted redeploy must end in: v1 in both places, no record, one docker
  // command at a time throughout.
  void expectV1Back() {
    EXPECT_EQ(TempDir::read(kPublished), kV1);
    EXPECT_EQ(TempDir::read(kDeployed), kV1);
    EXPECT_EQ(modeOf(kPublished), 0600u);
    EXPECT_EQ(jobRecords(), std::vector<std::string>{}) << "the record outlived the answered result";
    EXPECT_EQ(docker.overlaps(), std::vector<std::string>{}) << "commands ran side by side";
  }

  FakeDocker docker;
};

class LifecycleAtEachStep : public Lifecycle, public ::testing::WithParamInterface<Interruption> {};

}  // namespace

TEST_P(LifecycleAtEachStep, ThePreviousVersionIsBackAndTheJobReportedOnce) {
  const Interruption& c = GetParam();
  deployV1();
  stallAt(c.step);
  queueV2();
  std::optional<Subprocess> agent(std::in_place, std::vector<std::string>{VANTOREL_AGENT_BIN});
  ASSERT_TRUE(reached(c.step)) << "the job never reached its step";
  // The rollback's "up" is the install's command line: from here on every command answers at once.
  docker.clearRules();
  answerAtOnce();
  const size_t before = docker.callLines().size();
  agent->sendSignal(c.signal);
  const ProcessResult first = agent->wait(60s);
  agent.reset();
  ASSERT_FALSE(first.timedOut);

  std::string wantError;
  std::vector<std::string> rollback;
  if (c.signal == SIGTERM) {
    // The stop killed the step, ran the rollback to its end and reported the job before exiting.
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err.substr(std::min<size_t>(20, first.err.size())),
              R"(job "job-2" was cut short by the agent's stop: )" + c.stepError + "\n");
    wantError = "agent was stopping: " + c.stepError;
    rollback = callsSince(before);
  } else {
    // A kill leaves the job's record, and for a command that was running, the command itself.
    EXPECT_EQ(first.signal, SIGKILL);
    EXPECT_TRUE(posted().empty());
    const auto records = jobRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(modeOf(kJobs), 0700u);
    EXPECT_EQ(modeOf(kJobs + "/" + records[0]), 0600u);
    EXPECT_EQ(TempDir::read(kDeployed), kV2) << "the new file was in place when the agent died";

    const size_t restart = docker.callLines().size();
    Subprocess again({VANTOREL_AGENT_BIN});
    ASSERT_TRUE(waitForResults(1, 60s)) << "the next start did not report the job";
    again.sendSignal(SIGTERM);
    const ProcessResult second = again.wait(30s);
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_NE(second.err.find(R"(job "job-2" was interrupted by the agent's stop: rolling it back)"), std::string::npos)
        << second.err;
    wantError = "agent stopped during the job";
    rollback = callsSince(restart);
  }
  // A health wait's last look at the containers may have gone out just before the signal.
  std::erase_if(rollback, [](const std::string& l) { return l.starts_with("inspect ") || l == kProject + " ps --all -q"; });
  EXPECT_EQ(rollback, (std::vector<std::string>{kDown, kUp}));

  const auto got = posted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/api/agent/jobs/job-2/result");
  EXPECT_EQ(got[0].body, R"({"error":")" + wantError + R"(",)" + kRestored);
  expectV1Back();
}

INSTANTIATE_TEST_SUITE_P(
    StopAndKill, LifecycleAtEachStep,
    ::testing::Values(Interruption{Step::Pull, SIGTERM, "image pull failed: context canceled"},
                      Interruption{Step::Up, SIGTERM, "application start failed: context canceled"},
                      Interruption{Step::HealthWait, SIGTERM, "health verification failed: context canceled"},
                      Interruption{Step::Pull, SIGKILL, ""}, Interruption{Step::Up, SIGKILL, ""},
                      Interruption{Step::HealthWait, SIGKILL, ""}));

// A stop whose report gets no answer in time keeps the record with the result; the next start posts
// that result again and runs nothing: the rollback has been done.
TEST_F(Lifecycle, AReportTheStopCouldNotDeliverIsPostedByTheNextStart) {
  deployV1();
  stallAt(Step::Pull);
  queueV2();
  std::atomic<int> resultPosts{0};
  server.setHandler([&](const RecordedRequest& r) {
    Reply reply = answer(r);
    // The first result's answer comes long after the stopping agent stopped waiting for it.
    if (r.path.ends_with("/result") && resultPosts++ == 0) reply.delay = 10s;
    return reply;
  });
  {
    Subprocess agent({VANTOREL_AGENT_BIN});
    ASSERT_TRUE(reached(Step::Pull));
    docker.clearRules();
    answerAtOnce();
    agent.sendSignal(SIGTERM);
    const ProcessResult r = agent.wait(60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("job poll failed: Post "), std::string::npos) << r.err;
  }
  ASSERT_EQ(jobRecords().size(), 1u) << "the unanswered result must be kept";

  const size_t restart = docker.callLines().size();
  Subprocess again({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(waitForResults(2, 30s));
  again.sendSignal(SIGTERM);
  EXPECT_EQ(again.wait(30s).exitCode, 0);

  const auto got = posted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, got[0].path);
  EXPECT_EQ(got[1].body, got[0].body);
  EXPECT_EQ(got[1].body, R"({"error":"agent was stopping: image pull failed: context canceled",)" + kRestored);
  EXPECT_EQ(callsSince(restart), std::vector<std::string>{}) << "the rollback ran twice";
  expectV1Back();
}

// With the control server away, the next start rolls the job back once and keeps its result until
// the server is back; meanwhile heartbeats go out, but no new job is taken before the result.
TEST_F(Lifecycle, WhileTheResultWaitsForTheServerNoNewJobIsTaken) {
  ASSERT_NO_FATAL_FAILURE(killInRedeploy());
  const int port = server.port();
  server.stop();

  const size_t restart = docker.callLines().size();
  Subprocess again({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(again.waitForStderr("job result failed: ", 30s)) << "the result was not tried";
  ASSERT_TRUE(again.waitForStderr("heartbeat failed: ", 30s));
  EXPECT_EQ(callsSince(restart), (std::vector<std::string>{kDown, kUp}));
  EXPECT_EQ(jobRecords().size(), 1u);

  queueJob("job-3", "apply_website", R"({"domain":"shop.example.com","target":"127.0.0.1:8080"})");
  ControlServer back(ControlServer::Options{.port = port});
  back.setHandler([&](const RecordedRequest& r) { return answer(r); });
  ASSERT_TRUE(waitForResults(2, 30s));
  again.sendSignal(SIGTERM);
  EXPECT_EQ(again.wait(60s).exitCode, 0);

  const auto seen = back.requests();
  const auto firstResult = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path.ends_with("/result"); });
  const auto firstPoll = std::find_if(seen.begin(), seen.end(), [](const auto& r) { return r.path == "/api/agent/jobs"; });
  ASSERT_NE(firstResult, seen.end());
  EXPECT_EQ(firstResult->path, "/api/agent/jobs/job-2/result");
  EXPECT_EQ(firstResult->body, R"({"error":"agent stopped during the job",)" + kRestored);
  EXPECT_TRUE(firstPoll == seen.end() || firstPoll > firstResult) << "a job was polled before the result went out";
  const auto lines = docker.callLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kDown), 1) << "the rollback ran again";
  // The website job of the same run wrote its record and removed it with its answered result.
  expectV1Back();
}

// A damaged record is logged once and kept aside for the operator; the agent goes on with its work.
TEST_F(Lifecycle, ADamagedRecordIsSetAsideAndTheAgentGoesOn) {
  std::filesystem::create_directories(kJobs);
  writePrivate(kJobs + "/00000000000000000001.json", "{\"format\":1,\"jobId\":");
  queueJob("job-4", "install_app", R"({})");
  Subprocess agent({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(waitForResults(1, 30s));
  agent.sendSignal(SIGTERM);
  const ProcessResult r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  // Logged once. The stop may also cut short a request under way (the result's answer, a poll).
  const std::string line = "job record " + kJobs +
                           "/00000000000000000001.json cannot be read and is set aside: job record: unexpected end of JSON input\n";
  EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot be read"), r.err.rfind("cannot be read")) << r.err;
  EXPECT_EQ(jobRecords(), std::vector<std::string>{"00000000000000000001.json.unreadable"});
  EXPECT_EQ(posted()[0].body, R"({"error":"install job is missing application data","result":null,"success":false})");
}

// Recovery ends what the previous agent left running by the mark in its environment, not by its
// command line: an operator's own command on the gateway's file, in a session of its own, runs on.
TEST_F(Lifecycle, RecoveryEndsOnlyThePreviousAgentsCommands) {
  std::filesystem::create_directories(kJobs);
  writePrivate(kJobs + "/00000000000000000001.json",
               R"({"format":1,"jobId":"job-5","jobType":"apply_website","sites":[{"name":"shop.example.com.caddy","previous":null}]})");
  // "sleep; true" keeps the shell, and with it the "-f FILE" of its command line, alive.
  Subprocess operatorCommand({"setsid", "sh", "-c", "sleep 600; true", "-f", kGateway});
  Subprocess leftover({"setsid", "env", "VANTOREL_AGENT_STATE_DIR=" + kStateDir, "sh", "-c", "sleep 600; true", "-f", kGateway});
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string env = TempDir::read("/proc/" + std::to_string(leftover.pid()) + "/environ");
        return env.find("VANTOREL_AGENT_STATE_DIR=") != std::string::npos;
      },
      10s));

  Subprocess agent({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(waitForResults(1, 60s));
  agent.sendSignal(SIGTERM);
  const ProcessResult r = agent.wait(30s);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("ending a docker command left running by the previous agent (process " +
                       std::to_string(leftover.pid()) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(processGone(leftover.pid())) << "the previous agent's command runs on";
  EXPECT_FALSE(processGone(operatorCommand.pid(), 0ms)) << "the operator's command was ended";
  EXPECT_EQ(posted()[0].body,
            R"({"error":"agent stopped during the job","result":{"rollbackMessage":"previous site files restored","rolledBack":true},"success":false})");
}

// The agent's COMPOSE_* variables never reach docker, which gets the agent's mark instead.
TEST_F(Lifecycle, DockerGetsNoComposeVariableAndTheAgentsMark) {
  deployV1();
  answerAtOnce();
  queueV2();
  setenv("COMPOSE_PROJECT_NAME", "vantorel-edge", 1);
  setenv("COMPOSE_FILE", "/tmp/elsewhere.yaml", 1);
  runAgent(1);
  unsetenv("COMPOSE_PROJECT_NAME");
  unsetenv("COMPOSE_FILE");
  EXPECT_NE(posted()[0].body.find(R"("success":true)"), std::string::npos) << posted()[0].body;
  const auto seen = docker.environments();
  ASSERT_FALSE(seen.empty());
  for (const std::string& vars : seen) EXPECT_EQ(vars, "VANTOREL_AGENT_STATE_DIR=" + kStateDir);
}

// The disk fills while the new version is pulled: the rollback needs no new space, so the previous
// version is started again. Full before the job, the job fails before it changes anything.
TEST_F(Lifecycle, AFullDiskNeverLeavesThePreviousVersionStopped) {
  REQUIRE_PRIVATE_MOUNTS();
  std::filesystem::create_directories(kStateDir + "/deployed");
  auto disk = ScopedMount::tmpfs(kStateDir + "/deployed", 64 * 1024);
  ASSERT_EQ(disk.error(), "");
  deployV1();
  answerAtOnce();
  docker.rule(kPull, 1, "manifest for shop:2 not found\n", 3s);
  queueV2();
  Subprocess agent({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(reached(Step::Pull));
  ASSERT_EQ(fillUp(kStateDir + "/deployed"), "");
  ASSERT_TRUE(waitForResults(1, 60s));
  EXPECT_EQ(callsSince(docker.callLines().size() - 2), (std::vector<std::string>{kDown, kUp}));
  EXPECT_EQ(posted()[0].body, R"({"error":"image pull failed: manifest for shop:2 not found",)" + kRestored);
  EXPECT_EQ(TempDir::read(kDeployed), kV1);
  EXPECT_FALSE(std::filesystem::exists(kDeployed + ".rollback"));

  // Full again (the rollback's rename freed the new file's room): the next redeploy cannot put its
  // rollback on disk and stops before its first change.
  ASSERT_EQ(fillUp(kStateDir + "/deployed"), "");
  const size_t before = docker.callLines().size();
  queueJob("job-3", "install_app", nlohmann::json{{"appInstanceId", "shop"}, {"composeYaml", kV2}}.dump());
  ASSERT_TRUE(waitForResults(2, 60s));
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.wait(30s).exitCode, 0);
  EXPECT_EQ(callsSince(before), std::vector<std::string>{"compose version"}) << "something was changed";
  EXPECT_EQ(posted()[1].body, R"({"error":"the rollback could not be prepared: write )" + kDeployed +
                                  R"(.rollback: no space left on device","result":null,"success":false})");
  expectV1Back();
}

// With the job directory full and the control server away, an interrupted job is rolled back once:
// its outcome is kept in memory, and only the post is tried again at every tick.
TEST_F(Lifecycle, ARollbackWhoseOutcomeCannotBeWrittenRunsOnce) {
  REQUIRE_PRIVATE_MOUNTS();
  std::filesystem::create_directories(kJobs);
  auto jobsDisk = ScopedMount::tmpfs(kJobs, 64 * 1024);
  ASSERT_EQ(jobsDisk.error(), "");
  ASSERT_NO_FATAL_FAILURE(killInRedeploy());
  ASSERT_EQ(jobRecords().size(), 1u);
  ASSERT_EQ(fillUp(kJobs), "");
  const int port = server.port();
  server.stop();

  const size_t restart = docker.callLines().size();
  Subprocess again({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(again.waitForStderr("job result failed: ", 60s, 4)) << "the result was not tried again and again";
  EXPECT_EQ(callsSince(restart), (std::vector<std::string>{kDown, kUp})) << "the rollback ran more than once";

  std::filesystem::remove(kJobs + "/filler");
  ControlServer back(ControlServer::Options{.port = port});
  back.setHandler([&](const RecordedRequest& r) { return answer(r); });
  ASSERT_TRUE(waitForResults(1, 30s));
  again.sendSignal(SIGTERM);
  const ProcessResult r = again.wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(posted()[0].body, R"({"error":"agent stopped during the job",)" + kRestored);
  EXPECT_EQ(callsSince(restart), (std::vector<std::string>{kDown, kUp}));
  const std::string failedWrite = R"(job "job-2": write )" + kJobs + "/";
  EXPECT_NE(r.err.find(failedWrite), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(failedWrite), r.err.rfind(failedWrite)) << "the failed write was logged more than once";
  expectV1Back();
}

// The Engine goes away during "up": the rollback cannot run, the job is reported as it stands, and
// once the Engine answers again the agent finishes the rollback without reporting the job again.
// Meanwhile no new job is taken.
TEST_F(Lifecycle, ARollbackThatCouldNotReachTheEngineIsFinishedWhenItAnswers) {
  const std::string noEngine = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n";
  const std::string engineCheck = "version --format {{.Server.Version}}";
  deployV1();
  docker.rule(kUp, 1, noEngine);
  docker.rule(kDown, 1, noEngine);
  docker.rule(engineCheck, 1, noEngine);
  queueV2();
  Subprocess agent({VANTOREL_AGENT_BIN});
  ASSERT_TRUE(waitForResults(1, 60s));
  const std::string trimmed = noEngine.substr(0, noEngine.size() - 1);
  EXPECT_EQ(posted()[0].body, R"({"error":"application start failed: )" + trimmed +
                                  R"(","result":{"composePath":")" + kPublished +
                                  R"(","rollbackMessage":"previous version could not be restarted: )" + trimmed +
                                  R"(; the rollback is finished once the Docker Engine answers again","rolledBack":false},"success":false})");
  ASSERT_TRUE(agent.waitForStderr(R"(job "job-2": its rollback waits for the Docker Engine to answer again)", 30s));
  EXPECT_EQ(jobRecords().size(), 1u);
  queueJob("job-3", "apply_website", R"({"domain":"shop.example.com","target":"127.0.0.1:8080"})");

  // The Engine is back.
  const size_t back = docker.callLines().size();
  docker.clearRules();
  answerAtOnce();
  ASSERT_TRUE(agent.waitForStderr(R"(job "job-2": rollback finished now that the Docker Engine answers: previous Compose version restored)", 60s));
  ASSERT_TRUE(waitForResults(2, 60s));
  agent.sendSignal(SIGTERM);
  EXPECT_EQ(agent.wait(30s).exitCode, 0);

  auto calls = callsSince(back);
  std::erase(calls, engineCheck);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2), (std::vector<std::string>{kDown, kUp}))
      << "the new job ran before the rollback was finished";
  const auto got = posted();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/agent/jobs/job-2/result");
  EXPECT_EQ(got[1].path, "/api/agent/jobs/job-3/result");
  expectV1Back();
}
