// The Compose rollback with the fake docker: the four outcomes, the restored file, and the failure
// result map.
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


std::string project(const std::string& path) { return "compose --project-directory /srv/apps/shop -f " + path; }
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
  docker.rule("*down*", 1, "no such project\n");  // a failed "down" is never reported
  EXPECT_EQ(rollbackCompose(previous(path, std::nullopt)),
            (RollbackOutcome{true, "new containers were stopped and removed"}));
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{down(path)});
  EXPECT_EQ(TempDir::read(path), kNew);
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

TEST(RollbackCompose, WriteBackFailureStopsBeforeTheRestart) {
  TempDir dir;
  const std::string path = dir / "gone/compose.yaml";
  auto writeError = atomicWrite(path, kOld, 0600);
  ASSERT_FALSE(writeError);
  FakeDocker docker;
  EXPECT_EQ(rollbackCompose(previous(path, kOld)),
            (RollbackOutcome{false, "could not restore the previous Compose file: " + writeError.error().message()}));
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{down(path)});
}

TEST(FailWithRollback, ThreeKeysAndTheErrorUntouched) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", kNew);
  FakeDocker docker;
  const Error inner("container abc is exited: bye", ErrorCode::NotFound);
  HandlerResult r = failWithRollback(previous(path, kOld),
                                     Error::wrap("health verification failed: ", inner));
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
