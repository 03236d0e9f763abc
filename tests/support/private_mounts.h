// Real mounts for tests: a mount namespace of the test process's own, mounts undone with their
// owner, and a file system with no room left.
#pragma once

#include <string>
#include <string_view>

namespace vantorel::testing {

// Moves the process, once, into a mount namespace of its own with every mount private, so that
// mounts made by a test are seen by no other process and go with this one. Empty when in place,
// otherwise why not (not root, no namespaces, several threads already).
const std::string& enterPrivateMounts();

// A mount undone (lazily) when its owner goes.
class ScopedMount {
 public:
  // A bind mount of source over target.
  ScopedMount(const std::string& source, const std::string& target);
  // A tmpfs of sizeBytes (whole pages) at target.
  static ScopedMount tmpfs(const std::string& target, size_t sizeBytes);
  ~ScopedMount();
  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ScopedMount& operator=(ScopedMount&&) = delete;

  // Empty when mounted, otherwise why not.
  const std::string& error() const { return error_; }

 private:
  ScopedMount() = default;
  std::string target_;
  std::string error_;
};

// Writes a file named "filler" in dir until the file system has no room left; empty when it ran
// full, otherwise why it stopped.
std::string fillUp(const std::string& dir);

}  // namespace vantorel::testing

// Skips the current test with the reason when the process has no mount namespace of its own.
#define REQUIRE_PRIVATE_MOUNTS()                                                                      \
  do {                                                                                                \
    if (const std::string& why = ::vantorel::testing::enterPrivateMounts(); !why.empty())             \
      GTEST_SKIP() << "needs a private mount namespace: " << why;                                     \
  } while (0)
