// Putting right an interrupted job from its record, with the fake docker and real directories: the
// exact rollback commands, the files put back, the result; and ending the commands a dead agent
// left running, with real processes.
#include "jobs/recovery.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/http.h"
#include "common/state_layout.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/sim_time.h"
#include "support/subprocess.h"
#include "support/state_paths.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

extern char** environ;

namespace {

const std::string kV1 = "services:\n  web:\n    image: shop:1\n";
const std::string kV2 = "services:\n  web:\n    image: shop:2\n";

struct Recovery : ::testing::Test {
  TempDir tmp;
  Paths paths = statePaths(tmp);
  std::string published = paths.stateDir + "/apps/shop/compose.yaml";
  std::string deployed = paths.stateDir + "/deployed/apps/shop.yaml";
  std::string project = "compose --project-directory " + paths.stateDir + "/apps/shop --env-file /dev/null -f " + deployed;
  std::string sites = paths.stateDir + "/edge/sites";

  // shop as a killed redeploy left it: v2 in both places.
  void interruptedRedeploy() {
    (void)tmp.write("state/apps/shop/compose.yaml", kV2);
    (void)tmp.write("state/deployed/apps/shop.yaml", kV2);
  }
};

const std::string kMark = "VANTOREL_AGENT_STATE_DIR=/var/lib/vantorel-agent";

// A process started in a group of its own, as the agent's runner starts a command, whose arguments
// hold "-f FILE" and whose environment is the test's own plus extraEnv; it starts a child of its own
// in the same group and writes the child's id to childFile.
pid_t startCommand(const std::string& file, const std::string& childFile, const std::string& extraEnv) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const std::string script = "sleep 60 & echo $! > " + childFile + "; wait";
  const char* argv[] = {"sh", "-c", script.c_str(), "-f", file.c_str(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  if (!extraEnv.empty()) envp.push_back(const_cast<char*>(extraEnv.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "sh", nullptr, &attr, const_cast<char**>(argv), envp.data()), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

}  // namespace

// Only a command that carries the agent's mark and names one of the files is a leftover: an
// operator's own command on the same file (no mark), another state directory's command and one on
// another file run on.
TEST(EndLeftoverCommands, EndsOnlyTheMarkedCommandsOnTheFilesWithTheirGroups) {
  TempDir tmp;
  const std::string file = tmp / "deployed/shop.yaml", other = tmp / "deployed/blog.yaml";
  struct Started {
    std::string what;
    pid_t pid;
    bool leftover;
  };
  std::vector<Started> started = {
      {"the previous agent's command", startCommand(file, tmp / "child0", kMark), true},
      {"an operator's command on the same file", startCommand(file, tmp / "child1", ""), false},
      {"another state directory's command", startCommand(file, tmp / "child2", kMark + "-other"), false},
      {"a command on another file", startCommand(other, tmp / "child3", kMark), false},
  };
  std::vector<pid_t> children(started.size());
  ASSERT_TRUE(waitUntil(
      [&] {
        for (size_t i = 0; i < started.size(); ++i) {
          const auto pids = pidsInFile(tmp / ("child" + std::to_string(i)));
          if (pids.empty()) return false;
          children[i] = pids.front();
        }
        return true;
      },
      5s));

  endLeftoverCommands({file, tmp / "deployed/none.yaml"}, kMark);
  for (size_t i = 0; i < started.size(); ++i) {
    SCOPED_TRACE(started[i].what);
    EXPECT_EQ(processGone(started[i].pid, started[i].leftover ? 2s : 0ms), started[i].leftover);
    EXPECT_EQ(processGone(children[i], started[i].leftover ? 2s : 0ms), started[i].leftover) << "its group";
  }

  for (const Started& s : started) {
    if (!s.leftover) kill(-s.pid, SIGKILL);
    waitpid(s.pid, nullptr, 0);
  }
}

TEST_F(Recovery, ARedeployGetsItsPreviousVersionBack) {
  interruptedRedeploy();
  FakeDocker docker;
  const HandlerResult r =
      rollbackRecordedJob(JobRecord{"job-2", "install_app", "shop", kV1, {}, std::nullopt}, paths);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "agent stopped during the job");
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (json::Dynamic{{"composePath", published},
                                      {"rolledBack", true},
                                      {"rollbackMessage", "previous Compose version restored"}}));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{project + " down --remove-orphans", project + " up -d --remove-orphans"}));
  EXPECT_EQ(TempDir::read(published), kV1);
  EXPECT_EQ(TempDir::read(deployed), kV1);
  EXPECT_EQ(modeOf(deployed), 0600u);
}

TEST_F(Recovery, AFirstInstallLosesItsContainersAndKeepsItsFile) {
  interruptedRedeploy();
  FakeDocker docker;
  const HandlerResult r =
      rollbackRecordedJob(JobRecord{"job-1", "install_app", "shop", std::nullopt, {}, std::nullopt}, paths);
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["rollbackMessage"], "new containers were stopped and removed");
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{project + " down --remove-orphans"});
  EXPECT_EQ(TempDir::read(deployed), kV2);
}

