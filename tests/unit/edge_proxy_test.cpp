// Edge proxy activation against the fake docker: the gateway-or-edge choice, the exact command
// lines in order, the edge proxy's two files and their modes, and every failure message.
#include "jobs/edge_proxy.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_docker.h"
#include "support/matchers.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

namespace {

// Compared byte for byte with the file on disk, so every newline and indent counts. The admin
// address has to stay enabled here because `caddy reload` delivers the new configuration through
// that endpoint.
const std::string kCaddyfile = "{\n  admin localhost:2019\n}\n\nimport /etc/caddy/sites/*.caddy\n";
const std::string kCompose =
    "name: vantorel-edge\nservices:\n  caddy:\n    image: caddy:2.9-alpine\n    restart: unless-stopped\n"
    "    network_mode: host\n    volumes:\n      - ./Caddyfile:/etc/caddy/Caddyfile:ro\n"
    "      - ./sites:/etc/caddy/sites:ro\n      - ./data:/data\n";


// The umask belongs to the whole process, so a test that changes it must put it back on every way
// out, including the early return of a failed ASSERT. umask() returns the previous mask while
// setting the new one, which is where the saved value comes from.
struct UmaskGuard {
  explicit UmaskGuard(mode_t m) : old(umask(m)) {}
  ~UmaskGuard() { umask(old); }
  mode_t old;
};

// The project arguments are taken by value, so appending changes a copy and the caller's prefix
// can be reused for the next command.
Args with(Args project, const Args& rest) {
  project.insert(project.end(), rest.begin(), rest.end());
  return project;
}
Args edgeUp(const Args& p) { return with(p, {"up", "-d", "--remove-orphans"}); }
// After -T, which turns off terminal allocation, the first "caddy" is the Compose service and the
// second is the program run inside its container.
Args caddy(const Args& p, const std::string& verb) {
  return with(p, {"exec", "-T", "caddy", "caddy", verb, "--config", "/etc/caddy/Caddyfile"});
}
// With -q Compose prints bare container ids, so the answer can be judged by its text: an id means
// running, blank means not running.
Args gatewayPs(const Args& p) { return with(p, {"ps", "--status", "running", "-q", "caddy"}); }

// Each test (or each case of a table) makes its own FakeDocker: one owns PATH and the log at a time.
struct EdgeActivation : ::testing::Test {
  // Members are initialised in declaration order, and the paths below are built from this
  // directory and from each other, so it must stay first.
  TempDir tmp;
  std::string edge = tmp / "state/edge";
  std::string compose = edge + "/compose.yaml";
  // The agent's private copy of the edge proxy's Compose file, which Compose reads.
  std::string deployed = tmp / "state/deployed/edge.yaml";
  // The fixture creates nothing at this path. A test that wants a gateway has to put something
  // there itself; otherwise activation takes the edge path.
  std::string gateway = tmp / "opt/docker-compose.yml";
  Paths paths = [this] {
    Paths p;
    p.stateDir = tmp / "state";
    p.gatewayCompose = gateway;
    return p;
  }();
  // The edge proxy's project runs from the private copy in the edge directory; the gateway's, which
  // is not the agent's, from its own file.
  Args edgeProject() const { return {"compose", "--project-directory", edge, "--env-file", "/dev/null", "-f", deployed}; }
  Args gatewayProject() const { return {"compose", "-f", gateway}; }

  // The order is part of the expectation: start, validate, reload. Failure tests cut this list
  // short to show that nothing runs after the failing step.
  std::vector<Args> edgePath() const {
    return {edgeUp(edgeProject()), caddy(edgeProject(), "validate"), caddy(edgeProject(), "reload")};
  }

  // Directories get 0750 before the umask, as every directory the agent creates.
  void expectEdgeFiles(mode_t dataMode = 0750) const {
    EXPECT_EQ(TempDir::read(edge + "/Caddyfile"), kCaddyfile);
    EXPECT_EQ(TempDir::read(compose), kCompose);
    EXPECT_EQ(modeOf(edge + "/Caddyfile"), 0644u);
    EXPECT_EQ(modeOf(compose), 0644u);
    EXPECT_TRUE(std::filesystem::is_directory(edge + "/data"));
    EXPECT_EQ(modeOf(edge + "/data"), dataMode);
    // A leftover .tmp name would mean a file was written but never renamed onto its target.
    EXPECT_FALSE(std::filesystem::exists(edge + "/Caddyfile.tmp"));
    EXPECT_FALSE(std::filesystem::exists(compose + ".tmp"));
    // The private copy holds the same text as the public Compose file but is readable by its owner
    // alone: 0600 against 0644.
    EXPECT_EQ(TempDir::read(deployed), kCompose);
    EXPECT_EQ(modeOf(deployed), 0600u);
  }
};

}  // namespace

