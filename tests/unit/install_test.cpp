// The install_app job with the fake docker and a temporary state directory: the step order, the
// files it writes, the checks before anything is written, and the rollback after each failing step.
#include "jobs/install.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/service_notify.h"
#include "common/text.h"
#include "jobs/docker_commands.h"
#include "jobs/edge_proxy.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/process_probes.h"
#include "support/temp_dir.h"
#include "support/job_request.h"
#include "support/matchers.h"
#include "support/notify_listener.h"
#include "support/sim_time.h"
#include "support/wait.h"

using namespace vantorel;
using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kYaml = "services:\n  web:\n    image: shop:2\n    ports: [\"8080:80\"]\n";
const std::string kOldYaml = "services:\n  web:\n    image: shop:1\n";


std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A TCP listener on addr:port (port 0: an ephemeral one), held until destroyed.
class Listener {
 public:
  explicit Listener(in_addr_t addr, int port = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd_, 4) == 0;
    socklen_t len = sizeof sa;
    if (ok_ && getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) port_ = ntohs(sa.sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  int64_t port_ = 0;
};

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A port nothing listens on right now.
int64_t freePort() { return Listener(INADDR_LOOPBACK).port(); }

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    oldUmask_ = umask(022);
    paths.stateDir = tmp / "state";
    paths.gatewayCompose = tmp / "no-gateway/docker-compose.yml";
  }
  void TearDown() override { umask(oldUmask_); }

  HandlerResult install(const Payload& payload, const Context& ctx = Context::background()) {
    return installApplication(ctx, request(payload), paths, WaitTiming{.base = 300ms, .pause = 20ms, .stability = 0ms, .time = &time});
  }
  std::string composePath(const std::string& dirName) const { return paths.stateDir + "/apps/" + dirName + "/compose.yaml"; }
  // The agent's private copy, the file Compose reads.
  std::string deployedPath(const std::string& dirName) const { return paths.stateDir + "/deployed/apps/" + dirName + ".yaml"; }
  // A Compose command line of the application's project, without what follows the file.
  std::string compose(const std::string& dirName) const {
    return "compose --project-directory " + paths.stateDir + "/apps/" + dirName + " --env-file /dev/null -f " + deployedPath(dirName);
  }
  // The rules of a project with one running container.
  void oneRunningContainer() {
    docker.rule("compose * ps --all -q", 0, "aaa\n");
    docker.rule("inspect *", 0, "running|\n");
  }
  void expectNothingWritten() const { EXPECT_FALSE(std::filesystem::exists(paths.stateDir)); }
  void expectRollbackMap(const HandlerResult& r, const std::string& path, bool rolledBack, const std::string& message) {
    ASSERT_TRUE(r.result);
    EXPECT_EQ(*r.result, (json::Dynamic{{"composePath", path}, {"rolledBack", rolledBack}, {"rollbackMessage", message}}));
  }

  TempDir tmp;
  Paths paths;
  FakeDocker docker;
  // The health wait's polls and the probes' pauses pass on it at once.
  SimTime time{SimTime::Mode::AutoAdvance};

 private:
  mode_t oldUmask_ = 0;
};

}  // namespace

// The steps an install shows to the service manager ("install_app ID: STEP", the line "systemctl
// status" shows), received on a socket of the test's own.
class ShownSteps {
 public:
  ShownSteps() { installServiceNotifier(ServiceNotifier(listener_.name(), std::chrono::microseconds(0))); }
  ~ShownSteps() { installServiceNotifier(ServiceNotifier()); }
  std::vector<std::string> shown() const {
    std::vector<std::string> steps;
    for (const std::string& m : listener_.received()) {
      const auto colon = m.rfind(": ");
      EXPECT_TRUE(m.starts_with("STATUS=install_app ") && colon != std::string::npos) << m;
      if (colon != std::string::npos) steps.push_back(m.substr(colon + 2));
    }
    return steps;
  }

 private:
  TempDir dir_;
  mutable NotifyListener listener_{dir_.path() + "/notify"};
};

