// The host file helpers: replaceFile and its two named forms, atomicWrite (mode, failures, planted
// links) and writeFileDurable (the in-place fallback over real bind mounts), and safePath.
#include "common/fs.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/matchers.h"
#include "support/private_mounts.h"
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
  ASSERT_THAT(missingDir, FailsWith("open " + (dir / "none/file.tmp") + ": no such file or directory"));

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
  ASSERT_THAT(blocked, FailsWith("open " + path + ".tmp: file exists"));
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

namespace {

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs write with files limited to limit bytes, so that a write fails part-way with "file too large".
template <typename F>
auto withFileSizeLimit(rlim_t limit, F write) {
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  auto prev = signal(SIGXFSZ, SIG_IGN);
  rlimit small{limit, saved.rlim_max};
  setrlimit(RLIMIT_FSIZE, &small);
  auto result = write();
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, prev);
  return result;
}

const ReplaceOptions kFixed{.temporary = TemporaryName::FixedExclusive};
const ReplaceOptions kUnique{.temporary = TemporaryName::Unique};
const ReplaceOptions kDurable{.temporary = TemporaryName::Unique, .inPlaceFallback = true, .syncDirectory = true};

}  // namespace

// Each temporary name, with the errors it promises. A fixed name clears whatever was planted there
// (a link, a FIFO that would hold an open) and names itself in errors; a unique name leaves the
// planted thing alone and names the target. Neither follows the planted link, and no failure
// leaves a temporary file or a kept copy behind.
TEST(ReplaceFile, TemporaryNamesAndTheirErrors) {
  struct Row {
    const char* name;
    ReplaceOptions options;
    bool clearsFixedName;
    const char* openError;    // after the directory, for the target "none/f"
    const char* writeError;   // after the target path
    const char* renameError;  // after the target path; {} stands for the target path again
  };
  const Row rows[] = {
      {"fixed exclusive", kFixed, true, "/none/f.tmp: no such file or directory", ".tmp: file too large",
       ".tmp {}: is a directory"},
      {"unique", kUnique, false, "/none/f: no such file or directory", ": file too large", ": is a directory"},
      {"unique, in-place fallback, directory flushed", kDurable, false, "/none/f: no such file or directory",
       ": file too large", ": is a directory"},
  };
  for (const Row& row : rows) {
    for (const char* planted : {"link", "fifo"}) {
      SCOPED_TRACE(std::string(row.name) + ", " + planted + " at the fixed temporary name");
      TempDir dir, outside;
      const std::string secret = outside.write("secret", "host secret");
      const std::string path = dir.write("compose.yaml", "old");
      dir.write("compose.yaml.new", "kept by an earlier failure");
      if (planted == std::string("link")) {
        std::filesystem::create_symlink(secret, path + ".tmp");
      } else {
        ASSERT_EQ(mkfifo((path + ".tmp").c_str(), 0600), 0);
      }
      mode_t old = umask(0077);
      auto s = replaceFile(path, "services: {}\n", 0640, row.options);
      umask(old);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(TempDir::read(path), "services: {}\n");
      EXPECT_EQ(modeOf(path), 0640u);
      EXPECT_EQ(TempDir::read(secret), "host secret");
      // Only a replace that keeps copies on failure removes an older copy once it succeeded.
      std::vector<std::string> want{"compose.yaml"};
      if (!row.options.inPlaceFallback) want.push_back("compose.yaml.new");
      if (!row.clearsFixedName) want.push_back("compose.yaml.tmp");
      EXPECT_EQ(entriesOf(dir.path()), want);
    }

    SCOPED_TRACE(row.name);
    TempDir dir;
    auto missing = replaceFile(dir / "none/f", "x", 0600, row.options);
    ASSERT_THAT(missing, FailsWith("open " + dir.path() + row.openError));

    const std::string path = dir.write("site.caddy", "previous");
    auto tooLarge =
        withFileSizeLimit(4, [&] { return replaceFile(path, "longer than four bytes", 0640, row.options); });
    ASSERT_THAT(tooLarge, FailsWith("write " + path + row.writeError));
    EXPECT_EQ(TempDir::read(path), "previous");

    // A directory at the target: the rename fails, and not as a refused one (no in-place write).
    const std::string dirTarget = dir / "sites";
    std::filesystem::create_directories(dirTarget + "/keep");
    auto onDir = replaceFile(dirTarget, "x", 0600, row.options);
    ASSERT_FALSE(onDir);
    std::string renameError = row.renameError;
    if (auto at = renameError.find("{}"); at != std::string::npos) renameError.replace(at, 2, dirTarget);
    EXPECT_EQ(onDir.error().message(), (row.clearsFixedName ? "rename " : "write ") + dirTarget + renameError);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"site.caddy", "sites"}))
        << "a failure left a temporary file or a kept copy";
  }
}

