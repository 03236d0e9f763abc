// Files below tests/fixtures: proc and etc root trees, real Engine and Compose answers, site files.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace vantorel::testing {

// A path below tests/fixtures ("proc/host", "etc/os-release-unquoted").
inline std::string fixturePath(const std::string& rel) { return std::string(VANTOREL_FIXTURES) + "/" + rel; }

// The text of a fixture file ("proc/host/net/dev"); none of them is empty, so an empty one is a
// missing fixture and fails the test.
inline std::string fixtureText(const std::string& rel) {
  std::string content = TempDir::read(fixturePath(rel));
  if (content.empty()) ADD_FAILURE() << "no fixture " << rel;
  return content;
}

}  // namespace vantorel::testing
