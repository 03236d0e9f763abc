// The Docker check that every job runs first, against the fake docker.
#include "jobs/docker_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_docker.h"

using namespace vantorel;
using namespace vantorel::testing;

TEST(RequireDocker, MissingDockerOrComposeV2) {
  {
    NoDocker none;
    auto s = requireDocker(Context::background());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Docker is not installed on this VPS");
  }
  FakeDocker fake;
  EXPECT_TRUE(requireDocker(Context::background()));
  fake.rule("compose version", 1, "docker: 'compose' is not a docker command.\n");
  auto s = requireDocker(Context::background());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Docker Compose v2 is not available");
  EXPECT_EQ(fake.callLines(), (std::vector<std::string>{"compose version", "compose version"}));
}
