// The agent's paths for a test that writes below a temporary directory of its own.
#pragma once

#include "common/paths.h"
#include "support/temp_dir.h"

namespace vantorel::testing {

// The state directory at tmp/state and a control gateway file that does not exist, so that the
// agent's own edge proxy serves the routes.
inline Paths statePaths(const TempDir& tmp) {
  Paths p;
  p.stateDir = tmp / "state";
  p.gatewayCompose = tmp / "opt/docker-compose.yml";
  return p;
}

}  // namespace vantorel::testing
