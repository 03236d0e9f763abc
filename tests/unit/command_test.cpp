// The command runner against real programs: output, exit status, time limits, cancellation, the
// process group, leftovers that left it, and the descriptors a child gets; shortening an output for
// a message.
#include "jobs/command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "common/http.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/sim_time.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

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

std::string errorOf(const CommandResult& r) { return r.error ? r.error->message() : ""; }

// Waits for a file a script makes to say how far it got.
bool waitForFile(const std::string& path, std::chrono::seconds timeout = 20s) {
  const auto deadline = Clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A process's state letter and parent, from /proc/<pid>/stat; absent once it is gone.
struct ProcessView {
  char state;
  pid_t parent;
};
std::optional<ProcessView> viewOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The command name, in parentheses, may hold spaces: the fields are counted after the last ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  ProcessView v{};
  rest >> v.state >> v.parent;
  return v;
}

// What became of a process a command left behind, seen from this process: it runs the commands, so
// their orphans are handed to it. Reaps the process if it was left as a zombie here.
std::string fateOf(pid_t pid) {
  const pid_t waited = waitpid(pid, nullptr, WNOHANG);
  if (waited == pid) return "left unreaped, a zombie of the runner";
  if (waited == 0) return "running, a child of the runner";
  if (!processGone(pid)) return "running elsewhere";
  return "gone";
}

