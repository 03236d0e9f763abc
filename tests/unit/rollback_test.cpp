// The Compose rollback with the fake docker: its outcomes (a command failing with the Engine there or
// gone), the restored file, a rollback that cannot be prepared, and the failure result map.
#include "jobs/rollback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {


std::string project(const std::string& path) {
  return "compose --project-directory /srv/apps/shop --env-file /dev/null -f " + path;
}
const std::string kEngineCheck = "version --format {{.Server.Version}}";
const std::string kNoEngine = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?\n";
std::string down(const std::string& path) { return project(path) + " down --remove-orphans"; }
std::string up(const std::string& path) { return project(path) + " up -d --remove-orphans"; }

// The previous state of an application whose private copy is at path; its published copy is kept
// beside it, as "published.yaml".
PreviousCompose previous(const std::string& path, std::optional<std::string> bytes) {
  const std::string published = std::filesystem::path(path).parent_path() / "published.yaml";
  return PreviousCompose{{"/srv/apps/shop", path}, FileBackup(path, bytes), FileBackup(published, bytes)};
}

const std::string kNew = "services:\n  web:\n    image: shop:2\n";
const std::string kOld = "services:\n  web:\n    image: shop:1\n    environment:\n      TOKEN: \"s3cr\\u00e9t\"\n";

}  // namespace

TEST(RollbackCompose, FirstInstallOnlyTakesTheNewContainersDown) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", kNew);
  FakeDocker docker;
  EXPECT_EQ(rollbackCompose(previous(path, std::nullopt)),
            (RollbackOutcome{true, "new containers were stopped and removed"}));
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{down(path)});
  EXPECT_EQ(TempDir::read(path), kNew);
}

// A "down" or "up" that failed is never a rollback that reached its goal; when the Engine does not
// answer afterwards, the rollback is to be finished once it does. A "down" that failed on a file
// Compose cannot load had nothing to remove: such a file was never started.
TEST(RollbackCompose, AFailedCommandIsReportedAndWaitsForAnEngineThatIsGone) {
  const std::string left = "new containers could not all be stopped and removed, some may be left: ";
  const std::string notRestarted = "previous version could not be restarted: ";
  const std::string note(kUnfinishedNote);
  struct Case {
    std::string name;
    std::optional<std::string> previous;
    bool downFails, fileUnloadable, upFails, engineGone;
    RollbackOutcome want;
    std::vector<std::string> calls;  // "down", "config", "up", "engine"
  };
  const Case cases[] = {
      {"first install, down fails", std::nullopt, true, false, false, false, {false, left + "removal in progress"},
       {"down", "config", "engine"}},
      {"first install, Engine gone", std::nullopt, true, false, false, true, {false, left + "removal in progress" + note, true},
       {"down", "config", "engine"}},
      {"first install, file never loadable", std::nullopt, true, true, false, false,
       {true, "new containers were stopped and removed"}, {"down", "config"}},
      {"redeploy, down fails", kOld, true, false, false, false,
       {false, "previous Compose version restored, but the new version's containers could not all be stopped and "
               "removed, some may be left: removal in progress"}, {"down", "config", "up"}},
      {"redeploy, file never loadable", kOld, true, true, false, false, {true, "previous Compose version restored"},
       {"down", "config", "up"}},
      {"redeploy, up fails", kOld, false, false, true, false, {false, notRestarted + "port is taken"}, {"down", "up", "engine"}},
      {"redeploy, Engine gone", kOld, true, false, true, true, {false, notRestarted + "port is taken" + note, true},
       {"down", "config", "up", "engine"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("compose.yaml", kNew);
    FakeDocker docker;
    if (c.downFails) docker.rule(down(path), 1, "removal in progress\n");
    if (c.fileUnloadable) docker.rule(project(path) + " config -q", 1, "env file .env.production not found\n");
    if (c.upFails) docker.rule(up(path), 1, "port is taken\n");
    docker.rule(kEngineCheck, c.engineGone ? 1 : 0, c.engineGone ? kNoEngine : "26.1.5\n");
    EXPECT_EQ(rollbackCompose(previous(path, c.previous)), c.want);
    std::vector<std::string> want;
    for (const std::string& call : c.calls) {
      want.push_back(call == "down"     ? down(path)
                     : call == "up"     ? up(path)
                     : call == "config" ? project(path) + " config -q"
                                        : kEngineCheck);
    }
    EXPECT_EQ(docker.callLines(), want);
    EXPECT_EQ(TempDir::read(path), c.previous.value_or(kNew));
  }
}

TEST(RollbackCompose, PreviousFileIsRestoredAndStarted) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", kNew);
  chmod(path.c_str(), 0644);
  FakeDocker docker;
  EXPECT_EQ(rollbackCompose(previous(path, kOld)),
            (RollbackOutcome{true, "previous Compose version restored"}));
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{down(path), up(path)}));
  EXPECT_EQ(TempDir::read(path), kOld);
  EXPECT_EQ(modeOf(path), 0600u);
  // The published copy goes back too, with its own mode.
  EXPECT_EQ(TempDir::read(dir / "published.yaml"), kOld);
  EXPECT_EQ(modeOf(dir / "published.yaml"), 0600u);
}

