// The host file helpers: atomicWrite (mode, failures, planted links) and safePath.
#include "common/fs.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;

TEST(AtomicWrite, ExactModeNewContentAndNoTemporaryLeft) {
  TempDir dir;
  const std::string path = dir.write("compose.yaml", "old");
  chmod(path.c_str(), 0644);
  dir.write("compose.yaml.tmp", "leftover");
  chmod((path + ".tmp").c_str(), 0777);
  mode_t old = umask(0077);
  auto s = atomicWrite(path, "new content", 0640);
  umask(old);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(TempDir::read(path), "new content");
  EXPECT_EQ(modeOf(path), 0640u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(AtomicWrite, FailuresLeaveTheTargetUntouched) {
  TempDir dir;
  auto missingDir = atomicWrite(dir / "none/file", "x", 0600);
  ASSERT_FALSE(missingDir);
  EXPECT_EQ(missingDir.error().message(), "open " + (dir / "none/file.tmp") + ": no such file or directory");

  const std::string path = dir.write("site.caddy", "previous");
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto prev = signal(SIGXFSZ, SIG_IGN);
  rlimit small{4, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto full = atomicWrite(path, "longer than four bytes", 0640);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prev);
  ASSERT_FALSE(full);
  EXPECT_EQ(TempDir::read(path), "previous");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp")) << "a failed write left its temporary file";

  // Something at the temporary name that cannot be removed as a file is reported, not written into.
  std::filesystem::create_directory(path + ".tmp");
  auto blocked = atomicWrite(path, "new", 0640);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "open " + path + ".tmp: file exists");
  EXPECT_EQ(TempDir::read(path), "previous");
}

// A container that shares the directory plants links at the temporary name and at the target:
// neither is followed, nothing outside the directory changes.
TEST(AtomicWrite, FollowsNoLinkPlantedInTheDirectory) {
  TempDir dir, outside;
  const std::string secret = outside.write("secret", "host secret");
  const std::string path = dir / "compose.yaml";
  std::filesystem::create_symlink(secret, path + ".tmp");
  auto s = atomicWrite(path, "services: {}\n", 0600);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(TempDir::read(secret), "host secret");
  EXPECT_EQ(TempDir::read(path), "services: {}\n");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmp")));

  // A link at the target itself is replaced, not written through.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(secret, path);
  ASSERT_TRUE(atomicWrite(path, "new\n", 0600));
  EXPECT_EQ(TempDir::read(secret), "host secret");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(TempDir::read(path), "new\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(SafePath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"..", ""},
      {"...", ""},
      {"../etc/passwd", "etc-passwd"},
      {"a..b", "ab"},
      {"x...y", "x.y"},
      {".hidden", "hidden"},
      {"a/b", "a-b"},
      {"My App!", "My-App"},
      {"\xc3\xbcmlaut", "mlaut"},
      {"app_1.v2", "app_1.v2"},
      {"example.com", "example.com"},
      {"a\xff" "b", "a-b"},
      {"caf\xc3\xa9-x", "caf--x"},
      {"--.-", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safePath(in), want) << in;
}