// Kills, by id, what a failed run left running as this process's children, so that no test leaves
// a process behind whatever its outcome.
struct LeftoverKiller {
  std::string pidFile;
  ~LeftoverKiller() {
    for (pid_t pid : pidsInFile(pidFile)) {
      if (waitpid(pid, nullptr, WNOHANG) != 0) continue;  // not a running child of this process
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// A process in a session of its own, out of reach of the group kill, with a child of its own that
// is handed over only once that process is killed. Both write their ids to $1, then $1.ready marks
// them written; redirect its output and put it in the background after this.
const std::string kSessionLeader =
    "setsid sh -c 'sleep 1000 & echo $! >> \"$1\"; echo $$ >> \"$1\"; : > \"$1.ready\"; wait' sh \"$1\"";
const std::string kUntilReady = "while [ ! -e \"$1.ready\" ]; do sleep 0.01; done\n";
const std::string kQuietInBackground = " </dev/null >/dev/null 2>&1 &\n";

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

// The grace what still holds the output gets once the command ended is measured on the runner's
// time: while that time stands still, the output is read to its end however long that takes; once
// it has moved a second on, what holds the output is killed.
TEST(RunCommand, TheGraceForWhatHoldsTheOutputRunsOnTheRunnersTime) {
  {
    SimTime time;  // nobody moves it
    // A fixed period longer than the grace of 1 s, on purpose: the claim is that no real second
    // ends the read while the runner's time stands still.
    Script s("(sleep 1.5; echo late) & echo done");
    const CommandResult r = runCommand(Context::background(), 20s, s.path, {}, time);
    EXPECT_EQ(errorOf(r), "");
    EXPECT_EQ(r.output, "done\nlate\n");
  }
  {
    SimTime time;
    TempDir tmp;
    Script s("sleep 30 & echo $! > \"$1\"; echo done");
    CommandResult r;
    std::atomic<bool> finished{false};
    std::thread runner([&] {
      r = runCommand(Context::background(), 20s, s.path, {tmp / "pids"}, time);
      finished = true;
    });
    // The time moves on in steps until the runner gives the leftover up.
    EXPECT_TRUE(waitUntil(
        [&] {
          time.advance(100ms);
          return finished.load();
        },
        30s));
    runner.join();
    EXPECT_EQ(errorOf(r), "");
    EXPECT_EQ(r.output, "done\n");
    EXPECT_GE(time.elapsed(), 1s);
    const auto left = pidsInFile(tmp / "pids");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(processGone(left[0])) << "process " << left[0] << " outlived its command";
  }
}

TEST(RunCommand, AKilledCommandTakesWhatLeftItsGroupWithIt) {
  if (!lookPath("setsid")) GTEST_SKIP() << "setsid (util-linux) is not in PATH";
  struct Case {
    const char* name;
    std::string body;  // $1: the leftovers' ids; $2: made once they are running
    std::chrono::milliseconds limit;
    bool cancel;
    std::string output;
    std::string error;  // "" for none
  };
  const std::string waitsForTheKill = "echo ready; : > \"$2\"; exec sleep 30";
  const Case cases[] = {
      {"killed at the limit", kSessionLeader + kQuietInBackground + kUntilReady + waitsForTheKill, 2s, false,
       "ready\n", "command timed out"},
      {"cancelled", kSessionLeader + kQuietInBackground + kUntilReady + waitsForTheKill, 60s, true, "ready\n",
       "context canceled"},
      // Its parent, a subshell, ends at once: it was handed over long before the kill, as a
      // daemon's is.
      {"handed over before the limit",
       "(" + kSessionLeader + kQuietInBackground + ")\n" + kUntilReady + waitsForTheKill, 2s, false, "ready\n",
       "command timed out"},
      // The command ends by itself; what still holds its output after the grace is killed.
      {"holding the output once the command ended", kSessionLeader + " &\n" + kUntilReady + "echo done", 10s, false,
       "done\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string pids = tmp / "pids", running = tmp / "running";
    LeftoverKiller killer{pids};
    const auto [ctx, cancel] = Context::withCancel(Context::background());
    std::thread canceller([&, cancel = cancel] {
      if (c.cancel && waitForFile(running)) cancel();
    });
    Script s(c.body);
    const CommandResult r = runCommand(ctx, c.limit, s.path, {pids, running});
    cancel();
    canceller.join();
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(errorOf(r), c.error);
    const auto left = pidsInFile(pids);
    ASSERT_EQ(left.size(), 2u) << "the leftovers never started";
    for (pid_t pid : left) EXPECT_EQ(fateOf(pid), "gone") << "process " << pid;
  }
}

TEST(RunCommand, ADaemonOfACommandThatEndedRunsOnAndIsReapedOnceItEnds) {
  if (!lookPath("setsid")) GTEST_SKIP() << "setsid (util-linux) is not in PATH";
  TempDir tmp;
  const std::string daemonPid = tmp / "daemon", stop = tmp / "stop", killedPids = tmp / "pids";
  // The daemon runs until told to stop, or until its id file goes with the test's directory.
  LeftoverKiller daemonKiller{daemonPid}, killedKiller{killedPids};
  Script starter(
      "setsid sh -c 'echo $$ > \"$1\"; while [ ! -e \"$2\" ] && [ -e \"$1\" ]; do sleep 0.05; done' sh \"$1\" \"$2\"" +
      kQuietInBackground + "while [ ! -s \"$1\" ]; do sleep 0.01; done");
  const CommandResult started = runCommand(Context::background(), 10s, starter.path, {daemonPid, stop});
  EXPECT_EQ(errorOf(started), "");
  const auto ids = pidsInFile(daemonPid);
  ASSERT_EQ(ids.size(), 1u);
  const pid_t daemon = ids[0];
  // Its parent ended with the command, so it was handed to the runner, which let it run.
  auto view = viewOf(daemon);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->parent, getpid());
  EXPECT_NE(view->state, 'Z');

  // A later command killed at its limit takes its own leftovers, not the daemon.
  Script killed(kSessionLeader + kQuietInBackground + kUntilReady + "exec sleep 30");
  const CommandResult k = runCommand(Context::background(), 2s, killed.path, {killedPids});
  EXPECT_EQ(errorOf(k), "command timed out");
  const auto killedLeft = pidsInFile(killedPids);
  EXPECT_EQ(killedLeft.size(), 2u);
  for (pid_t pid : killedLeft) EXPECT_EQ(fateOf(pid), "gone") << "process " << pid;
  EXPECT_EQ(waitpid(daemon, nullptr, WNOHANG), 0) << "the daemon did not outlive a later command's kill";

  // Once it ends it is the runner's zombie, until the next command reaps it.
  tmp.write("stop", "");
  const auto deadline = Clock::now() + 20s;
  while ((view = viewOf(daemon)) && view->state != 'Z' && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(view && view->state == 'Z') << "the daemon did not end when told to";
  EXPECT_EQ(errorOf(runScript("true")), "");
  EXPECT_EQ(fateOf(daemon), "gone");
}

TEST(RunCommand, AKillLeavesTheChildOfAnotherCommandInFlightAlone) {
  // The other command starts after the killed one, so nothing but its being in flight tells its
  // child from a leftover of the killed command.
  TempDir tmp;
  const std::string killedRunning = tmp / "killed-running", otherRunning = tmp / "other-running", stop = tmp / "stop";
  CommandResult other;
  std::thread t([&] {
    if (!waitForFile(killedRunning)) return;
    Script s(": > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.05; done; echo other-done");
    other = runCommand(Context::background(), 60s, s.path, {otherRunning, stop});
  });
  Script killed(": > \"$1\"; while [ ! -e \"$2\" ]; do sleep 0.01; done; echo other-running; exec sleep 30");
  const CommandResult k = runCommand(Context::background(), 2s, killed.path, {killedRunning, otherRunning});
  tmp.write("stop", "");
  t.join();
  EXPECT_EQ(errorOf(k), "command timed out");
  EXPECT_EQ(k.output, "other-running\n") << "the other command was not running at the kill";
  EXPECT_EQ(errorOf(other), "");
  EXPECT_EQ(other.output, "other-done\n");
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