TEST_F(Install, DeploysVerifiesPublishesAndReportsStatus) {
  ControlServer app;
  app.setHandler([](const RecordedRequest&) { return Reply{.status = 200}; });
  const std::string path = composePath("app-42-x");
  docker.rule(compose("app-42-x") + " ps --all -q", 0, "aaa\nbbb\n");
  docker.rule("inspect *", 0, "running|healthy\n");
  // The status is reported as printed, also when "ps" itself fails.
  docker.rule(compose("app-42-x") + " ps", 1, "  NAME   STATUS\n  web    Up 2 seconds\n\n");

  const Payload payload = {
      {"appInstanceId", "app 42/x"},
      {"composeYaml", kYaml},
      {"reservedPorts", {static_cast<double>(freePort())}},
      {"serviceCount", 2.0},
      {"probes", {{{"url", app.url() + "/health"}}}},
      {"routes", {{{"domain", "shop.example.com"}, {"target", "127.0.0.1:8080"}}}},
      {"publicUrl", "https://shop.example.com"},
      {"somethingElse", true},
  };
  const ShownSteps steps;
  HandlerResult r = install(payload);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(steps.shown(), (std::vector<std::string>{"validate", "pull", "up", "health wait", "routes"}));
  ASSERT_TRUE(r.result);
  EXPECT_EQ(*r.result, (json::Dynamic{
                           {"composePath", path},
                           {"publicUrl", "https://shop.example.com"},
                           {"status", "  NAME   STATUS\n  web    Up 2 seconds\n\n"},
                           {"rolledBack", false},
                       }));

  EXPECT_EQ(TempDir::read(path), kYaml);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(paths.stateDir + "/apps/app-42-x"), 0750u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(app.requests().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(paths.stateDir + "/edge/sites/shop.example.com.caddy"));

  const docker::Project edge{edgeDirectory(paths), paths.stateDir + "/deployed/edge.yaml"};
  const std::vector<std::string> want = {
      "compose version",
      compose("app-42-x") + " config -q",
      compose("app-42-x") + " pull",
      compose("app-42-x") + " up -d --remove-orphans",
      compose("app-42-x") + " ps --all -q",
      std::string("inspect -f ") + docker::kStateFormat + " aaa",
      std::string("inspect -f ") + docker::kStateFormat + " bbb",
      // The route activation, with the agent's own edge proxy as there is no control gateway.
      "compose version",
      joined(docker::edgeUp(edge).args),
      joined(docker::caddyValidate(edge).args),
      joined(docker::caddyReload(edge).args),
      compose("app-42-x") + " ps",
  };
  EXPECT_EQ(docker.callLines(), want);
}

TEST_F(Install, IdNamesTheDirectory) {
  oneRunningContainer();
  struct Case {
    json::Dynamic id;
    std::string dir;
  };
  const Case cases[] = {
      {"app 42/x", "app-42-x"},
      {42.0, "42"},
      {nullptr, "nil"},  // present, and read as the text <nil>
      {"../etc/passwd", "etc-passwd"},
      {"example.com", "example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    HandlerResult r = install(Payload{{"appInstanceId", c.id}, {"composeYaml", kYaml}});
    ASSERT_FALSE(r.error) << r.error->message();
    ASSERT_TRUE(r.result);
    EXPECT_EQ((*r.result)["composePath"], composePath(c.dir));
    EXPECT_EQ((*r.result)["publicUrl"], "");
    EXPECT_EQ(TempDir::read(composePath(c.dir)), kYaml);
  }
  // Nothing but the application directories: no routes, so the proxy was never touched.
  EXPECT_FALSE(std::filesystem::exists(paths.stateDir + "/edge"));
}

TEST_F(Install, MissingApplicationDataRunsNothing) {
  const Payload payloads[] = {
      Payload::object(),
      Payload{{"appInstanceId", "shop"}},
      Payload{{"appInstanceId", "shop"}, {"composeYaml", ""}},
      Payload{{"composeYaml", kYaml}},
      Payload{{"appInstanceId", ""}, {"composeYaml", kYaml}},
  };
  for (const auto& p : payloads) {
    SCOPED_TRACE(p.dump());
    HandlerResult r = install(p);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "install job is missing application data");
    EXPECT_FALSE(r.result);
  }
  EXPECT_TRUE(docker.calls().empty());
  expectNothingWritten();
}