// A target bind-mounted into place cannot be renamed over (EBUSY). With the in-place fallback the
// bytes go into the mounted file: exactly, with the mode, cut to their length. Space is reserved
// first, so on a full file system the mounted file keeps its old bytes whole instead of being left
// empty or cut off, and the new bytes stay in keptPath(path) until a later replace succeeds.
TEST(ReplaceFile, InPlaceFallbackOverABindMountedTarget) {
  REQUIRE_PRIVATE_MOUNTS();
  // Three pages: more than the full file systems below hold even once the old content is dropped,
  // so that a write after a truncation would stop part-way, with 8192 bytes in the file.
  const std::string newBytes = "{\n  \"agentToken\": \"" + std::string(9000, 't') + "\"\n}";
  struct Row {
    const char* name;
    ReplaceOptions options;
    size_t fsSize;  // the mounted file's own tmpfs, filled up; 0: a roomy directory
    std::string oldBytes;
    std::string error;  // after the path; empty: succeeds
  };
  const Row rows[] = {
      {"room to write, old content longer", kDurable, 0, std::string(12000, 'o'), ""},
      {"no fallback", kFixed, 0, "old", ""},
      {"full, the file empty", kDurable, 4096, "", ": no space left on device"},
      {"full, the file a page long", kDurable, 8192, std::string(3000, 'o'), ": no space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir, outside;
    std::optional<ScopedMount> fs;
    if (row.fsSize != 0) {
      std::filesystem::create_directory(outside / "fs");
      fs.emplace(ScopedMount::tmpfs(outside / "fs", row.fsSize));
      ASSERT_EQ(fs->error(), "");
    }
    const std::string source = outside.write(row.fsSize != 0 ? "fs/config.json" : "config.json", row.oldBytes);
    chmod(source.c_str(), 0644);
    if (row.fsSize != 0) {
      ASSERT_EQ(fillUp(outside / "fs"), "");
    }
    const std::string path = dir.write("config.json", "");
    dir.write("config.json.new", "left by an earlier failure");
    ScopedMount bind(source, path);
    ASSERT_EQ(bind.error(), "");

    auto s = replaceFile(path, newBytes, 0600, row.options);
    if (!row.options.inPlaceFallback) {
      ASSERT_THAT(s, FailsWith("rename " + path + ".tmp " + path + ": device or resource busy"));
      EXPECT_EQ(TempDir::read(source), row.oldBytes);
      EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"config.json", "config.json.new"}));
      continue;
    }
    if (row.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(TempDir::read(source), newBytes);
      EXPECT_EQ(modeOf(source), 0600u);
      EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"config.json"});
      continue;
    }
    ASSERT_THAT(s, FailsWith("write " + path + row.error));
    EXPECT_EQ(TempDir::read(source), row.oldBytes) << "the old content was not kept whole";
    EXPECT_EQ(TempDir::read(keptPath(path)), newBytes);
    EXPECT_EQ(modeOf(keptPath(path)), 0600u);
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"config.json", "config.json.new"}));

    // Room again: the next replace writes the file and drops the kept copy.
    ASSERT_EQ(mount("tmpfs", (outside / "fs").c_str(), "tmpfs", MS_REMOUNT, "size=64k"), 0) << std::strerror(errno);
    auto again = replaceFile(path, newBytes, 0600, row.options);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(TempDir::read(source), newBytes);
    EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"config.json"});
  }
}

// Something other than a regular file mounted over the target is refused without waiting for it,
// and the new bytes are kept.
TEST(ReplaceFile, InPlaceFallbackRefusesASpecialFile) {
  REQUIRE_PRIVATE_MOUNTS();
  TempDir dir, outside;
  const std::string fifo = outside / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string path = dir.write("config.json", "");
  ScopedMount bind(fifo, path);
  ASSERT_EQ(bind.error(), "");
  auto s = writeFileDurable(path, "{}", 0600);
  ASSERT_THAT(s, FailsWith("write " + path + ": not a regular file"));
  EXPECT_EQ(TempDir::read(keptPath(path)), "{}");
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
