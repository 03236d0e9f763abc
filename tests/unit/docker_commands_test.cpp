// The Docker check that every job runs first, against the fake docker.
#include "jobs/docker_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_docker.h"
#include "support/matchers.h"

using namespace vantorel;
using namespace vantorel::testing;

TEST(RequireDocker, MissingDockerOrComposeV2) {
  {
    NoDocker none;
    auto s = requireDocker(Context::background());
    ASSERT_THAT(s, FailsWith("Docker is not installed on this VPS"));
  }
  FakeDocker fake;
  EXPECT_TRUE(requireDocker(Context::background()));
  // Until this rule is added the fake lets "compose version" succeed, as the call above relies on.
  fake.rule("compose version", 1, "docker: 'compose' is not a docker command.\n");
  auto s = requireDocker(Context::background());
  ASSERT_THAT(s, FailsWith("Docker Compose v2 is not available"));
  // One entry per requireDocker call: the earlier success is not remembered, so a later loss of
  // Compose is noticed.
  EXPECT_EQ(fake.callLines(), (std::vector<std::string>{"compose version", "compose version"}));
}

// The agent's own projects read no environment file; the gateway's project, which is not the
// agent's, is left to Compose's own rules.
TEST(DockerCommands, TheAgentsProjectsReadNoEnvironmentFile) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(docker::composeUp({"/srv/apps/shop", "/srv/deployed/apps/shop.yaml"}, docker::kInstallUpLimit).args,
            (Args{"compose", "--project-directory", "/srv/apps/shop", "--env-file", "/dev/null", "-f",
                  "/srv/deployed/apps/shop.yaml", "up", "-d", "--remove-orphans"}));
  // With an empty project directory, both --project-directory and --env-file are left out.
  EXPECT_EQ(docker::composeDown({"", "/opt/vantorel/docker-compose.yml"}).args,
            (Args{"compose", "-f", "/opt/vantorel/docker-compose.yml", "down", "--remove-orphans"}));
}

TEST(DockerCommands, TheEnvironmentLosesComposeVariablesAndCarriesTheMark) {
  // Matching is by prefix at the start of the name, so XCOMPOSE_KEEP stays while both COMPOSE_
  // entries go.
  std::vector<std::string> entries = {"PATH=/usr/bin", "COMPOSE_PROJECT_NAME=vantorel-edge", "HOME=/root",
                                      "COMPOSE_FILE=/tmp/x.yaml", "VANTOREL_AGENT_STATE_DIR=/forged",
                                      "DOCKER_HOST=unix:///run/docker.sock", "XCOMPOSE_KEEP=1"};
  // These pointers refer into entries, which must stay unchanged while env is in use; the closing
  // null marks the end of the array.
  std::vector<char*> env;
  for (auto& e : entries) env.push_back(e.data());
  env.push_back(nullptr);
  const std::vector<std::string> kept = {"PATH=/usr/bin", "HOME=/root", "DOCKER_HOST=unix:///run/docker.sock",
                                         "XCOMPOSE_KEEP=1"};
  EXPECT_EQ(docker::commandEnvironment(env.data()), kept) << "unmarked: no mark, and no forged one either";

  docker::markCommandsAs("/var/lib/vantorel-agent");
  auto marked = kept;
  marked.push_back("VANTOREL_AGENT_STATE_DIR=/var/lib/vantorel-agent");
  EXPECT_EQ(docker::commandEnvironment(env.data()), marked);
  // An empty mark restores the unmarked state for tests that run later in this process.
  docker::markCommandsAs("");
}
