// The real binary carrying out install_app jobs: a deployment verified by a probe and published
// through the edge proxy, then a redeploy whose pull fails and is rolled back, as the control
// server receives them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/agent_with_jobs.h"
#include "support/control_server.h"
#include "support/fake_docker.h"
#include "support/temp_dir.h"

using namespace vantorel::testing;
using namespace std::chrono_literals;

namespace {

const std::string kAppCompose = kStateDir + "/apps/shop-1/compose.yaml";
// The projects as Compose runs them: the directory, and the agent's private copy of the file.
const std::string kAppProject = "--project-directory " + kStateDir + "/apps/shop-1 --env-file /dev/null -f " + kStateDir + "/deployed/apps/shop-1.yaml";
const std::string kFormat = "{{.State.Status}}|{{if .State.Health}}{{.State.Health.Status}}{{end}}|{{.RestartCount}}";

class InstallE2E : public AgentWithJobs {
 protected:
  void queue(const std::string& id, const nlohmann::json& payload) { queueJob(id, "install_app", payload.dump()); }
};

}  // namespace

TEST_F(InstallE2E, DeploysThenRollsBackAFailedRedeploy) {
  ControlServer app;  // the application's health endpoint
  app.setHandler([](const RecordedRequest&) { return Reply{.status = 200, .body = "ok", .contentType = "text/plain"}; });
  FakeDocker docker;
  docker.rule("compose " + kAppProject + " ps --all -q", 0, "4f1c2a9b7d3e5f60718293a4b5c6d7e8\n");
  docker.rule("inspect *", 0, "running|healthy\n");
  docker.rule("compose " + kAppProject + " ps", 0, "NAME         STATUS\nshop-web-1   Up 1 second\n");

  const std::string v1 = "services:\n  web:\n    image: shop:1\n";
  const std::string v2 = "services:\n  web:\n    image: shop:2\n";
  queue("job-1", {
                     {"appInstanceId", "shop 1"},
                     {"composeYaml", v1},
                     {"serviceCount", 1},
                     {"probes", {{{"url", app.url() + "/health"}, {"expectedStatus", {200}}}}},
                     {"routes", {{{"domain", "shop.example.com"}, {"target", "127.0.0.1:8080"}}}},
                     {"publicUrl", "https://shop.example.com"},
                 });
  runAgent(2, [&](size_t i) {
    if (i != 1) return;
    // The second job comes only now, with a registry that no longer has the image.
    docker.rule("compose " + kAppProject + " pull", 1, "Error response from daemon: manifest for shop:2 not found\n");
    queue("job-2", {{"appInstanceId", "shop 1"}, {"composeYaml", v2}, {"publicUrl", "https://shop.example.com"}});
  });

  auto res = posted();
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res[0].path, "/api/agent/jobs/job-1/result");
  EXPECT_EQ(res[0].body, R"({"result":{"composePath":")" + kAppCompose +
                             R"(","publicUrl":"https://shop.example.com","rolledBack":false,)"
                             R"("status":"NAME         STATUS\nshop-web-1   Up 1 second\n"},"success":true})");
  EXPECT_EQ(res[1].path, "/api/agent/jobs/job-2/result");
  EXPECT_EQ(res[1].body, R"({"error":"image pull failed: Error response from daemon: manifest for shop:2 not found",)"
                         R"("result":{"composePath":")" + kAppCompose +
                             R"(","rollbackMessage":"previous Compose version restored","rolledBack":true},"success":false})");

  // The first version is back in place, and its site file stays published.
  EXPECT_EQ(TempDir::read(kAppCompose), v1);
  EXPECT_EQ(modeOf(kAppCompose), 0600u);
  EXPECT_EQ(modeOf(kStateDir + "/apps/shop-1"), 0750u);
  EXPECT_NE(TempDir::read(kStateDir + "/edge/sites/shop.example.com.caddy").find("reverse_proxy 127.0.0.1:8080\n"),
            std::string::npos);
  EXPECT_EQ(app.requests().size(), 1u);

  const std::string app1 = "compose " + kAppProject;
  const std::string caddy = "compose " + kEdgeProject + " exec -T caddy caddy ";
  // Ready counts once it has lasted the window: the containers are looked at again every 2 s until
  // then (six looks, unless a slow machine stretched the pauses). The looks after the first are
  // counted, then left out of the sequence.
  auto lines = docker.callLines();
  const std::string poll = app1 + " ps --all -q", look = "inspect -f " + kFormat + " 4f1c2a9b7d3e5f60718293a4b5c6d7e8";
  const auto firstLook = std::find(lines.begin(), lines.end(), look);
  ASSERT_NE(firstLook, lines.end());
  const auto repeated = std::count(firstLook + 1, lines.end(), look);
  EXPECT_GE(repeated, 3) << "the window was not waited for";
  EXPECT_LE(repeated, 5);
  lines.erase(std::remove_if(firstLook + 1, lines.end(), [&](const std::string& l) { return l == poll || l == look; }),
              lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                                    // job-1
                                    "compose version",
                                    app1 + " config -q",
                                    app1 + " pull",
                                    app1 + " up -d --remove-orphans",
                                    app1 + " ps --all -q",
                                    "inspect -f " + kFormat + " 4f1c2a9b7d3e5f60718293a4b5c6d7e8",
                                    "compose version",
                                    "compose " + kEdgeProject + " up -d --remove-orphans",
                                    caddy + "validate --config /etc/caddy/Caddyfile",
                                    caddy + "reload --config /etc/caddy/Caddyfile",
                                    app1 + " ps",
                                    // job-2
                                    "compose version",
                                    app1 + " config -q",
                                    app1 + " pull",
                                    app1 + " down --remove-orphans",
                                    app1 + " up -d --remove-orphans",
                                }));
}

