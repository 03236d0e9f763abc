// Matchers for the project's error values.
#pragma once

#include <gmock/gmock.h>

#include <string>

namespace vantorel::testing {

// A Result or Status that failed, with exactly this message.
MATCHER_P(FailsWith, message, "fails with \"" + std::string(message) + "\"") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().message() == std::string(message);
}

}  // namespace vantorel::testing
