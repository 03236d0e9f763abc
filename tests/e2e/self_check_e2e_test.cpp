// The real binary's self-check (-check): against the development control server on a healthy host,
// then one fault at a time, each check's own, with the fake docker, a fake Engine socket and a fake
// systemctl. Whatever the case, the check asks for no job, runs no command that changes anything,
// never prints the agent token and writes nothing.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "e2e/sandbox.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/private_mounts.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

// Drives the built agent binary through its -check run and judges it by what it prints, its exit
// status and the calls its peers recorded. The fixture puts a scripted systemctl first on PATH and
// healthy() lays out a host where everything passes; a test then changes one or more inputs, runs
// the binary and compares lines by pattern. The answers live in fixture fields, fake docker rules
// and small files, so a changed value takes effect at the next request or command. healthy() has
// to run before each fault, because a fault is never undone by the case that made it.
const std::string kEngineSocket = "/var/run/docker.sock";
// Stored in the credentials by storeCredentials() and expected back in the Authorization header.
// check() searches the whole output for it, so it must stay a text that no line would contain by
// chance.
const std::string kToken = "agt-SECRET-7f3e";

// These strings are both the keys of the fake docker's rules and the exact calls the healthy run
// is expected to make, so a change in the agent's arguments has to be made here too. kGateway is
// an inline variable defined earlier in this translation unit, so it is initialised before they
// are built from it.
const std::string kGatewayRunning = "compose -f " + kGateway + " ps --status running -q caddy";
const std::string kGatewayValidate = "compose -f " + kGateway + " exec -T caddy caddy validate --config /etc/caddy/Caddyfile";

// Two containers, one of them running, as the Engine lists them.
const std::string kContainerList =
    R"([{"Id":"a1","Names":["/web"],"Image":"nginx","State":"running","Status":"Up 1 hour","Ports":[]},)"
    R"({"Id":"b2","Names":["/db"],"Image":"postgres","State":"exited","Status":"Exited (0) 2 hours ago","Ports":[]}])";

// The order and names of the lines; every run prints all of them.
const std::vector<std::string> kChecks = {"credentials", "control server", "clock", "docker",
                                          "docker engine", "edge proxy", "disk", "service"};

// A final newline adds no empty entry: "a\nb\n" gives two lines and "" gives none. A blank line in
// between is kept as an empty string, so it counts against the expected number of lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An HTTP date (IMF-fixdate) shift away from now.
std::string httpDate(std::chrono::seconds shift) {
  // A positive shift makes the server look ahead, so the host is reported as behind. The header
  // carries whole seconds only and the request takes time, which is why a shift of 120 s is
  // matched as 119, 120 or 121.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + shift);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The finished date is 29 characters, such as "Sun, 06 Nov 1994 08:49:37 GMT", so it fits with
  // its terminating null.
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

// The default mode is the one the credentials check accepts. The temporary stream is destroyed at
// the end of its statement, so the content is flushed and the file closed before chmod. The
// explicit chmod makes the mode independent of the umask and also resets it on a file that already
// existed.
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << content;
  chmod(path.c_str(), mode);
}

// Every path below the roots with its mode and content, to show that a run wrote nothing.
std::map<std::string, std::string> treeOf(const std::vector<std::string>& roots) {
  std::map<std::string, std::string> tree;
  for (const auto& root : roots) {
    // The directory iterator throws on a path that does not exist, so a missing root simply adds
    // no entries. If a run created it, the second tree would have entries the first one lacks.
    if (!std::filesystem::exists(root)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      struct stat st {};
      // lstat describes a symbolic link itself, not its target, so replacing a file by a link
      // changes the entry.
      lstat(e.path().c_str(), &st);
      // st_mode holds the file type as well as the permissions: a regular file with mode 0600 and
      // content "x" becomes "33152:x". Directories and other non-regular files have nothing after
      // the colon.
      tree[e.path()] = std::to_string(st.st_mode) + ":" + (e.is_regular_file() ? TempDir::read(e.path()) : "");
    }
  }
  return tree;
}