// The largest replies the agent accepts, of the shapes that cost the most, reach the real binary:
// each is read and its job answered (a list past its cap fails the job naming it, before any
// command), and the agent goes on to the next job. The memory each costs is bench/poll_memory's.
TEST_F(InstallE2E, TheLargestRepliesAreAnsweredAndTheAgentGoesOn) {
  FakeDocker docker;
  // A payload member holding the JSON value head, item repeated, tail, padded to an 8 MiB reply.
  auto large = [&](const std::string& id, const std::string& member, const std::string& item) {
    const std::string head = R"({"appInstanceId":"shop","composeYaml":"services: {}\n",")" + member + R"(":[)";
    const std::string envelope = R"({"job":{"id":")" + id + R"(","type":"install_app","payload":)";
    std::string payload = head;
    while (envelope.size() + payload.size() + item.size() + 8 < (8u << 20)) payload += item + ",";
    payload.pop_back();
    payload += "]}";
    payload.insert(head.size() - 1, (8u << 20) - envelope.size() - payload.size() - 2, ' ');
    queueJob(id, "install_app", payload);
  };
  large("probes", "probes", "{}");
  large("ports", "reservedPorts", "0");
  large("text", "composeYaml", "{}");
  large("unknown", "other", "[]");
  docker.rule("compose * ps --all -q", 0, "4f1c2a9b7d3e5f60718293a4b5c6d7e8\n");
  docker.rule("inspect *", 0, "running|\n");
  runAgent(4);

  auto res = posted();
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0].body, R"({"error":"payload field \"probes\" has more than 1000 entries","result":null,"success":false})");
  EXPECT_EQ(res[1].body,
            R"({"error":"payload field \"reservedPorts\" has more than 65536 entries","result":null,"success":false})");
  EXPECT_EQ(res[2].body,
            R"({"error":"payload field \"composeYaml\" has more than 65536 entries","result":null,"success":false})");
  // A member no handler reads is skipped, and the job is carried out.
  EXPECT_NE(res[3].body.find(R"("success":true)"), std::string::npos) << res[3].body;
  // The refused jobs ran nothing; the last one is the only one that reached Docker.
  const auto lines = docker.callLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "compose version");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "compose version"), 1);
}
