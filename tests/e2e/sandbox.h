// The private namespaces every end-to-end test runs in: own mounts (tmpfs over /var/lib, /opt and
// /run), own network with only loopback, own host name. The host's real state is never touched.
#pragma once

#include <string>

namespace vantorel::testing {

// Empty when the sandbox is in place; otherwise why it could not be set up.
const std::string& sandboxFailure();

// The host name set inside the sandbox.
inline constexpr const char* kSandboxHostname = "e2e-host";

// The agent's own paths, which the sandbox's private mounts make the test's to write.
inline const std::string kStateDir = "/var/lib/vantorel-agent";
inline const std::string kConfig = kStateDir + "/config.json";
inline const std::string kEdgeCompose = kStateDir + "/edge/compose.yaml";
// The Compose project of the agent's own edge proxy, as the agent passes it to docker.
inline const std::string kEdgeProject =
    "--project-directory " + kStateDir + "/edge --env-file /dev/null -f " + kStateDir + "/deployed/edge.yaml";
// The control gateway's Compose file, which the agent uses when it exists.
inline const std::string kGateway = "/opt/vantorel/docker-compose.yml";

}  // namespace vantorel::testing

// Skips the current test with the reason when the sandbox is missing.
#define REQUIRE_SANDBOX()                                                                   \
  do {                                                                                      \
    if (!::vantorel::testing::sandboxFailure().empty())                                     \
      GTEST_SKIP() << "needs private namespaces: " << ::vantorel::testing::sandboxFailure(); \
  } while (0)