TEST_F(EdgeActivation, WithoutGatewayEveryActivationWritesTheFilesAndRunsTheEdgePath) {
  FakeDocker docker;
  // The sizes pin the expected constants themselves, so an accidental edit to one of them fails
  // here and not as a puzzling file mismatch.
  ASSERT_EQ(kCaddyfile.size(), 60u);
  ASSERT_EQ(kCompose.size(), 232u);
  // The second round starts with the files of the first already in place, so it covers rewriting
  // as well as creating.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto s = activateEdgeGateway(Context::background(), paths);
    ASSERT_TRUE(s) << s.error().message();
    expectEdgeFiles();
  }
  // The start command runs on every activation, and nothing ever asks about a gateway.
  auto once = edgePath();
  // One log covers both rounds, so the expected list is the three commands repeated, six in all.
  std::vector<Args> twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(docker.calls(), twice);
}

TEST_F(EdgeActivation, FilesGetTheirExactModesWhateverTheUmaskOrLeftovers) {
  FakeDocker docker;
  // Under this mask a file created with 0644 would end up 0600, so the expected 0644 can be
  // reached only by setting the mode explicitly after creation.
  UmaskGuard restrictive(077);
  // A previous attempt's temporary files with other modes and content, and stale targets.
  std::filesystem::create_directories(edge);
  tmp.write("state/edge/Caddyfile.tmp", "half a file");
  // One leftover is too strict and the other below too open. Reusing either without resetting its
  // mode would carry the wrong mode through the rename to the target.
  chmod((edge + "/Caddyfile.tmp").c_str(), 0600);
  tmp.write("state/edge/compose.yaml.tmp", "x");
  chmod((compose + ".tmp").c_str(), 0777);
  // The old text is longer than the new, so overwriting in place without truncating would leave
  // its tail behind.
  tmp.write("state/edge/Caddyfile", "old config that is much longer than the new one ..............\n");
  chmod((edge + "/Caddyfile").c_str(), 0600);

  auto s = activateStandaloneEdge(Context::background(), paths);
  ASSERT_TRUE(s) << s.error().message();
  // 0750 & ~077 is 0700: the directory follows the umask, while the files checked in the same call
  // do not.
  expectEdgeFiles(0750 & ~077);
  EXPECT_EQ(docker.calls(), edgePath());
}

TEST_F(EdgeActivation, RunningGatewayIsValidatedAndReloadedAndTheEdgeLeftAlone) {
  struct Case {
    const char* name;
    bool directory;  // anything at the gateway path counts as present
  };
  for (const Case& c : {Case{"file", false}, Case{"directory", true}}) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    // The path changes from a file to a directory between cases, and create_directories fails
    // where a regular file already stands.
    std::filesystem::remove_all(tmp / "opt");
    if (c.directory) {
      std::filesystem::create_directories(gateway);
    } else {
      tmp.write("opt/docker-compose.yml", "services: {}\n");
    }
    // Compose's warnings beside the id do not hide it.
    docker.rule("compose -f * ps --status running -q caddy", 0, "4f1c2a9e7d3b\n", 0ms,
                "time=\"2026-12-17T05:42:41Z\" level=warning msg=\"The \\\"ACME_EMAIL\\\" variable is not set. "
                "Defaulting to a blank string.\"\n");
    auto s = activateEdgeGateway(Context::background(), paths);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(docker.calls(), (std::vector<Args>{gatewayPs(gatewayProject()), caddy(gatewayProject(), "validate"), caddy(gatewayProject(), "reload")}));
    // Not even the empty directory may appear when the gateway is the one in use.
    EXPECT_FALSE(std::filesystem::exists(edge));
  }
}

TEST_F(EdgeActivation, GatewayThatIsNotRunningSelectsTheEdgeProxy) {
  struct Case {
    const char* name;
    int exit;
    std::string output;
    std::string stderrText = "";
  };
  const Case cases[] = {
      {"empty answer", 0, ""},
      {"blank answer", 0, " \n\t\n"},
      {"failing query", 1, "service \"caddy\" is not running\n"},
      {"failing query with an id", 1, "4f1c2a9e7d3b\n"},
      // A gateway file with a `version:` key and its caddy stopped: real Compose 2.26 prints only
      // its warning, which is no running container.
      {"only Compose's warning", 0, TempDir::read(VANTOREL_FIXTURES "/compose/gateway-ps-stopped-with-warnings.txt")},
  };
  tmp.write("opt/docker-compose.yml", "services: {}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    docker.rule("compose -f * ps --status running -q caddy", c.exit, c.output, 0ms, c.stderrText);
    auto s = activateEdgeGateway(Context::background(), paths);
    ASSERT_TRUE(s) << s.error().message();
    // The gateway is asked first, and its answer leads into the full edge path, so each case logs
    // four commands.
    std::vector<Args> expected = {gatewayPs(gatewayProject())};
    for (auto& a : edgePath()) expected.push_back(a);
    EXPECT_EQ(docker.calls(), expected);
    expectEdgeFiles();
  }
}

