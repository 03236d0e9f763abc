// The command runner against real programs: output, exit status, time limits, cancellation, the
// process group and the descriptors a child gets; shortening an output for a message.
#include "jobs/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/http.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

// An executable shell script in a temp dir, run as the program itself (never through a shell of
// the agent's).
struct Script {
  TempDir dir;
  std::string path;
  explicit Script(const std::string& body) {
    path = dir.write("prog", "#!/bin/sh\n" + body + "\n");
    chmod(path.c_str(), 0755);
  }
};

CommandResult runScript(const std::string& body, std::chrono::milliseconds limit = 10s,
                        const Context& ctx = Context::background()) {
  Script s(body);
  return runCommand(ctx, limit, s.path, {});
}

}  // namespace

TEST(RunCommand, OutputOfBothStreamsInOrderAndExitStatus) {
  auto ok = runScript("echo one; echo two >&2; printf three");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.output, "one\ntwo\nthree");

  auto failed = runScript("echo partial; exit 3");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->message(), "exit status 3");
  EXPECT_EQ(failed.output, "partial\n");

  // Standard input is the null device: a reader ends at once instead of waiting.
  auto reader = runScript("cat; echo done");
  EXPECT_FALSE(reader.error);
  EXPECT_EQ(reader.output, "done\n");

  Script args("printf '%s|' \"$@\"");
  auto withArgs = runCommand(Context::background(), 10s, args.path, {"a b", "", "c;d", "$HOME"});
  EXPECT_EQ(withArgs.output, "a b||c;d|$HOME|");
}

TEST(RunCommand, ProgramIsFoundOnThePath) {
  Script s("echo found");
  const std::string oldPath = getenv("PATH");
  setenv("PATH", (s.dir.path() + ":" + oldPath).c_str(), 1);
  auto r = runCommand(Context::background(), 10s, "prog", {});
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "found\n");

  auto missing = runCommand(Context::background(), 10s, "no-such-program-vantorel", {"x"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "exec: \"no-such-program-vantorel\": executable file not found in $PATH");
  EXPECT_EQ(missing.output, "");
}

TEST(RunCommand, TimeLimitKillsAndKeepsTheOutputSoFar) {
  auto r = runScript("echo started; exec sleep 30", 300ms);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "command timed out");
  EXPECT_EQ(r.output, "started\n");
}

TEST(RunCommand, ACommandTakesItsDescendantsWithIt) {
  struct Case {
    const char* name;
    std::string body;  // writes the ids of the processes it leaves behind to $1
    std::chrono::milliseconds limit;
    std::string output;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      // The child ends at once; its background child keeps the output pipe open. The run goes on
      // after a bounded read, and what still holds the pipe goes with it.
      {"ends while a child holds the pipe", "sleep 30 & echo $! > \"$1\"; echo parent-done", 10s, "parent-done\n", ""},
      // The child is killed at its limit; so is its whole group, as a docker and its Compose
      // plug-in would be.
      {"killed at the limit", "sleep 30 & echo $! > \"$1\"; echo waiting; wait", 300ms, "waiting\n", "command timed out"},
      {"killed at the limit, grandchild has no pipe", "sleep 30 >/dev/null 2>&1 & echo $! > \"$1\"; wait", 300ms, "",
       "command timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Script s(c.body);
    const auto started = Clock::now();
    const CommandResult r = runCommand(Context::background(), c.limit, s.path, {tmp / "pids"});
    EXPECT_LT(Clock::now() - started, 5s) << "the run waited for a leftover process";
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error ? r.error->message() : "", c.error);
    const auto left = pidsInFile(tmp / "pids");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(processGone(left[0])) << "process " << left[0] << " outlived its command";
  }
}

TEST(RunCommand, AChildThatClosesItsOutputIsStillKilledAtItsLimit) {
  const auto started = Clock::now();
  auto r = runScript("echo closing; exec >/dev/null 2>&1; exec sleep 30", 300ms);
  EXPECT_LT(Clock::now() - started, 5s);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "command timed out");
  EXPECT_EQ(r.output, "closing\n");
}

TEST(RunCommand, ChildrenInheritOnlyTheirThreeStandardDescriptors) {
  FakeDocker fake;
  TempDir tmp;
  setenv("FAKE_DOCKER_FDS", (tmp / "fds").c_str(), 1);
  // A descriptor opened without close-on-exec, as a library might, and a live libcurl connection.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  ControlServer server;
  HttpClient client;
  auto resp = client.send(Context::background(), HttpRequest{.method = "GET", .url = server.url() + "/"}, readAll(1024));
  ASSERT_TRUE(resp) << resp.error().message();
  const CommandResult r = runCommand(Context::background(), 10s, "docker", {"compose", "version"});
  close(leaky);
  unsetenv("FAKE_DOCKER_FDS");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(TempDir::read(tmp / "fds"), "0 1 2\n");
}

TEST(RunCommand, CancellationKillsTheChild) {
  const auto [ctx, cancel] = Context::withCancel(Context::background());
  TempDir tmp;
  const std::string started = tmp / "started";
  std::thread canceller([&] {
    // The cancel comes once the child has written its line (the mark is made after it).
    const auto deadline = Clock::now() + 20s;
    while (!std::filesystem::exists(started) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto r = runScript("echo before; : > '" + started + "'; exec sleep 30", 60s, ctx);
  canceller.join();
  EXPECT_TRUE(std::filesystem::exists(started)) << "the child never ran";
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error->is(ErrorCode::Cancelled));
  EXPECT_EQ(r.output, "before\n");

  // Already cancelled: nothing starts.
  auto again = runScript("echo never", 10s, ctx);
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(again.error->is(ErrorCode::Cancelled));
  EXPECT_EQ(again.output, "");
}

TEST(RunCommand, ChildKilledBySignalAndSignalMaskReset) {
  auto self = runScript("kill -9 $$");
  ASSERT_TRUE(self.error);
  EXPECT_EQ(self.error->message(), "signal: killed");

  // The agent blocks SIGTERM in its own threads; a child must not inherit that.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto r = runScript("kill -TERM $$; sleep 5; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "signal: terminated");
  EXPECT_EQ(r.output, "");
}

TEST(RunCommand, LeavesNoDescriptorsBehind) {
  const size_t before = openDescriptorCount();
  runScript("echo x");
  runScript("exec sleep 30", 100ms);
  runScript("sleep 30 & echo y");
  EXPECT_TRUE(runCommand(Context::background(), 1s, "no-such-program-vantorel", {}).error);
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST(ConciseOutput, TrimsAndKeepsTheLast1800Bytes) {
  const Error err("exit status 1");
  EXPECT_EQ(conciseOutput(" \n\t ", err), "exit status 1");
  EXPECT_EQ(conciseOutput("", err), "exit status 1");
  EXPECT_EQ(conciseOutput("\n  failed: x \n", err), "failed: x");
  const std::string exact(1800, 'a');
  EXPECT_EQ(conciseOutput(exact, err), exact);
  EXPECT_EQ(conciseOutput("B" + exact + "\n", err), exact);
  // The cut counts bytes and may split a character.
  const std::string tail = "\xc3\xa9" + std::string(1799, 'z');
  EXPECT_EQ(conciseOutput(tail, err), tail.substr(1));
}
