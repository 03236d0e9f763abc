// Handler tests write a job's payload as a JSON object and hand the handler the request that the
// poll reply reader makes of it, so they see exactly what a job from the control server gives.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jobs/payload.h"

namespace vantorel::testing {

using Payload = nlohmann::json;

inline JobRequest request(const Payload& payload) {
  auto r = decodeJobRequest(payload.dump());
  EXPECT_TRUE(r) << payload.dump();
  return r ? std::move(*r) : JobRequest{};
}

}  // namespace vantorel::testing