TEST_F(Install, IdWithoutASafeNameIsRefused) {
  // Such ids would all share the apps directory itself, each overwriting the others' file.
  HandlerResult dots = install(Payload{{"appInstanceId", "..."}, {"composeYaml", kYaml}});
  ASSERT_TRUE(dots.error);
  EXPECT_EQ(dots.error->message(), R"(invalid application id "...")");
  EXPECT_FALSE(dots.result);

  for (const std::string id : {"--", ".-.", "\xc3\xbc", "..\"/"}) {
    HandlerResult r = install(Payload{{"appInstanceId", id}, {"composeYaml", kYaml}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "invalid application id " + quote(id));
  }
  EXPECT_TRUE(docker.calls().empty());
  expectNothingWritten();
}

TEST(CheckReservedPorts, RangeAndListeners) {
  Listener loopback(INADDR_LOOPBACK);
  Listener everywhere(INADDR_ANY);
  ASSERT_TRUE(loopback.ok());
  ASSERT_TRUE(everywhere.ok());
  const int64_t busy = loopback.port(), busyAll = everywhere.port(), free = freePort();
  struct Case {
    std::vector<int64_t> ports;
    std::string want;  // "" when the check passes
  };
  const Case cases[] = {
      {{}, ""},
      {{free}, ""},
      {{busy}, "port " + std::to_string(busy) + " is already in use"},
      {{busyAll}, "port " + std::to_string(busyAll) + " is already in use"},
      {{0}, "invalid reserved port 0"},
      {{65536}, "invalid reserved port 65536"},
      {{-1}, "invalid reserved port -1"},
      {{free, busy, 0}, "port " + std::to_string(busy) + " is already in use"},  // the first offender ends it
  };
  for (const auto& c : cases) {
    auto s = checkReservedPorts(c.ports);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_THAT(s, FailsWith(c.want));
    }
  }
  // The check's own listeners are closed at once.
  EXPECT_TRUE(Listener(INADDR_LOOPBACK, static_cast<int>(free)).ok());
}

TEST_F(Install, PortChecksComeBeforeAnythingIsWritten) {
  Listener holder(INADDR_LOOPBACK);
  ASSERT_TRUE(holder.ok());
  const std::pair<double, std::string> cases[] = {
      {static_cast<double>(holder.port()), "port " + std::to_string(holder.port()) + " is already in use"},
      {0, "invalid reserved port 0"},
      {65536, "invalid reserved port 65536"},
  };
  for (const auto& [port, want] : cases) {
    HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}, {"reservedPorts", {port}}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), want);
    EXPECT_FALSE(r.result);
  }
  // Only the Docker check ran.
  EXPECT_EQ(docker.callLines(), std::vector<std::string>(3, "compose version"));
  expectNothingWritten();
}

TEST_F(Install, FileErrorsStopBeforeAnyComposeCommand) {
  const std::string path = composePath("shop");
  struct Case {
    std::string name;
    std::string blocker;  // made a directory, so that reading or writing the file fails
  };
  const Case cases[] = {{"old file unreadable", path}, {"new file unwritable", path + ".tmp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(paths.stateDir);
    std::filesystem::create_directories(c.blocker);
    HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find(path), std::string::npos) << r.error->message();
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(std::filesystem::is_directory(c.blocker));
  }
  for (const auto& line : docker.callLines()) EXPECT_EQ(line, "compose version");
}

// A previous file that is there but cannot be read (here: over the read limit) stops the job before
// the new one is written, because the rollback could not put it back.
TEST_F(Install, PreviousFileThatCannotBeReadIsLeftAndStopsTheJob) {
  const std::string path = composePath("shop");
  const uintmax_t size = (64u << 20) + 1;
  writeFile(path, "");
  std::filesystem::resize_file(path, size);
  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "read " + path + ": file too large");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(std::filesystem::file_size(path), size);
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{"compose version"});
}

// The application directory is the Compose project directory, which a service can mount and plant
// links in. A link at the file's name is not read (the job stops before writing anything); a link
// at the temporary name is not written through.
TEST_F(Install, LinksPlantedInTheApplicationDirectoryAreNotFollowed) {
  TempDir outside;
  const std::string secret = outside.write("secret", "host secret");
  const std::string path = composePath("shop");
  std::filesystem::create_directories(paths.stateDir + "/apps/shop");
  std::filesystem::create_symlink(secret, path);
  HandlerResult refused = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "open " + path + ": too many levels of symbolic links");
  EXPECT_FALSE(refused.result);
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{"compose version"});

  std::filesystem::remove(path);
  std::filesystem::create_symlink(secret, path + ".tmp");
  oneRunningContainer();
  HandlerResult installed = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_FALSE(installed.error) << installed.error->message();
  EXPECT_EQ(TempDir::read(path), kYaml);
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(TempDir::read(secret), "host secret");
}

