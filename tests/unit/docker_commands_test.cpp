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
  fake.rule("compose version", 1, "docker: 'compose' is not a docker command.\n");
  auto s = requireDocker(Context::background());
  ASSERT_THAT(s, FailsWith("Docker Compose v2 is not available"));
  EXPECT_EQ(fake.callLines(), (std::vector<std::string>{"compose version", "compose version"}));
}