TEST_F(Recovery, SiteFilesGoBackAndTheProxyLoadsThem) {
  (void)tmp.write("state/edge/sites/a.example.com.caddy", "new a\n");
  (void)tmp.write("state/edge/sites/b.example.com.caddy", "new b\n");
  const JobRecord record{"job-3", "apply_website", std::nullopt, std::nullopt,
                         {{"a.example.com.caddy", "old a\n"}, {"b.example.com.caddy", std::nullopt}}, std::nullopt};
  {
    FakeDocker docker;
    const HandlerResult r = rollbackRecordedJob(record, paths);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "agent stopped during the job");
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, (json::Dynamic{{"rolledBack", true}, {"rollbackMessage", "previous site files restored"}}));
    EXPECT_EQ(TempDir::read(sites + "/a.example.com.caddy"), "old a\n");
    EXPECT_FALSE(std::filesystem::exists(sites + "/b.example.com.caddy"));
    EXPECT_EQ(modeOf(sites + "/a.example.com.caddy"), 0640u);
    const auto calls = docker.callLines();
    ASSERT_FALSE(calls.empty());
    EXPECT_TRUE(calls.back().ends_with("caddy reload --config /etc/caddy/Caddyfile")) << calls.back();
  }
  // An install that had reached its routes: a proxy that cannot load the files says so in the
  // result, beside the Compose rollback that went through.
  interruptedRedeploy();
  FakeDocker docker;
  docker.rule("* caddy validate *", 1, "Error: adapting config\n");
  JobRecord install = record;
  install.jobType = "install_app";
  install.appInstanceId = "shop";
  install.previousCompose = kV1;
  const HandlerResult r = rollbackRecordedJob(install, paths);
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["rolledBack"], false);
  EXPECT_EQ((*r.result)["rollbackMessage"].get<std::string>().rfind(
                "previous Compose version restored; site files restored but the proxy could not load them: ", 0),
            0u)
      << (*r.result)["rollbackMessage"];
  const auto calls = docker.callLines();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], project + " down --remove-orphans");
  EXPECT_EQ(calls.back(), project + " up -d --remove-orphans");
  EXPECT_EQ(TempDir::read(deployed), kV1);
}

// A rollback that waits for the Engine is looked at every kEngineLookEvery, and given up after
// kFinishWithin of an Engine that does not answer, or after kFinishAttempts rollbacks that failed
// with the Engine there; its result, posted already, is never posted again.
TEST_F(Recovery, AWaitingRollbackIsBoundedInTimeAndAttempts) {
  const JobJournal journal(paths.stateDir);
  HttpClient http;
  ControlClient control(http, "http://127.0.0.1:9");  // never asked: the results were answered
  const std::string engineCheck = "version --format {{.Server.Version}}";
  auto waitingRecord = [&](const std::string& name) {
    interruptedRedeploy();
    JobRecord record{"job-8", "install_app", "shop", kV1, {}, R"({"result":null,"success":false})"};
    record.rollbackUnfinished = true;
    record.resultAnswered = true;
    ASSERT_TRUE(journal.write(name, record));
  };
  auto count = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };

  // The Engine never answers.
  {
    waitingRecord("00000000000000000001.json");
    FakeDocker docker;
    docker.rule(engineCheck, 1, "Cannot connect to the Docker daemon\n");
    SimTime time;
    Settlement settlement;
    ASSERT_TRUE(settleJobRecords(Context::background(), control, journal, paths, settlement, time));
    EXPECT_TRUE(settlement.holdsJobs());
    ASSERT_TRUE(settleJobRecords(Context::background(), control, journal, paths, settlement, time));
    EXPECT_EQ(count(docker.callLines(), engineCheck), 1) << "looked again before kEngineLookEvery";
    for (auto t = kEngineLookEvery; t < kFinishWithin; t += kEngineLookEvery) {
      time.advance(kEngineLookEvery);
      ASSERT_TRUE(settleJobRecords(Context::background(), control, journal, paths, settlement, time));
      ASSERT_TRUE(settlement.holdsJobs());
    }
    time.advance(kEngineLookEvery);
    ASSERT_TRUE(settleJobRecords(Context::background(), control, journal, paths, settlement, time));
    EXPECT_FALSE(settlement.holdsJobs());
    EXPECT_EQ(journal.list().value(), std::vector<std::string>{});
    EXPECT_EQ(count(docker.callLines(), project + " down --remove-orphans"), 0);
  }

  // The Engine answers, but the previous version does not start.
  waitingRecord("00000000000000000002.json");
  FakeDocker docker;
  docker.rule(project + " up -d --remove-orphans", 1, "port is already allocated\n");
  SimTime time;
  Settlement settlement;
  for (int i = 0; i < kFinishAttempts; ++i) {
    ASSERT_TRUE(settlement.holdsJobs() || i == 0);
    ASSERT_TRUE(settleJobRecords(Context::background(), control, journal, paths, settlement, time));
    time.advance(kEngineLookEvery);
  }
  EXPECT_FALSE(settlement.holdsJobs());
  EXPECT_EQ(journal.list().value(), std::vector<std::string>{});
  EXPECT_EQ(count(docker.callLines(), project + " up -d --remove-orphans"), kFinishAttempts);
}