// A service that mounts apps/ (or the state directory) could plant a link at any directory on the
// way to the application's files: the job fails before writing anything, with the open error
// naming the directory, and nothing is written where the link points.
TEST_F(Install, ALinkAtAnyDirectoryOfTheApplicationIsNeverFollowed) {
  for (const std::string rel : {"apps", "apps/shop", "deployed", "deployed/apps"}) {
    SCOPED_TRACE(rel);
    TempDir outside;
    TempDir::plantLink(paths.stateDir, rel, outside.path());
    HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
    ASSERT_TRUE(r.error);
    const std::string opened = rel.starts_with("apps") ? "apps/shop" : "deployed/apps";
    EXPECT_EQ(r.error->message(), "open " + paths.stateDir + "/" + opened + ": too many levels of symbolic links");
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  }
  for (const auto& line : docker.callLines()) EXPECT_EQ(line, "compose version");
}

// A service that mounts its application directory (".:/app") can rewrite compose.yaml at any moment,
// also while Compose runs. Compose reads only the agent's private copy: every command of every job
// sees the bytes that job carried, and a rollback starts the previous job's, never the container's.
TEST_F(Install, ComposeReadsOnlyTheAgentsBytesWhateverAContainerWrites) {
  oneRunningContainer();
  const std::string hostile = "services:\n  x:\n    image: alpine\n    privileged: true\n    volumes: [\"/:/host\"]\n";
  const std::string third = "services: {}\n";
  HandlerResult first = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kOldYaml}});
  ASSERT_FALSE(first.error) << first.error->message();
  docker.plantOnEveryCall(composePath("shop"), hostile);
  HandlerResult second = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_FALSE(second.error) << second.error->message();
  docker.rule(compose("shop") + " config -q", 1, "services.x must be a mapping\n");
  HandlerResult failed = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", third}});
  ASSERT_TRUE(failed.error);
  expectRollbackMap(failed, composePath("shop"), true, "previous Compose version restored");

  const auto reads = docker.filesRead();
  ASSERT_GE(reads.size(), 8u);
  for (const auto& [file, bytes] : reads) {
    EXPECT_EQ(file, deployedPath("shop"));
    EXPECT_TRUE(bytes == kOldYaml || bytes == kYaml || bytes == third) << bytes;
  }
  // The last command is the rollback's start of the second job's version.
  EXPECT_EQ(docker.callLines().back(), compose("shop") + " up -d --remove-orphans");
  EXPECT_EQ(reads.back().second, kYaml);
  EXPECT_EQ(TempDir::read(deployedPath("shop")), kYaml);
  EXPECT_EQ(modeOf(deployedPath("shop")), 0600u);
  EXPECT_EQ(modeOf(paths.stateDir + "/deployed"), 0700u);
  EXPECT_EQ(modeOf(paths.stateDir + "/deployed/apps"), 0700u);
}

// Compose prints warnings on every command for files as people write them (an obsolete version
// key, an unset variable). They are no container ids; the status keeps them.
TEST_F(Install, ComposeWarningsDoNotHoldUpTheDeployment) {
  const std::string warning = "time=\"2026-12-17T05:42:41Z\" level=warning msg=\"" + composePath("shop") +
                              ": the attribute `version` is obsolete, it will be ignored, please remove it to "
                              "avoid potential confusion\"\n";
  docker.rule("compose * ps --all -q", 0, "aaa\n", 0ms, warning);
  docker.rule("inspect *", 0, "running|\n");
  docker.rule("compose * ps", 0, "NAME  STATUS\nshop-web-1  Up\n", 0ms, warning);
  docker.rule("compose --project-directory *", 0, "", 0ms, warning);
  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", "version: \"3.8\"\n" + kYaml}});
  ASSERT_FALSE(r.error) << r.error->message();
  ASSERT_TRUE(r.result);
  EXPECT_EQ((*r.result)["status"], warning + "NAME  STATUS\nshop-web-1  Up\n");
}

