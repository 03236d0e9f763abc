// The private namespaces every end-to-end test runs in: own mounts (tmpfs over /var/lib, /opt and
// /run), own network with only loopback, own host name. The host's real state is never touched.
#pragma once

#include <string>

namespace vantorel::testing {

// Empty when the sandbox is in place; otherwise why it could not be set up.
const std::string& sandboxFailure();

// The host name set inside the sandbox.
inline constexpr const char* kSandboxHostname = "e2e-host";

}  // namespace vantorel::testing

// Skips the current test with the reason when the sandbox is missing.
#define REQUIRE_SANDBOX()                                                                   \
  do {                                                                                      \
    if (!::vantorel::testing::sandboxFailure().empty())                                     \
      GTEST_SKIP() << "needs private namespaces: " << ::vantorel::testing::sandboxFailure(); \
  } while (0)
