// The state directory's lock: one holder at a time, named by its process id to whoever comes second,
// released with its owner, and a lock file that is never reached through a link.
#include "common/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/matchers.h"
#include "support/private_mounts.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using vantorel::testing::FailsWith;
using vantorel::testing::modeOf;
using vantorel::testing::pathExists;
using vantorel::testing::ScopedMount;
using vantorel::testing::TempDir;

namespace {

const std::string kMyPid = std::to_string(getpid());

std::string heldMessage(const std::string& holder, const std::string& dir) {
  return "another vantorel-agent " + holder + "is running with state directory " + dir;
}

// The descriptor of this process that is open on path, or -1.
int descriptorOn(const std::string& path) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) return std::stoi(e.path().filename());
  }
  return -1;
}

}  // namespace

TEST(StateLock, OneHolderAtATimeNamedToTheNext) {
  TempDir tmp;
  const StateLayout layout(tmp / "var/state");
  const std::string file = layout.path("agent.lock");
  std::optional<StateLock> first;
  {
    auto taken = StateLock::acquire(layout);
    ASSERT_TRUE(taken) << taken.error().message();
    first.emplace(std::move(*taken));
  }
  EXPECT_EQ(modeOf(tmp / "var/state"), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(TempDir::read(file), kMyPid + "\n");
  // Close-on-exec, so that no command the agent starts holds the lock after the agent is gone.
  const int fd = descriptorOn(file);
  ASSERT_GE(fd, 3);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  // A lock is one per open file, so a second open of it in the same process is refused like any other.
  EXPECT_THAT(StateLock::acquire(layout), FailsWith(heldMessage("(process " + kMyPid + ") ", layout.root())));
  EXPECT_EQ(TempDir::read(file), kMyPid + "\n") << "the refused one wrote into the file";

  first.reset();
  EXPECT_EQ(descriptorOn(file), -1);
  EXPECT_TRUE(pathExists(file)) << "the lock file must never be removed";
  auto again = StateLock::acquire(layout);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(TempDir::read(file), kMyPid + "\n");
}

// The holder's id is read as it writes it, or not at all: a refused agent names no process rather
// than a wrong one.
TEST(StateLock, TheHolderIsNamedOnlyByAProcessIdItWrote) {
  struct Case {
    std::string content;
    std::string holder;  // "": no process named
  };
  const Case cases[] = {
      {"4321\n", "4321"},
      {"", ""},
      {"4321", ""},          // a write under way
      {"4321\n678\n", ""},   // a shorter id written over a longer one, not yet cut
      {"abc\n", ""},
      {"-5\n", ""},
      {"0\n", ""},
      {" 42\n", ""},
      {"99999999999999999999\n", ""},
  };
  TempDir tmp;
  const StateLayout layout(tmp.path());
  const std::string file = layout.path("agent.lock");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.content));
    tmp.write("agent.lock", c.content);
    const int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const std::string want = c.holder.empty()
                                 ? heldMessage("", tmp.path()) + " (" + file + " holds no process id)"
                                 : heldMessage("(process " + c.holder + ") ", tmp.path());
    EXPECT_THAT(StateLock::acquire(layout), FailsWith(want));
    EXPECT_EQ(TempDir::read(file), c.content);
    close(held);
  }
}

// A file left with another mode and a longer id, as a crash or a hand may leave it: the holder gives it
// exactly its mode and exactly its own id.
TEST(StateLock, AnOldFileGetsTheModeAndTheIdExactly) {
  TempDir tmp;
  const std::string file = tmp.write("agent.lock", "1234567890\n");
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  auto lock = StateLock::acquire(StateLayout(tmp.path()));
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(TempDir::read(file), kMyPid + "\n");
}

// The holder writes into the file, so nothing but a plain file at its name is used: a link is neither
// followed nor written through (a dangling one does not create its target), and the state directory
// must be a directory.
TEST(StateLock, WhatIsNotAPlainFileIsRefused) {
  TempDir tmp, outside;
  const std::string target = outside.write("elsewhere", "keep me\n");
  const std::string state = tmp / "state";
  const std::string file = state + "/agent.lock";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;
  };
  const Case cases[] = {
      {"a link to a file", [&] { TempDir::plantLink(state, "agent.lock", target); },
       "open " + file + ": too many levels of symbolic links"},
      {"a dangling link", [&] { TempDir::plantLink(state, "agent.lock", outside / "made"); },
       "open " + file + ": too many levels of symbolic links"},
      {"a directory", [&] { std::filesystem::create_directories(file); }, "open " + file + ": is a directory"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "open " + file + ": not a regular file"},
      {"a file for the state directory",
       [&] {
         std::filesystem::remove_all(state);
         tmp.write("state", "");
       },
       "mkdir " + state + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(state);
    c.plant();
    EXPECT_THAT(StateLock::acquire(StateLayout(state)), FailsWith(c.error));
  }
  EXPECT_EQ(TempDir::read(target), "keep me\n");
  EXPECT_FALSE(pathExists(outside / "made"));
}

// A full disk costs the id in the file, never the lock. A file that held an id gets the new one
// without new room; a new file is left empty, so that the next agent names no one rather than guesses.
TEST(StateLock, AFullDiskCostsTheIdNotTheLock) {
  REQUIRE_PRIVATE_MOUNTS();
  for (const bool hadId : {true, false}) {
    SCOPED_TRACE(hadId ? "the file held an earlier id" : "no file yet");
    TempDir tmp;
    const std::string state = tmp / "state";
    std::filesystem::create_directory(state);
    ScopedMount fs = ScopedMount::tmpfs(state, 4096);
    ASSERT_EQ(fs.error(), "");
    const std::string file = state + "/agent.lock";
    if (hadId) tmp.write("state/agent.lock", "123456789012345\n");
    ASSERT_EQ(vantorel::testing::fillUp(state), "");

    auto lock = StateLock::acquire(StateLayout(state));
    ASSERT_TRUE(lock) << lock.error().message();
    if (hadId) {
      EXPECT_EQ(TempDir::read(file), kMyPid + "\n");
      continue;
    }
    EXPECT_EQ(TempDir::read(file), "");
    EXPECT_THAT(StateLock::acquire(StateLayout(state)),
                FailsWith(heldMessage("", state) + " (" + file + " holds no process id)"));
  }
}