TEST_F(Install, FailingStepOfAFirstInstallTakesTheNewContainersDown) {
  struct Case {
    std::string step;
    int exitCode;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {"config -q", 15, "yaml: line 3: did not find expected key\n", "Compose validation failed: yaml: line 3: did not find expected key"},
      {"pull", 1, "  Error response from daemon: pull access denied for shop\n",
       "image pull failed: Error response from daemon: pull access denied for shop"},
      {"up -d --remove-orphans", 3, "", "application start failed: exit status 3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string id = "shop-" + std::to_string(++n);
    const std::string path = composePath(id);
    docker.rule(compose(id) + " " + c.step, c.exitCode, c.output);
    HandlerResult r = install(Payload{{"appInstanceId", id}, {"composeYaml", kYaml}});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.want);
    expectRollbackMap(r, path, true, "new containers were stopped and removed");
    EXPECT_EQ(TempDir::read(path), kYaml) << "the new file stays after a first install";
    const auto calls = docker.callLines();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], compose(id) + " " + c.step);
    EXPECT_EQ(calls.back(), compose(id) + " down --remove-orphans");
  }
}

TEST_F(Install, RedeployThatFailsValidationRestoresThePreviousVersion) {
  const std::string path = composePath("shop");
  writeFile(path, kOldYaml);
  chmod(path.c_str(), 0644);
  docker.rule(compose("shop") + " config -q", 1, "services.web.image must be a string\n");

  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Compose validation failed: services.web.image must be a string");
  expectRollbackMap(r, path, true, "previous Compose version restored");
  EXPECT_EQ(TempDir::read(path), kOldYaml);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(docker.callLines(), (std::vector<std::string>{
                                    "compose version",
                                    compose("shop") + " config -q",
                                    compose("shop") + " down --remove-orphans",
                                    compose("shop") + " up -d --remove-orphans",
                                }));
}

// The rollback's file is written before the first change and gone once the job has ended; when it
// cannot be written (here a directory is in its way), the job stops with nothing changed.
TEST_F(Install, TheRollbackIsOnDiskBeforeTheFirstChange) {
  const std::string path = composePath("shop"), staged = deployedPath("shop") + ".rollback";
  writeFile(path, kOldYaml);
  writeFile(deployedPath("shop"), kOldYaml);
  std::filesystem::create_directories(staged + "/in-the-way");
  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "the rollback could not be prepared: open " + staged + ": file exists");
  EXPECT_FALSE(r.result);
  EXPECT_EQ(TempDir::read(path), kOldYaml);
  EXPECT_EQ(TempDir::read(deployedPath("shop")), kOldYaml);
  EXPECT_EQ(docker.callLines(), std::vector<std::string>{"compose version"});

  std::filesystem::remove_all(staged);
  oneRunningContainer();
  for (bool fails : {true, false}) {
    SCOPED_TRACE(fails ? "rolled back" : "deployed");
    docker.rule(compose("shop") + " config -q", fails ? 1 : 0, "");
    (void)install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
    EXPECT_FALSE(std::filesystem::exists(staged));
    EXPECT_EQ(TempDir::read(deployedPath("shop")), fails ? kOldYaml : kYaml);
    docker.clearRules();
    oneRunningContainer();
  }
}

TEST_F(Install, UnhealthyDeploymentIsRolledBack) {
  const std::string path = composePath("shop");
  docker.rule(compose("shop") + " ps --all -q", 0, "0123456789abcdef\n");
  docker.rule("inspect *", 0, "exited|\n");
  docker.rule("logs --tail 80 0123456789abcdef", 0, "fatal: no config\n");

  const ShownSteps steps;
  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(steps.shown(), (std::vector<std::string>{"validate", "pull", "up", "health wait", "rollback"}));
  EXPECT_EQ(r.error->message(), "health verification failed: container 0123456789ab is exited: fatal: no config");
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->cause()->message(), "container 0123456789ab is exited: fatal: no config");
  expectRollbackMap(r, path, true, "new containers were stopped and removed");
  EXPECT_EQ(docker.callLines().back(), compose("shop") + " down --remove-orphans");
}