// Holds the fake peers and the switches that steer them. A test changes these after SetUp() has
// made the host healthy, then calls check(), or runs the binary itself where the common assertions
// do not fit.
class SelfCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The macro returns from SetUp() when it skips. GoogleTest then leaves out the test body but
    // still calls TearDown(), with oldPath empty.
    REQUIRE_SANDBOX();
    // A systemctl of the test's own, first on PATH: it logs its arguments and answers from files. Its
    // tools are named by path, as some cases take directories off PATH.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$*\" >> " + tools / "systemctl.log" + "\n"
        "[ -f " + tools / "hang" + " ] && exec /bin/sleep 600\n"
        "case \"$1\" in\n"
        "  is-enabled) /bin/cat " + tools / "enabled" + "; exit $(/bin/cat " + tools / "enabled-status" + ");;\n"
        "  is-active) /bin/cat " + tools / "active" + "; exit $(/bin/cat " + tools / "active-status" + ");;\n"
        "esac\n"
        "exit 1\n";
    // The script logs before it looks for the hang file, so a call that hangs is recorded too.
    // exec replaces the shell with sleep, so a signal to that process reaches the sleeper
    // directly. Each answer is read from its file at call time; any other subcommand exits with 1.
    writeFile(tools / "bin/systemctl", script, 0755);
    oldPath = std::getenv("PATH");
    // oldPath has to be read before this, as TearDown() restores from it. The slash binds tighter
    // than the plus, so the value is the bin directory, a colon and the old PATH.
    setenv("PATH", (tools / "bin:" + oldPath).c_str(), 1);
    // The handler captures the fixture and reads heartbeatStatus and dateShift for each request,
    // so a case only sets a field and needs no new handler.
    server.setHandler([this](const RecordedRequest&) {
      Reply r{.status = heartbeatStatus, .body = heartbeatStatus == 200 ? R"({"ok":true})" : R"({"error":"unknown agent token"})"};
      if (dateShift) r.headers.emplace_back("Date", httpDate(*dateShift));
      return r;
    });
    healthy();
  }

  void TearDown() override {
    noDocker.reset();
    // An empty oldPath means SetUp() skipped before it touched PATH. noDocker is released first,
    // so this value is the one that stays in force.
    if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
    engine.reset();
    std::filesystem::remove(kEngineSocket);
  }

  // A host where every check passes: enrolled, the control server in step with this clock, Compose
  // v2, an Engine with two containers, the control gateway's caddy running with a valid
  // configuration, systemd running the enabled service.
  void healthy() {
    noDocker.reset();
    // The mount has to go before the directory is removed: a mount point cannot be deleted, and
    // the new credentials would otherwise land on the small tmpfs.
    stateMount.reset();
    std::filesystem::remove_all(kStateDir);
    std::filesystem::remove_all("/opt/vantorel");
    std::filesystem::remove_all("/run/systemd");
    // This comes after the removal because it recreates the state directory. It also points the
    // agent back at this server after a case that stored another URL.
    storeCredentials(server.url());
    heartbeatStatus = 200;
    // Zero still sends a Date header with the current time; only an empty value leaves the header
    // out.
    dateShift = 0s;
    docker.clearRules();
    docker.rule("compose version", 0, "Docker Compose version v2.26.1\n");
    docker.rule(kGatewayRunning, 0, "c0ffee12\n");
    docker.rule(kGatewayValidate, 0, "Valid configuration\n");
    // The presence of this file makes the agent check the gateway rather than its own edge proxy,
    // so cases about the latter remove /opt/vantorel first.
    writeFile(kGateway, "services:\n  caddy:\n    image: caddy:2\n", 0644);
    startEngine(200, kContainerList);
    std::filesystem::create_directories("/run/systemd/system");
    systemctlAnswers("enabled", 0, "active", 0);
    std::filesystem::remove(tools / "hang");
  }

  // The URL is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes. The file gets writeFile's default mode, 0600.
  void storeCredentials(const std::string& url) {
    writeFile(kConfig, R"({"controlUrl":")" + url + R"(","serverId":"srv-1","agentToken":")" + kToken + R"("})");
  }

  void startEngine(int status, const std::string& body) {
    // The old server is destroyed before the new one is constructed. With the assignment alone
    // both would exist for a moment and compete for the same socket path.
    engine.reset();
    engine = std::make_unique<ControlServer>(ControlServer::Options{.unixSocket = kEngineSocket});
    engine->setHandler([status, body](const RecordedRequest& r) {
      // The comparison includes the query, so a request without all=1 gets the 404 and cannot pass
      // as a correct container listing.
      if (r.path != "/containers/json?all=1") return Reply{.status = 404, .body = R"({"message":"page not found"})"};
      return Reply{.status = status, .body = body};
    });
  }

  // The texts and exit statuses are set separately because systemctl reports through both. For
  // example ("disabled", 1, "active", 0) makes is-enabled print "disabled" and exit 1, while
  // is-active prints "active" and exits 0.
  void systemctlAnswers(const std::string& enabled, int enabledStatus, const std::string& active, int activeStatus) {
    writeFile(tools / "enabled", enabled + "\n");
    writeFile(tools / "enabled-status", std::to_string(enabledStatus));
    writeFile(tools / "active", active + "\n");
    writeFile(tools / "active-status", std::to_string(activeStatus));
  }

  // Runs -check and asserts what holds for every run: one line per check in order, each in the
  // line format, exit status 1 exactly when a line is a FAIL, nothing on standard error, the token
  // nowhere, no request but heartbeats.
  ProcessResult check() {
    // The server keeps its requests across all cases of a test, so only those after this count
    // belong to the run.
    const size_t before = server.requests().size();
    auto r = runProcess({VANTOREL_AGENT_BIN, "-check"}, 120s);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    const auto lines = linesOf(r.out);
    bool failed = false;
    // The checks here are EXPECTs because GoogleTest's ASSERT macros need a function returning
    // void. A wrong count therefore does not stop the run, and the loop below is bounded by both
    // sizes.
    EXPECT_EQ(lines.size(), kChecks.size()) << r.out;
    for (size_t i = 0; i < lines.size() && i < kChecks.size(); ++i) {
      // Each status is padded to four characters and followed by a space, so every check name
      // starts at column 5. lineOf() and the fault test rely on that offset.
      EXPECT_TRUE(std::regex_match(lines[i], std::regex("(ok  |warn|FAIL) " + kChecks[i] + ": .+"))) << lines[i];
      failed |= lines[i].starts_with("FAIL");
    }
    EXPECT_EQ(r.exitCode, failed ? 1 : 0) << r.out;
    const auto requests = server.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method + " " + requests[i].path, "POST /api/agent/heartbeat");
      EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + kToken);
    }
    // No heartbeat at all is allowed, since a run without usable credentials sends none.
    EXPECT_LE(requests.size() - before, 1u) << "more than one heartbeat";
    return r;
  }

  TempDir tools;
  std::string oldPath;
  ControlServer server;
  int heartbeatStatus = 200;
  // Seconds added to the current time in the Date header; empty means no header. 120 s makes the
  // host look behind and -20 s makes it look ahead.
  std::optional<std::chrono::seconds> dateShift;
  FakeDocker docker;
  // Null means that nothing listens on the Engine socket.
  std::unique_ptr<ControlServer> engine;
  std::optional<NoDocker> noDocker;
  // Set only by the full-disk case. healthy() releases it before the next case; otherwise it goes
  // with the fixture.
  std::optional<ScopedMount> stateMount;
};

