// FileBackup: what a capture keeps or refuses for each kind of file at the path, the restore of a
// file that existed and of one that did not, and restoring a list last first.
#include "jobs/file_backup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/fs.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;

namespace {



}  // namespace

TEST(FileBackupCapture, EachKindOfFile) {
  TempDir outside;
  const std::string secret = outside.write("secret", "host secret");
  const std::string binary("a\0b\r\nc", 6);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> plant;  // puts something at dir/"target", or not
    bool ok;
    bool existed;
    std::string bytes;
    std::string error;  // after "open PATH"
    bool notRegular;
  };
  const Case cases[] = {
      {"missing", [](const TempDir&) {}, true, false, "", "", false},
      // An empty file existed: its restore writes it back empty rather than removing it.
      {"empty file", [](const TempDir& d) { d.write("target", ""); }, true, true, "", "", false},
      {"file", [&](const TempDir& d) { d.write("target", binary); }, true, true, binary, "", false},
      {"link to a file", [&](const TempDir& d) { std::filesystem::create_symlink(secret, d / "target"); }, false,
       false, "", ": too many levels of symbolic links", true},
      // A dangling link is no missing file: taking it for one would let the restore write through it.
      {"dangling link", [&](const TempDir& d) { std::filesystem::create_symlink(outside / "none", d / "target"); },
       false, false, "", ": too many levels of symbolic links", true},
      {"directory", [](const TempDir& d) { std::filesystem::create_directory(d / "target"); }, false, false, "",
       ": not a regular file", true},
      // Opened without blocking, so a FIFO nobody writes to cannot hold the job.
      {"fifo", [](const TempDir& d) { ASSERT_EQ(mkfifo((d / "target").c_str(), 0600), 0); }, false, false, "",
       ": not a regular file", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "target";
    c.plant(dir);
    auto got = FileBackup::capture(path);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(got->path(), path);
      EXPECT_EQ(got->existed(), c.existed);
      EXPECT_EQ(got->bytes(), c.bytes);
    } else {
      EXPECT_EQ(got.error().message(), "open " + path + c.error);
      EXPECT_EQ(got.error().is(ErrorCode::NotRegularFile), c.notRegular);
    }
  }
  EXPECT_EQ(TempDir::read(secret), "host secret");
}

// Only a missing file counts as "did not exist"; any other failed read comes back as the error, so
// that a file which was there is never mistaken for one that was not.
TEST(FileBackupCapture, OtherReadErrorsAreReturnedNotTakenForAMissingFile) {
  TempDir dir;
  const std::string path = dir.write("plain", "x") + "/target";
  auto got = FileBackup::capture(path);
  ASSERT_THAT(got, FailsWith("open " + path + ": not a directory"));
  EXPECT_FALSE(got.error().is(ErrorCode::NotFound));
  EXPECT_FALSE(got.error().is(ErrorCode::NotRegularFile));
}

TEST(FileBackupRestore, PutsBackWhatWasThere) {
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    bool presentAtRestore;  // whether the job's file is at the path when the restore runs
  };
  const Case cases[] = {
      {"existed, replaced", "old\n", true},
      {"existed, since removed", "old\n", false},
      {"existed empty", "", true},
      {"did not exist, created", std::nullopt, true},
      {"did not exist, already gone", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "target";
    if (c.presentAtRestore) {
      dir.write("target", "new from the job\n");
      chmod(path.c_str(), 0644);
    }
    const FileBackup backup(path, c.previous);
    auto s = backup.restore(0600);
    ASSERT_TRUE(s) << s.error().message();
    if (c.previous) {
      EXPECT_EQ(TempDir::read(path), *c.previous);
      EXPECT_EQ(modeOf(path), 0600u);
    } else {
      EXPECT_FALSE(pathExists(path));
    }
    EXPECT_FALSE(pathExists(path + ".tmp"));
  }
}

TEST(FileBackupRestore, FailuresNameThePath) {
  TempDir dir;
  // The write-back's error is atomicWrite's, unchanged: callers put it into their own messages.
  const std::string unwritable = dir / "gone/target";
  auto direct = atomicWrite(unwritable, "old\n", 0600);
  ASSERT_FALSE(direct);
  auto written = FileBackup(unwritable, "old\n").restore(0600);
  ASSERT_THAT(written, FailsWith(direct.error().message()));

  // Whatever stands at the path of a file that did not exist and cannot be unlinked stays.
  const std::string full = dir / "full";
  dir.write("full/keep", "kept");
  auto removed = FileBackup(full, std::nullopt).restore(0600);
  ASSERT_THAT(removed, FailsWith("remove " + full + ": is a directory"));
  EXPECT_EQ(TempDir::read(full + "/keep"), "kept");
}

// A path captured again after the job wrote it holds the job's bytes in the later backup: only the
// earlier one has what was there before the job, so it must be the last put back.
TEST(FileBackupRestoreAll, LastFirstSoAPathNamedTwiceEndsAsBeforeTheJob) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // at the path before the job
  };
  const Case cases[] = {{"file existed", "before\n"}, {"no file", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "dup";
    if (c.before) dir.write("dup", *c.before);
    std::vector<FileBackup> backups;
    for (const char* body : {"first write\n", "second write\n"}) {
      auto b = FileBackup::capture(path);
      ASSERT_TRUE(b) << b.error().message();
      backups.push_back(std::move(*b));
      ASSERT_TRUE(atomicWrite(path, body, 0640));
    }
    ASSERT_TRUE(backups[1].existed());
    ASSERT_TRUE(restoreAll(backups, 0640));
    if (c.before) {
      EXPECT_EQ(TempDir::read(path), *c.before);
    } else {
      EXPECT_FALSE(pathExists(path));
    }
  }
}

TEST(FileBackupRestoreAll, OnlyTheGivenBackupsAndPastAFailure) {
  TempDir dir;
  const std::string a = dir.write("a", "job a");
  const std::string b = dir.write("b", "job b");
  const std::string c = dir.write("c", "job c");
  dir.write("blocked/keep", "kept");
  const std::vector<FileBackup> backups = {
      FileBackup(a, "old a"),
      FileBackup(dir / "blocked", std::nullopt),  // a directory: cannot be unlinked
      FileBackup(b, std::nullopt),
      FileBackup(c, "old c"),
  };

  // The first three only, as after a failed write of the fourth file, which left it untouched.
  auto s = restoreAll(std::span(backups).first(3), 0640);
  ASSERT_THAT(s, FailsWith("remove " + dir / "blocked" + ": is a directory"));
  EXPECT_EQ(TempDir::read(a), "old a") << "restored although a later backup failed";
  EXPECT_FALSE(pathExists(b));
  EXPECT_EQ(TempDir::read(c), "job c");

  ASSERT_TRUE(restoreAll(std::span<const FileBackup>{}, 0640));
}