TEST(RollbackCompose, RestartFailureQuotesTheShortenedOutput) {
  std::string noisy;
  for (int i = 0; noisy.size() < 5000; ++i) noisy += "pulling layer " + std::to_string(i) + "\n";
  noisy.resize(5000);
  std::string_view trimmed = noisy;
  while (trimmed.ends_with('\n')) trimmed.remove_suffix(1);
  const std::string tail(trimmed.substr(trimmed.size() - 1800));

  struct Case {
    std::string name;
    std::string previous;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      // An empty previous file is still a previous version: it goes back as it was, and fails to start.
      {"empty previous file", "", "  no service selected\n", "previous version could not be restarted: no service selected"},
      {"no output", kOld, "", "previous version could not be restarted: exit status 14"},
      {"long output", kOld, noisy, "previous version could not be restarted: " + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("compose.yaml", kNew);
    FakeDocker docker;
    docker.rule(up(path), 14, c.output);
    EXPECT_EQ(rollbackCompose(previous(path, c.previous)), (RollbackOutcome{false, c.want}));
    EXPECT_EQ(TempDir::read(path), c.previous);
    EXPECT_EQ(modeOf(path), 0600u);
  }
}

// The previous file is written before anything is stopped: when that fails, what runs keeps
// running and the file stays as it was.
TEST(RollbackCompose, ARollbackThatCannotBePreparedStopsNothing) {
  TempDir dir;
  const std::string path = dir / "gone/compose.yaml";
  FakeDocker docker;
  const RollbackOutcome outcome = rollbackCompose(previous(path, kOld));
  EXPECT_FALSE(outcome.rolledBack);
  EXPECT_FALSE(outcome.unfinished);
  EXPECT_EQ(outcome.message, "the rollback could not be prepared, nothing was stopped: could not write the previous "
                             "Compose file: open " + (dir / "gone") + ": no such file or directory");
  EXPECT_TRUE(docker.callLines().empty());
}

TEST(FailWithRollback, ThreeKeysAndTheErrorUntouched) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", kNew);
  FakeDocker docker;
  const Error inner("container abc is exited: bye", ErrorCode::NotFound);
  JobRecorder record(nullptr, "job-1", "install_app");
  HandlerResult r = failWithRollback(previous(path, kOld), Error::wrap("health verification failed: ", inner), record);
  EXPECT_FALSE(record.record().rollbackUnfinished);
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (json::Dynamic{
                           {"composePath", dir / "published.yaml"},
                           {"rolledBack", true},
                           {"rollbackMessage", "previous Compose version restored"},
                       }));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "health verification failed: container abc is exited: bye");
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->cause()->message(), inner.message());
  EXPECT_TRUE(r.error->is(ErrorCode::NotFound));
}

TEST(FailWithRollback, ARollbackThatWaitsForTheEngineIsMarkedInTheRecord) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", kNew);
  FakeDocker docker;
  docker.rule(down(path), 1, kNoEngine);
  docker.rule(kEngineCheck, 1, kNoEngine);
  JobRecorder record(nullptr, "job-1", "install_app");
  const HandlerResult r = failWithRollback(previous(path, std::nullopt), Error("application start failed: x"), record);
  EXPECT_TRUE(record.record().rollbackUnfinished);
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["rolledBack"], false);
}