// The line of a check in a run's output, or "" when there is none.
std::string lineOf(const std::string& out, const std::string& name) {
  for (const auto& line : linesOf(out)) {
    // Including the colon in the comparison keeps "docker" from matching the "docker engine" line.
    // The size test comes first because compare() throws when its start lies beyond the end of the
    // string.
    if (line.size() > 5 && line.compare(5, name.size() + 2, name + ": ") == 0) return line;
  }
  return "";
}

// Runs the binary directly rather than through check(), whose request assertions look at the
// fixture's own server and not at the development server used here.
TEST_F(SelfCheck, AHealthyHostAgainstTheDevelopmentServer) {
  // The development server with a job queued: a check that polled would take it, and the server
  // would say so.
  TempDir dev;
  const std::string jobs = dev.write("jobs.json", R"([{"id":"job-1","type":"apply_website","payload":{}}])");
  Subprocess devserver({VANTOREL_DEVSERVER_BIN, "--url-file", dev / "url", "--jobs", jobs});
  // The trailing newline shows that the whole URL has been written; waiting for the file alone
  // could read half of it. It also guarantees that pop_back() below has a character to remove.
  ASSERT_TRUE(waitUntil([&] { return TempDir::read(dev / "url").ends_with("\n"); }, 20s)) << "no URL";
  std::string url = TempDir::read(dev / "url");
  url.pop_back();
  // Clears the credentials healthy() stored, so that the ones checked below come from the
  // enrolment.
  std::filesystem::remove_all(kStateDir);
  auto enrolled = runProcess({VANTOREL_AGENT_BIN, "--control", url, "--token", "t", "--enroll-only"}, 30s);
  ASSERT_EQ(enrolled.exitCode, 0) << enrolled.err;
  // Takes the "agt_" prefix and the 32 characters after it. Without the prefix, substr() throws
  // and the test fails instead of searching the output for a wrong token.
  const std::string token = TempDir::read(kConfig).substr(TempDir::read(kConfig).find("agt_"), 36);

  // The tree and the call count are taken after the enrolment, so its own files and docker calls
  // are not charged to the check.
  const auto tree = treeOf({kStateDir, "/opt"});
  const size_t dockerCalls = docker.calls().size();
  auto r = runProcess({VANTOREL_AGENT_BIN, "-check"}, 120s);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.err, "");
  // The entries are regular expressions that must match a whole line, with only times and disk
  // figures left open. The container counts follow from kContainerList: two entries, one of them
  // with the state "running".
  const std::vector<std::string> want = {
      "ok   credentials: /var/lib/vantorel-agent/config.json, mode 0600, server srv-1",
      "ok   control server: " + url + " took the heartbeat: HTTP 200 in [0-9]+ ms",
      "ok   clock: within 1 s of the control server",
      "ok   docker: Docker Compose version v2.26.1",
      "ok   docker engine: /var/run/docker.sock answers: 2 containers, 1 running",
      "ok   edge proxy: control gateway /opt/vantorel/docker-compose.yml: caddy runs, configuration valid",
      R"(ok   disk: /var/lib/vantorel-agent: [0-9.]+ [GM]iB free \([0-9]+%\), [0-9]+ inodes free \([0-9]+%\))",
      "ok   service: vantorel-agent is active, enabled",
  };
  const auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), want.size()) << r.out;
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
  EXPECT_EQ(r.out.find(token), std::string::npos) << "the agent token was printed";

  // Read-only commands only, and nothing written.
  const auto calls = docker.callLines();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(dockerCalls), calls.end()),
            (std::vector<std::string>{"compose version", kGatewayRunning, kGatewayValidate}));
  EXPECT_EQ(TempDir::read(tools / "systemctl.log"), "is-enabled vantorel-agent\nis-active vantorel-agent\n");
  EXPECT_EQ(treeOf({kStateDir, "/opt"}), tree);

  // The server took one heartbeat from srv-1 and handed out no job.
  devserver.sendSignal(SIGTERM);
  auto said = devserver.wait(20s);
  EXPECT_NE(said.out.find("heartbeat from srv-1: cpu "), std::string::npos) << said.out;
  // Searches again from one character past the first heartbeat, so any hit is a second one. If
  // there was none, npos + 1 wraps to 0 and the search again finds nothing; the line above reports
  // that case.
  EXPECT_EQ(said.out.find("heartbeat from srv-1", said.out.find("heartbeat from srv-1") + 1), std::string::npos);
  EXPECT_EQ(said.out.find("handed to"), std::string::npos) << said.out;
}