TEST_F(EdgeActivation, GatewayFailuresAreReportedWithoutFallingBack) {
  // The output is 2300 characters and the error keeps the last 1800, so every x is dropped. The
  // trailing newline is trimmed before the cut; cutting first would leave 1799 y's.
  const std::string longOutput = std::string(500, 'x') + std::string(1800, 'y');
  struct Case {
    const char* name;
    std::string failing;  // glob of the failing command
    std::string output;
    std::string error;
    // Counts the ps query too: a failed validate makes 2 calls, a failed reload 3.
    size_t calls;
  };
  const Case cases[] = {
      {"invalid configuration", "* caddy validate *", "\n  Error: adapting config using caddyfile: unknown directive  \n",
       "control gateway configuration is invalid: Error: adapting config using caddyfile: unknown directive", 2},
      {"invalid configuration, long output", "* caddy validate *", longOutput + "\n",
       "control gateway configuration is invalid: " + std::string(1800, 'y'), 2},
      {"reload without output", "* caddy reload *", "", "control gateway reload failed: exit status 1", 3},
  };
  tmp.write("opt/docker-compose.yml", "services: {}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    docker.rule("compose -f * ps --status running -q caddy", 0, "4f1c2a9e7d3b\n");
    docker.rule(c.failing, 1, c.output);
    auto s = activateEdgeGateway(Context::background(), paths);
    ASSERT_THAT(s, FailsWith(c.error));
    std::vector<Args> expected = {gatewayPs(gatewayProject()), caddy(gatewayProject(), "validate"), caddy(gatewayProject(), "reload")};
    expected.resize(c.calls);
    EXPECT_EQ(docker.calls(), expected);
    // A running gateway with a bad configuration is an error to report, not a reason to start the
    // edge proxy, so no edge files are written.
    EXPECT_FALSE(std::filesystem::exists(edge));
  }
}

TEST_F(EdgeActivation, EdgeFailuresStopAtTheFailingStep) {
  struct Case {
    const char* name;
    std::string failing;
    int exit;
    std::string output;
    std::string error;
    size_t calls;
  };
  // The message carries the command's trimmed output, or the exit status when nothing is left
  // after trimming: "  \n" with exit 3 gives "exit status 3".
  const Case cases[] = {
      {"start with output", "* up -d --remove-orphans", 1,
       "Error response from daemon: driver failed programming external connectivity: Bind for 0.0.0.0:443 failed: "
       "port is already allocated\n",
       "edge proxy failed to start; ports 80/443 may already be occupied: Error response from daemon: driver failed "
       "programming external connectivity: Bind for 0.0.0.0:443 failed: port is already allocated",
       1},
      {"start without output", "* up -d --remove-orphans", 1, "",
       "edge proxy failed to start; ports 80/443 may already be occupied: exit status 1", 1},
      {"start with blank output", "* up -d --remove-orphans", 3, "  \n",
       "edge proxy failed to start; ports 80/443 may already be occupied: exit status 3", 1},
      {"validation", "* caddy validate *", 1, "Error: ambiguous site definition: example.com\n",
       "edge proxy configuration is invalid: Error: ambiguous site definition: example.com", 2},
      {"reload", "* caddy reload *", 1, "Error: sending configuration to instance: connection refused\n",
       "edge proxy reload failed: Error: sending configuration to instance: connection refused", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDocker docker;
    docker.rule(c.failing, c.exit, c.output);
    auto s = activateEdgeGateway(Context::background(), paths);
    ASSERT_THAT(s, FailsWith(c.error));
    auto expected = edgePath();
    expected.resize(c.calls);
    EXPECT_EQ(docker.calls(), expected);
    // The files were written before the commands ran and stay in place.
    expectEdgeFiles();
  }
}

TEST_F(EdgeActivation, FileSystemErrorsComeBeforeAnyCommand) {
  struct Case {
    const char* name;
    // Relative to the edge directory. "data" puts a file where a directory is needed;
    // "Caddyfile/x" makes Caddyfile itself a directory, onto which a file cannot be renamed.
    std::string blocker;  // a regular file where a directory or file must go
    std::string error;
  };
  const Case cases[] = {
      {"data is a file", "data", "open " + edge + "/data: not a directory"},
      {"Caddyfile is a directory", "Caddyfile/x", "rename " + edge + "/Caddyfile.tmp " + edge + "/Caddyfile: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's blocker, which could otherwise decide this case's error.
    std::filesystem::remove_all(edge);
    tmp.write("state/edge/" + c.blocker, "in the way");
    FakeDocker docker;
    auto s = activateStandaloneEdge(Context::background(), paths);
    ASSERT_FALSE(s);
    // rfind with position 0 matches at the start alone, making this a prefix test. The rename case
    // stops at ": " and leaves the system's own error text open.
    EXPECT_EQ(s.error().message().rfind(c.error, 0), 0u) << s.error().message();
    EXPECT_TRUE(docker.calls().empty());
  }
}