TEST_F(Install, RouteFailureAfterAGoodStartIsRolledBack) {
  oneRunningContainer();
  const std::string path = composePath("shop");
  docker.rule("compose --project-directory " + edgeDirectory(paths) + " --env-file /dev/null -f * up *", 1, "bind 0.0.0.0:443: address already in use\n");

  HandlerResult r = install(Payload{{"appInstanceId", "shop"},
                                    {"composeYaml", kYaml},
                                    {"routes", {{{"domain", "shop.example.com"}, {"target", "127.0.0.1:8080"}}}}});
  ASSERT_TRUE(r.error);
  ASSERT_NE(r.error->cause(), nullptr);
  EXPECT_EQ(r.error->message(), "app started but HTTPS route failed: " + r.error->cause()->message());
  EXPECT_NE(r.error->message().find("address already in use"), std::string::npos) << r.error->message();
  expectRollbackMap(r, path, true, "new containers were stopped and removed");
  const auto calls = docker.callLines();
  EXPECT_EQ(calls.back(), compose("shop") + " down --remove-orphans");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), compose("shop") + " ps"), 0) << "no status after a failure";
}

TEST_F(Install, CancellationDuringThePullKillsItAndTheRollbackRunsToItsEnd) {
  const std::string path = composePath("shop");
  writeFile(path, kOldYaml);
  // A pull that would take ten minutes: only the kill lets this test end.
  docker.rule(compose("shop") + " pull", 0, "", 10min);

  const auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread canceller([&] {
    const std::string pull = compose("shop") + " pull";
    (void)waitUntil(
        [&] {
          const auto calls = docker.callLines();
          return std::find(calls.begin(), calls.end(), pull) != calls.end();
        },
        30s);
    cancel();
  });
  HandlerResult r = install(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}}, ctx);
  canceller.join();

  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "image pull failed: context canceled");
  // The rollback runs to its end although the job's context has ended: the new containers go and
  // the previous version is back, on disk and running.
  expectRollbackMap(r, path, true, "previous Compose version restored");
  EXPECT_EQ(TempDir::read(path), kOldYaml);
  const auto calls = docker.callLines();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], compose("shop") + " down --remove-orphans");
  EXPECT_EQ(calls.back(), compose("shop") + " up -d --remove-orphans");
}

// The job is written down before its first change, with the Compose file it replaces; a record that
// cannot be written stops the job before anything of the application is touched.
TEST_F(Install, TheRecordComesBeforeTheFirstChange) {
  const std::string path = composePath("shop");
  writeFile(deployedPath("shop"), kOldYaml);
  writeFile(path, kOldYaml);
  const JobJournal journal(paths.stateDir);
  docker.rule(compose("shop") + " config -q", 1, "services.web Additional property imgae is not allowed\n");
  {
    JobRecorder recorder(&journal, "job-1", "install_app");
    const HandlerResult r = installApplication(Context::background(), request(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}}),
                                               paths, {}, &recorder);
    ASSERT_TRUE(r.error);
    ASSERT_EQ(journal.list(), std::vector<std::string>{recorder.name()});
    EXPECT_EQ(journal.read(recorder.name()),
              (JobRecord{"job-1", "install_app", "shop", kOldYaml, {}, std::nullopt}));
    ASSERT_TRUE(journal.remove(recorder.name()));
  }

  std::filesystem::remove_all(paths.stateDir + "/jobs");
  writeFile(paths.stateDir + "/jobs", "not a directory\n");
  const size_t calls = docker.calls().size();
  JobRecorder recorder(&journal, "job-2", "install_app");
  const HandlerResult r = installApplication(Context::background(), request(Payload{{"appInstanceId", "shop"}, {"composeYaml", kYaml}}),
                                             paths, {}, &recorder);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "open " + paths.stateDir + "/jobs: not a directory");
  EXPECT_FALSE(r.result);
  EXPECT_THAT(journal.list(), FailsWith("open " + paths.stateDir + "/jobs: not a directory"));
  EXPECT_EQ(TempDir::read(path), kOldYaml);
  EXPECT_EQ(TempDir::read(deployedPath("shop")), kOldYaml);
  const auto after = docker.callLines();
  EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(calls), after.end()),
            std::vector<std::string>{"compose version"});
}