// One fault per case, on an otherwise healthy host: the named line says what is wrong (and, for a
// failure, what to do), the exit status follows, and the other checks still run.
TEST_F(SelfCheck, EachFaultShowsInItsOwnLine) {
  const std::string edgeDir = kStateDir + "/edge";
  const std::string edgeRunning =
      "compose --project-directory " + edgeDir + " --env-file /dev/null -f " + kStateDir + "/deployed/edge.yaml ps --status running -q caddy";
  // A case lists only the lines its fault changes, including those that follow from it: without
  // credentials, the control server and clock lines become warnings too. The loop requires every
  // other line to be ok.
  struct Case {
    std::string name;
    std::function<void()> fault;
    int exitCode;
    std::map<std::string, std::string> lines;  // check -> the whole line, as a pattern
  };
  const std::vector<Case> cases = {
      {"no credentials", [] { std::filesystem::remove(kConfig); }, 1,
       {{"credentials", "FAIL credentials: open " + kConfig +
                            ": no such file or directory; enroll this host: vantorel-agent --control URL "
                            "--token-file FILE --enroll-only"},
        {"control server", "warn control server: not checked: there are no usable credentials"},
        {"clock", "warn clock: not checked: no heartbeat was sent"},
        {"docker", "ok   docker: Docker Compose version v2.26.1"}}},
      {"credentials readable by others", [] { chmod(kConfig.c_str(), 0644); }, 1,
       {{"credentials", "FAIL credentials: " + kConfig + ": mode 0644, the agent token is readable by other users; chmod 600 " +
                            kConfig},
        {"control server", "ok   control server: .* took the heartbeat: HTTP 200 in [0-9]+ ms"}}},
      // The parser stops inside the token: its message must not quote it.
      {"damaged credentials",
       [] { writeFile(kConfig, R"({"controlUrl":"http://127.0.0.1:1","serverId":"s","agentToken":")" + kToken + "\x01\"}"); },
       1,
       {{"credentials", "FAIL credentials: json: .*; enroll this host: .*"},
        {"control server", "warn control server: not checked: there are no usable credentials"},
        {"clock", "warn clock: not checked: no heartbeat was sent"}}},
      {"control server down", [this] { storeCredentials("http://127.0.0.1:1"); }, 1,
       {{"control server", "FAIL control server: http://127.0.0.1:1: Post \"http://127.0.0.1:1/api/agent/heartbeat\": "
                           ".*refused.*; check that http://127.0.0.1:1 is reachable from this host .*"},
        {"clock", "warn clock: not checked: the control server did not take the heartbeat"}}},
      {"agent token refused", [this] { heartbeatStatus = 401; }, 1,
       {{"control server", "FAIL control server: .*: HTTP 401 \\{\"error\":\"unknown agent token\"\\}; the control "
                           "server refused the agent token: .*enroll it again.*"},
        {"clock", "warn clock: not checked: the control server did not take the heartbeat"}}},
      {"clock far off", [this] { dateShift = 120s; }, 1,
       {{"clock", "FAIL clock: this host's clock is (119|120|121) s behind the control server; synchronise it .*"}}},
      {"clock somewhat off", [this] { dateShift = -20s; }, 0,
       {{"clock", "warn clock: this host's clock is (19|20|21) s ahead of the control server; synchronise it .*"}}},
      {"no Date header", [this] { dateShift.reset(); }, 0,
       {{"clock", "warn clock: not checked: the control server's answer has no Date header"}}},
      {"no docker", [this] { noDocker.emplace(); }, 1,
       {{"docker", "FAIL docker: no docker command in PATH \\(.*\\); install Docker Engine with the Compose v2 plug-in .*"},
        {"edge proxy", "warn edge proxy: not checked: it needs a working docker compose \\(see docker\\)"}}},
      {"docker without Compose v2",
       [this] {
         docker.clearRules();
         docker.rule("compose version", 1, "", 0ms, "docker: 'compose' is not a docker command.\n");
       },
       1,
       {{"docker", "FAIL docker: docker compose version failed: docker: 'compose' is not a docker command.; install .*"},
        {"edge proxy", "warn edge proxy: not checked: it needs a working docker compose \\(see docker\\)"}}},
      {"Compose v1 behind a warning",
       [this] {
         docker.clearRules();
         // The command succeeds and the warning goes to standard error, so the agent has to reject
         // it by the version text on standard output, which the expected line quotes.
         docker.rule("compose version", 0, "docker-compose version 1.29.2, build unknown\n", 0ms,
                     "WARNING: Error loading config file: /root/.docker/config.json: permission denied\n");
       },
       1,
       {{"docker", "FAIL docker: docker-compose version 1.29.2, build unknown: Compose v2 is required; install .*"},
        {"edge proxy", "warn edge proxy: not checked: it needs a working docker compose \\(see docker\\)"}}},
      {"no Engine socket", [this] { engine.reset(); }, 1,
       {{"docker engine", "FAIL docker engine: no socket at /var/run/docker.sock: no such file or directory; start the "
                          "Docker Engine .*"}}},
      {"Engine answers with an error", [this] { startEngine(500, R"({"message":"daemon is shutting down"})"); }, 1,
       {{"docker engine",
         "FAIL docker engine: /var/run/docker.sock: HTTP 500 \\{\"message\":\"daemon is shutting down\"\\}; start .*"}}},
      {"gateway caddy not running",
       [this] {
         docker.clearRules();
         docker.rule("compose version", 0, "Docker Compose version v2.26.1\n");
         // Success with empty output is how docker says that no container matches. No validate
         // rule is needed, as there is no running caddy to validate in.
         docker.rule(kGatewayRunning, 0, "");
       },
       1,
       {{"edge proxy", "FAIL edge proxy: control gateway " + kGateway +
                           " has no running caddy, and the agent's own edge proxy is not installed; start the gateway: "
                           "docker compose -f " + kGateway + " up -d"}}},
      {"caddy configuration invalid",
       [this] {
         docker.clearRules();
         docker.rule("compose version", 0, "Docker Compose version v2.26.1\n");
         docker.rule(kGatewayRunning, 0, "c0ffee12\n");
         docker.rule(kGatewayValidate, 1, "", 0ms, "Error: adapting config using caddyfile: unrecognized directive: bogus\n");
       },
       1,
       {{"edge proxy", "FAIL edge proxy: control gateway " + kGateway +
                           ": caddy runs, its configuration does not validate: Error: adapting config using caddyfile: "
                           "unrecognized directive: bogus; correct the configuration below /opt/vantorel, or publish the site again"}}},
      {"the agent's edge proxy stopped",
       [&] {
         // With the gateway file gone, the agent turns to its own edge proxy. The healthy rules
         // are kept, because the Compose version check must still pass before the proxy is looked
         // at.
         std::filesystem::remove_all("/opt/vantorel");
         writeFile(edgeDir + "/compose.yaml", "name: vantorel-edge\n", 0644);
         writeFile(kStateDir + "/deployed/edge.yaml", "name: vantorel-edge\n");
         docker.rule(edgeRunning, 0, "");
       },
       1,
       {{"edge proxy", "FAIL edge proxy: edge proxy " + edgeDir + ": the caddy container is not running; start it: .*"}}},
      {"no edge proxy installed yet", [] { std::filesystem::remove_all("/opt/vantorel"); }, 0,
       {{"edge proxy", "ok   edge proxy: not installed yet .*: the first published site installs it"}}},
      {"state directory full",
       [this] {
         std::filesystem::remove_all(kStateDir);
         std::filesystem::create_directories(kStateDir);
         // 1 << 20 bytes is 1 MiB, which is why the expected line allows only 0 or 1 MiB free.
         stateMount.emplace(ScopedMount::tmpfs(kStateDir, 1u << 20));
         ASSERT_EQ(stateMount->error(), "");
         // The credentials are written after the mount, which would otherwise hide them and make
         // the credentials line fail as well.
         storeCredentials(server.url());
       },
       1, {{"disk", "FAIL disk: " + kStateDir + ": [01] MiB free \\([0-9]+%\\), .*; free space on the file system of .*"}}},
      {"service not running", [this] { systemctlAnswers("enabled", 0, "inactive", 3); }, 1,
       {{"service", "FAIL service: vantorel-agent is inactive, enabled; start it: systemctl enable --now vantorel-agent; "
                    "see journalctl -u vantorel-agent"}}},
      {"service not enabled", [this] { systemctlAnswers("disabled", 1, "active", 0); }, 0,
       {{"service", "warn service: vantorel-agent is active, disabled: it will not start at boot; systemctl enable "
                    "vantorel-agent"}}},
      {"no systemd", [] { std::filesystem::remove_all("/run/systemd"); }, 0,
       {{"service", "warn service: not checked: systemd is not running here \\(no /run/systemd/system\\)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    healthy();
    c.fault();
    auto r = check();
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    for (const auto& [name, pattern] : c.lines) {
      const std::string line = lineOf(r.out, name);
      EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << "line: " << line << "\nwant: " << pattern;
    }
    // Every line the case does not name is the healthy host's.
    for (const auto& line : linesOf(r.out)) {
      // For "ok   clock: within 1 s" the colon is at 10, so five characters from column 5 give
      // "clock".
      const std::string name = line.substr(5, line.find(':') - 5);
      if (!c.lines.contains(name)) {
        EXPECT_TRUE(line.starts_with("ok   ")) << line;
      }
    }
  }
}

// Peers that never answer cost a FAIL or a warning each, within their limits: the run ends, with
// every line printed.
TEST_F(SelfCheck, PeersThatHangDoNotHoldItUp) {
  SilentServer silent;
  storeCredentials(silent.url());
  docker.clearRules();
  // The pattern covers every docker command, and its delay is far longer than the 120 s check()
  // allows the whole run.
  docker.rule("*", 0, "", 600s);
  engine.reset();  // its socket goes with it
  engine = std::make_unique<ControlServer>(ControlServer::Options{.unixSocket = kEngineSocket});
  engine->setHandler([](const RecordedRequest&) { return Reply{.status = 200, .body = "[]", .delay = 600s}; });
  // The script tests only whether this file exists, so it can be empty.
  writeFile(tools / "hang", "");

  auto r = check();
  EXPECT_EQ(r.exitCode, 1);
  const std::map<std::string, std::string> want = {
      {"control server", "FAIL control server: " + silent.url() + ": .*; no answer within 8 s: .*"},
      {"clock", "warn clock: not checked: the control server did not take the heartbeat"},
      {"docker", "FAIL docker: docker compose version did not answer within 4 s; .*"},
      {"docker engine", "FAIL docker engine: /var/run/docker.sock: .*; start the Docker Engine .*"},
      {"edge proxy", "warn edge proxy: not checked: it needs a working docker compose \\(see docker\\)"},
      {"service", "warn service: not checked: systemctl is-enabled did not answer within 2 s"},
  };
  for (const auto& [name, pattern] : want) {
    const std::string line = lineOf(r.out, name);
    EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << "line: " << line << "\nwant: " << pattern;
  }
  engine->stop();
}

// Ctrl-C ends the check under way with the command it runs; the checks left are not started.
TEST_F(SelfCheck, AnInterruptEndsItWithTheCommandUnderWay) {
  docker.clearRules();
  docker.rule("compose version", 0, "", 600s);
  const size_t before = docker.calls().size();
  Subprocess agent({VANTOREL_AGENT_BIN, "-check"});
  // Waiting for a recorded call makes the signal arrive while the docker check is under way. A
  // fixed delay could interrupt an earlier check and change which lines are complete.
  ASSERT_TRUE(waitUntil([&] { return docker.calls().size() > before; }, 20s)) << "docker never ran";
  agent.sendSignal(SIGINT);
  auto r = agent.wait(60s);
  EXPECT_FALSE(r.timedOut);
  // An interrupted run exits with 1 although none of its lines is a FAIL, so check(), which ties
  // the status to a FAIL, cannot be used here.
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err, "");
  const auto lines = linesOf(r.out);
  ASSERT_EQ(lines.size(), kChecks.size()) << r.out;
  EXPECT_TRUE(lines[2].starts_with("ok   clock: ")) << lines[2];
  // Index 3 is docker itself: the check that was cut short gets the same line as those that never
  // started.
  for (size_t i = 3; i < lines.size(); ++i) EXPECT_EQ(lines[i], "warn " + kChecks[i] + ": not checked: interrupted");
}

}  // namespace
